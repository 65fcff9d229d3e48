// Paths as text (cleaned, joined, split) and as walks through the file system: links and
// their limit, the physical form, and directory creation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sys/fs.hpp"
#include "sys/paths.hpp"
#include "temp_tree.hpp"

using namespace std::string_literals;
using qh::test::ProcessStateGuard;
using qh::test::TempTree;

namespace {

std::string messageOf(const qh::MaybeError& err) {
    return err ? err->message : "";
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---- lexical operations ---------------------------------------------------------------------

TEST(CleanPath, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"..", ".."},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"/../a/..", "/"},
        {"/../../a", "/a"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../a", "../a"},
        {"../../a/..", "../.."},
        {"a/b/../../../c", "../c"},
        {"//a//b/", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/c/../../d", "/a/d"},
        {"/a/b/../../..", "/"},
        {"abc/def/../ghi", "abc/ghi"},
        {"...", "..."},
        {"/.../..a/a..", "/.../..a/a.."},
        {".a/./..b/", ".a/..b"},
        {"/a b/\xff\xfe/../c", "/a b/c"},
        {"/a\0b/../c"s, "/c"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE("input: " + in);
        EXPECT_EQ(qh::cleanPath(in), want);
        // A clean path is a fixed point.
        EXPECT_EQ(qh::cleanPath(want), want);
    }
}

TEST(DirOf, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},  {"a", "."},       {"a/b", "a"},           {"a/b/", "a/b"},     {"/a", "/"},
        {"/", "/"}, {"//a//b", "/a"}, {"/a/b/c.png", "/a/b"}, {"a/./b/../c", "a"}, {"../x", ".."},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(qh::dirOf(in), want) << "input: " << in;
}

TEST(DotDotElement, OnlyWholeElementsCount) {
    for (const char* yes : {"..", "/..", "/a/..", "/a/../b", "../a", "a//..//"})
        EXPECT_TRUE(qh::hasDotDotElement(yes)) << yes;
    for (const char* no : {"", "/", "/a..", "/..a/b", "/.../x", "a/./b", "/a/b..c"})
        EXPECT_FALSE(qh::hasDotDotElement(no)) << no;
}

TEST(MakeAbsolute, JoinsRelativeToWorkingDirectoryUncleaned) {
    ProcessStateGuard guard;
    TempTree t;
    ASSERT_EQ(::chdir(t.root().c_str()), 0);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/x/../y", "/x/../y"},
        {"a.png", t / "a.png"},
        {"../x", t / "../x"},
        {"", t.root() + "/"},
    };
    for (const auto& [in, want] : cases) {
        auto r = qh::makeAbsolute(in);
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(r.value, want);
    }
}

TEST(MakeAbsolute, FailsWhenWorkingDirectoryIsGone) {
    ProcessStateGuard guard;
    TempTree t;
    t.dir("gone");
    ASSERT_EQ(::chdir((t / "gone").c_str()), 0);
    ASSERT_EQ(::rmdir((t / "gone").c_str()), 0);

    auto r = qh::makeAbsolute("a.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.err->message, "getcwd: no such file or directory");
    EXPECT_TRUE(qh::makeAbsolute("/a.png"));  // absolute paths need no working directory
}

// ---- link resolution ------------------------------------------------------------------------

class LinkTree : public ::testing::Test {
protected:
    void SetUp() override {
        t.dir("d");
        t.file("d/f");
        t.dir("d/sub");
        t.dir("x");
        t.link("rel", "d");          // relative target
        t.link("abs", t / "d");      // absolute target
        t.link("chain", "rel");      // link to a link
        t.link("d/up", "../d/sub");  // relative target climbing out of its directory
        t.link("x/toSub", "../d/sub");
        t.link("through", "x/toSub/../f");  // ".." in a target acts after x/toSub is followed
        t.link("fileLink", "d/f");
        t.link("loopA", "loopB");
        t.link("loopB", "loopA");
        t.link("dangling", "nothing");
        t.link("slashy", "d//sub/./");
        t.link("rootLink", "/");
    }
    TempTree t;
};

TEST_F(LinkTree, ResolvesToRealLocation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"},
        {t.root(), t.root()},
        {t / "d/f", t / "d/f"},
        {t / "rel/f", t / "d/f"},
        {t / "abs/sub", t / "d/sub"},
        {t / "chain/f", t / "d/f"},
        {t / "d/up", t / "d/sub"},
        {t / "rel/up", t / "d/sub"},
        {t / "through", t / "d/f"},
        {t / "fileLink", t / "d/f"},
        {t / "slashy", t / "d/sub"},
        {t / "rootLink" + t.root(), t.root()},
    };
    for (const auto& [in, want] : cases) {
        auto r = qh::resolveLinks(in);
        ASSERT_TRUE(r) << in << ": " << r.err->message;
        EXPECT_EQ(r.value, want) << in;
        // The whitelist's shortcut must land exactly where our own walk does.
        std::string viaSystem;
        bool answered = qh::systemRealPath(in, viaSystem);
#if QH_LINUX_FAST_PATHS
        EXPECT_TRUE(answered) << in;
#elif defined(__APPLE__)
        EXPECT_EQ(answered, in == want) << in;  // taken only where no link was on the way
#endif
        if (answered) {
            EXPECT_EQ(viaSystem, want) << in;
        }
        // Only a path that is its own destination may be taken at its word.
        bool linkFree = qh::reachedWithoutLinks(in);
        if (linkFree) {
            EXPECT_EQ(in, want);
        }
#if QH_LINUX_FAST_PATHS || defined(__APPLE__)
        EXPECT_EQ(linkFree, in == want) << in;  // both systems answer it in one open
#endif
    }
}

TEST_F(LinkTree, FailsWhereTheWalkCannotGoOn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {t / "missing", "no such file or directory"},
        {t / "dangling", "no such file or directory"},
        {t / "d/f/x", "not a directory"},
        {t / "fileLink/x", "not a directory"},  // a link to a file used as a directory
        {t / "loopA", qh::errnoReason(ELOOP)},
        {t / "d/f\0"s, "invalid argument"},
        {t / "d\0/f"s, "invalid argument"},
    };
    for (const auto& [in, reason] : cases) {
        auto r = qh::resolveLinks(in);
        ASSERT_FALSE(r) << in << " resolved to " << r.value;
        std::string viaSystem;
        EXPECT_FALSE(qh::systemRealPath(in, viaSystem)) << in << " -> " << viaSystem;
        EXPECT_FALSE(qh::reachedWithoutLinks(in)) << in;
        EXPECT_TRUE(endsWith(r.err->message, ": " + reason)) << r.err->message;
    }
    // The message names the prefix that failed.
    EXPECT_EQ(qh::resolveLinks(t / "d/f/x").err->message,
              "lstat " + (t / "d/f") + ": not a directory");
}

TEST(LinkResolution, FollowsLinksUpToTheLimit) {
    TempTree t;
    t.file("target");
    // c1 -> c2 -> ... -> c<limit> -> target: exactly as many links as a walk follows.
    constexpr int limit = qh::maxLinksFollowed;
    auto name = [](int i) { return std::to_string(i).insert(0, 1, 'c'); };
    for (int i = 1; i <= limit; ++i)
        t.link(name(i), i == limit ? "target" : name(i + 1));
    auto ok = qh::resolveLinks(t / "c1");
    ASSERT_TRUE(ok) << ok.err->message;
    EXPECT_EQ(ok.value, t / "target");

    t.link("c0", "c1");
    auto tooMany = qh::resolveLinks(t / "c0");
    ASSERT_FALSE(tooMany);
    EXPECT_TRUE(endsWith(tooMany.err->message, qh::errnoReason(ELOOP))) << tooMany.err->message;
}

TEST_F(LinkTree, PhysicalFormAppliesDotDotAfterLinks) {
    t.dir("in");
    t.dir("out");
    t.file("out/f");
    t.link("in/lnk", t / "out");
    t.link("in/rl", "../out");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {t / "in/lnk/f", t / "out/f"},           // resolves whole
        {t / "in/lnk/../secret", t / "secret"},  // lexically in/secret; the OS leaves via the link
        {t / "in/rl/../x", t / "x"},
        {t / "in/lnk/new.txt",
         t / "out/new.txt"},  // missing element: rest appended to the real prefix
        {t / "in/lnk/a/b/../c",
         t / "out/a/c"},  // after the first missing element, cleaning is lexical
        {t / "in//./a/../b", t / "in/b"},
        {t / "in/../in/lnk", t / "out"},
        {t / "in/lnk/f/../g", t / "out/g"},  // non-directory with more elements
        {t / "in/lnk/f\0/x"s, t / "out/f\0/x"s},
        {"/..//" + t.root().substr(1) + "/rel/.", t / "d"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(qh::walkPath(in).text, want) << "input: " << in;
}

// ---- walking a path that visits the same places again and again ------------------------------

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The elements of an absolute path: what a walk must look at before it reaches anything below.
std::size_t elementsOf(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

// Each place is looked at once however often the text walks it: down and up a chain of
// directories, through runs of "." and "/", through the same link again and again, and round
// links that point at each other. The answer is the one an element-by-element walk gives.
TEST(PathResolver, LooksAtEachPlaceOnce) {
    TempTree t;
    constexpr int depth = 30;
    for (int i = 1; i <= depth; ++i)
        t.dir(repeat("n/", i));
    t.link("toN", "n");
    t.link("loopA", "loopB/..");
    t.link("loopB", "loopA/..");
    const std::size_t base = elementsOf(t.root());
    const std::string downAndUp = repeat("n/", depth) + repeat("../", depth);
    struct Case {
        std::string path;
        bool resolved;
        std::string text;      // the resolved path, or where the walk would land
        std::size_t maxCalls;  // status and link reads
    };
    const std::vector<Case> cases = {
        {t / repeat(downAndUp, 200) + "n", true, t / "n", base + depth},
        {t / repeat(downAndUp, 200) + "n/missing/x", false, t / "n/missing/x", base + depth + 1},
        {t / repeat("./", 3000) + repeat("/", 3000) + "n", true, t / "n", base + 1},
        {t / repeat("toN/../", 250) + "toN/n", true, t / "n/n", base + 4},
        {t / "loopA", false, "/", base + 4},  // the ".." of every link followed climbs to "/"
    };
    for (const auto& c : cases) {
        qh::PathResolver resolver;
        const qh::LinkWalk walk = resolver.walk(c.path);
        EXPECT_EQ(walk.resolved, c.resolved)
            << c.path.size() << " bytes: " << c.path.substr(0, 200);
        EXPECT_EQ(walk.text, c.text);
        EXPECT_LE(resolver.systemCalls(), c.maxCalls) << c.path.substr(0, 200);
        // A second walk of the same text looks at nothing again.
        const std::size_t calls = resolver.systemCalls();
        EXPECT_EQ(resolver.walk(c.path).text, c.text);
        EXPECT_EQ(resolver.systemCalls(), calls);
    }
}

// The descriptors this process holds, where the system lists them; -1 elsewhere.
int openDescriptors() {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// What the system is handed for a walk grows with the path, not with its depth squared: each
// place is named from a directory held a few levels above it, never by the whole text from
// "/". So a budget in proportion to the path's length sees any walk through, however deep; and the
// walk holds a descriptor per checkpoint of its line at most, none once it is done.
TEST(PathResolver, TheSystemsWorkGrowsWithThePathNotItsDepthSquared) {
    TempTree t;
    constexpr int deepest = 1900;
    for (int i = 1; i <= deepest; ++i)
        t.dir(repeat("n/", i));
    const std::string chain = t / repeat("n/", deepest);
    struct Case {
        const char* name;
        std::string path;
        bool resolved;
        std::string text;  // the resolved path, or where the walk would land
    };
    const std::vector<Case> cases = {
        {"one level", t / "n", true, t / "n"},
        {"down to the first checkpoint and past it", t / repeat("n/", 33), true,
         t / repeat("n/", 32) + "n"},
        {"the whole chain", chain, true, t / repeat("n/", deepest - 1) + "n"},
        {"up from the bottom to a name between checkpoints", chain + repeat("../", 45) + "missing",
         false, t / repeat("n/", deepest - 45) + "missing"},
        {"down, all the way up, and halfway down again",
         chain + repeat("../", deepest) + repeat("n/", 1000), true, t / repeat("n/", 999) + "n"},
    };
    const int before = openDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A call per element at most, each with a short text.
        qh::WalkBudget budget((qh::PathResolver::systemCallUnits + 4) * c.path.size());
        qh::PathResolver resolver(&budget);
        const qh::LinkWalk walk = resolver.walk(c.path);
        EXPECT_FALSE(walk.cutShort) << "a budget in proportion to the path ran out";
        EXPECT_EQ(walk.resolved, c.resolved);
        EXPECT_EQ(walk.text, c.text);
        const std::size_t elements = elementsOf(c.path);
        EXPECT_LE(resolver.textHandedToSystem(), qh::PathResolver::checkpointEvery * c.path.size());
        EXPECT_LE(resolver.systemCalls() + resolver.directoriesOpened(), 2 * elements);
        if (before >= 0) {
            EXPECT_LE(openDescriptors() - before,
                      static_cast<int>(elements / qh::PathResolver::checkpointEvery) + 3);
        }
    }
    EXPECT_EQ(openDescriptors(), before) << "a descriptor outlived its walk";
}

// A place whose whole text is too long for the system fails as its look by that text would,
// although the walk names it by a short one: the answers stay the system's.
TEST(PathResolver, APlaceTooLongToNameFailsAsTheSystemWould) {
    TempTree t;
    const std::string name(200, 'x');
    // Made one level at a time from a descriptor: no text this long reaches the system whole.
    std::vector<int> levels{::open(t.root().c_str(), O_RDONLY | O_DIRECTORY)};
    std::string path = t.root();
    while (path.size() < PATH_MAX + 2 * name.size()) {
        ASSERT_EQ(::mkdirat(levels.back(), name.c_str(), 0755), 0);
        levels.push_back(::openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(levels.back(), 0);
        path += "/" + name;
    }
    const qh::LinkWalk walk = qh::walkPath(path);
    EXPECT_FALSE(walk.resolved);
    EXPECT_EQ(walk.err, ENAMETOOLONG);
    EXPECT_STREQ(walk.op, "lstat");
    EXPECT_GE(walk.failedAt.size(), static_cast<std::size_t>(PATH_MAX));
    EXPECT_LT(walk.failedAt.size() - name.size() - 1, static_cast<std::size_t>(PATH_MAX));
    EXPECT_EQ(walk.text, path);
    // TempTree removes what it can name; the levels too deep for that go first.
    for (std::size_t i = levels.size() - 1; i > 0; --i) {
        ::close(levels[i]);
        ASSERT_EQ(::unlinkat(levels[i - 1], name.c_str(), AT_REMOVEDIR), 0);
    }
    ::close(levels[0]);
}

// Remembering a link does not stop it from counting: every time it is followed counts
// towards the limit, as the OS counts it.
TEST(PathResolver, EveryFollowOfARememberedLinkCounts) {
    TempTree t;
    t.dir("n");
    t.link("toN", "n");
    const int limit = qh::maxLinksFollowed;
    const qh::LinkWalk within = qh::walkPath(t / repeat("toN/../", limit - 1) + "toN");
    EXPECT_TRUE(within.resolved);
    EXPECT_EQ(within.links, limit);
    EXPECT_EQ(within.text, t / "n");
    const qh::LinkWalk over = qh::walkPath(t / repeat("toN/../", limit) + "toN");
    EXPECT_FALSE(over.resolved);
    EXPECT_EQ(over.err, ELOOP);
}

// A budget ends a walk where it is once its units are spent, or once the work is abandoned;
// the walks that follow it end at once too.
TEST(PathResolver, BudgetCutsWalksShort) {
    TempTree t;
    t.dir("n");
    t.dir("n/n");
    const std::string path = t / repeat("n/n/../../", 1000) + "n";

    qh::WalkBudget small(500);
    qh::PathResolver cut(&small);
    EXPECT_TRUE(cut.walk(path).cutShort);
    EXPECT_TRUE(small.exhausted());
    EXPECT_TRUE(cut.walk(t / "n").cutShort);

    std::atomic<bool> abandon{false};
    qh::WalkBudget untilAbandoned(qh::WalkBudget::unlimited, &abandon);
    qh::PathResolver resolver(&untilAbandoned);
    const qh::LinkWalk whole = resolver.walk(path);
    EXPECT_FALSE(whole.cutShort);
    EXPECT_TRUE(whole.resolved);
    EXPECT_EQ(whole.text, t / "n");
    abandon = true;
    EXPECT_TRUE(resolver.walk(path).cutShort);
    EXPECT_TRUE(untilAbandoned.exhausted());
}

// ---- directory creation ---------------------------------------------------------------------

TEST(MkdirAll, CreatesMissingAncestorsUnderTheUmask) {
    ProcessStateGuard guard;
    TempTree t;
    ::umask(022);
    EXPECT_EQ(messageOf(qh::mkdirAll(t / "a/b/c", 0755)), "");
    for (const char* rel : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(qh::test::modeOf(t / rel), 0755u) << rel;

    // The mask is what reduces the mode; nothing chmods afterwards.
    ::umask(027);
    EXPECT_EQ(messageOf(qh::mkdirAll(t / "a/x//y///", 0777)), "");
    EXPECT_EQ(qh::test::modeOf(t / "a/x"), 0750u);
    EXPECT_EQ(qh::test::modeOf(t / "a/x/y"), 0750u);
}

TEST(MkdirAll, ExistingDirectoryOrLinkToOneIsLeftAlone) {
    TempTree t;
    t.dir("keep", 0700);
    ASSERT_EQ(::chmod((t / "keep").c_str(), 0700), 0);
    t.link("toKeep", "keep");

    EXPECT_EQ(messageOf(qh::mkdirAll(t / "keep", 0755)), "");
    EXPECT_EQ(messageOf(qh::mkdirAll(t / "keep/", 0755)), "");
    EXPECT_EQ(messageOf(qh::mkdirAll(t / "toKeep", 0755)), "");
    EXPECT_EQ(qh::test::modeOf(t / "keep"), 0700u);
    EXPECT_TRUE(std::filesystem::is_symlink(t / "toKeep"));

    // A new directory below a link is made where the link leads.
    EXPECT_EQ(messageOf(qh::mkdirAll(t / "toKeep/new", 0755)), "");
    EXPECT_TRUE(std::filesystem::is_directory(t / "keep/new"));
}

TEST(MkdirAll, FailureNamesThePathInTheWay) {
    TempTree t;
    t.file("file");
    t.link("dangling", "nowhere");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {t / "file", "mkdir " + (t / "file") + ": not a directory"},
        {t / "file/sub/deeper", "mkdir " + (t / "file") + ": not a directory"},
        // A link that leads nowhere is not a directory that someone else made.
        {t / "dangling", "mkdir " + (t / "dangling") + ": file exists"},
        {t / "new\0"s, "mkdir " + (t / "new\0"s) + ": invalid argument"},
    };
    for (const auto& [in, want] : cases) {
        auto err = qh::mkdirAll(in, 0755);
        ASSERT_TRUE(err.has_value()) << in;
        EXPECT_EQ(err->message, want);
    }
    EXPECT_FALSE(std::filesystem::exists(t / "new"));
    EXPECT_FALSE(std::filesystem::exists(t / "nowhere"));
}

TEST(MkdirAll, NamesTheAncestorThatCouldNotBeMade) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permission checks do not apply to root";
    TempTree t;
    t.dir("ro", 0555);
    ASSERT_EQ(::chmod((t / "ro").c_str(), 0555), 0);
    auto err = qh::mkdirAll(t / "ro/x/y", 0755);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "mkdir " + (t / "ro/x") + ": permission denied");
}

TEST(MkdirAll, ConcurrentCreatorsBothSucceed) {
    TempTree t;
    // Several threads race to create the same fresh trees; whoever loses a mkdir must find
    // the winner's directory and count it as success.
    constexpr int rounds = 200;
    constexpr int threads = 4;
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int n = 0; n < threads; ++n) {
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                // Line up at each round so the calls overlap.
                ready.fetch_add(1);
                while (ready.load() < threads * (i + 1))
                    std::this_thread::yield();
                if (auto err = qh::mkdirAll(t / (std::to_string(i) + "/a/b/c"), 0755)) {
                    if (failures.fetch_add(1) == 0)
                        ADD_FAILURE() << err->message;
                }
            }
        });
    }
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(t / (std::to_string(rounds - 1) + "/a/b/c")));
}
