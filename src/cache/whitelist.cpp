#include "cache/whitelist.hpp"

#include <cerrno>
#include <optional>

#include "sys/fs.hpp"
#include "sys/paths.hpp"
#include "sys/roots.hpp"

namespace qh {

namespace {

// The root that the candidate equals or lies below, or null. The "/" boundary keeps a sibling
// such as "CacheOld" beside "Cache" out; a root that already ends in "/" (the file-system
// root) is its own prefix.
const std::string* rootOf(std::string_view candidate, const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        if (candidate == root)
            return &root;
        if (!root.empty() && root.back() == '/') {
            if (candidate.starts_with(root))
                return &root;
        } else if (candidate.size() > root.size() && candidate.starts_with(root) &&
                   candidate[root.size()] == '/') {
            return &root;
        }
    }
    return nullptr;
}

Approval approveWhere(std::string physical, bool exists, const std::vector<std::string>& roots,
                      bool linkFree = false, int stoppedBy = 0) {
    Approval a;
    const std::string* root = rootOf(physical, roots);
    if (!root)
        return a;
    a.allowed = true;
    a.root = *root;
    a.physical = std::move(physical);
    a.exists = exists;
    a.stoppedBy = exists ? 0 : stoppedBy;
    a.linkFree = linkFree;
    return a;
}

// Where the first ".." element of path begins, or npos.
std::size_t firstDotDotElement(std::string_view path) {
    for (std::size_t i = 0; (i = path.find("..", i)) != std::string_view::npos; ++i) {
        if ((i == 0 || path[i - 1] == '/') && (i + 2 == path.size() || path[i + 2] == '/'))
            return i;
    }
    return std::string_view::npos;
}

// Whether the text alone could lead inside a root: its cleaned form, and with "..", the part
// a walk takes before the first "..", must each equal a root, or a name it is also known by,
// or lie below one. What fails this is refused before anything is looked at: a service
// confined to one directory has no business touching others on a client's word, and on a Mac
// a mere look inside a private folder (Documents, Desktop, a removable volume) may raise a
// prompt that names this service.
bool textStaysInside(std::string_view absolute, const std::string& cleaned,
                     const std::vector<std::string>& roots, const std::vector<std::string>* aka) {
    auto inside = [&](std::string_view text) {
        return rootOf(text, roots) != nullptr || (aka != nullptr && rootOf(text, *aka) != nullptr);
    };
    const std::size_t up = firstDotDotElement(absolute);
    return inside(cleaned) &&
           (up == std::string_view::npos || inside(cleanPath(absolute.substr(0, up))));
}

}  // namespace

Approval approveIn(std::string_view path, const std::vector<std::string>& roots, WalkBudget* budget,
                   const std::vector<std::string>* aka) {
    Result<std::string> absolute = makeAbsolute(path);
    if (!absolute)
        return {};
    const std::string cleaned = cleanPath(absolute.value);
    if (!textStaysInside(absolute.value, cleaned, roots, aka))
        return {};
    // Every walk of this judgement shares what it has learnt of each place, so a text that
    // visits a place again and again, in one walk or across them, looks at it once.
    // Made only when a walk is needed: most paths are settled by the system's own look.
    std::optional<PathResolver> resolver;
    auto walk = [&](std::string_view text) {
        if (!resolver)
            resolver.emplace(budget);
        return resolver->walk(text);
    };
    auto systemLook = [&] { return budget == nullptr || budget->spendOnSystem(cleaned); };

    if (!hasDotDotElement(absolute.value)) {
        // Without "..", walking the cleaned text is walking what the system would walk; for a
        // path that exists, the system can do that walk for us at a fraction of the calls, and
        // when it meets no link on the way the text is already the place it reaches.
        if (!systemLook())
            return {};
        if (reachedWithoutLinks(cleaned))
            return approveWhere(cleaned, true, roots, true);
        std::string real;
        if (!systemLook())
            return {};
        if (systemRealPath(cleaned, real))
            return approveWhere(std::move(real), true, roots);
        LinkWalk walked = walk(cleaned);
        if (walked.cutShort || (!walked.resolved && !rootOf(cleaned, roots)))
            return {};
        const bool linkFree = walked.resolved && walked.links == 0;
        return approveWhere(std::move(walked.text), walked.resolved, roots, linkFree, walked.err);
    }

    // With "..", cleaning and the system disagree once a link comes before it: the cleaned
    // text must be inside, and so must the place the system reaches, which is where we act.
    LinkWalk lexical = walk(cleaned);
    if (lexical.cutShort || !rootOf(lexical.resolved ? lexical.text : cleaned, roots))
        return {};
    LinkWalk walked = walk(absolute.value);
    if (walked.cutShort)
        return {};
    const bool linkFree = walked.resolved && walked.links == 0;
    return approveWhere(std::move(walked.text), walked.resolved, roots, linkFree, walked.err);
}

Approval approve(std::string_view path, WalkBudget* budget) {
    return approveIn(path, allowedRoots, budget, &rootsAlsoNamed);
}

std::optional<Result<Fd>> openIfPlainlyAllowedIn(std::string_view path, int flags,
                                                 const std::vector<std::string>& roots) {
    // Without ".." and without links the text is the place.
    Result<std::string> absolute = makeAbsolute(path);
    if (!absolute || hasDotDotElement(absolute.value))
        return std::nullopt;
    if (!rootOf(cleanPath(absolute.value), roots))
        return std::nullopt;
    Result<int> opened = openWithoutLinks(absolute.value, flags);
    if (opened)
        return Result<Fd>::ok(Fd(opened.value));
    // The walk stops with ELOOP at the first link, before anything later can fail, so any
    // other error met only plain elements inside a root: the whitelist's full look would admit
    // the path, and opening it again would fail the same way.
    if (opened.err->code == ELOOP || opened.err->code == ENOSYS)
        return std::nullopt;
    return Result<Fd>::fail(std::move(*opened.err));
}

std::optional<Result<Fd>> openIfPlainlyAllowed(std::string_view path, int flags) {
    return openIfPlainlyAllowedIn(path, flags, allowedRoots);
}

}  // namespace qh
