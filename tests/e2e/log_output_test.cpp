// Where the log goes and what that must not do to the service: a pipe nobody reads, a paused
// terminal, a non-blocking descriptor, a file that stops growing part-way through a line.
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "harness.hpp"
#include "sys/log.hpp"

using namespace e2e;

namespace {

// The head of a line in the serving layout. Matched on its own: std::regex recurses per
// character, and a long line would exhaust the stack.
const std::regex head(R"(\[helper\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
constexpr std::size_t headSize = 36;
const std::regex lostLine(R"(\[helper\] \S+ \S+ log: (\d+) lines? lost)");

bool isWhole(const std::string& line) {
    return line.size() >= headSize && std::regex_match(line.substr(0, headSize), head) &&
           line.find("[helper]", 1) == std::string::npos;
}

bool countsLost(const std::string& line, std::smatch& m) {
    return line.size() < 100 && std::regex_match(line, m, lostLine);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// What the log says of the numbered requests "GET /nope/<n>-<padding>": the numbers that
// reached it, in order, and the lines it says were lost. Every line must be whole.
struct Accounted {
    std::vector<int> seen;
    long lost = 0;
};

Accounted account(const std::string& log) {
    Accounted a;
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    for (const std::string& line : splitLines(log)) {
        EXPECT_TRUE(isWhole(line)) << line.substr(0, 120);
        std::smatch m;
        if (countsLost(line, m))
            a.lost += std::stol(m[1]);
        const std::size_t at = line.find(" GET /nope/");
        if (at != std::string::npos)
            a.seen.push_back(std::atoi(line.c_str() + at + 11));
    }
    return a;
}

std::string numbered(int n, std::size_t padding) {
    return "/nope/" + std::to_string(n) + "-" + std::string(padding, 'p');
}

void expectInOrder(const std::vector<int>& seen) {
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_LT(seen[i - 1], seen[i]);
}

}  // namespace

// Nobody reads the log: every request is still answered. Lines past what the log can hold
// are dropped; once the reader comes back, one line says how many, and every request is
// either in the log or counted there.
TEST(LogOutput, UnreadPipeHoldsUpNoReply) {
    ServiceOptions o;
    o.stderrKind = ServiceOptions::Stderr::Unread;
    Service s(o);
    // Twice what the log's buffer holds: the pipe and the buffer overflow.
    constexpr std::size_t padding = 8000;
    constexpr int requests = static_cast<int>(2 * qh::logBufferLimit / padding);
    for (int i = 0; i < requests; ++i)
        ASSERT_EQ(s.get(numbered(i, padding)).status, 404) << i;
    s.startReadingLog();
    ASSERT_TRUE(s.waitLog(" lost\n", 10000)) << "no line counts the lost ones";
    s.get("/after");
    ASSERT_TRUE(s.waitLog("GET /after\n", 10000));
    const std::string log = s.log();
    EXPECT_NE(log.find("launchd-activated on"), std::string::npos);
    Accounted a = account(log);
    expectInOrder(a.seen);
    EXPECT_GT(a.lost, 0);
    EXPECT_EQ(static_cast<long>(a.seen.size()) + a.lost, requests);
    EXPECT_LT(log.find("lost"), log.find("GET /after"));
}

// A standard error left non-blocking by whoever shares it fills up and refuses writes for a
// while: every line still arrives whole, and none is lost.
TEST(LogOutput, NonBlockingPipeGetsEveryLineWhole) {
    ServiceOptions o;
    o.stderrKind = ServiceOptions::Stderr::Unread;
    o.stderrNonBlocking = true;
    Service s(o);
    // Some 200 KB: more than the pipe holds, less than the log's buffer.
    constexpr std::size_t padding = 2000;
    constexpr int requests = 100;
    static_assert(2 * requests * padding < qh::logBufferLimit,
                  "every line must fit in the log's buffer, heads and all");
    for (int i = 0; i < requests; ++i)
        ASSERT_EQ(s.get(numbered(i, padding)).status, 404) << i;
    s.startReadingLog();
    s.get("/after");
    ASSERT_TRUE(s.waitLog("GET /after\n", 10000));
    Accounted a = account(s.log());
    EXPECT_EQ(a.lost, 0);
    ASSERT_EQ(a.seen.size(), static_cast<std::size_t>(requests));
    expectInOrder(a.seen);
}

// A terminal whose output is paused (Ctrl-S) takes no line: the service serves all the same,
// and once output resumes the lines arrive in order.
TEST(LogOutput, PausedTerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(tty, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(tty, TCSANOW, &t), 0);
    ASSERT_EQ(tcflow(tty, TCOOFF), 0);
    {
        ServiceOptions o;
        o.stderrKind = ServiceOptions::Stderr::Given;
        o.stderrFd = tty;
        Service s(o);
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(s.get("/health").body, "ok") << i;
        ASSERT_EQ(tcflow(tty, TCOON), 0);
        std::string out;
        char buf[4096];
        fcntl(master, F_SETFL, O_NONBLOCK);
        for (int i = 0; i < 500 && out.find("GET /health\n") == std::string::npos; ++i) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<std::size_t>(n));
            else
                usleep(10000);
        }
        const std::size_t start = out.find("launchd-activated on");
        ASSERT_NE(start, std::string::npos) << out;
        EXPECT_LT(start, out.find("GET /health"));
    }
    close(tty);
    close(master);
}

// A log file that stops growing part-way through a line (a full disk; here a file-size limit
// that is later raised): the cut line is ended before anything else is written, so no line is
// glued to its head, and a line says how many were lost.
TEST(LogOutput, ShortWriteEndsThePartialLine) {
#if !defined(__linux__)
    GTEST_SKIP() << "raising another process's file-size limit while it runs needs Linux's prlimit";
#else
    std::string log;
    constexpr rlim_t limit = 8000;
    {
        const LogFile file;
        const std::string& logPath = file.path;
        Service s(loggingTo(file, limit));
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(s.get(numbered(i, 97)).status, 404) << i;
        for (int i = 0; i < 500 && readFile(logPath).size() < limit; ++i)
            usleep(10000);
        ASSERT_EQ(readFile(logPath).size(), limit);
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ASSERT_EQ(prlimit(s.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << strerror(errno);
        for (int i = 100; i < 110; ++i)
            ASSERT_EQ(s.get(numbered(i, 97)).status, 404) << i;
        for (int i = 0; i < 500 && readFile(logPath).find("GET /nope/109-") == std::string::npos;
             ++i)
            usleep(10000);
        log = readFile(logPath);
    }
    ASSERT_EQ(log.back(), '\n');
    // The line cut at the limit stays cut, and ends there.
    ASSERT_NE(log[limit - 1], '\n') << "the limit fell between two lines; move it";
    EXPECT_EQ(log[limit], '\n');
    const std::string cut =
        log.substr(log.rfind('\n', limit - 1) + 1, limit - log.rfind('\n', limit - 1) - 1);
    const std::vector<std::string> after = splitLines(log.substr(limit + 1));
    ASSERT_GE(after.size(), 2u);
    std::smatch m;
    EXPECT_TRUE(countsLost(after[0], m)) << after[0];
    for (const std::string& line : after)
        EXPECT_TRUE(isWhole(line)) << line;
    EXPECT_NE(log.find("GET /nope/109-"), std::string::npos);
    EXPECT_EQ(cut.find("[helper]", 1), std::string::npos) << cut;
#endif
}
