/*
 * Records an identity for each file as it is listed, then compares every write with the reads and
 * with the writes listed before it. Identities are taken at listing time, so the files must be
 * listed before the run creates any of them: a path listed as missing would not match the same
 * file once it exists.
 */
#include "app/RunFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

// A file that exists and one that does not are never equal. Device and inode count only when both
// exist, the path only when neither does.
bool RunFiles::Identity::operator==(const Identity& other) const {
    if (exists && other.exists) return device == other.device && inode == other.inode;
    return !exists && !other.exists && path == other.path;
}

RunFiles::Identity RunFiles::identify(const std::string& path) {
    Identity id;
    struct stat st {};
    if (path == "-" ? ::fstat(STDIN_FILENO, &st) == 0 : ::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        return id;
    }
    id.path = path;
    if (path == "-") return id;
    const std::size_t slash = path.rfind('/');
    // In a working directory of "/", both "x" and "/x" become "//x". The form does not matter, as
    // these paths are only compared with each other. If the directory cannot be resolved, the path
    // stays as given.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (char* real = ::realpath(dir.c_str(), nullptr)) {
        id.path = std::string(real) + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
        std::free(real);
    }
    return id;
}

void RunFiles::read(const std::string& path, std::string role, bool input) {
    Identity file = identify(path);
    // Standard input that is a pipe or a terminal is no file to write over.
    if (path == "-") {
        struct stat st {};
        if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return;
    }
    reads_.push_back(Read{std::move(file), std::move(role), input});
}

void RunFiles::write(const std::string& path, std::string role, std::string name, std::string what, bool mayBeInput) {
    if (path == "-") return;
    writes_.push_back(Write{identify(path), std::move(role), std::move(name), std::move(what), mayBeInput});
}

Status RunFiles::check() const {
    for (std::size_t w = 0; w < writes_.size(); ++w) {
        const Write& write = writes_[w];
        // The exemption for INPUT holds against reads only; two writes to one file fail in any
        // case.
        for (const Read& read : reads_)
            if (read.file == write.file && !(read.input && write.mayBeInput))
                return Status::failure(write.role + " names " + read.role + "; " + write.what +
                                       " would be written over it");
        for (std::size_t before = 0; before < w; ++before)
            if (writes_[before].file == write.file)
                return Status::failure(write.role + " names " + writes_[before].name + "; " + write.what +
                                       " would be written over " + writes_[before].what);
    }
    return Status::success();
}
