// A file replaced in one step: until the commit the target keeps its old content and the new
// one sits in a file of its own; after it the target holds the new content and nothing else
// is left in the directory. A commit that would land anywhere but the place approved, or on a
// directory, fails and leaves the target as it was; nothing outside the root is ever written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "cache/atomic_file.hpp"
#include "sys/fs.hpp"
#include "temp_tree.hpp"

using qh::test::ProcessStateGuard;
using qh::test::TempTree;
namespace stdfs = std::filesystem;

namespace {

using qh::test::contentOf;

std::string contentOf(int fd) {
    std::string got;
    char buf[256];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// The root is root/ and the file's place root/d/t, which the client named "client/t". out/ lies
// outside the root and holds a file that must never change.
struct Tree {
    TempTree t;
    const std::string root = t / "root";
    const std::string dir = root + "/d";
    const std::string target = dir + "/t";
    const std::string temp = target + ".tmp";
    Tree() {
        t.dir("root");
        t.dir("out");
        t.file("out/victim", "victim");
    }
    std::string out(const std::string& rel = "") const { return t / ("out" + rel); }
    void expectOutsideUntouched() const {
        EXPECT_EQ(contentOf(out("/victim")), "victim");
        EXPECT_EQ(entries(out()), std::set<std::string>{"victim"});
    }
};

const std::string shown = "client/t";

// The message of a failure; empty when there was none.
std::string failure(const qh::MaybeError& err) {
    return err ? err->message : "";
}

TEST(AtomicFile, ReplacesTheTargetInOneStepOrNotAtAll) {
    ProcessStateGuard guard;
    ::umask(022);
    struct Case {
        std::string what;
        std::function<void(const Tree&)> before;  // before the open
        bool openRefused;                         // the open fails, naming the directory
        // Between the last append and the end; may act on the file.
        std::function<void(const Tree&, qh::AtomicFile&)> during;
        bool abandon;
        std::string commitFails;                 // the commit's failure, else empty
        std::optional<std::string> targetAfter;  // content; nullopt: no file there
        mode_t modeAfter;
    };
    const auto none = [](const Tree&) {};
    const auto noneDuring = [](const Tree&, qh::AtomicFile&) {};
    const auto writeOld = [](const Tree& tr) {
        stdfs::create_directory(tr.dir);
        std::ofstream(tr.target) << "old";
    };
    const Case cases[] = {
        {"a new file, its directory made on the way", none, false, noneDuring, false, "", "new",
         0644},
        {"an old file replaced", writeOld, false,
         [](const Tree& tr, qh::AtomicFile&) {
             EXPECT_EQ(contentOf(tr.target), "old") << "the target changed before the commit";
         },
         false, "", "new", 0644},
        {"abandoned", writeOld, false, noneDuring, true, "", "old", 0644},
        {"its mode given exactly, without the umask", none, false,
         [](const Tree&, qh::AtomicFile& f) { EXPECT_EQ(failure(f.setMode(0666)), ""); }, false, "",
         "new", 0666},
        {"a link to a file outside at the temporary name",
         [](const Tree& tr) {
             stdfs::create_directory(tr.dir);
             stdfs::create_symlink(tr.out("/victim"), tr.temp);
         },
         false, noneDuring, false, "", "new", 0644},
        {"a directory at the target's name",
         [](const Tree& tr) { stdfs::create_directories(tr.target); }, false, noneDuring, false,
         qh::renameError(shown + ".tmp", shown, EEXIST).message, std::nullopt, 0},
        {"its directory moved away and another made in its place", none, false,
         [](const Tree& tr, qh::AtomicFile&) {
             stdfs::rename(tr.dir, tr.root + "/moved");
             stdfs::create_directory(tr.dir);
         },
         false, qh::renameError(shown + ".tmp", shown, ENOENT).message, std::nullopt, 0},
        {"its directory moved outside and a link to it put in its place", none, false,
         [](const Tree& tr, qh::AtomicFile&) {
             stdfs::rename(tr.dir, tr.out("/d"));
             stdfs::create_directory_symlink(tr.out("/d"), tr.dir);
         },
         false, qh::renameError(shown + ".tmp", shown, ELOOP).message, std::nullopt, 0},
        {"a link to outside in place of its directory",
         [](const Tree& tr) { stdfs::create_directory_symlink(tr.out(), tr.dir); }, true,
         noneDuring, false, "", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tr;
        c.before(tr);
        qh::AtomicFile file(qh::FilePlace{tr.root, tr.dir, "t"}, shown);
        const std::string opened = failure(file.open());
        if (c.openRefused) {
            EXPECT_EQ(opened, qh::sysError("mkdir", tr.dir, ENOTDIR).message);
            EXPECT_FALSE(file.isOpen());
            tr.expectOutsideUntouched();
            continue;
        }
        ASSERT_EQ(opened, "");
        ASSERT_TRUE(file.isOpen());
        const int oldReader = stdfs::is_regular_file(tr.target)
                                  ? ::open(tr.target.c_str(), O_RDONLY | O_CLOEXEC)
                                  : -1;
        EXPECT_EQ(failure(file.append("ne", 2)), "");
        EXPECT_EQ(failure(file.append("w", 1)), "");
        EXPECT_EQ(file.size(), 3u);
        c.during(tr, file);
        if (c.abandon) {
            file.abandon();
        } else {
            EXPECT_EQ(failure(file.commit()), c.commitFails);
        }

        EXPECT_FALSE(present(tr.temp)) << "the temporary file was left behind";
        if (c.targetAfter) {
            EXPECT_EQ(contentOf(tr.target), *c.targetAfter);
            EXPECT_EQ(qh::test::modeOf(tr.target), c.modeAfter);
        } else {
            EXPECT_FALSE(stdfs::is_regular_file(tr.target))
                << "a file was stored where the commit failed";
        }
        if (oldReader >= 0) {
            // A reader of the old file keeps reading it whole: it was replaced, not written over.
            EXPECT_EQ(contentOf(oldReader), "old");
            ::close(oldReader);
        }
        if (stdfs::is_directory(tr.root + "/moved")) {
            EXPECT_TRUE(stdfs::is_empty(tr.root + "/moved"))
                << "the commit stored into a directory no longer named";
        }
        if (stdfs::is_directory(tr.out("/d"))) {
            EXPECT_TRUE(stdfs::is_empty(tr.out("/d"))) << "the commit stored outside the root";
            stdfs::remove_all(tr.out("/d"));
        }
        tr.expectOutsideUntouched();
    }
}

// The temporary file is reused where an earlier run left it, and a second file for the same
// place after a commit starts from nothing.
TEST(AtomicFile, StartsFromNothingWhateverAnEarlierOneLeft) {
    ProcessStateGuard guard;
    ::umask(022);
    Tree tr;
    stdfs::create_directory(tr.dir);
    std::ofstream(tr.temp) << "left by a process that ended mid-write, and longer";
    for (const std::string& body : {std::string("first"), std::string("2nd")}) {
        SCOPED_TRACE(body);
        qh::AtomicFile file(qh::FilePlace{tr.root, tr.dir, "t"}, shown);
        ASSERT_EQ(failure(file.open()), "");
        ASSERT_EQ(failure(file.append(body.data(), body.size())), "");
        ASSERT_EQ(failure(file.commit()), "");
        EXPECT_EQ(contentOf(tr.target), body);
        EXPECT_EQ(entries(tr.dir), std::set<std::string>{"t"});
    }
}

// Writers of one place, in one process or in two, each fill a file of their own: whichever
// commits last leaves its body whole in the target, however their appends interleave, and an
// abandoned one leaves nothing behind, not even a name for its body.
TEST(AtomicFile, WritersOfOnePlaceNeverShareAFile) {
    ProcessStateGuard guard;
    ::umask(022);
    for (const bool firstCommitsLast : {false, true}) {
        SCOPED_TRACE(firstCommitsLast);
        Tree tr;
        qh::AtomicFile a(qh::FilePlace{tr.root, tr.dir, "t"}, shown);
        qh::AtomicFile b(qh::FilePlace{tr.root, tr.dir, "t"}, shown);
        qh::AtomicFile dropped(qh::FilePlace{tr.root, tr.dir, "t"}, shown);
        ASSERT_EQ(failure(a.open()), "");
        ASSERT_EQ(failure(b.open()), "");
        ASSERT_EQ(failure(dropped.open()), "");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(failure(a.append("aaaa", 4)), "");
            EXPECT_EQ(failure(dropped.append("d", 1)), "");
            EXPECT_EQ(failure(b.append("bb", 2)), "");
        }
        dropped.abandon();
        qh::AtomicFile& first = firstCommitsLast ? b : a;
        qh::AtomicFile& second = firstCommitsLast ? a : b;
        EXPECT_EQ(failure(first.commit()), "");
        EXPECT_EQ(failure(second.commit()), "");
        EXPECT_EQ(contentOf(tr.target), firstCommitsLast ? "aaaaaaaaaaaa" : "bbbbbb");
        EXPECT_EQ(entries(tr.dir), std::set<std::string>{"t"});
    }
}

// A file that goes without a commit or an abandon, as when an exception ends its request,
// takes its body with it: where the system has no nameless files, the name it was filled
// under is removed too.
TEST(AtomicFile, ADroppedFileLeavesNothingBehind) {
    ProcessStateGuard guard;
    ::umask(022);
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed);
        Tree tr;
        {
            qh::AtomicFile file(qh::FilePlace{tr.root, tr.dir, "t"}, shown);
            ASSERT_EQ(failure(file.open()), "");
            ASSERT_EQ(failure(file.append("body", 4)), "");
            if (flushed) {
                ASSERT_EQ(failure(file.flush()), "");
            }
        }
        EXPECT_EQ(entries(tr.dir), std::set<std::string>{});
        tr.expectOutsideUntouched();
    }
}

// A flushed file is published in the name's turn, which may come long after its flush; the
// target changes only at the publish.
TEST(AtomicFile, FlushedFirstPublishedLater) {
    ProcessStateGuard guard;
    ::umask(022);
    Tree tr;
    stdfs::create_directory(tr.dir);
    std::ofstream(tr.target) << "old";
    qh::AtomicFile file(qh::FilePlace{tr.root, tr.dir, "t"}, shown);
    ASSERT_EQ(failure(file.open()), "");
    ASSERT_EQ(failure(file.append("new", 3)), "");
    ASSERT_EQ(failure(file.flush()), "");
    EXPECT_EQ(contentOf(tr.target), "old");
    ASSERT_EQ(failure(file.publish()), "");
    EXPECT_EQ(contentOf(tr.target), "new");
    EXPECT_EQ(qh::test::modeOf(tr.target), 0644u);
    EXPECT_EQ(entries(tr.dir), std::set<std::string>{"t"});
}

// The temporary name is still what decides whether the write can be: a name the volume cannot
// hold, or a directory standing there, fails the open with that name's message.
TEST(AtomicFile, TheTemporaryNameStillDecidesTheOpen) {
    ProcessStateGuard guard;
    Tree tr;
    stdfs::create_directories(tr.temp);
    qh::AtomicFile blocked(qh::FilePlace{tr.root, tr.dir, "t"}, shown);
    EXPECT_EQ(failure(blocked.open()), qh::sysError("open", shown + ".tmp", EISDIR).message);
    EXPECT_FALSE(blocked.isOpen());
    const long limit = ::pathconf(tr.root.c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 8);
    const std::string longName(static_cast<std::size_t>(limit - 3), 'n');
    qh::AtomicFile tooLong(qh::FilePlace{tr.root, tr.dir, longName}, "client/" + longName);
    EXPECT_EQ(failure(tooLong.open()),
              qh::sysError("open", "client/" + longName + ".tmp", ENAMETOOLONG).message);
    EXPECT_EQ(entries(tr.dir), std::set<std::string>{"t.tmp"});
}

}  // namespace
