#include "sys/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sys/fs.hpp"

namespace qh {

namespace {

// Drops the last element of a rooted path; "/" stays "/".
void dropLast(std::string& dest) {
    std::size_t slash = dest.rfind('/');
    dest.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    const std::size_t n = path.size();

    std::string out;
    out.reserve(n);
    // out[0, floor) may not be taken back by "..": the root, or the leading ".." run of a
    // relative path.
    std::size_t floor = 0;
    std::size_t i = 0;
    if (rooted) {
        out.push_back('/');
        floor = 1;
        i = 1;
    }
    // A component at a time, each copied whole: this runs on every path of every request.
    while (i < n) {
        const std::size_t end = std::min(path.find('/', i), n);
        const std::string_view part = path.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;  // a separator or a "." component vanishes
        if (part == "..") {
            if (out.size() > floor) {
                std::size_t w = out.size() - 1;
                while (w > floor && out[w] != '/') --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out.append("..");
                floor = out.size();
            }
            continue;
        }
        if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
        out.append(part);
    }
    if (out.empty()) return ".";
    return out;
}

std::string dirOf(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> makeAbsolute(std::string_view path) {
    if (!path.empty() && path[0] == '/') return Result<std::string>::ok(std::string(path));
    auto cwd = currentDirectory();
    if (!cwd) return cwd;
    std::string out = std::move(cwd.value);
    out.push_back('/');
    out.append(path);
    return Result<std::string>::ok(std::move(out));
}

namespace {

// Why a step of the walk failed: the errno and the call ("lstat" or "readlink").
struct StepFailure {
    int err = 0;
    const char* op = "";
};

// One walk of a path, element by element. The text still to walk is rest_ from pos_ on; what
// is resolved so far is dest_; a link's target is spliced into rest_ in place of the text up
// to the link's end, and the walk goes on from its start.
class PathWalker {
public:
    explicit PathWalker(std::string_view absolutePath) : rest_(absolutePath) {}
    LinkWalk run();

private:
    bool nextElement(std::size_t& start, std::size_t& end);
    StepFailure enter(std::size_t end, std::size_t resolvedLen);
    void spliceTarget(std::size_t end, std::size_t resolvedLen);
    LinkWalk failed(StepFailure f, std::size_t start, std::size_t resolvedLen);

    std::string rest_;
    std::string dest_ = "/";
    std::string target_;
    std::size_t pos_ = 0;
    int links_ = 0;
};

LinkWalk PathWalker::run() {
    std::size_t start = 0;
    std::size_t end = 0;
    while (nextElement(start, end)) {
        const std::string_view elem(rest_.data() + start, end - start);
        if (elem == ".") continue;
        if (elem == "..") {
            dropLast(dest_);
            continue;
        }
        const std::size_t resolvedLen = dest_.size();
        if (dest_.back() != '/') dest_.push_back('/');
        dest_.append(elem);
        if (StepFailure f = enter(end, resolvedLen); f.err != 0) return failed(f, start, resolvedLen);
    }
    LinkWalk walk;
    walk.resolved = true;
    walk.links = links_;
    walk.text = cleanPath(dest_);
    return walk;
}

// The bounds of the next element in rest_, past the slashes before it; false when the text
// is used up.
bool PathWalker::nextElement(std::size_t& start, std::size_t& end) {
    while (pos_ < rest_.size() && rest_[pos_] == '/') ++pos_;
    if (pos_ == rest_.size()) return false;
    start = pos_;
    end = rest_.find('/', pos_);
    if (end == std::string::npos) end = rest_.size();
    pos_ = end;
    return true;
}

// Steps onto the element just added to dest_, which ends at `end` in rest_: anything but a
// link is passed, and a link gives way to its target.
StepFailure PathWalker::enter(std::size_t end, std::size_t resolvedLen) {
    struct stat st;
    if (int err = lstatPath(dest_, st)) return {err, "lstat"};
    if (!S_ISLNK(st.st_mode)) {
        // Trailing text, even a lone "/", asks the OS to treat this element as a
        // directory, so it fails there just as the OS would.
        if (!S_ISDIR(st.st_mode) && end < rest_.size()) return {ENOTDIR, "lstat"};
        return {};
    }
    if (++links_ > maxLinksFollowed) return {ELOOP, "lstat"};
    if (int err = readLinkPath(dest_, target_)) return {err, "readlink"};
    spliceTarget(end, resolvedLen);
    return {};
}

// An absolute target starts again from "/", a relative one from the link's directory.
void PathWalker::spliceTarget(std::size_t end, std::size_t resolvedLen) {
    if (!target_.empty() && target_[0] == '/') {
        dest_.resize(1);  // back to "/"
    } else {
        dest_.resize(resolvedLen);
    }
    rest_.replace(0, end, target_);
    pos_ = 0;
}

// The failure, and where the OS would land: the prefix resolved before the element that
// failed, followed by that element and what was still to walk.
LinkWalk PathWalker::failed(StepFailure f, std::size_t start, std::size_t resolvedLen) {
    LinkWalk walk;
    walk.links = links_;
    walk.err = f.err;
    walk.op = f.op;
    walk.failedAt = dest_;
    dest_.resize(resolvedLen);
    dest_.push_back('/');
    dest_.append(rest_, start, std::string::npos);
    walk.text = cleanPath(dest_);
    return walk;
}

}  // namespace

LinkWalk walkPath(std::string_view absolutePath) { return PathWalker(absolutePath).run(); }

Result<std::string> resolveLinks(std::string_view absoluteCleanPath) {
    LinkWalk walk = walkPath(absoluteCleanPath);
    if (!walk.resolved) return Result<std::string>::fail(sysError(walk.op, walk.failedAt, walk.err));
    return Result<std::string>::ok(std::move(walk.text));
}

std::string physicalForm(std::string_view absolutePath) {
    return std::move(walkPath(absolutePath).text);
}

bool endsAsDirectory(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last.empty() || last == "." || last == "..";
}

bool hasDotDotElement(std::string_view path) {
    std::size_t i = 0;
    while ((i = path.find("..", i)) != std::string_view::npos) {
        bool startsElement = i == 0 || path[i - 1] == '/';
        bool endsElement = i + 2 == path.size() || path[i + 2] == '/';
        if (startsElement && endsElement) return true;
        ++i;
    }
    return false;
}

MaybeError mkdirAll(std::string_view path, mode_t mode) {
    // Up from the text to the nearest element that exists, then down again making each
    // missing one: a loop, so the depth of the path never costs stack.
    std::size_t end = path.size();
    struct stat st;
    for (;;) {
        const std::string_view prefix = path.substr(0, end);
        if (statPath(prefix, st) == 0) {
            if (!S_ISDIR(st.st_mode)) return sysError("mkdir", prefix, ENOTDIR);
            break;
        }
        // The parent is the text before the last "/" once trailing slashes are gone; "/x" and
        // "x" have none to make.
        std::size_t i = end;
        while (i > 0 && path[i - 1] == '/') --i;
        while (i > 0 && path[i - 1] != '/') --i;
        if (i <= 1) {
            end = 0;
            break;
        }
        end = i - 1;
    }
    while (end < path.size()) {
        std::size_t next = end;
        while (next < path.size() && path[next] == '/') ++next;
        while (next < path.size() && path[next] != '/') ++next;
        const std::string_view dir = path.substr(0, next);
        end = next;
        if (dir.find_first_not_of('/') == std::string_view::npos) continue;
        int err = makeDirectory(dir, mode);
        // Another process may have made it between our stat and mkdir; only a real directory
        // counts, not a link someone put there.
        if (err != 0 && !(lstatPath(dir, st) == 0 && S_ISDIR(st.st_mode))) return sysError("mkdir", dir, err);
    }
    return std::nullopt;
}

}  // namespace qh
