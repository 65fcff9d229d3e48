#include "cache/whitelist.hpp"

#include <cerrno>

#include "sys/fs.hpp"
#include "sys/paths.hpp"
#include "sys/roots.hpp"

namespace qh {

namespace {

// Equal to a root, or below it. The "/" boundary keeps a sibling such as "CacheOld" beside
// "Cache" out; a root that already ends in "/" (the file-system root) is its own prefix.
bool insideAny(std::string_view candidate, const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        if (candidate == root) return true;
        if (!root.empty() && root.back() == '/') {
            if (candidate.starts_with(root)) return true;
        } else if (candidate.size() > root.size() && candidate.starts_with(root) &&
                   candidate[root.size()] == '/') {
            return true;
        }
    }
    return false;
}

}  // namespace

bool isAllowedIn(std::string_view path, const std::vector<std::string>& roots) {
    Result<std::string> absolute = makeAbsolute(path);
    if (!absolute) return false;
    const std::string cleaned = cleanPath(absolute.value);

    // The endpoints hand the client's own text to the OS, not the text compared here. Two
    // ways that differs: a path that does not exist yet is compared lexically although a link
    // on the way may lead the creation elsewhere, and ".." is applied by the OS after the links
    // before it, not lexically. So the place the OS reaches must be inside a root as well.
    if (!hasDotDotElement(absolute.value)) {
        // Without "..", walking the cleaned text is walking what the OS will walk; for a path
        // that exists, the system can do that walk for us at a fraction of the calls, and
        // when it meets no link on the way the text is already the place it reaches.
        if (reachedWithoutLinks(cleaned)) return insideAny(cleaned, roots);
        std::string real;
        if (systemRealPath(cleaned, real)) return insideAny(real, roots);
        LinkWalk walk = walkPath(cleaned);
        if (walk.resolved) return insideAny(walk.text, roots);
        return insideAny(cleaned, roots) && insideAny(walk.text, roots);
    }

    Result<std::string> resolved = resolveLinks(cleaned);
    const std::string& candidate = resolved ? resolved.value : cleaned;
    if (!insideAny(candidate, roots)) return false;
    return insideAny(physicalForm(absolute.value), roots);
}

bool isAllowed(std::string_view path) { return isAllowedIn(path, allowedRoots); }

int openIfPlainlyAllowedIn(std::string_view path, int flags, const std::vector<std::string>& roots,
                           int& err) {
    err = 0;
    // Without ".." and without links the text is the place: a relative path is walked from
    // the working directory, whose name has no links either.
    Result<std::string> absolute = makeAbsolute(path);
    if (!absolute || hasDotDotElement(absolute.value)) return -1;
    if (!insideAny(cleanPath(absolute.value), roots)) return -1;
    int fd = -1;
    const int openErr = openWithoutLinks(path, flags, fd);
    if (openErr == 0) return fd;
    // The walk stops with ELOOP at the first link, before anything later can fail, so any
    // other error met only plain elements inside a root: the whitelist's full look would admit
    // the path, and opening it again would fail the same way.
    if (openErr != ELOOP && openErr != ENOSYS) err = openErr;
    return -1;
}

int openIfPlainlyAllowed(std::string_view path, int flags, int& err) {
    return openIfPlainlyAllowedIn(path, flags, allowedRoots, err);
}

}  // namespace qh
