// The one write loop, against a pipe: the only kind of descriptor that is easy to fill, to
// break, and to make non-blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "sys/fs.hpp"

namespace {

enum class Reader { none, drains, gone };

// What arrives until every write end is closed.
std::string readAll(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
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
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
    std::string data(std::size_t{4} << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        if (c.reader == Reader::gone) ::close(fds[0]);
        std::string got;
        std::thread reader;
        if (c.reader == Reader::drains) {
            reader = std::thread([&] { got = readAll(fds[0]); });
        }

        const qh::WriteOutcome out = qh::writeFully(fds[1], data.data(), data.size(), c.whenFull);
        ::close(fds[1]);
        if (reader.joinable()) reader.join();
        if (c.reader == Reader::none) got = readAll(fds[0]);
        if (c.reader != Reader::gone) ::close(fds[0]);

        EXPECT_EQ(out.err, c.wantErr);
        if (c.wantErr == 0) {
            EXPECT_EQ(out.written, data.size());
        } else {
            EXPECT_LT(out.written, data.size());
        }
        if (c.reader == Reader::none) {
            EXPECT_GT(out.written, 0u) << "what fitted went out";
        }
        // The count is what the reader got, byte for byte.
        EXPECT_EQ(got.size(), c.reader == Reader::gone ? 0 : out.written);
        EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
