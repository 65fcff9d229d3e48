// Start-up as seen from outside: options, the cache root, descriptor 3 and the bind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#endif

#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>

#include "harness.hpp"
#include "sys/version.hpp"

using namespace e2e;

namespace {

// Compared whole with the standard error of the child, so the newlines, the spaces and the tab
// count. It stands alone for help and follows the error line for a refused option.
const std::string usage =
    "Usage of " + std::string(QH_BINARY) + ":\n  -version\n    \tprint version and exit\n";

// Holds 127.0.0.1:47823 for the test, or tells the test to skip when something else does.
struct StandalonePort {
    // Stays false unless the bind succeeds, so a socket that could not be made also reads as a
    // taken port.
    bool free = false;
    StandalonePort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the probe bind while connections of an earlier test still linger in TIME_WAIT;
        // without it such leftovers would make the port look taken.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(qh::standalonePort);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        free = bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
        // Released before the constructor returns, so that the service under test can bind the
        // port itself; the result describes the moment of the probe.
        close(fd);
    }
};

#if defined(__APPLE__)
// What a process holds at descriptor 3, asked of the kernel since a Mac has no /proc: text that
// names a plain file by its path and a pipe as "pipe:"; empty when the descriptor is closed,
// nothing when it cannot be told.
std::optional<std::string> descriptor3Of(pid_t pid) {
    proc_fdinfo fds[512];
    // The call returns the number of bytes it filled in, not a count of entries; zero or less
    // means that the process could not be looked at.
    const int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds, sizeof fds);
    if (bytes <= 0)
        return std::nullopt;
    // Turns bytes into entries: with entries of 8 bytes, 80 bytes make 10 rounds.
    for (int i = 0; i < bytes / static_cast<int>(sizeof(proc_fdinfo)); ++i) {
        if (fds[i].proc_fd != 3)
            continue;
        if (fds[i].proc_fdtype == PROX_FDTYPE_PIPE)
            return "pipe:";
        // Sockets end up here, and "other" holds neither "plain" nor "pipe:", the two texts the
        // caller searches for.
        if (fds[i].proc_fdtype != PROX_FDTYPE_VNODE)
            return "other";
        vnode_fdinfowithpath v{};
        // Only a completely filled structure counts. The descriptor may have been closed since the
        // list was taken, and then the answer is "cannot be told" rather than a path read from an
        // empty structure.
        if (proc_pidfdinfo(pid, 3, PROC_PIDFDVNODEPATHINFO, &v, sizeof v) != sizeof v)
            return std::nullopt;
        return std::string(v.pvip.vip_path);
    }
    return "";
}
#endif

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave only the helper, and the test would go on.
#define REQUIRE_STANDALONE_PORT() \
    if (!StandalonePort().free)   \
    GTEST_SKIP() << "127.0.0.1:47823 is taken on this machine"

}  // namespace

TEST(Startup, VersionLineOnlyEvenWithoutHome) {
    std::string home = makeTempDir();
    // The last row gives the option twice: "-version=0" turns it off, then "--version=T" turns it
    // on, and the later one decides.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-version"}, {"--version"}, {"-version=true"}, {"-version=0", "--version=T"}}) {
        auto r = runToExit(args, home);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "quorrel-helper 2.0.0-cpp darwin/amd64\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(exists(home + "/Library")) << "the version request must not create the cache root";
    // Runs with no home at all. A normal start exits with 1 in that state, so this passes only if
    // the version request is answered before HOME is needed.
    auto r = runToExit({"-version"}, std::nullopt);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "quorrel-helper 2.0.0-cpp darwin/amd64\n");
    removeTree(home);
}

// The option parser's own table (unit tests) holds every form; these rows check that the
// binary passes its verdict on: the exit status, the text on standard error, nothing on
// standard output and no cache root, for a refusal and for help.
TEST(Startup, CommandLineErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // The refused option is given with two dashes but reported with one, and its line comes before
    // the usage text. Status 2 marks a refusal, while requested help ends with 0.
    const std::vector<Case> cases = {
        {{"--port=1"}, 2, "flag provided but not defined: -port\n" + usage},
        {{"-h"}, 0, usage},
    };
    std::string home = makeTempDir();
    for (const auto& c : cases) {
        auto r = runToExit(c.args, home);
        EXPECT_EQ(r.exitCode, c.code) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    EXPECT_FALSE(exists(home + "/Library"));
    removeTree(home);
}

TEST(Startup, ArgumentsThatStillStartTheService) {
    // Parsing stops at the first non-option and after "--"; false leaves the option off.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-version=false"}, {"x", "-version"}, {"--", "-version"}, {"-", "-version"}}) {
        ServiceOptions o;
        o.args = args;
        Service s(o);
        // Had a row been taken as a version request, the process would have printed its line and
        // ended. A lone "-" counts as a non-option, just as "x" does.
        EXPECT_TRUE(s.running()) << args[0];
        EXPECT_EQ(s.get("/health").body, "ok");
    }
}

// These lines carry a bare date and time, without the "[helper]" prefix and the microseconds of
// the configured log. The patterns must match the whole log, so one extra line fails the test.
TEST(Startup, FatalLinesBeforeLoggingIsConfigured) {
    {
        ServiceOptions o;
        o.unsetHome = true;
        // This service ends instead of becoming ready, so the test waits for its exit.
        o.waitReady = false;
        Service s(o);
        EXPECT_EQ(s.waitExit(), 1);
        EXPECT_TRUE(std::regex_match(
            s.log(),
            std::regex(
                R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} cache dir: \$HOME is not defined\n)")))
            << s.log();
    }
    // A cache root that cannot be made; text from the environment is escaped as client text
    // is, so the fatal line stays one line even when HOME holds a newline.
    struct Case {
        // The first is the directory's real name, the second the regular expression for its logged
        // form. For a name with a real newline, the pattern's doubled backslash matches one
        // literal backslash followed by "n".
        std::string homeName, shownAs;
    };
    for (const Case& c : {Case{"h", "h"}, Case{"a\nb", R"(a\\nb)"}}) {
        const std::string parent = makeTempDir();
        const std::string home = parent + "/" + c.homeName;
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        // A plain file where a directory is needed makes the creation fail with "not a directory",
        // whatever rights the user running the test has.
        writeFile(home + "/Library", "a plain file");
        ServiceOptions o;
        o.home = home;
        o.waitReady = false;
        Service s(o);
        EXPECT_EQ(s.waitExit(), 1);
        EXPECT_TRUE(std::regex_match(
            s.log(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} mkdir cache: mkdir )" +
                                parent + "/" + c.shownAs + R"(/Library: not a directory\n)")))
            << s.log();
        removeTree(parent);
    }
}

TEST(Startup, CreatesCacheRootAndLogsActivation) {
    ::umask(022);
    // The child inherits the umask at its start, so the mask has to be set before this line for
    // the modes below to be predictable.
    Service s;
    struct stat st {};
    ASSERT_EQ(stat(s.cacheRoot().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so none of
    // those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The directories made on the way to the root must get the same mode as the root itself.
    ASSERT_EQ(stat((s.home() + "/Library/Application Support").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    auto lines = logMessages(s.log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "launchd-activated on 127.0.0.1:" + std::to_string(s.port()) + " (build 2.0.0-cpp)");
    // Cut at the first newline because the pattern must cover all it is given and "." does not
    // match a line break.
    EXPECT_TRUE(std::regex_match(
        s.log().substr(0, s.log().find('\n')),
        std::regex(R"(\[helper\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} .*)")));
}

TEST(Startup, RootThroughSymlinkedDirectoryIsResolved) {
    std::string home = makeTempDir();
    std::string elsewhere = makeTempDir();
    ASSERT_EQ(mkdir((home + "/Library").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/Library/Application Support").c_str(), 0755), 0);
    // Only the last directory above the cache is a link, so the service has to follow it to create
    // "Cache" on the other side.
    ASSERT_EQ(symlink(elsewhere.c_str(), (home + "/Library/Application Support/Quorrel").c_str()),
              0);
    ServiceOptions o;
    o.home = home;
    Service s(o);
    auto r = s.get("/root");
    EXPECT_EQ(r.status, 200);
    // The temporary directory may itself lie behind a link, as /var does on a Mac, so the expected
    // root is resolved too before the comparison.
    char real[PATH_MAX];
    ASSERT_NE(realpath(elsewhere.c_str(), real), nullptr);
    EXPECT_EQ(r.body, "{\"root\":\"" + std::string(real) + "/Cache\"}");
    struct stat st {};
    EXPECT_EQ(stat((elsewhere + "/Cache").c_str(), &st), 0);
    removeTree(home);
    removeTree(elsewhere);
}

TEST(Startup, UnixAndIpv6SocketsOnDescriptor3) {
    std::string dir = makeTempDir();
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::string path = dir + "/s.sock";
        // Copying at most one byte less than the array holds leaves the final zero of the cleared
        // structure in place, so the path stays terminated.
        std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
        ASSERT_EQ(listen(fd, 16), 0);
        ServiceOptions o;
        o.fd3 = ServiceOptions::Fd3::Given;
        o.givenFd = fd;
        o.waitReady = false;
        Service s(o);
        EXPECT_TRUE(s.waitLog("launchd-activated on " + path + " (build 2.0.0-cpp)")) << s.log();
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
        std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        char buf[512] = {};
        ssize_t n = 0;
        std::string got;
        // The request does not ask for the connection to be closed, so waiting for its end could
        // block. Reading stops once the blank line and the body "ok" have arrived, in however many
        // pieces, or when a read returns zero or less.
        while (got.find("\r\n\r\nok") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
        close(c);
        close(fd);
    }
    {
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        // On a machine without an IPv6 loopback the bind fails and this part is passed over
        // without failing the test.
        if (bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0 && listen(fd, 16) == 0) {
            socklen_t len = sizeof in6;
            // The bind asked for port 0, so the kernel chose one; it is read back here because the
            // expected log line names it.
            getsockname(fd, reinterpret_cast<sockaddr*>(&in6), &len);
            ServiceOptions o;
            o.fd3 = ServiceOptions::Fd3::Given;
            o.givenFd = fd;
            o.waitReady = false;
            Service s(o);
            EXPECT_TRUE(s.waitLog("launchd-activated on [::1]:" +
                                  std::to_string(ntohs(in6.sin6_port)) + " (build 2.0.0-cpp)"))
                << s.log();
        }
        close(fd);
    }
    removeTree(dir);
}

// Descriptor 3 is adopted only when it is a socket that listens: anything else is closed and
// counts as nothing handed over, so a launcher's mistake never becomes a "serve:" failure that
// a supervisor restarts into the same failure for ever.
TEST(Startup, StandaloneBindWhenDescriptor3IsNotAListeningSocket) {
    REQUIRE_STANDALONE_PORT();
    std::string dir = makeTempDir();
    // The name matters: the check on a Mac recognises this file by finding "plain" in the path of
    // descriptor 3.
    int file = open((dir + "/plain").c_str(), O_CREAT | O_RDWR, 0644);
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    int unbound = socket(AF_INET, SOCK_STREAM, 0);
    int boundOnly = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one. The same address is used again
    // below with the listener's port filled in.
    ASSERT_EQ(bind(boundOnly, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    // A connected TCP socket: the client end of a connection to a listener of the test's own.
    int port = 0;
    int peerListener = listenEphemeral(port);
    int connected = socket(AF_INET, SOCK_STREAM, 0);
    in.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(connected, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int unixBound = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, (dir + "/bound.sock").c_str(), sizeof un.sun_path - 1);
    ASSERT_EQ(bind(unixBound, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    struct Case {
        const char* what;
        ServiceOptions::Fd3 kind;
        int fd;
    };
    for (const Case& c :
         {Case{"closed", ServiceOptions::Fd3::Closed, -1},
          Case{"file", ServiceOptions::Fd3::Given, file},
          Case{"pipe", ServiceOptions::Fd3::Given, pipes[0]},
          Case{"datagram", ServiceOptions::Fd3::Given, udp},
          Case{"unbound stream socket", ServiceOptions::Fd3::Given, unbound},
          Case{"bound, not listening", ServiceOptions::Fd3::Given, boundOnly},
          Case{"connected TCP", ServiceOptions::Fd3::Given, connected},
          Case{"connected Unix pair", ServiceOptions::Fd3::Given, pair[0]},
          Case{"bound Unix, not listening", ServiceOptions::Fd3::Given, unixBound}}) {
        SCOPED_TRACE(c.what);
        ServiceOptions o;
        o.fd3 = c.kind;
        o.givenFd = c.fd;
        o.waitReady = false;
        // Every row needs the same fixed port, so the service of one row must be gone before the
        // next one starts.
        Service s(o);
        // Reaching this line shows that the descriptor was turned down and the service went on to
        // bind for itself.
        ASSERT_TRUE(s.waitLog("standalone bind on 127.0.0.1:47823 (build 2.0.0-cpp)")) << s.log();
        // The inherited descriptor must not stay open in the service (its descriptor 3 may by
        // now be another one, such as the socket it bound itself).
        if (c.fd >= 0) {
#if defined(__APPLE__)
            const std::optional<std::string> t = descriptor3Of(s.pid());
            ASSERT_TRUE(t) << c.what;
            EXPECT_EQ(t->find("plain"), std::string::npos) << c.what << " " << *t;
            EXPECT_EQ(t->find("pipe:"), std::string::npos) << c.what << " " << *t;
#else
            struct stat given {
            }, held{};
            ASSERT_EQ(fstat(c.fd, &given), 0);
            // Following the /proc entry reaches the open object itself, so equal device and inode
            // numbers mean the same file, pipe or socket, even where there is no path to compare.
            if (stat(("/proc/" + std::to_string(s.pid()) + "/fd/3").c_str(), &held) == 0) {
                EXPECT_FALSE(held.st_dev == given.st_dev && held.st_ino == given.st_ino);
            } else {
                // ENOENT means that descriptor 3 is closed, which is a good result. Another error,
                // such as a refused permission, would have shown nothing about it.
                EXPECT_EQ(errno, ENOENT) << "the service's descriptor 3 could not be looked at";
            }
#endif
        }
        Client cl(qh::standalonePort);
        auto r = cl.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "ok");
        auto lines = logMessages(s.log());
        ASSERT_FALSE(lines.empty());
        // Being the first line, it also shows that nothing was logged about the rejected
        // descriptor before it.
        EXPECT_EQ(lines[0], "standalone bind on 127.0.0.1:47823 (build 2.0.0-cpp)");
        EXPECT_TRUE(s.running());
    }
    // Kept open until all rows are done: each service gets its descriptor from these, and the
    // comparison above needs the test's own copy.
    for (int fd : {file, pipes[0], pipes[1], udp, unbound, boundOnly, peerListener, connected,
                   pair[0], pair[1], unixBound})
        close(fd);
    removeTree(dir);
}

TEST(Startup, SecondStandaloneInstanceFailsToBind) {
    REQUIRE_STANDALONE_PORT();
    ServiceOptions o;
    o.fd3 = ServiceOptions::Fd3::Closed;
    o.waitReady = false;
    Service first(o);
    // The first instance must own the port before the second starts, or the two would race and the
    // wrong one could fail.
    ASSERT_TRUE(first.waitLog("standalone bind on"));
    Service second(o);
    EXPECT_EQ(second.waitExit(), 1);
    auto lines = logMessages(second.log());
    // Exactly one line: the failed instance must not also claim a standalone bind.
    ASSERT_EQ(lines.size(), 1u) << second.log();
    EXPECT_EQ(lines[0],
              "bind 127.0.0.1:47823: listen tcp 127.0.0.1:47823: bind: address already in use");
}
