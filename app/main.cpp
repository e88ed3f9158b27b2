// deduce INPUT OUTPUT: reads rules and relations from INPUT, derives every row
// the rules imply, and writes the rules and all relations to OUTPUT.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/Database.h"
#include "app/LineReader.h"
#include "app/OutputFile.h"

namespace {

const char* const kUsage = "usage: deduce INPUT OUTPUT\n";

const char* const kHelp =
    "usage: deduce INPUT OUTPUT\n"
    "\n"
    "Reads rule lines, an empty line and relation blocks from INPUT, applies the\n"
    "rules until nothing new can be derived, and writes the rules and every\n"
    "relation, loaded and derived, with sorted rows, to OUTPUT.\n"
    "\n"
    "  -          as INPUT: standard input; as OUTPUT: standard output\n"
    "  --help     show this help\n"
    "  --version  show the version\n"
    "\n"
    "Problems in INPUT are reported as FILE:LINE: what is wrong. OUTPUT is only\n"
    "replaced when the run succeeds.\n"
    "Exit status: 0 on success, 1 for bad input or failed I/O, 2 for a bad command line.\n";

void fail(const std::string& message) { std::fprintf(stderr, "deduce: %s\n", message.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("deduce %s\n", DEDUCE_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string inputPath = argv[1];
    const std::string outputPath = argv[2];
    const std::string inputName = inputPath == "-" ? "<stdin>" : inputPath;

    int fd = STDIN_FILENO;
    if (inputPath != "-") {
        fd = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail("cannot open " + inputPath + ": " + std::strerror(errno));
            return 1;
        }
    }

    // Prepared before reading, so that an unwritable destination is reported
    // before a long evaluation; nothing reaches it until the run succeeds.
    OutputFile output;
    std::string error;
    if (!output.open(outputPath, error)) {
        fail(error);
        return 1;
    }

    Database database;
    LineReader reader(fd);
    const bool ok = database.load(reader);
    if (fd != STDIN_FILENO) ::close(fd);
    database.diagnostics().print(stderr, inputName);
    if (!ok) {
        output.abandon();
        return 1;
    }
    database.write(output);
    if (!output.commit(error)) {
        fail(error);
        return 1;
    }
    return 0;
}
