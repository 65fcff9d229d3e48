#pragma once
// What each system does its own way, declared once for the general code of sys/ to call.
// CMake compiles exactly one definition of each, so that no function body asks which system
// it is on: sys/posix/ holds the general forms; a file of the same name in sys/linux/ or
// sys/darwin/ takes its place on that system (the generic build leaves Linux's out, so that
// the forms a Mac falls back to run and are tested here). A platform file with no general
// twin (system.cpp) holds what the system spells only its own way, and every build for that
// system takes it.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/net.hpp"
#include "sys/sendfile.hpp"
#include "sys/stamp.hpp"

namespace qh {

// The C library's description of err, or empty when it has none for err. Thread-safe.
std::string describeErrno(int err);

// The calling thread's buffer for the C string of a path (see preparePathScratch).
std::string& pathScratch();

// fsync through interruptions: 0 or the errno. The flush every system has, general code.
int fsyncRetrying(int fd);

// What a non-blocking descriptor that takes nothing more for now (EAGAIN) does to a write:
// fails it, or is waited on until it takes more. The log waits, so that a standard error left
// non-blocking by whoever shares it loses no line.
enum class WhenFull { fail, wait };

// The one loop that writes a buffer whole, under writeFully and the log's writer: through
// interruptions, at fd's position, advancing data past what went. 0 or the errno of the call
// that failed. The log takes the number, so that a failure of its own output needs no memory.
// General code.
int writeAll(int fd, std::string_view& data, WhenFull whenFull);

// The one-call open that refuses a link anywhere on the way (openWithoutLinks): 0 with fd, or
// the errno, ENOSYS where the system has none.
int openNoLinksInOneCall(std::string_view path, int flags, int& fd);

// The stamp of an open file in one call that says more than fstat (stampOpen): 0 with out
// filled, ENOSYS where the system has none (fstat then serves), or the errno.
int stampInOneCall(int fd, FileStamp& out);

// The times of a stat structure, which each system keeps under its own field names.
void readStatTimes(const struct stat& st, FileStamp& out);

// The flush that orders a file's data ahead of later writes (syncFile): 0 or the errno.
int flushFile(int fd);

// The open flags of a descriptor that only names a directory, to reach names inside it.
extern const int dirOnlyFlags;

// A file in dir that has no name, made in one call: 0 with fd, ENOSYS where this system or
// this volume cannot (the caller then makes a named one and removes its name), or the errno.
int openNamelessInOneCall(int dir, int& fd);

// A file in dir that has no name yet and can be given one later (linkNamelessAt), made with
// mode (less the umask) in one call: 0 with fd, ENOSYS where this system or this volume cannot
// (the caller then makes a file under a name of its own), or the errno.
int openLinkableNamelessInOneCall(int dir, mode_t mode, int& fd);

// Gives the nameless file fd the name `name` in dir; fails with EEXIST where the name is taken.
// 0 or the errno; ENOSYS where the system has no nameless files.
int linkNamelessAt(int fd, int dir, const char* name);

// Copies from the start of `from` to the position of `to` without the bytes passing through
// this process; returns how many went, all of length or fewer (none where the system cannot),
// and the caller copies the rest itself.
std::uint64_t copyInKernel(int from, int to, std::uint64_t length);

// A stream socket of family, close-on-exec and non-blocking: the descriptor, or -1 with errno
// set and `call` naming the call that failed.
int openStreamSocket(int family, const char*& call);

// One accept whose descriptor is close-on-exec and non-blocking; -1 with errno set.
int acceptNonBlocking(int listenFd);

// Makes fd close-on-exec and non-blocking; false with errno set. General code.
bool setNonBlockingCloexec(int fd);

// Whether a socket is in the listening state, as far as this system will tell.
Listening socketListening(int fd);

// The listening sockets a supervisor holds for the job under its own API (launchd's
// "Listeners"), rather than on a fixed descriptor. None where there is no such API.
std::vector<int> supervisorSockets();

// Keeps a peer that has gone from raising SIGPIPE through this socket in the calls that take
// no MSG_NOSIGNAL (sendfile), where the system can set that per socket.
void keepSigpipeAway(int fd);

// The poll events that tell a peer's input has ended, and that the connection has ended both
// ways (0 where the system does not tell them apart).
extern const short inputEndedEvent;
extern const short bothEndedEvent;

// The highest soft limit on open descriptors the system lets a process set, given the hard one.
rlim_t descriptorCeiling(rlim_t hard);

// Ignores the signals that only this system has and that would end the process by default,
// through ignoreIfDefault (general code).
void ignoreOwnSignals();
void ignoreIfDefault(int signo);

// What one send of a file came to: the file's bytes that went, and the errno when none did
// (0 with nothing sent: the file ended).
struct SendResult {
    std::uint64_t sent = 0;
    int err = 0;
};

// Each system's way of sending a reply's head ahead of a file's bytes (sendHeadAndFile).
SendResult sendHeadWithFile(int sock, std::string_view& head, int fd, std::uint64_t offset,
                            std::uint64_t length);

// How much of `length` one send of a file takes: bounded so that one sendfile call cannot hold
// a loop thread for long.
std::uint64_t boundedChunk(std::uint64_t length);

// Copies up to `length` bytes of file `fd` from `offset` to the socket in the kernel (each
// system's own call).
SendResult sendFileChunk(int sock, int fd, std::uint64_t offset, std::uint64_t length);

// The general form of sending a reply's head and then a file's bytes, with flags for the
// head's send: what it can of the head, without waiting, then the file once the head is out.
SendResult sendHeadThenFile(int sock, std::string_view& head, int fd, std::uint64_t offset,
                            std::uint64_t length, int flags);

}  // namespace qh
