#!/usr/bin/env bash
# Runs the MPI build of deduce on DEDUCE_RANKS processes (2 unless set) of
# this machine, as the tests' DEDUCE_UNDER_TEST: the same arguments, the
# same standard streams, and the exit status of the run.
here="$(cd "$(dirname "$0")/../.." && pwd)"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
exec mpirun -q --oversubscribe --bind-to none -np "${DEDUCE_RANKS:-2}" "${DEDUCE_MPI_BINARY:-$here/build/mpi/deduce}" "$@"
