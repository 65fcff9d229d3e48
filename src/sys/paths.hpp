#pragma once
// Path text operations: lexical cleaning, making absolute, following symbolic links, and
// creating a directory with its ancestors. Paths are byte strings with "/" as the separator;
// nothing here folds case or normalises Unicode.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/error.hpp"

namespace qh {

// Lexical cleaning without looking at the disk: runs of "/" become one, "." elements go,
// ".." takes the preceding non-".." element with it, ".." at the start of a rooted path goes,
// a trailing "/" goes unless the path is "/", and an empty result is ".".
// A relative path keeps its leading "..".
std::string cleanPath(std::string_view path);

// The directory that holds the last element: the text up to and including the last "/",
// cleaned; "." when there is no "/".
std::string dirOf(std::string_view path);

// The path unchanged when it begins with "/", else the working directory, "/" and the path
// (an empty path included). Fails only when the working directory cannot be had.
Result<std::string> makeAbsolute(std::string_view path);

// The outcome of walking a path element by element and following its links.
struct LinkWalk {
    // True when every element existed and the walk ended; text is then the resolved path.
    bool resolved = false;
    // Resolved: the real path, cleaned. Otherwise: the real prefix reached before the failure
    // followed by the elements not yet walked, cleaned, which is where the OS would land if
    // the missing part were created.
    std::string text;
    // Links followed on the way, up to where the walk ended.
    int links = 0;
    // On failure: the errno, the step ("lstat" or "readlink") and the prefix it failed on.
    int err = 0;
    const char* op = "";
    std::string failedAt;
    // The walk gave up before it ended, its budget spent or its work abandoned: nothing else
    // here means anything then.
    bool cutShort = false;
};

// A walk follows this many links at most; one more fails it with ELOOP.
inline constexpr int maxLinksFollowed = 255;

// What judging one path may cost before it gives up. Work is counted in units: one element
// walked, or 16 bytes of path text handed to the system, which walks that text again (and a
// path walk's call costs PathResolver::systemCallUnits besides). Once
// the units are spent, or the flag it watches is raised, every walk that uses it stops where
// it is and reports cutShort; so does every later one. It may watch two flags: a stop, and
// the client's leaving.
class WalkBudget {
public:
    static constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

    explicit WalkBudget(std::size_t units = unlimited, const std::atomic<bool>* abandon = nullptr,
                        const std::atomic<bool>* alsoAbandon = nullptr)
        : left_(units), abandon_(abandon), alsoAbandon_(alsoAbandon) {}

    // Takes n units: false, and exhausted from then on, when they are not there or the work
    // has been abandoned.
    bool spend(std::size_t n) {
        if (exhausted_)
            return false;
        if (n > left_ || raised(abandon_) || raised(alsoAbandon_)) {
            exhausted_ = true;
            return false;
        }
        if (left_ != unlimited)
            left_ -= n;
        return true;
    }
    // The units of one system call on path.
    bool spendOnSystem(std::string_view path) { return spend(1 + path.size() / 16); }
    bool exhausted() const { return exhausted_; }

private:
    static bool raised(const std::atomic<bool>* flag) {
        return flag != nullptr && flag->load(std::memory_order_relaxed);
    }

    std::size_t left_;
    const std::atomic<bool>* abandon_;
    const std::atomic<bool>* alsoAbandon_;
    bool exhausted_ = false;
};

// Walks paths for one judgement and looks at each place it reaches once: the status and link
// text of a prefix, once read, serve every later visit of that prefix, in the same walk or a
// later one. So a text that walks down and up the same directories again and again costs a
// system call per directory, not per element; the elements themselves cost a lookup each.
// Walks an absolute path from "/" reading each prefix's status without following its last
// link. A link's target replaces the link (from "/" when absolute, from the link's directory
// when relative); ".." drops the last element of what has been resolved so far, so it acts
// after the links before it, as the OS applies it. Up to maxLinksFollowed links are followed
// in each walk. Fails on an element whose status cannot be read, a non-directory with more
// text after it, or an unreadable link. Reads statuses and link targets only; the directories
// it passes through it opens only to name what is inside them.
//
// A place is looked at relative to a descriptor of a directory above it, not by its whole
// text, which the system would walk again from "/" for every place: a path's judgement then
// costs the system work in proportion to its length, not to its depth squared. The resolver
// holds descriptors of every checkpointEvery-th level on the line of directories it is in,
// and names a place by the few elements below the nearest of them: one call per place, a
// short text each, and a descriptor per checkpointEvery levels held until the judgement
// ends: at most PATH_MAX / 32 of them (a text the system can name has at most PATH_MAX / 2
// levels), 128 on Linux and 32 on a Mac. Opening every directory instead would cost
// two more calls per level, and a call costs more than the elements it walks.
// Where a directory cannot be opened (no descriptor left, or a system that opens directories
// only for reading and a directory that may only be searched), its places are named from the
// nearest one that could, as far up as "/": slower, with the same answers.
class PathResolver {
public:
    // Without a budget, walks run to their end.
    explicit PathResolver(WalkBudget* budget = nullptr) : budget_(budget) {
        places_.emplace_back();
    }
    PathResolver(const PathResolver&) = delete;
    PathResolver& operator=(const PathResolver&) = delete;
    ~PathResolver();

    LinkWalk walk(std::string_view absolutePath);

    // The status and link reads made so far, by every walk.
    std::size_t systemCalls() const { return systemCalls_; }
    // The directories opened so far to look inside them.
    std::size_t directoriesOpened() const { return opens_; }
    // The bytes of path text handed to the system so far, by every call: what the system walks.
    std::size_t textHandedToSystem() const { return textHanded_; }

    static constexpr std::uint32_t checkpointEvery = 16;
    // In WalkBudget's units, what a call costs beyond the text it hands over: entering the
    // kernel and back costs about what walking a few hundred bytes of path in it does, so the
    // loop's budget buys it a few hundred calls at most.
    static constexpr std::size_t systemCallUnits = 16;

private:
    friend class PathWalker;
    // A place reached: what its status said, read once. The root is place 0.
    struct Place {
        std::uint32_t parent = 0;
        std::uint32_t depth = 0;
        std::string_view name;  // points into names_
        bool looked = false;
        int statErr = 0;
        mode_t mode = 0;
        bool targetRead = false;
        int readErr = 0;
        std::string target;
    };
    struct ChildKey {
        std::uint32_t parent;
        std::string_view name;  // points into names_
    };
    struct ChildHash {
        std::size_t operator()(const ChildKey& k) const noexcept {
            return std::hash<std::string_view>{}(k.name) ^
                   (std::size_t{k.parent} * 0x9e3779b97f4a7c15ull);
        }
    };
    struct ChildEq {
        bool operator()(const ChildKey& a, const ChildKey& b) const noexcept {
            return a.parent == b.parent && a.name == b.name;
        }
    };
    // A directory on the line from "/" to the one looked inside last; fd is -1 where none is
    // held.
    struct OnLine {
        std::uint32_t place;
        int fd;
    };
    // Where the system is to find a name: text relative to a directory's descriptor (text
    // absolute, and dir AT_FDCWD, when no directory could be opened).
    struct Address {
        int dir;
        std::string_view text;
    };

    // The place named `name` inside `parent`, made on first use.
    std::uint32_t child(std::uint32_t parent, std::string_view name);
    // Where place p (not the root) is to be found, with what it costs charged to the budget;
    // false when the budget ran out.
    bool addressOf(std::uint32_t p, Address& out);
    // Makes the line run from "/" down to dir, keeping what it shares with the line before.
    void lineTo(std::uint32_t dir);
    // The descriptor of "/", opened on first use: -1 when it cannot be.
    int rootDir();
    // The text of the names from below the line's level `from` (0: "/") down to place p.
    void namesBetween(std::size_t from, std::uint32_t p, std::string& out) const;
    bool spendOnCall(std::size_t bytes);
    void closeHeld(OnLine& at);

    WalkBudget* budget_;
    std::size_t systemCalls_ = 0;
    std::size_t opens_ = 0;
    std::size_t textHanded_ = 0;
    // Deques, so that places and names stay where they are as more are added.
    std::deque<Place> places_;
    std::deque<std::string> names_;
    std::unordered_map<ChildKey, std::uint32_t, ChildHash, ChildEq> children_;
    int root_ = -2;             // -2: not opened yet
    std::vector<OnLine> line_;  // line_[i] is at depth i + 1
    std::vector<std::uint32_t> climb_;
    std::string text_;
};

// One walk with a resolver of its own.
LinkWalk walkPath(std::string_view absolutePath);

// The walk of an absolute, cleaned path: its real location with no link left in it, or the
// failure of the walk ("lstat <prefix>: <reason>", "readlink <prefix>: <reason>").
Result<std::string> resolveLinks(std::string_view absoluteCleanPath);

// True when the text can only name a directory: its last element is empty (a trailing "/"),
// "." or "..".
bool endsAsDirectory(std::string_view path);

// True when some element of the path is "..", the case in which lexical cleaning and the
// OS may disagree about where the path leads.
bool hasDotDotElement(std::string_view path);

// Makes sure a directory exists at path, creating missing ancestors first, each with mode
// (less the umask). An existing directory, or link to one, is left as it is. Losing a race to
// another creator counts as success. Errors read "mkdir <path>: <reason>", naming the path
// that failed, or the existing non-directory in the way with reason "not a directory".
MaybeError mkdirAll(std::string_view path, mode_t mode);

}  // namespace qh
