// Where the system has no one-call way to refuse links on the way or to name where a path
// leads without side effects, it is never asked: the callers' own element-by-element walks are
// exact, only slower.
#include <cerrno>

#include "sys/fs.hpp"
#include "sys/platform.hpp"

namespace qh {

int openNoLinksInOneCall(std::string_view, int, int&) {
    return ENOSYS;
}

bool reachedWithoutLinks(std::string_view) {
    return false;
}

bool systemRealPath(std::string_view, std::string&) {
    return false;
}

}  // namespace qh
