#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cache/whitelist.hpp"
#include "sys/roots.hpp"
#include "temp_tree.hpp"

using namespace std::string_literals;
using qh::test::ProcessStateGuard;
using qh::test::TempTree;

namespace {

struct Case {
    std::string path;
    bool allowed;
};

// B/Cache is the root R. Beside it: look-alike siblings and an outside area that links in R
// lead to; outside R: links that lead into R.
class Whitelist : public ::testing::Test {
protected:
    void SetUp() override {
        t.dir("Cache");
        t.dir("CacheOld");
        t.file("CacheOld/x");
        t.dir("Cache2");
        t.dir("outside");
        t.dir("outside/dir");
        t.file("outside/secret.txt");
        t.file("Cache/a.png");
        t.dir("Cache/sub");
        t.link("Cache/fileOut", t / "outside/secret.txt");
        t.link("Cache/dirOut", t / "outside/dir");
        t.link("Cache/dirOutRel", "../outside/dir");
        t.link("Cache/inside", r + "/sub");
        t.link("Cache/insideRel", "sub");
        t.link("Cache/danglingOut", t / "outside/new.txt");
        t.link("fileIn", r + "/a.png");
        t.link("toR", r);
        roots = {r};
    }
    void check(const std::vector<Case>& cases) const {
        for (const auto& c : cases) {
            EXPECT_EQ(qh::approveIn(c.path, roots).allowed, c.allowed)
                << "path: " << c.path.substr(0, 300);
            // A budget can only cut a judgement short, never change it.
            qh::WalkBudget budget(4096);
            const qh::Approval a = qh::approveIn(c.path, roots, &budget);
            if (!budget.exhausted()) {
                EXPECT_EQ(a.allowed, c.allowed) << "path: " << c.path.substr(0, 300);
            }
            // The one-call open may decline anything, but must never open (or give the final
            // answer for) what is refused.
            if (qh::openIfPlainlyAllowedIn(c.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, roots)) {
                EXPECT_TRUE(c.allowed) << "opened or answered: " << c.path;
            }
        }
    }

    TempTree t;
    const std::string r = t / "Cache";
    std::vector<std::string> roots;
};

}  // namespace

TEST_F(Whitelist, LexicalCases) {
    check({
        {r, true},
        {r + "/", true},
        {r + "/a/b.png", true},  // missing
        {r + "/a.png", true},    // existing
        {r + "//a/./b", true},
        {r + "/missing/../a.png", true},
        {r + "/a.png\0"s, true},  // passes; no file operation on it can succeed
        {t / "CacheOld/x", false},
        {t / "Cache2", false},
        {r + "Old", false},
        {r + "/../x", false},
        {r + "/../Cache2/x", false},
        {t / "cache/a.png", false},  // letter case counts
        {t / "CACHE", false},
        {t.root(), false},
    });
}

TEST_F(Whitelist, LinksAreJudgedByWhereTheyLead) {
    check({
        {r + "/fileOut", false},  // inside R, existing target outside
        // Outside R as text: refused before the link is looked at, wherever it leads.
        {t / "fileIn", false},
        {t / "toR/a.png", false},
        {t / "toR/new.png", false},  // cannot resolve; the cleaned text is outside
        {t / "toR/sub/../new.bin",
         false},                        // the system lands in R, but the cleaned text is outside
        {r + "/inside/new.png", true},  // links that stay inside R keep working
        {r + "/inside", true},
        {r + "/insideRel/../a.png", true},
        {r + "/inside/../sub/x", true},
    });
}

// A text outside every root is refused on its face, and so is one whose walk would pass
// outside before a ".." brings it back: nothing outside is looked at. A root is also named by
// the path it was formed as, through a link.
TEST_F(Whitelist, TextOutsideTheRootIsRefusedOnItsFace) {
    check({
        {t / "outside/../Cache/a.png", false},
        {t / "outside/dir/../../Cache/new.png", false},
        {t / "outside/secret.txt", false},
        {r + "/sub/../a.png", true},
    });
    const std::vector<std::string> aka = {t / "toR"};
    EXPECT_TRUE(qh::approveIn(t / "toR/a.png", roots, nullptr, &aka).allowed);
    // A name not made yet cannot be resolved, and the name it was given is not the root's own.
    EXPECT_FALSE(qh::approveIn(t / "toR/new.png", roots, nullptr, &aka).allowed);
    EXPECT_TRUE(qh::approveIn(t / "toR", roots, nullptr, &aka).allowed);
    EXPECT_FALSE(qh::approveIn(t / "fileIn", roots, nullptr, &aka).allowed);
    // What the walk reaches is still what counts: through the other name, out again.
    EXPECT_FALSE(qh::approveIn(t / "toR/fileOut", roots, nullptr, &aka).allowed);
}

TEST_F(Whitelist, RefusesWhatTheOsWouldReachOutside) {
    // Premise: the OS really does land outside for these texts, though they clean into R.
    struct stat viaLink, direct;
    ASSERT_EQ(::stat((r + "/dirOut/../secret.txt").c_str(), &viaLink), 0);
    ASSERT_EQ(::stat((t / "outside/secret.txt").c_str(), &direct), 0);
    ASSERT_EQ(viaLink.st_ino, direct.st_ino);

    check({
        {r + "/dirOut/new.txt", false},  // would be created in outside/dir
        {r + "/dirOut/a/b/new.txt", false},
        {r + "/dirOutRel/new.txt", false},
        {r + "/dirOut/../secret.txt", false},  // cleans to R/secret.txt
        {r + "/dirOutRel/../secret.txt", false},
        {r + "/dirOut/../new.txt", false},
        {r + "/danglingOut", false},  // open with create follows the dangling link
        {r + "/sub/../dirOut/x", false},
    });
}

// Texts that walk the same places again and again are judged as their short forms are, and a
// budget the size of the loop's cuts their judgement short instead of letting it run on.
TEST_F(Whitelist, LongWalksAreJudgedAsTheirShortForms) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const std::vector<Case> cases = {
        {r + repeat("/sub/..", 3000) + "/a.png", true},
        {r + repeat("/sub/..", 3000) + "/fileOut", false},
        {r + repeat("/inside/..", 200) + "/a.png", true},
        {r + repeat("/insideRel/..", 200) + "/new/x", true},
        {r + repeat("/dirOut/..", 200) + "/x", false},  // each ".." leaves by the link
        {r + repeat("/sub/..", 3000) + "/dirOut/../secret.txt", false},
        {r + repeat("/./", 3000) + "a.png", true},
        {t / "toR" + repeat("/sub/..", 3000) + "/a.png", false},  // outside R as text
        {r + repeat("/..", 3000) + r + "/a.png", true},
    };
    check(cases);
    for (const auto& c : cases) {
        if (c.path.find(repeat("/sub/..", 2)) == std::string::npos)
            continue;
        if (c.path.ends_with("/fileOut") || !c.path.starts_with(r))
            continue;  // refused on its cleaned form or its text, before any long walk
        qh::WalkBudget budget(4096);
        qh::approveIn(c.path, roots, &budget);
        EXPECT_TRUE(budget.exhausted()) << c.path.substr(0, 300);
    }
    // A short text makes a long walk too, through a link whose target walks.
    t.link("Cache/walker", repeat("sub/../", 500) + "sub");
    const std::string viaLink = r + repeat("/walker/..", 100) + "/a.png";
    check({{viaLink, true}, {r + repeat("/walker/..", 100) + "/fileOut", false}});
    qh::WalkBudget budget(4096);
    qh::approveIn(viaLink, roots, &budget);
    EXPECT_TRUE(budget.exhausted());
}

TEST_F(Whitelist, RelativePathsFollowTheWorkingDirectory) {
    ProcessStateGuard guard;
    ASSERT_EQ(::chdir("/"), 0);
    check({{"a.png", false}, {r.substr(1) + "/a.png", true}});

    ASSERT_EQ(::chdir(r.c_str()), 0);
    check({{"a.png", true}, {"sub/../new.png", true}, {"../Cache2", false}, {"dirOut/x", false}});

    // Without a working directory only absolute paths can be judged.
    t.dir("Cache/gone");
    ASSERT_EQ(::chdir((r + "/gone").c_str()), 0);
    ASSERT_EQ(::rmdir((r + "/gone").c_str()), 0);
    check({{"x.png", false}, {r + "/a.png", true}});
}

TEST_F(Whitelist, PlainPathsAreOpenedInOneCall) {
#if !QH_LINUX_FAST_PATHS && !defined(__APPLE__)
    GTEST_SKIP()
        << "this build has no open that refuses links on the way (openat2 or O_NOFOLLOW_ANY)";
#endif
    ProcessStateGuard guard;
    ASSERT_EQ(::chdir(r.c_str()), 0);
    // Admitted, but not opened in one call: a link on the way, "..", or no file.
    for (const std::string& p : {r + "/inside", r + "/insideRel/../a.png", r + "/sub/../a.png",
                                 r + "/missing.png", "sub/../a.png"s}) {
        EXPECT_TRUE(qh::approveIn(p, roots).allowed) << p;
        const auto plain = qh::openIfPlainlyAllowedIn(p, O_RDONLY | O_CLOEXEC, roots);
        EXPECT_FALSE(plain && *plain) << p;
    }
    // A plain path that cannot be opened is answered, with the open's own failure.
    const auto missing =
        qh::openIfPlainlyAllowedIn(r + "/missing.png", O_RDONLY | O_CLOEXEC, roots);
    ASSERT_TRUE(missing.has_value());
    ASSERT_FALSE(*missing);
    EXPECT_EQ(missing->err->code, ENOENT);
    EXPECT_EQ(missing->err->message, "open " + r + "/missing.png: no such file or directory");
    for (const std::string& p : {r + "/a.png", r + "//sub/.", r, "a.png"s}) {
        const auto plain = qh::openIfPlainlyAllowedIn(p, O_RDONLY | O_CLOEXEC, roots);
        EXPECT_TRUE(plain && *plain && plain->value.get() >= 0) << p;
    }
}

// What an admitted path's operations act on: its physical form, links resolved where they
// exist and ".." applied where the system applies it, the missing rest taken as cleaned text.
TEST_F(Whitelist, AdmittedPathsActOnTheirPhysicalForm) {
    t.link("Cache/self", ".");
    struct Want {
        std::string path, physical;
        bool exists, linkFree;
    };
    const std::vector<Want> cases = {
        {r + "//a.png", r + "/a.png", true, true},
        {r + "/inside", r + "/sub", true, false},
        {r + "/self/a.png", r + "/a.png", true, false},
        {r + "/insideRel/new/x", r + "/sub/new/x", false, false},
        {r + "/sub/../a.png", r + "/a.png", true, true},
        // Before "bin" exists the text is judged as ".../bin/x", and that is where it acts,
        // whatever "bin/../self/.." would lead to once "bin" had been made.
        {r + "/bin/../self/../bin/x", r + "/bin/x", false, false},
        {r + "/self/sub", r + "/sub", true, false},
    };
    for (const auto& c : cases) {
        const qh::Approval a = qh::approveIn(c.path, roots);
        EXPECT_TRUE(a.allowed) << c.path;
        EXPECT_EQ(a.physical, c.physical) << c.path;
        EXPECT_EQ(a.root, r) << c.path;
        EXPECT_EQ(a.exists, c.exists) << c.path;
        // A system that cannot tell says "not link-free", which is always safe; a link on
        // the way must never be called link-free.
        if (!c.linkFree) {
            EXPECT_FALSE(a.linkFree) << c.path;
        }
#if defined(__linux__)
        EXPECT_EQ(a.linkFree, c.linkFree) << c.path;
#endif
    }
    // ".." after the link to the root would leave it, whatever the cleaned text says.
    EXPECT_FALSE(qh::approveIn(r + "/self/../x", roots).allowed);
}

TEST_F(Whitelist, RootEntries) {
    // "/" admits every absolute path, and so does an empty entry, whose prefix is "/".
    for (const std::vector<std::string>& all :
         {std::vector<std::string>{"/"}, std::vector<std::string>{""}}) {
        for (const std::string& p :
             {"/"s, "/etc/passwd"s, t / "outside/secret.txt", r + "/dirOut/../x"s}) {
            EXPECT_TRUE(qh::approveIn(p, all).allowed) << p;
        }
    }
    // Entries are tried in order; any match allows.
    EXPECT_TRUE(qh::approveIn(r + "/a.png", {"/nonexistent", r}).allowed);
    EXPECT_TRUE(qh::approveIn(t / "outside/dir/x", {r, t / "outside"}).allowed);
    EXPECT_FALSE(qh::approveIn(r + "/a.png", {}).allowed);
    // An entry that ends in "/" is its own prefix, so only paths below it match.
    EXPECT_TRUE(qh::approveIn(r + "/a.png", {r + "/"}).allowed);
    EXPECT_FALSE(qh::approveIn(r + "Old/x", {r + "/"}).allowed);
}

TEST_F(Whitelist, ApproveUsesTheServiceRoots) {
    const std::vector<std::string> saved = qh::allowedRoots;
    qh::allowedRoots = {r};
    EXPECT_TRUE(qh::approve(r + "/a.png").allowed);
    EXPECT_FALSE(qh::approve(r + "/fileOut").allowed);
    qh::allowedRoots = saved;
}
