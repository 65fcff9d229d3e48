// The file-system calls under everything else: the text of their errors, paths they must
// refuse, and the one write loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sys/fs.hpp"
#include "sys/platform.hpp"
#include "temp_tree.hpp"

using namespace std::string_literals;
using qh::test::TempTree;

namespace {

// The one write loop, against a pipe: the only kind of descriptor that is easy to fill, to
// break, and to make non-blocking.

enum class Reader { none, drains, gone };

// What arrives until every write end is closed.
std::string readAll(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

TEST(WriteFully, SaysHowFarItGotAndWaitsOnlyWhenAsked) {
    struct Case {
        const char* name;
        qh::WhenFull whenFull;
        Reader reader;
        int wantErr;
    };
    const Case cases[] = {
        // More than a pipe holds, with nobody reading: what fitted went out, and says so.
        {"full, fail", qh::WhenFull::fail, Reader::none, EAGAIN},
        {"full, wait for the reader", qh::WhenFull::wait, Reader::drains, 0},
        // Waiting does not cover a reader that is gone: that failure is final.
        {"reader gone, wait", qh::WhenFull::wait, Reader::gone, EPIPE},
    };
    // EPIPE rather than the signal, as the service has it.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
    std::string data(std::size_t{4} << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 % 251);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        if (c.reader == Reader::gone)
            ::close(fds[0]);
        std::string got;
        std::thread reader;
        if (c.reader == Reader::drains) {
            reader = std::thread([&] { got = readAll(fds[0]); });
        }

        std::string_view rest = data;
        const int err = qh::writeAll(fds[1], rest, c.whenFull);
        const std::size_t written = data.size() - rest.size();
        ::close(fds[1]);
        if (reader.joinable())
            reader.join();
        if (c.reader == Reader::none)
            got = readAll(fds[0]);
        if (c.reader != Reader::gone)
            ::close(fds[0]);

        EXPECT_EQ(err, c.wantErr);
        if (c.wantErr == 0) {
            EXPECT_EQ(written, data.size());
        } else {
            EXPECT_LT(written, data.size());
        }
        if (c.reader == Reader::none) {
            EXPECT_GT(written, 0u) << "what fitted went out";
        }
        // The count is what the reader got, byte for byte.
        EXPECT_EQ(got.size(), c.reader == Reader::gone ? 0 : written);
        EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(WriteFully, NamesTheFileItFailedOn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string data(std::size_t{4} << 20, 'x');
    const qh::MaybeError err = qh::writeFully(fds[1], data, "a/b.tmp");
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "write a/b.tmp: " + qh::errnoReason(EAGAIN));
    EXPECT_EQ(err->op, "write");
    EXPECT_EQ(err->path, "a/b.tmp");
    EXPECT_EQ(err->code, EAGAIN);
}

// ---- error messages -------------------------------------------------------------------------

TEST(FsErrors, ReasonIsLowerCaseSystemTextOrErrnoNumber) {
    const std::vector<std::pair<int, std::string>> cases = {
        {ENOENT, "no such file or directory"},
        {EACCES, "permission denied"},
        {EEXIST, "file exists"},
        {ENOTDIR, "not a directory"},
        {EINVAL, "invalid argument"},
        {99999, "errno 99999"},
        {-1, "errno -1"},
    };
    for (const auto& [err, want] : cases)
        EXPECT_EQ(qh::errnoReason(err), want) << err;
}

TEST(FsErrors, MessagesKeepPathBytesUnchanged) {
    const std::string odd = "dir//x/./Ü\0tail"s;
    EXPECT_EQ(qh::sysError("open", odd, ENOENT).message,
              "open " + odd + ": no such file or directory");
    EXPECT_EQ(qh::renameError("a b.tmp", odd, EXDEV).message,
              "rename a b.tmp " + odd + ": " + qh::errnoReason(EXDEV));
}

TEST(FsErrors, NulByteNeverReachesTheSystem) {
    TempTree t;
    t.file("f");
    std::string out;
    EXPECT_TRUE(qh::toCString(t / "f", out));
    EXPECT_EQ(out, t / "f");
    EXPECT_FALSE(qh::toCString(t / "f\0x"s, out));

    // "f" exists, so cutting at the NUL would find it; every call must refuse instead.
    const auto codeOf = [](const qh::MaybeError& e) { return e ? e->code : 0; };
    EXPECT_EQ(codeOf(qh::statPath(t / "f\0"s).err), EINVAL);
    EXPECT_EQ(codeOf(qh::lstatPath(t / "f\0"s).err), EINVAL);
    EXPECT_EQ(codeOf(qh::readLinkPath(t / "f\0"s).err), EINVAL);
    EXPECT_EQ(codeOf(qh::makeDirectory(t / "d\0"s, 0755)), EINVAL);
    EXPECT_EQ(codeOf(qh::openWithoutLinks(t / "f\0"s, O_RDONLY).err), EINVAL);
    EXPECT_FALSE(std::filesystem::exists(t / "d"));
}

TEST(FsErrors, ReadsLongLinkTargetsWhole) {
    TempTree t;
    const std::string target(1000, 'z');
    t.link("l", target);
    const qh::Result<std::string> got = qh::readLinkPath(t / "l");
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value, target);
    const qh::Result<std::string> missing = qh::readLinkPath(t / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.err->message, "readlink " + (t / "missing") + ": no such file or directory");
}

TEST(FsErrors, FlushFailsOnlyWhereItCannotFallBack) {
    TempTree t;
    int fd = ::open((t / "body").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    EXPECT_FALSE(qh::syncFile(fd, "body").has_value());
    ASSERT_EQ(::close(fd), 0);
    // A failure that is not "this volume cannot do that" is the flush's own answer, not a
    // reason to try another call that might pretend all is well.
    const qh::MaybeError err = qh::syncFile(fd, "body");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code, EBADF);
    EXPECT_EQ(err->message, "sync body: " + qh::errnoReason(EBADF));
}

}  // namespace
