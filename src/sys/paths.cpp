#include "sys/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "sys/fs.hpp"
#include "sys/platform.hpp"

namespace qh {

namespace {

// Drops the last element of a rooted path; "/" stays "/".
void dropLast(std::string& dest) {
    std::size_t slash = dest.rfind('/');
    dest.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty())
        return ".";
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
        if (part.empty() || part == ".")
            continue;  // a separator or a "." component vanishes
        if (part == "..") {
            if (out.size() > floor) {
                std::size_t w = out.size() - 1;
                while (w > floor && out[w] != '/')
                    --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty())
                    out.push_back('/');
                out.append("..");
                floor = out.size();
            }
            continue;
        }
        if (out.size() > (rooted ? 1u : 0u))
            out.push_back('/');
        out.append(part);
    }
    if (out.empty())
        return ".";
    return out;
}

std::string dirOf(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> makeAbsolute(std::string_view path) {
    if (!path.empty() && path[0] == '/')
        return Result<std::string>::ok(std::string(path));
    auto cwd = currentDirectory();
    if (!cwd)
        return cwd;
    std::string out = std::move(cwd.value);
    out.push_back('/');
    out.append(path);
    return Result<std::string>::ok(std::move(out));
}

namespace {

// Why a step of the walk failed: the errno and the call ("lstat" or "readlink"); or that the
// walk's budget ran out.
struct StepFailure {
    int err = 0;
    const char* op = "";
    bool cut = false;
};

LinkWalk cutShort() {
    LinkWalk walk;
    walk.cutShort = true;
    return walk;
}

// The calls of the walk, on a name relative to dir: 0 or the errno. A name that holds a NUL
// byte reaches no call and fails with EINVAL, as the whole path's would.
int statAt(int dir, std::string_view name, struct stat& st) {
    std::string& c = pathScratch();
    if (!toCString(name, c))
        return EINVAL;
    return ::fstatat(dir, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int readLinkAt(int dir, std::string_view name, std::string& target) {
    std::string& c = pathScratch();
    if (!toCString(name, c))
        return EINVAL;
    // readlinkat truncates silently, so a result that fills the buffer may be cut: grow and
    // retry.
    std::size_t size = 256;
    for (;;) {
        target.resize(size);
        const ssize_t n = ::readlinkat(dir, c.c_str(), target.data(), size);
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) < size) {
            target.resize(static_cast<std::size_t>(n));
            return 0;
        }
        size *= 2;
    }
}

// A descriptor of the directory name in dir, which only serves to look inside it; -1 when it
// cannot be had, a link in its place included.
int openDirectoryAt(int dir, std::string_view name) {
    std::string& c = pathScratch();
    if (!toCString(name, c))
        return -1;
    int fd;
    do {
        fd = ::openat(dir, c.c_str(), dirOnlyFlags | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The system refuses a whole path of PATH_MAX bytes or more; the walk names places by shorter
// texts, but gives the answer the whole text would have had.
bool tooLongForTheSystem(std::string_view path) {
    return path.size() >= static_cast<std::size_t>(PATH_MAX);
}

}  // namespace

// One walk of a path, element by element. The text still to walk is a stack of texts: the
// path itself at the bottom, and above it the target of each link met, walked before the rest
// of the text below it; a text is dropped once used up. What is resolved so far is dest_, the
// text of the place at_ in the resolver's memory of places.
class PathWalker {
public:
    PathWalker(PathResolver& resolver, std::string_view absolutePath) : r_(resolver) {
        texts_.push_back({absolutePath, 0});
    }
    LinkWalk run();

private:
    struct Text {
        std::string_view text;
        std::size_t pos;
    };

    bool nextElement(std::size_t& start, std::size_t& end);
    bool spend(std::size_t units) { return r_.budget_ == nullptr || r_.budget_->spend(units); }
    StepFailure enter(bool more, std::uint32_t from, std::size_t resolvedLen);
    LinkWalk failed(StepFailure f, std::size_t start, std::size_t resolvedLen);

    PathResolver& r_;
    std::vector<Text> texts_;
    std::string dest_ = "/";
    std::uint32_t at_ = 0;
    int links_ = 0;
};

LinkWalk PathWalker::run() {
    std::size_t start = 0;
    std::size_t end = 0;
    while (nextElement(start, end)) {
        if (!spend(1))
            return cutShort();
        const Text& top = texts_.back();
        const std::string_view elem = top.text.substr(start, end - start);
        if (elem == ".")
            continue;
        if (elem == "..") {
            dropLast(dest_);
            at_ = r_.places_[at_].parent;
            continue;
        }
        const std::size_t resolvedLen = dest_.size();
        const std::uint32_t from = at_;
        if (dest_.back() != '/')
            dest_.push_back('/');
        dest_.append(elem);
        at_ = r_.child(at_, elem);
        // Trailing text, even a lone "/", asks the OS to treat this element as a directory;
        // every text below the top still has some.
        const bool more = end < top.text.size() || texts_.size() > 1;
        if (StepFailure f = enter(more, from, resolvedLen); f.err != 0 || f.cut) {
            if (f.cut)
                return cutShort();
            return failed(f, start, resolvedLen);
        }
    }
    LinkWalk walk;
    walk.resolved = true;
    walk.links = links_;
    walk.text = cleanPath(dest_);
    return walk;
}

// The bounds of the next element in the top text, past the slashes before it; texts used up
// are dropped. False when every text is used up.
bool PathWalker::nextElement(std::size_t& start, std::size_t& end) {
    while (!texts_.empty()) {
        Text& t = texts_.back();
        while (t.pos < t.text.size() && t.text[t.pos] == '/')
            ++t.pos;
        if (t.pos == t.text.size()) {
            texts_.pop_back();
            continue;
        }
        start = t.pos;
        end = std::min(t.text.find('/', t.pos), t.text.size());
        t.pos = end;
        return true;
    }
    return false;
}

// Steps onto the place just added to dest_: anything but a link is passed, and a link gives
// way to its target. What the place is, and where a link leads, is read once per resolver.
StepFailure PathWalker::enter(bool more, std::uint32_t from, std::size_t resolvedLen) {
    PathResolver::Place& p = r_.places_[at_];
    if (!p.looked) {
        struct stat st {};
        if (tooLongForTheSystem(dest_)) {
            p.statErr = ENAMETOOLONG;
        } else {
            PathResolver::Address a;
            if (!r_.addressOf(at_, a))
                return {.cut = true};
            ++r_.systemCalls_;
            p.statErr = statAt(a.dir, a.text, st);
        }
        p.mode = st.st_mode;
        p.looked = true;
    }
    if (p.statErr != 0)
        return {p.statErr, "lstat"};
    if (!S_ISLNK(p.mode)) {
        if (!S_ISDIR(p.mode) && more)
            return {ENOTDIR, "lstat"};
        return {};
    }
    if (++links_ > maxLinksFollowed)
        return {ELOOP, "lstat"};
    if (!p.targetRead) {
        PathResolver::Address a;
        if (!r_.addressOf(at_, a))
            return {.cut = true};
        ++r_.systemCalls_;
        p.readErr = readLinkAt(a.dir, a.text, p.target);
        if (p.readErr != 0)
            p.target.clear();
        p.targetRead = true;
    }
    if (p.readErr != 0)
        return {p.readErr, "readlink"};
    // Walking the target costs its length each time the link is followed.
    if (!spend(1 + p.target.size() / 16))
        return {.cut = true};
    // An absolute target starts again from "/", a relative one from the link's directory.
    if (!p.target.empty() && p.target[0] == '/') {
        dest_.resize(1);
        at_ = 0;
    } else {
        dest_.resize(resolvedLen);
        at_ = from;
    }
    if (texts_.back().pos == texts_.back().text.size())
        texts_.pop_back();
    texts_.push_back({p.target, 0});
    return {};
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
    dest_.append(texts_.back().text.substr(start));
    for (std::size_t i = texts_.size() - 1; i-- > 0;)
        dest_.append(texts_[i].text.substr(texts_[i].pos));
    walk.text = cleanPath(dest_);
    return walk;
}

std::uint32_t PathResolver::child(std::uint32_t parent, std::string_view name) {
    if (auto it = children_.find(ChildKey{parent, name}); it != children_.end())
        return it->second;
    const auto id = static_cast<std::uint32_t>(places_.size());
    const std::string_view kept = names_.emplace_back(name);
    Place& p = places_.emplace_back();
    p.parent = parent;
    p.depth = places_[parent].depth + 1;
    p.name = kept;
    children_.emplace(ChildKey{parent, kept}, id);
    return id;
}

PathResolver::~PathResolver() {
    for (OnLine& at : line_)
        closeHeld(at);
    if (root_ >= 0)
        ::close(root_);
}

void PathResolver::closeHeld(OnLine& at) {
    if (at.fd >= 0)
        ::close(at.fd);
    at.fd = -1;
}

int PathResolver::rootDir() {
    if (root_ == -2) {
        root_ = openDirectoryAt(AT_FDCWD, "/");
        ++opens_;
    }
    return root_;
}

bool PathResolver::spendOnCall(std::size_t bytes) {
    textHanded_ += bytes;
    return budget_ == nullptr || budget_->spend(systemCallUnits + bytes / 16);
}

void PathResolver::lineTo(std::uint32_t dir) {
    // Up from dir to the first place the line already holds: its line is dir's line above it.
    climb_.clear();
    std::uint32_t q = dir;
    while (places_[q].depth > 0) {
        const std::size_t level = places_[q].depth;
        if (level <= line_.size() && line_[level - 1].place == q)
            break;
        climb_.push_back(q);
        q = places_[q].parent;
    }
    const std::size_t keep = places_[q].depth;
    while (line_.size() > keep) {
        closeHeld(line_.back());
        line_.pop_back();
    }
    for (auto it = climb_.rbegin(); it != climb_.rend(); ++it)
        line_.push_back({*it, -1});
}

void PathResolver::namesBetween(std::size_t from, std::uint32_t p, std::string& out) const {
    std::size_t length = 0;
    for (std::uint32_t q = p; places_[q].depth > from; q = places_[q].parent)
        length += places_[q].name.size() + 1;
    const std::size_t start = out.size();
    out.resize(start + length - 1);
    std::size_t end = out.size();
    for (std::uint32_t q = p; places_[q].depth > from; q = places_[q].parent) {
        const std::string_view name = places_[q].name;
        end -= name.size();
        std::copy(name.begin(), name.end(), out.begin() + static_cast<std::ptrdiff_t>(end));
        if (end > start)
            out[--end] = '/';
    }
}

bool PathResolver::addressOf(std::uint32_t p, Address& out) {
    const std::uint32_t dir = places_[p].parent;
    const std::size_t depth = places_[dir].depth;
    // The nearest directory held on the line at or above dir, after opening the checkpoints
    // down to dir that are not held yet, each from the one above it: no text handed over is
    // longer than checkpointEvery elements.
    std::size_t from = 0;
    if (depth > 0) {
        lineTo(dir);
        from = depth;
        while (from > 0 && line_[from - 1].fd < 0)
            --from;
        for (std::size_t level = (from / checkpointEvery + 1) * checkpointEvery; level <= depth;
             level += checkpointEvery) {
            const int base = from == 0 ? rootDir() : line_[from - 1].fd;
            if (base < 0)
                break;
            text_.clear();
            namesBetween(from, line_[level - 1].place, text_);
            if (!spendOnCall(text_.size()))
                return false;
            ++opens_;
            const int fd = openDirectoryAt(base, text_);
            if (fd < 0)
                break;
            line_[level - 1].fd = fd;
            from = level;
        }
    }
    int base = from == 0 ? rootDir() : line_[from - 1].fd;
    text_.clear();
    if (base < 0) {
        base = AT_FDCWD;
        text_.push_back('/');
    }
    namesBetween(from, p, text_);
    if (!spendOnCall(text_.size()))
        return false;
    out = {base, text_};
    return true;
}

LinkWalk PathResolver::walk(std::string_view absolutePath) {
    return PathWalker(*this, absolutePath).run();
}

LinkWalk walkPath(std::string_view absolutePath) {
    PathResolver resolver;
    return resolver.walk(absolutePath);
}

Result<std::string> resolveLinks(std::string_view absoluteCleanPath) {
    LinkWalk walk = walkPath(absoluteCleanPath);
    if (!walk.resolved)
        return Result<std::string>::fail(sysError(walk.op, walk.failedAt, walk.err));
    return Result<std::string>::ok(std::move(walk.text));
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
        if (startsElement && endsElement)
            return true;
        ++i;
    }
    return false;
}

MaybeError mkdirAll(std::string_view path, mode_t mode) {
    // Up from the text to the nearest element that exists, then down again making each
    // missing one: a loop, so the depth of the path never costs stack.
    std::size_t end = path.size();
    for (;;) {
        const std::string_view prefix = path.substr(0, end);
        if (const Result<struct stat> st = statPath(prefix)) {
            if (!S_ISDIR(st.value.st_mode))
                return sysError("mkdir", prefix, ENOTDIR);
            break;
        }
        // The parent is the text before the last "/" once trailing slashes are gone; "/x" and
        // "x" have none to make.
        std::size_t i = end;
        while (i > 0 && path[i - 1] == '/')
            --i;
        while (i > 0 && path[i - 1] != '/')
            --i;
        if (i <= 1) {
            end = 0;
            break;
        }
        end = i - 1;
    }
    while (end < path.size()) {
        std::size_t next = end;
        while (next < path.size() && path[next] == '/')
            ++next;
        while (next < path.size() && path[next] != '/')
            ++next;
        const std::string_view dir = path.substr(0, next);
        end = next;
        if (dir.find_first_not_of('/') == std::string_view::npos)
            continue;
        MaybeError err = makeDirectory(dir, mode);
        if (!err)
            continue;
        // Another process may have made it between our stat and mkdir; only a real directory
        // counts, not a link someone put there.
        const Result<struct stat> there = lstatPath(dir);
        if (!there || !S_ISDIR(there.value.st_mode))
            return err;
    }
    return std::nullopt;
}

}  // namespace qh
