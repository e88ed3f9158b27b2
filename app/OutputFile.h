// OutputFile: where the result of a run goes, written so that a failed,
// interrupted or killed run leaves neither a damaged output nor a stray file.
//
// "-" is standard output, and so is any path that leads to the file already
// open as standard output (the same device and inode as descriptor 1, as
// /dev/stdout does when standard output is a file): it is written through
// descriptor 1, at its offset, so that what others wrote there before and
// after stays. A regular file, or a name that does not exist yet,
// is written to a temporary file in the destination's directory; commit()
// syncs it, gives it the destination's name in one step and syncs the
// directory, so the output holds either its old or its new content at every
// moment, also across a power loss.
//
// The temporary file is created without a name (O_TMPFILE), so nothing of it
// outlives the process however the process ends; it gets a name only inside
// commit(): a new output is linked under its name at once, an existing one is
// replaced by linking a temporary name and renaming it over the output, both
// done by a short-lived helper process that shares this one's memory, so
// that a SIGKILL to this process cannot fall between the two. Where the file
// system refuses unnamed files, a named one,
// ".NAME.deduce-XXXXXX" shortened to fit the directory's name limit, is used
// instead and removed by abandon(), by the destructor, and on SIGINT, SIGTERM
// and SIGHUP (a signal the process inherited as ignored stays ignored; the
// previous actions come back when the file is committed or abandoned).
//
// open() refuses, before anything is read, an output the process could not
// open for writing by the kernel's rules for its effective ids (so a
// write-protected file is refused unless the process is privileged), and an
// empty path. A symbolic link is followed, so the file it names is replaced
// or, if the link dangles, created. A replaced file keeps its permission
// bits, and its owner and group as far as the process may set them. Anything
// that is not a regular file (a pipe, a terminal, a device) is written
// directly.
//
// Single-threaded. Only one OutputFile at a time may hold a named temporary
// file, since the signal handler knows one name.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/Status.h"

// Whether path is "-" or leads to the file open as standard output.
bool namesStandardOutput(const std::string& path);

class OutputFile {
public:
    // How to create the temporary file. Named is the fallback for file
    // systems without unnamed files; tests choose it to reach that path.
    enum class Temporary { Unnamed, Named };

    explicit OutputFile(Temporary kind = Temporary::Unnamed) : preferUnnamed_(kind == Temporary::Unnamed) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Prepares to write to path. A failure has created nothing.
    Status open(const std::string& path);
    // The checks open() makes, with nothing created: whether path could be
    // opened and replaced.
    static Status check(const std::string& path);
    // Buffers bytes; errors surface at commit().
    void write(const char* data, std::size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    // A path by which another process (a rank of the same run) can open the
    // temporary file for writing: a named one's, or, for an unnamed one, its
    // descriptor under /proc (on this machine only); empty when the output
    // is not a temporary file (standard output, a device). Nothing written
    // with write() may be pending then; commit() syncs what they wrote too.
    std::string sharedPath() const;
    // The output as messages name it: its path, or "standard output".
    const std::string& name() const { return name_; }
    // Finishes the output. After a failure the destination keeps its old
    // content.
    Status commit();
    // Gives up: the destination keeps its old content and the temporary file
    // is removed.
    void abandon();

private:
    bool flushBuffer();
    Status openTemporary();
    bool linkInPlace();
    void closeAll();
    std::string failure(int error) const;

    bool preferUnnamed_;
    std::string path_;        // what the user named, for messages
    std::string name_;        // path_, or "standard output"
    std::string target_;      // the file that will be replaced or created
    std::string targetName_;  // its last component, inside dirFd_
    int dirFd_ = -1;          // the target's directory
    bool dirSyncable_ = false;
    std::string temporary_;   // name of a named temporary file in dirFd_
    bool unnamed_ = false;    // fd_ is an unnamed temporary file
    bool replacing_ = false;  // the target existed at open()
    mode_t mode_ = 0;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    int fd_ = -1;
    bool ownsFd_ = false;
    int errno_ = 0;  // first write error
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};
