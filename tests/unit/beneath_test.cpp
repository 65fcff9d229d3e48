// The calls that follow no link: what each finds at a name decides what it does, and nothing
// outside the place it was given is read, made, truncated or removed, whatever stands in the
// way (a link to a file outside, a link to a name not made yet, a hard link, a pipe).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sys/beneath.hpp"
#include "sys/fs.hpp"
#include "temp_tree.hpp"

using namespace std::string_literals;
using qh::test::contentOf;
using qh::test::ProcessStateGuard;
using qh::test::TempTree;
namespace stdfs = std::filesystem;

namespace {

// The errno a call beneath the root failed with, or 0.
int errnoOf(const qh::MaybeError& e) {
    return e ? e->code : 0;
}
template <class T>
int errnoOf(const qh::Result<T>& r) {
    return errnoOf(r.err);
}

bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool sameFile(int fd, const std::string& path) {
    struct stat a {
    }, b{};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// in/ is where the calls are pointed; out/ is what they must never reach. in/ holds a file, a
// directory, and links to out/, to a file there and to a name there that does not exist yet.
class Beneath : public ::testing::Test {
protected:
    void SetUp() override {
        t.dir("in");
        t.dir("in/sub");
        t.file("in/f", "in-f");
        t.dir("out");
        t.file("out/victim", "victim");
        t.link("in/toOut", t / "out");
        t.link("in/toVictim", t / "out/victim");
        t.link("in/dangling", t / "out/new");
    }
    // Nothing outside in/ changed.
    void expectOutsideUntouched() {
        EXPECT_EQ(contentOf(t / "out/victim"), "victim");
        EXPECT_EQ(entries(t / "out"), std::set<std::string>{"victim"});
    }

    TempTree t;
};

TEST_F(Beneath, OpensOnlyWhatNoLinkLeadsTo) {
    struct Case {
        std::string path;  // below the tree
        int flags;
        int wantErr;
    };
    const Case cases[] = {
        {"in/f", O_RDONLY, 0},
        {"in/sub/", O_RDONLY, 0},
        {"in//sub/./", O_RDONLY, 0},
        {"in/f/", O_RDONLY, ENOTDIR},
        {"in/missing", O_RDONLY, ENOENT},
        {"in/toVictim", O_RDONLY, ELOOP},
        {"in/toOut/victim", O_RDONLY, ELOOP},
        {"in/toOut/", O_RDONLY, ELOOP},
        // Creation walks element by element: the same answers, and nothing made at the far end.
        {"in/made", O_WRONLY | O_CREAT, 0},
        {"in/toOut/made", O_WRONLY | O_CREAT, ELOOP},
        {"in/dangling", O_WRONLY | O_CREAT, ELOOP},
        {"in/toVictim", O_WRONLY | O_CREAT | O_TRUNC, ELOOP},
        {"in/f\0/x"s, O_RDONLY, EINVAL},
        {"in/f\0"s, O_WRONLY | O_CREAT | O_TRUNC, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const qh::Result<qh::Fd> opened = qh::openNoLinks(t / c.path, c.flags | O_CLOEXEC, 0644);
        const int err = errnoOf(opened);
        EXPECT_EQ(err, c.wantErr) << qh::errnoReason(err);
        if (err == 0) {
            EXPECT_TRUE(sameFile(opened.value.get(), t / c.path))
                << "opened something other than the path names";
        } else {
            EXPECT_FALSE(opened.value);
        }
        expectOutsideUntouched();
    }
    EXPECT_EQ(contentOf(t / "in/f"), "in-f") << "a refused open truncated what the text led to";
    EXPECT_TRUE(stdfs::is_regular_file(t / "in/made"));
}

TEST_F(Beneath, StatReportsALastLinkAsItselfAndRefusesOneOnTheWay) {
    struct Case {
        std::string path;
        int wantErr;
        mode_t wantType;
    };
    const Case cases[] = {
        {"in/f", 0, S_IFREG},        {"in/sub", 0, S_IFDIR},      {"in/sub/", 0, S_IFDIR},
        {"in/toVictim", 0, S_IFLNK}, {"in/dangling", 0, S_IFLNK}, {"in/toOut/victim", ELOOP, 0},
        {"in/missing", ENOENT, 0},   {"in/f/x", ENOTDIR, 0},      {"in/f\0"s, EINVAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const qh::Result<struct stat> st = qh::statNoLinks(t / c.path);
        const int err = errnoOf(st);
        EXPECT_EQ(err, c.wantErr) << qh::errnoReason(err);
        if (err == 0) {
            EXPECT_EQ(st.value.st_mode & S_IFMT, c.wantType);
        }
    }
}

// Directories are made below the base, each missing element under the umask; an element that
// is a link or a file fails, naming that element, before anything is made through it.
TEST_F(Beneath, MakesMissingDirectoriesBelowTheBaseAndNowhereElse) {
    ProcessStateGuard guard;
    ::umask(027);
    struct Case {
        std::string physical;  // below the tree; the base is in/
        std::string failsAt;   // below the tree; empty when it succeeds
        int err;
        std::vector<std::string> made;  // below the tree: directories made, each 0750
    };
    const std::string tooLong = "in/long/" + std::string(PATH_MAX, 'd');
    const Case cases[] = {
        {"in", "", 0, {}},
        {"in/sub", "", 0, {}},
        {"in/a/b/c", "", 0, {"in/a", "in/a/b", "in/a/b/c"}},
        {"in/sub/x", "", 0, {"in/sub/x"}},
        {"in/toOut/x", "in/toOut", ENOTDIR, {}},
        {"in/dangling/x", "in/dangling", ENOTDIR, {}},
        {"in/f/x", "in/f", ENOTDIR, {}},
        {"in/g\0/x"s, "in/g\0"s, EINVAL, {}},
        {tooLong, tooLong, ENAMETOOLONG, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.physical.substr(0, 40));
        qh::Result<qh::Fd> made = qh::makeDirsBeneath(t / "in", t / c.physical, 0777);
        const qh::MaybeError err = made.err;
        const qh::Fd dir(std::move(made.value));
        if (c.failsAt.empty()) {
            ASSERT_FALSE(err.has_value()) << err->message;
            EXPECT_TRUE(sameFile(dir.get(), t / c.physical))
                << "the directory returned is not the one made";
        } else {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->message, qh::sysError("mkdir", t / c.failsAt, c.err).message);
            EXPECT_FALSE(dir);
        }
        for (const std::string& d : c.made) {
            EXPECT_TRUE(stdfs::is_directory(t / d)) << d;
            EXPECT_EQ(qh::test::modeOf(t / d), 0750u) << d;
        }
        expectOutsideUntouched();
    }
    EXPECT_FALSE(present(t / "in/long")) << "a path too long to use had elements made";
    EXPECT_FALSE(present(t / "in/g"));
}

// Whatever stands at the name, the call ends with a plain file of the service's own, empty,
// with a single name, and nothing it led to changed. A directory is the one thing it may not
// remove.
TEST_F(Beneath, OwnFileReplacesWhateverStandsAtItsName) {
    ProcessStateGuard guard;
    ::umask(022);
    struct Case {
        std::string what;
        std::function<void()> plant;  // puts it at in/t
        int accessFlags;
        bool reused;  // the same file, truncated, rather than a new one
        int wantErr;
    };
    const std::string at = t / "in/t";
    const Case cases[] = {
        {"nothing", [] {}, O_RDWR, false, 0},
        {"a file of ours", [&] { t.file("in/t", "old content"); }, O_RDWR, true, 0},
        {"a link to a file outside", [&] { t.link("in/t", t / "out/victim"); }, O_RDWR, false, 0},
        {"a link to a name outside", [&] { t.link("in/t", t / "out/new"); }, O_RDWR, false, 0},
        {"a hard link to a file outside",
         [&] { ASSERT_EQ(::link((t / "out/victim").c_str(), at.c_str()), 0); }, O_RDWR, false, 0},
        {"a named pipe, opened for reading and writing",
         [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, O_RDWR, false, 0},
        {"a named pipe nobody reads, opened for writing",
         [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, O_WRONLY, false, 0},
        {"a directory", [&] { t.dir("in/t"); }, O_RDWR, false, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(at);
        c.plant();
        struct stat before {};
        const bool had = ::lstat(at.c_str(), &before) == 0;
        qh::Fd dir(::open((t / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
        qh::Result<qh::Fd> own = qh::openOwnFile(dir.get(), "t", c.accessFlags, 0666);
        const int err = errnoOf(own);
        const qh::Fd file(std::move(own.value));
        EXPECT_EQ(err, c.wantErr) << qh::errnoReason(err);
        expectOutsideUntouched();
        if (c.wantErr != 0) {
            EXPECT_FALSE(file);
            EXPECT_TRUE(stdfs::is_directory(at)) << "what could not be replaced was removed";
            continue;
        }
        ASSERT_TRUE(file);
        struct stat st {};
        ASSERT_EQ(::fstat(file.get(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_TRUE(sameFile(file.get(), at)) << "the file opened is not the one at the name";
        // A file made anew may get the inode number of the thing it replaced: only the reuse
        // of our own file is told by its number.
        if (c.reused) {
            EXPECT_TRUE(had && st.st_ino == before.st_ino) << "our own file was not reused";
        } else {
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
        ASSERT_EQ(::write(file.get(), "new", 3), 3);
        EXPECT_EQ(contentOf(at), "new");
        expectOutsideUntouched();
    }
}

// The check made before a rename into a directory held open since the body began: the
// directory must still be the one its path names, reached with no link.
TEST_F(Beneath, StillReachedAtTellsWhenTheNameNowLeadsElsewhere) {
    struct Case {
        std::string what;
        std::string held;  // below the tree: the directory held open, then checked
        std::function<void()> change;
        int wantErr;
    };
    const Case cases[] = {
        {"left as it was", "in/sub", [] {}, 0},
        {"moved away", "in/sub", [&] { stdfs::rename(t / "in/sub", t / "moved"); }, ENOENT},
        {"moved away, another directory made in its place", "in/sub",
         [&] {
             stdfs::rename(t / "in/sub", t / "moved");
             stdfs::create_directory(t / "in/sub");
         },
         ENOENT},
        {"moved away, a link to it put in its place", "in/sub",
         [&] {
             stdfs::rename(t / "in/sub", t / "moved");
             stdfs::create_directory_symlink(t / "moved", t / "in/sub");
         },
         ELOOP},
        {"moved away, a file put in its place", "in/sub",
         [&] {
             stdfs::rename(t / "in/sub", t / "moved");
             std::ofstream(t / "in/sub") << "x";
         },
         ENOTDIR},
        // Still the same directory, but reached through a link now.
        {"a directory above it moved, and a link to where it went put in its place", "in/sub/d",
         [&] {
             stdfs::rename(t / "in/sub", t / "moved");
             stdfs::create_directory_symlink(t / "moved", t / "in/sub");
         },
         ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(t / "moved");
        stdfs::remove_all(t / "in/sub");
        t.dir("in/sub");
        t.dir("in/sub/d");
        qh::Result<qh::Fd> opened = qh::openDirNoLinks(t / c.held);
        ASSERT_EQ(errnoOf(opened), 0);
        const qh::Fd held(std::move(opened.value));
        c.change();
        EXPECT_EQ(errnoOf(qh::stillReachedAt(held.get(), t / c.held)), c.wantErr);
    }
}

// A nameless file leaves nothing behind in the directory, even while it is open; the copy
// takes bytes from the start of its source, whatever the source's position, and appends them
// where its destination stands.
TEST_F(Beneath, NamelessFileAndCopy) {
    qh::Fd dir(::open((t / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const std::set<std::string> before = entries(t / "in");
    qh::Result<qh::Fd> made = qh::openNamelessFile(dir.get(), "hint");
    ASSERT_EQ(errnoOf(made), 0);
    const qh::Fd nameless(std::move(made.value));
    EXPECT_EQ(entries(t / "in"), before) << "the nameless file has a name";
    ASSERT_EQ(::write(nameless.get(), "0123456789", 10), 10);

    struct Case {
        std::uint64_t length;
        std::string want;  // the destination afterwards; it starts as "ab"
        int wantErr;
        bool readFailed;
    };
    const Case cases[] = {
        {0, "ab", 0, false},
        {4, "ab0123", 0, false},
        {10, "ab0123456789", 0, false},
        {11, "ab0123456789", EIO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string to = t / "in/copy";
        std::ofstream(to, std::ios::trunc) << "ab";
        qh::Fd dest(::open(to.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(dest);
        ASSERT_EQ(::lseek(dest.get(), 0, SEEK_END), 2);
        const qh::MaybeError err = qh::copyFileData(nameless.get(), dest.get(), c.length);
        EXPECT_EQ(errnoOf(err), c.wantErr);
        EXPECT_EQ(err && err->op == "read", c.readFailed) << "the failure names the wrong side";
        EXPECT_EQ(contentOf(to), c.want);
    }
}

// Names with a NUL inside are refused, never cut short at it: "f" exists, and cutting would act
// on it.
TEST_F(Beneath, NamesWithANulAreRefusedNotCut) {
    qh::Fd dir(::open((t / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const std::string cut = "f\0x"s;
    EXPECT_EQ(errnoOf(qh::removeIn(dir.get(), cut)), EINVAL);
    EXPECT_EQ(errnoOf(qh::renameIn(dir.get(), cut, "g")), EINVAL);
    EXPECT_EQ(errnoOf(qh::renameIn(dir.get(), "sub", cut)), EINVAL);
    EXPECT_EQ(errnoOf(qh::lstatIn(dir.get(), cut)), EINVAL);
    EXPECT_EQ(errnoOf(qh::openOwnFile(dir.get(), cut, O_RDWR, 0666)), EINVAL);
    EXPECT_EQ(contentOf(t / "in/f"), "in-f");
    EXPECT_EQ(entries(t / "in"),
              (std::set<std::string>{"dangling", "f", "sub", "toOut", "toVictim"}));
}

}  // namespace
