// What a failed call of the platform layer hands back: one Error whose message is what the
// client and the log see, and which also carries the call, the path it acted on and the errno,
// so that callers that branch on the failure or retell it under another name need nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "sys/beneath.hpp"
#include "sys/fs.hpp"
#include "temp_tree.hpp"

using namespace std::string_literals;
using qh::test::TempTree;

namespace {

template <class T>
qh::MaybeError errorOf(qh::Result<T> r) {
    return std::move(r.err);
}

struct Case {
    std::string what;
    std::function<qh::MaybeError()> call;
    std::string op, path;
    int code;
};

void expectCarried(const Case& c) {
    const qh::MaybeError err = c.call();
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err->op, c.op) << c.what;
    EXPECT_EQ(err->path, c.path) << c.what;
    EXPECT_EQ(err->code, c.code) << c.what;
    EXPECT_EQ(err->message, c.op + " " + c.path + ": " + qh::errnoReason(c.code)) << c.what;
}

}  // namespace

TEST(SysErrors, BuiltErrorsCarryTheirParts) {
    const qh::Error e = qh::sysError("open", "/a b", ENOENT);
    EXPECT_EQ(e.op, "open");
    EXPECT_EQ(e.path, "/a b");
    EXPECT_EQ(e.code, ENOENT);
    const qh::Error r = qh::renameError("x.tmp", "x", EXDEV);
    EXPECT_EQ(r.op, "rename");
    EXPECT_EQ(r.path, "x.tmp");
    EXPECT_EQ(r.code, EXDEV);
    // A failure that is not a system call's has no errno to tell.
    EXPECT_EQ(qh::Error{"cache dir: $HOME is not defined"}.code, 0);
}

TEST(SysErrors, CallsBeneathTheRootReportTheCallThePathAndTheErrno) {
    TempTree t;
    t.dir("d");
    t.file("d/f");
    t.link("toD", t / "d");
    qh::Fd dir(::open((t / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const int d = dir.get();
    const std::vector<Case> cases = {
        {"a link on the way", [&] { return errorOf(qh::openNoLinks(t / "toD/f", O_RDONLY, 0)); },
         "open", t / "toD/f", ELOOP},
        {"nothing there", [&] { return errorOf(qh::openDirNoLinks(t / "none")); }, "open",
         t / "none", ENOENT},
        {"a NUL in the name", [&] { return errorOf(qh::statNoLinks(t / "d/f\0"s)); }, "lstat",
         t / "d/f\0"s, EINVAL},
        {"status of nothing", [&] { return errorOf(qh::statNoLinks(t / "d/none")); }, "lstat",
         t / "d/none", ENOENT},
        {"a file in the way",
         [&] { return errorOf(qh::makeDirsBeneath(t.root(), t / "d/f/sub", 0755)); }, "mkdir",
         t / "d/f", ENOTDIR},
        {"a directory at the name", [&] { return errorOf(qh::openOwnFile(d, "..", O_RDWR, 0644)); },
         "open", "..", EISDIR},
        {"a name relative to nothing", [&] { return errorOf(qh::lstatIn(d, "none")); }, "lstat",
         "none", ENOENT},
        {"no such file to remove", [&] { return qh::removeIn(d, "none"); }, "unlink", "none",
         ENOENT},
        {"a directory that has moved", [&] { return qh::stillReachedAt(d, t.root()); }, "open",
         t.root(), ENOENT},
    };
    for (const Case& c : cases)
        expectCarried(c);

    // A rename's message names both ends; its path is the one it moves.
    const qh::MaybeError moved = qh::renameIn(d, "none", "f");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->op, "rename");
    EXPECT_EQ(moved->path, "none");
    EXPECT_EQ(moved->code, ENOENT);
    EXPECT_EQ(moved->message, "rename none f: " + qh::errnoReason(ENOENT));
}
