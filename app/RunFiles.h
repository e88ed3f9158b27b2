// RunFiles: the files one run reads and the files it writes, each with the
// words the command line names it by, so that a run can refuse, before it
// writes anything, to write over a file it reads or to write one file for
// two purposes (which would lose the file read, or one of the two results).
//
// Files are told apart by device and inode, so every path that leads to one
// file (a symbolic or hard link, "./", "/dev/stdin") names the same file; a
// file that does not exist yet is told by its path with its directory
// resolved. "-" as a read stands for standard input; writes to standard
// output ("-") replace no file and are not listed.
//
// A value type; the caller lists the files and asks check() once they are
// all known. Plain data for one thread.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "base/Status.h"

class RunFiles {
public:
    // A file the run reads: `path` ("-": standard input), named `role` in a
    // message ("the input", "the file of --load e=e.csv"). `input` marks the
    // run's INPUT, which a write made with mayBeInput may replace.
    void read(const std::string& path, std::string role, bool input = false);
    // A file the run writes (replaces): `role` names it at the start of a
    // message ("OUTPUT out.dl", "--stats=run.json"), `name` after another
    // write's role ("OUTPUT"), and `what` is what it receives ("the result",
    // "the report"). A write with mayBeInput may be INPUT itself: the whole
    // program written back, which reads again as the same program.
    void write(const std::string& path, std::string role, std::string name, std::string what, bool mayBeInput = false);

    // The first write that names a file read, or one written before it: a
    // failure saying which two; else success.
    Status check() const;

private:
    struct Identity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        std::string path;  // with its directory resolved, when it does not exist
        bool operator==(const Identity& other) const;
    };
    static Identity identify(const std::string& path);

    struct Read {
        Identity file;
        std::string role;
        bool input = false;
    };
    struct Write {
        Identity file;
        std::string role, name, what;
        bool mayBeInput = false;
    };
    std::vector<Read> reads_;
    std::vector<Write> writes_;
};
