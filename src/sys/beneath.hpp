#pragma once
// File operations that follow no symbolic link anywhere on the way. The whitelist approves a
// path in its physical form (no "..", no link left in it); these calls act on exactly that
// form, so a directory swapped for a link after the approval makes the operation fail
// instead of leading it somewhere else. Names inside a directory are reached through that
// directory's descriptor, never by walking the text again.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace qh {

// Owns a descriptor; closes it when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Each call below returns its value or an Error carrying the call, the path it acted on (a
// name in dir for the calls that take one) and the errno, with the message "op path: reason".

// Opens an absolute path with no link followed, the last element included; fails with ELOOP
// where a link stands in the way. A trailing "/" asks for a directory. Uses the system's
// one-call form where there is one, else walks the path one element at a time.
Result<Fd> openNoLinks(std::string_view absolutePath, int flags, mode_t mode);

// A directory opened with no link followed, only to name things inside it.
Result<Fd> openDirNoLinks(std::string_view absolutePath);

// The status of what an absolute path names, reached with no link followed on the way; a
// link as the last element is reported as the link itself.
Result<struct stat> statNoLinks(std::string_view absolutePath);

// Makes sure the directory `physical` exists, creating each missing element below `base`
// with mode (less the umask), and returns it opened. `physical` is `base` or lies below it,
// and neither holds a link or "..". Losing a race to another creator counts as success; an
// element that is not a directory, or has become a link, fails. Errors read
// "mkdir <path>: <reason>", naming the path of the element that failed.
Result<Fd> makeDirsBeneath(std::string_view base, std::string_view physical, mode_t mode);

// Opens `name` in dir for writing a file the service owns, without following a link and
// without waiting on a pipe or device. An existing regular file with a single name is reused,
// truncated to nothing; anything else at the name (a link, a hard link, a pipe, a device) is
// removed, never what it leads to, and a fresh file is made in its place.
Result<Fd> openOwnFile(int dir, const std::string& name, int accessFlags, mode_t mode);

// A file in dir that has no name, for holding data until it is copied where it belongs: it
// vanishes when its descriptor is closed, whatever happens to the process. Where the system
// cannot make a nameless file, it is made under a fresh name starting with `hint` that is
// removed at once.
Result<Fd> openNamelessFile(int dir, std::string_view hint);

// A file in dir that has no name until linkNamelessIn gives it one, made with mode (less the
// umask): it vanishes with its descriptor until then. Fails with ENOSYS where the system or the
// volume has no such files; the caller then makes one under a name of its own.
Result<Fd> openLinkableNameless(int dir, mode_t mode);
// Gives such a file the name `name` in dir ("link name: reason"; EEXIST where it is taken).
MaybeError linkNamelessIn(int fd, int dir, const std::string& name);
// Creates `name` in dir for reading and writing, failing where anything stands at the name
// (EEXIST) and following no link.
Result<Fd> openExclusiveIn(int dir, const std::string& name, mode_t mode);
// Holds the directory's exclusive advisory lock (flock) for as long as the returned descriptor
// lives: processes that share a directory take turns in it with it. Needs the right to read
// the directory.
Result<Fd> lockDirectory(int dir);

// Copies length bytes from the start of `from` to the current position of `to`. A failure's
// operation tells on which side it happened: "read" or "write" (no path: the caller has it).
MaybeError copyFileData(int from, int to, std::uint64_t length);

// Whether the directory `dir` holds is still the one absolutePath names when walked with no
// link followed: nothing when both are one directory (same device and inode); ENOENT when the
// path now names another directory; else the walk's errno (ELOOP where a link stands on the
// way, ENOENT when nothing is there any more, ENOTDIR when a file is).
MaybeError stillReachedAt(int dir, std::string_view absolutePath);

// renameat within one directory ("rename from to: reason"); unlinkat of a file; fstatat
// without following a final link.
MaybeError renameIn(int dir, const std::string& from, const std::string& to);
MaybeError removeIn(int dir, const std::string& name);
Result<struct stat> lstatIn(int dir, const std::string& name);

}  // namespace qh
