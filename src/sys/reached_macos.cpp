// macOS's twin of the one-call "no link on the way" question: O_NOFOLLOW_ANY (macOS 11 on)
// refuses a link anywhere in the walk with ELOOP, whatever case, normalization or firmlink
// the path is spelled with, so no element needs a status call of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/fs.hpp"

namespace qh {

bool reachedWithoutLinks(std::string_view path) {
    // The directory that holds the last element is opened, never the element itself, so that
    // no device's open routine runs for a path a client chose: a directory has none. Its last
    // element is then looked at without following it.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    std::string dir, name;
    if (!toCString(slash == 0 ? std::string_view("/") : path.substr(0, slash), dir)) return false;
    if (!toCString(path.substr(slash + 1), name)) return false;
    int fd;
    do {
        fd = ::open(dir.c_str(), O_EVTONLY | O_DIRECTORY | O_NOFOLLOW_ANY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st {};
    const bool reached = name.empty() || ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(fd);
    return reached && (name.empty() || !S_ISLNK(st.st_mode));
}

}  // namespace qh
