#pragma once
// The one place where file-system failures become messages, and where path text becomes the
// C string the OS sees. Client paths are byte strings that may hold a NUL byte; cutting them
// there would let the OS act on a different file than the one that was checked, so such a path
// never reaches a system call and every operation on it fails with EINVAL instead.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace qh {

// The system's description of err in lower case ("no such file or directory"), or
// "errno N" when the system has none. Safe to call from any thread.
std::string errnoReason(int err);

// "op path: reason", the path exactly as it was handed to the operation.
Error sysError(std::string_view op, std::string_view path, int err);

// sysError as the failure of a call that yields a T.
template <class T>
Result<T> sysFailure(std::string_view op, std::string_view path, int err) {
    return Result<T>::fail(sysError(op, path, err));
}

// "rename from to: reason".
Error renameError(std::string_view from, std::string_view to, int err);

// Creates the calling thread's buffer for the C strings of the calls below (see
// prepareThreadState).
void preparePathScratch();

// Copies path into out as a NUL-terminated C string. False (out unspecified) when the path
// holds a NUL byte, which callers report as EINVAL.
bool toCString(std::string_view path, std::string& out);

// The calls below fail with an Error that names the operation, the path (for a call on a
// descriptor, `shown`: the path its caller opened it by) and the errno; a path holding a NUL
// byte fails with EINVAL without a system call.

// stat, following a final link.
Result<struct stat> statPath(std::string_view path);
// stat of the name itself, not following a final link.
Result<struct stat> lstatPath(std::string_view path);
// The target text of the symbolic link at path, whatever its length.
Result<std::string> readLinkPath(std::string_view path);
// mkdir with mode, reduced by the process's umask as usual.
MaybeError makeDirectory(std::string_view path, mode_t mode);

// The one write loop: writes all of data at fd's position, in as many calls as the system
// needs and through interruptions. "write shown: reason" on failure.
MaybeError writeFully(int fd, std::string_view data, std::string_view shown);
// Reads up to n bytes at off through interruptions, fewer only where the file ends: the count,
// or "read shown: reason".
Result<std::size_t> readAt(int fd, char* buf, std::size_t n, std::uint64_t off,
                           std::string_view shown);

// fstat, fchmod and close of an open descriptor.
Result<struct stat> statOpen(int fd, std::string_view shown);
MaybeError changeMode(int fd, mode_t mode, std::string_view shown);
MaybeError closeFile(int fd, std::string_view shown);
// A close-on-exec duplicate of fd.
Result<int> duplicateFile(int fd, std::string_view shown);

// Flushes a file's data so that it reaches the disk before anything written after it, a
// rename included: fsync on Linux; on macOS a barrier flush (F_BARRIERFSYNC), or a full flush
// (F_FULLFSYNC) on a volume that has no barrier, or fsync on one that has neither. Fails as
// "sync shown: reason", an I/O error among the reasons.
MaybeError syncFile(int fd, std::string_view shown);

// open(2) that fails with ELOOP rather than follow a link anywhere on the way, the last
// element included: openat2 on Linux, O_NOFOLLOW_ANY on macOS. The descriptor, or the open's
// Error; ENOSYS where the system cannot promise that.
Result<int> openWithoutLinks(std::string_view path, int flags);

// True when path exists and the system reaches it without following a single link, so
// that the text itself is where it leads; asked in one open. False when a link is on the way,
// the path does not exist or cannot be walked, or the platform cannot tell.
bool reachedWithoutLinks(std::string_view path);

// Where the system's own walk of an existing path ends, every link followed, in one open
// instead of a status call per element (Linux: /proc/self/fd; macOS: F_GETPATH, answering
// only when that is the path itself). False where the system cannot tell (the path does not
// exist or cannot be walked, or the platform has no such query); callers then walk the path
// themselves.
bool systemRealPath(std::string_view path, std::string& out);

// Asks the system to start writing a just-written file range to disk without waiting for
// it, so that a later flush finds little left to do. Does nothing where there is no such call.
void startWriteback(int fd, std::uint64_t offset, std::uint64_t length);

// The process's current working directory, whatever its length.
Result<std::string> currentDirectory();

}  // namespace qh
