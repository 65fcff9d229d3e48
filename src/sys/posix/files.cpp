// The general file calls: a directory is opened for reading to name things in it, not with
// O_SEARCH (a macOS SDK from 13 on has it, but it holds O_EXEC, which a macOS 11 or 12 kernel
// does not know, and one binary must do the same on every system it runs on, whatever SDK
// built it); a nameless file is made under a name removed at once; data is copied through
// this process.
#include <fcntl.h>

#include <cerrno>

#include "sys/platform.hpp"

namespace qh {

const int dirOnlyFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int openNamelessInOneCall(int, int&) {
    return ENOSYS;
}

int openLinkableNamelessInOneCall(int, mode_t, int&) {
    return ENOSYS;
}

int linkNamelessAt(int, int, const char*) {
    return ENOSYS;
}

std::uint64_t copyInKernel(int, int, std::uint64_t) {
    return 0;
}

}  // namespace qh
