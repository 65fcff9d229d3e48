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

// "rename from to: reason".
Error renameError(std::string_view from, std::string_view to, int err);

// Creates the calling thread's buffer for the C strings of the calls below (see
// prepareThreadState).
void preparePathScratch();

// Copies path into out as a NUL-terminated C string. False (out unspecified) when the path
// holds a NUL byte, which callers report as EINVAL.
bool toCString(std::string_view path, std::string& out);

// The wrappers below return 0 on success or the errno value of the failure; a path holding
// a NUL byte gives EINVAL without a system call. Callers that need a message pass the
// number to sysError; the path walk needs only the number.

// stat, following a final link.
int statPath(std::string_view path, struct stat& st);
// stat of the name itself, not following a final link.
int lstatPath(std::string_view path, struct stat& st);
// The target text of the symbolic link at path, whatever its length.
int readLinkPath(std::string_view path, std::string& target);
// mkdir with mode, reduced by the process's umask as usual.
int makeDirectory(std::string_view path, mode_t mode);

// What writing a whole buffer came to: all of it (err 0), or the bytes that went out before
// the call that failed, and that call's errno.
struct WriteOutcome {
    std::size_t written = 0;
    int err = 0;
};
// What a non-blocking descriptor that takes nothing more for now (EAGAIN) does to the write:
// fails it, or is waited on until it takes more. The log waits, so that a standard error left
// non-blocking by whoever shares it loses no line.
enum class WhenFull { fail, wait };

// The one write loop: writes all n bytes at fd's position, in as many calls as the system
// needs and through interruptions.
WriteOutcome writeFully(int fd, const char* data, std::size_t n, WhenFull whenFull = WhenFull::fail);
// Reads up to n bytes at off through interruptions, fewer only where the file ends: the count,
// or "read shown: reason".
Result<std::size_t> readAt(int fd, char* buf, std::size_t n, std::uint64_t off, std::string_view shown);

// fstat of an open descriptor; fchmod; close. 0 or the errno.
int statOpen(int fd, struct stat& st);
int changeMode(int fd, mode_t mode);
int closeFile(int fd);
// A close-on-exec duplicate of fd, or -1 with errno set.
int duplicateFile(int fd);

// Flushes a file's data so that it reaches the disk before anything written after it, a
// rename included: fsync on Linux; on macOS a barrier flush (F_BARRIERFSYNC), or a full flush
// (F_FULLFSYNC) on a volume that has no barrier, or fsync on one that has neither. The errno of
// a failure, an I/O error among them.
int syncFile(int fd);

// open(2) that fails with ELOOP rather than follow a link anywhere on the way, the last
// element included: openat2 on Linux, O_NOFOLLOW_ANY on macOS. ENOSYS where the system
// cannot promise that.
int openWithoutLinks(std::string_view path, int flags, int& fd);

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
