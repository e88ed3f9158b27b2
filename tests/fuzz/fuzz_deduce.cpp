// libFuzzer target: one whole run on the fuzzer's bytes as the input file:
// load, check and evaluate the rules, print the messages, write the result.
// Any crash, sanitizer report, leak, timeout or memory blow-up is a finding.
// scripts/fuzz.sh builds and runs it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/Database.h"
#include "app/LineReader.h"
#include "app/OutputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a descriptor: an in-memory file, reused by every run.
    static const int fd = ::memfd_create("deduce-fuzz-input", MFD_CLOEXEC);
    static std::FILE* const messages = std::fopen("/dev/null", "w");
    if (fd < 0 || messages == nullptr) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ::lseek(fd, 0, SEEK_SET) != 0)
        return 0;

    Database database;
    LineReader reader(fd);
    const bool ok = database.load(reader);
    database.diagnostics().print(messages, "fuzz", true);
    if (ok) {
        database.evaluate();
        OutputFile output;
        if (output.open("/dev/null").ok()) {
            database.write(output);
            (void)output.commit();
        }
    }
    return 0;
}
