// SameInput: whether every rank of a run read the same bytes from the input
// and from each data file. Every rank reads its own copy (a machine may have
// its own), and a rank that read other rows would hold other relations than
// the rest: its joins and its part of the output would not fit theirs. So
// each rank keeps the byte count and a checksum of every file it read, and
// the ranks compare them once, after loading, before anything is evaluated.
//
// checkSameInput() is collective, for the thread that owns the run. Plain
// data otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Status.h"
#include "dist/Comm.h"

struct FileChecksum {
    std::string name;  // as messages name the file
    std::uint64_t bytes = 0;
    std::uint32_t crc = 0;  // CRC-32 of the bytes read
    bool read = true;       // false: it could not be read at all
};

// Success when every rank's files are rank 0's, in the same order; else a
// failure, the same on every rank, naming the first rank and file that
// differ; or the Comm's failure.
Status checkSameInput(Comm& comm, const std::vector<FileChecksum>& mine);
