// macOS answers "no link on the way" in one call: O_NOFOLLOW_ANY (macOS 11 on) refuses a link
// anywhere in the walk with ELOOP, whatever case, normalization or firmlink the path is
// spelled with, so no element needs a status call of its own. Where a path leads it names
// through F_GETPATH, taken only where that is the path itself.
#include <fcntl.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/fs.hpp"
#include "sys/platform.hpp"

namespace qh {

int openNoLinksInOneCall(std::string_view path, int flags, int& fd) {
    std::string& scratch = pathScratch();
    if (!toCString(path, scratch))
        return EINVAL;
    do {
        fd = ::open(scratch.c_str(), flags | O_NOFOLLOW_ANY);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? 0 : errno;
}

bool reachedWithoutLinks(std::string_view path) {
    // The directory that holds the last element is opened, never the element itself, so that
    // no device's open routine runs for a path a client chose: a directory has none. Its last
    // element is then looked at without following it.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return false;
    std::string dir, name;
    if (!toCString(slash == 0 ? std::string_view("/") : path.substr(0, slash), dir))
        return false;
    if (!toCString(path.substr(slash + 1), name))
        return false;
    int fd;
    do {
        fd = ::open(dir.c_str(), O_EVTONLY | O_DIRECTORY | O_NOFOLLOW_ANY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool reached = name.empty() || ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(fd);
    return reached && (name.empty() || !S_ISLNK(st.st_mode));
}

bool systemRealPath(std::string_view path, std::string& out) {
    std::string& scratch = pathScratch();
    if (!toCString(path, scratch))
        return false;
    // Only files and directories are opened, so that no device's open routine runs; a
    // descriptor for events only reads nothing and does not hold the volume.
    struct stat st {};
    if (::stat(scratch.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return false;
    int fd = ::open(scratch.c_str(), O_EVTONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char target[MAXPATHLEN];
    const bool named = ::fcntl(fd, F_GETPATH, target) != -1;
    ::close(fd);
    // The system names a file with the letter case it was created with, and a file with
    // several names by any one of them, while a client's path is judged as typed. So its
    // answer is taken only when it is the path itself: then no link was on the way.
    if (!named || path != target)
        return false;
    out.assign(target);
    return true;
}

}  // namespace qh
