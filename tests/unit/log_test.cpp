// The log: the two layouts of a line and its local time, lines from many threads kept whole
// and in order, batches handed to the writer, and the fatal line before the exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <ratio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sys/log.hpp"
#include "text/log_line.hpp"

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Runs the body under a fixed TZ so the expected local times do not depend on the machine.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void useZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, FormatBothLayouts) {
    const system_clock::time_point t{seconds{1709251199} +
                                     microseconds{7}};  // 2024-02-29 23:59:59Z

    useZone("UTC0");
    EXPECT_EQ(qh::formatLogLine("hello", false, t), "2024/02/29 23:59:59 hello\n");
    EXPECT_EQ(qh::formatLogLine("hello", true, t), "[helper] 2024/02/29 23:59:59.000007 hello\n");

    // Local time, not UTC: five and a half hours ahead crosses into March.
    useZone("XST-5:30");
    EXPECT_EQ(qh::formatLogLine("x", true, t), "[helper] 2024/03/01 05:29:59.000007 x\n");

    useZone("UTC0");
    const system_clock::time_point late{seconds{1709251199} + microseconds{999999}};
    EXPECT_EQ(qh::formatLogLine("x", true, late), "[helper] 2024/02/29 23:59:59.999999 x\n");
    const system_clock::time_point whole{seconds{1709251199}};
    EXPECT_EQ(qh::formatLogLine("x", true, whole), "[helper] 2024/02/29 23:59:59.000000 x\n");
    // Sub-microsecond parts, on a clock that has them (not macOS's, which counts whole
    // microseconds), are truncated; instants before the epoch round to the past.
    if constexpr (std::ratio_less_v<system_clock::period, std::micro>) {
        const auto finer = std::chrono::time_point_cast<system_clock::duration>(
            whole + std::chrono::nanoseconds{1999});
        EXPECT_EQ(qh::formatLogLine("x", true, finer), "[helper] 2024/02/29 23:59:59.000001 x\n");
    }
    const system_clock::time_point beforeEpoch{-microseconds{1}};
    EXPECT_EQ(qh::formatLogLine("x", true, beforeEpoch), "[helper] 1969/12/31 23:59:59.999999 x\n");
}

TEST_F(LocalTime, TrailingNewlineRule) {
    useZone("UTC0");
    const system_clock::time_point t{seconds{0}};
    EXPECT_EQ(qh::formatLogLine("done\n", false, t), "1970/01/01 00:00:00 done\n");
    EXPECT_EQ(qh::formatLogLine("done\n\n", false, t), "1970/01/01 00:00:00 done\n\n");
    EXPECT_EQ(qh::formatLogLine("", false, t), "1970/01/01 00:00:00 \n");
    EXPECT_EQ(qh::formatLogLine("a\nb", true, t), "[helper] 1970/01/01 00:00:00.000000 a\nb\n");
}

// Redirects descriptor 2 into a pipe and collects what arrives. A pipe rather than a file: a
// write larger than PIPE_BUF to a pipe may be split and interleaved with other writers, so
// only the logger's own lock keeps lines whole.
class StderrCapture {
public:
    StderrCapture() {
        if (::pipe(fds_) != 0)
            throw std::runtime_error("pipe");
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
        ::close(fds_[1]);
        reader_ = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
                text_.append(buf, static_cast<size_t>(n));
        });
    }
    std::string finish() {
        ::dup2(saved_, STDERR_FILENO);  // drops the last write end, so the reader sees EOF
        ::close(saved_);
        reader_.join();
        ::close(fds_[0]);
        return std::move(text_);
    }

private:
    int fds_[2];
    int saved_;
    std::thread reader_;
    std::string text_;
};

// True when `text` starts with `shape`, where '9' in the shape stands for any decimal digit.
bool startsWithShape(std::string_view text, std::string_view shape) {
    if (text.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

// Written on the logging threads, or handed to the writer thread.
class ConcurrentLines : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentLines, StayWholeAndInOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 40;
    constexpr std::size_t kPayload = 20000;

    StderrCapture capture;
    if (GetParam()) {
        ASSERT_FALSE(qh::startLogWriter());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Odd threads collect their lines as the event-loop threads do; their batches
            // (written past 64 KiB, on flushLog and when the deferral ends) must stay as whole
            // and ordered as single lines.
            std::optional<qh::LogDeferral> deferral;
            if (t % 2 == 1)
                deferral.emplace([] {});
            const std::string payload(kPayload, static_cast<char>('a' + t));
            for (int n = 0; n < kLines; ++n) {
                if (deferral && n % 7 == 6)
                    qh::flushLog();
                std::string msg = "t";
                msg += std::to_string(t);
                msg += " n";
                msg += std::to_string(n);
                msg += ' ';
                msg += payload;
                qh::logLine(msg);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    if (GetParam()) {
        ASSERT_TRUE(qh::stopLogWriter());
    }
    const std::string out = capture.finish();

    // Either layout: this test does not know whether another one configured the log already.
    constexpr std::string_view initialHead = "9999/99/99 99:99:99 ";
    constexpr std::string_view configuredHead = "[helper] 9999/99/99 99:99:99.999999 ";
    std::set<std::pair<int, int>> seen;
    std::map<int, int> lastOf;
    std::size_t pos = 0;
    int lines = 0;
    long lost = 0;
    while (pos < out.size()) {
        const std::size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "output does not end with a newline";
        const std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        // The writer thread's buffer is smaller than what these threads log at once: what it
        // drops, it counts in a line of its own.
        if (const auto at = line.find(" log: ");
            GetParam() && at != std::string::npos && line.size() < 80) {
            lost += std::atol(line.c_str() + at + 6);
            continue;
        }
        ++lines;
        ASSERT_GT(line.size(), kPayload);
        std::string_view rest = line;
        if (startsWithShape(rest, initialHead))
            rest.remove_prefix(initialHead.size());
        else if (startsWithShape(rest, configuredHead))
            rest.remove_prefix(configuredHead.size());
        else
            FAIL() << "bad line head: " << line.substr(0, 60);
        int t = -1, n = -1, used = 0;
        const std::string msgHead(rest.substr(0, 16));
        ASSERT_EQ(std::sscanf(msgHead.c_str(), "t%d n%d %n", &t, &n, &used), 2) << msgHead;
        ASSERT_TRUE(t >= 0 && t < kThreads) << msgHead;
        rest.remove_prefix(static_cast<std::size_t>(used));
        ASSERT_EQ(rest, std::string(kPayload, static_cast<char>('a' + t)))
            << "line of t" << t << " was mixed";
        EXPECT_TRUE(seen.emplace(t, n).second);
        auto last = lastOf.emplace(t, -1).first;
        EXPECT_GT(n, last->second) << "t" << t << " out of order";
        if (!GetParam()) {
            EXPECT_EQ(n, last->second + 1) << "t" << t << " lost a line";
        }
        last->second = n;
    }
    EXPECT_EQ(lines + lost, kThreads * kLines);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(lines));
}

INSTANTIATE_TEST_SUITE_P(LogLine, ConcurrentLines, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "WriterThread" : "CallingThread";
                         });

TEST(LogLine, DeferredLinesAskForOneFlushPerBatch) {
    StderrCapture capture;
    int scheduled = 0;
    {
        qh::LogDeferral deferral([&scheduled] { ++scheduled; });
        qh::logLine("one");
        qh::logLine("two");
        EXPECT_EQ(scheduled, 1);
        qh::flushLog();
        qh::logLine("three");
        EXPECT_EQ(scheduled, 2) << "a batch after a flush must ask for its own";
        qh::logLine("four");
    }
    qh::logLine("five");
    std::vector<std::string> messages;
    std::istringstream lines(capture.finish());
    for (std::string line; std::getline(lines, line);)
        messages.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(messages, (std::vector<std::string>{"one", "two", "three", "four", "five"}));
    EXPECT_EQ(scheduled, 2);
}

// In a fresh process, since configuring the log is a one-way, process-wide switch.
TEST(LogLineDeathTest, LayoutSwitchAndFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string date = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    std::string expected = "^";
    expected += date + " cache dir: \\$HOME is not defined\n";
    expected += "\\[helper\\] " + date + "\\.[0-9]{6} served\n";
    expected += "\\[helper\\] " + date + "\\.[0-9]{6} serve: boom\n$";
    EXPECT_EXIT(
        {
            qh::logLine("cache dir: $HOME is not defined\n");
            qh::configureLog();
            qh::logLine("served");
            qh::fatal("serve: boom");
        },
        ::testing::ExitedWithCode(1), expected);
    // With the writer thread, the fatal line is still written before the process ends.
    EXPECT_EXIT(
        {
            if (qh::startLogWriter())
                std::abort();
            qh::logLine("cache dir: $HOME is not defined\n");
            qh::configureLog();
            qh::logLine("served");
            qh::fatal("serve: boom");
        },
        ::testing::ExitedWithCode(1), expected);
}

}  // namespace
