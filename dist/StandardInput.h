// StandardInput: INPUT given as "-" on a run over several ranks. mpirun
// hands standard input to rank 0 only, so rank 0 reads it whole and passes
// it on, and every rank reads it from an anonymous file of its own, as it
// would read a named INPUT.
//
// Collective: every rank calls it, rank 0 first reading its standard input
// to the end; for the thread that owns the run.
#pragma once

#include "dist/Comm.h"

// The descriptor to read standard input as rank 0 read it from, or -1 with
// errno set (on every rank when rank 0 could not read it, EFBIG for more
// than 4 GiB), or -1 with `spoke` failed when the Comm failed.
int shareStandardInput(Comm& comm, Status& spoke);
