// Test support, loaded into a deduce process with LD_PRELOAD: appends one
// line per call that decides whether an output survives a power loss
// ("fsync file", "fsync directory", "link NAME", "rename FROM TO") to the file
// named by DEDUCE_SYNCLOG_FILE, then makes the real call. Tests read the log
// to check that the output is synced before it gets its name and that the
// directory is synced after.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void note(const char* what, const char* first = "", const char* second = "") {
    const char* path = getenv("DEDUCE_SYNCLOG_FILE");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[4096];
    const int n =
        snprintf(line, sizeof line, "%s%s%s%s%s\n", what, *first ? " " : "", first, *second ? " " : "", second);
    if (n > 0) {
        const ssize_t ignored = write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
        (void)ignored;
    }
    close(fd);
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    struct stat st {};
    note(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "fsync directory" : "fsync file");
    return real<int (*)(int)>("fsync")(fd);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    note("link", newpath);
    return real<int (*)(int, const char*, int, const char*, int)>("linkat")(olddirfd, oldpath, newdirfd, newpath,
                                                                            flags);
}

int rename(const char* oldpath, const char* newpath) {
    note("rename", oldpath, newpath);
    return real<int (*)(const char*, const char*)>("rename")(oldpath, newpath);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    note("rename", oldpath, newpath);
    return real<int (*)(int, const char*, int, const char*)>("renameat")(olddirfd, oldpath, newdirfd, newpath);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
    note("rename", oldpath, newpath);
    return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(olddirfd, oldpath, newdirfd,
                                                                                    newpath, flags);
}
}
