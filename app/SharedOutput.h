// SharedOutput: one rank's hold on the temporary output file of a run over
// several ranks, which rank 0's OutputFile created (OutputFile::sharedPath()),
// for writing its own byte ranges of the output at their offsets. Rank 0
// commits the file once every rank's finish() succeeded; until then nothing
// of it is visible under the output's name.
//
// open() proves it reached the very file rank 0 holds, not one of the same
// name on another machine: rank 0 writes a random token at offset 0
// (mark()), every rank reads it back. Ranks that cannot reach the file
// (another machine without a shared filesystem, or an unnamed file of
// another machine's rank 0) then write through rank 0 instead.
//
// Owns its descriptor. For one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Status.h"

class SharedOutput {
public:
    SharedOutput() = default;
    SharedOutput(const SharedOutput&) = delete;
    SharedOutput& operator=(const SharedOutput&) = delete;
    ~SharedOutput();

    static constexpr std::size_t kTokenSize = 32;

    // Opens path for writing; with `token` (kTokenSize bytes), succeeds only when the
    // file begins with it. `name` is the output as the user named it, for
    // messages.
    Status open(const std::string& path, const std::string& token, const std::string& name);
    // On rank 0, after open(path, ""): writes a fresh token at offset 0 and
    // syncs it, so that other machines see it; returns the token.
    Status mark(std::string& token);
    // Writes size bytes at offset; a failure is kept for finish().
    void writeAt(std::uint64_t offset, const char* data, std::size_t size);
    // Makes the file `size` bytes long.
    void resize(std::uint64_t size);
    // Syncs and closes; the first failure since open(), if any.
    Status finish();

private:
    std::string name_;
    int fd_ = -1;
    int errno_ = 0;
};
