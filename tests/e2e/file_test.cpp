// GET and HEAD /file: every answer, what is logged and in which order, and how a file that
// changes while it is sent is handled.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/syscall.h>
#endif

#include "cache/limits.hpp"
#include "harness.hpp"

using namespace e2e;

namespace {

const std::string pngSig = "\x89PNG\r\n\x1a\n";
const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
// A small but well-formed image body between the signature and the closing chunk.
const std::string ihdr("\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 25);

class FileEndpoint : public SharedService {
protected:
    static void SetUpTestSuite() {
        startService();
        outside = service->home() + "/outside";
        mkdir(outside.c_str(), 0755);
    }

    static Reply fetch(const std::string& method, const std::string& path) {
        return service->request(method, "/file?path=" + urlEncode(path));
    }

    static inline std::string outside;
};

// What a refusal must look like on the wire: plain text, its own length, and the CORS header,
// so that a page of any origin can read it.
void expectRefusal(const Reply& r, int status, const std::string& message,
                   const std::string& what) {
    EXPECT_EQ(r.status, status) << what;
    EXPECT_TRUE(r.body == message + "\n")
        << what << ": got " << r.body.size() << " bytes: " << r.body.substr(0, 80);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(message.size() + 1)) << what;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << what;
}

// A HEAD reply announces the length of the content it does not carry.
void expectServed(const Reply& r, const std::string& content, const std::string& what,
                  bool head = false) {
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_TRUE(r.body == (head ? "" : content))
        << what << ": got " << r.body.size() << " bytes: " << r.body.substr(0, 80);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream") << what;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size())) << what;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << what;
}

}  // namespace

TEST_F(FileEndpoint, ContentTable) {
    struct Case {
        std::string what, content;
        bool served;
    };
    std::vector<Case> cases;
    for (std::size_t n = 1; n <= 7; ++n)
        cases.push_back(
            {"signature prefix of " + std::to_string(n) + " bytes", pngSig.substr(0, n), true});
    for (std::size_t n = 8; n <= 11; ++n)
        cases.push_back(
            {"signature plus " + std::to_string(n - 8), pngSig + std::string(n - 8, '\0'), false});
    cases.push_back({"signature and trailer alone", pngSig + iend, true});
    cases.push_back({"complete image", pngSig + ihdr + iend, true});
    cases.push_back(
        {"one byte after the trailer", pngSig + ihdr + iend + std::string(1, '\0'), false});
    cases.push_back(
        {"signature with the trailer's first 11 bytes", pngSig + ihdr + iend.substr(0, 11), false});
    for (std::size_t i = 0; i < iend.size(); ++i) {
        std::string bad = iend;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        cases.push_back(
            {"trailer byte " + std::to_string(i) + " wrong", pngSig + ihdr + bad, false});
    }
    // Beyond the size read whole, the test looks at the two ends of the file only.
    const std::string padding = randomBytes(200000, 3);
    cases.push_back({"large complete image", pngSig + padding + iend, true});
    cases.push_back({"large image without trailer", pngSig + padding, false});
    cases.push_back({"large image, trailer one byte early", pngSig + padding + iend + "x", false});
    cases.push_back({"large file ending in the trailer without signature", padding + iend, true});
    cases.push_back({"signature one byte late", "x" + pngSig + ihdr, true});
    // The signature is eight bytes: a file that shares only its first four is no PNG, whether
    // it is read whole or only at its two ends.
    cases.push_back(
        {"first half of the signature only", pngSig.substr(0, 4) + "xxxx" + ihdr, true});
    cases.push_back(
        {"large, first half of the signature only", pngSig.substr(0, 4) + "xxxx" + padding, true});
    cases.push_back({"trailer without signature", "GIF89a" + iend, true});
    cases.push_back({"text", "not an image\n", true});
    cases.push_back({"empty", "", true});
    cases.push_back({"NUL and high bytes", std::string("\0\xff\0\x80", 4), true});

    for (const auto& c : cases) {
        const std::string path = root + "/content.png";
        writeFile(path, c.content);
        for (const char* method : {"GET", "HEAD"}) {
            const std::string what = std::string(method) + " " + c.what;
            mark_ = service->logMark();
            Reply r = fetch(method, path);
            std::string len = std::to_string(c.content.size());
            if (c.served) {
                expectServed(r, c.content, what, method == std::string("HEAD"));
                auto lines = newLines(2);
                EXPECT_EQ(lines,
                          (std::vector<std::string>{std::string(method) + " /file",
                                                    "200 served " + len + " bytes from " + path}))
                    << what;
            } else {
                if (method == std::string("GET")) {
                    expectRefusal(r, 503, "png write in progress", what);
                } else {
                    EXPECT_EQ(r.status, 503) << what;
                    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << what;
                }
                auto lines = newLines(2);
                EXPECT_EQ(lines, (std::vector<std::string>{
                                     std::string(method) + " /file",
                                     "503 PNG truncated (" + len + " bytes, no IEND yet)"}))
                    << what;
            }
        }
    }
}

TEST_F(FileEndpoint, PathTable) {
    const std::string& R = root;
    writeFile(R + "/a.png", "plain bytes");
    writeFile(outside + "/secret", "outside");
    mkdir((R + "/dir").c_str(), 0755);
    mkdir((outside + "/sub").c_str(), 0755);
    symlink((R + "/dir").c_str(), (R + "/to-dir").c_str());
    symlink("a.png", (R + "/to-a").c_str());
    symlink((outside + "/secret").c_str(), (R + "/to-secret").c_str());
    symlink((outside + "/sub").c_str(), (R + "/to-sub").c_str());
    mkfifo((R + "/fifo").c_str(), 0644);
    // A listening Unix socket in the cache root: another kind of file that cannot be read.
    int us = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string sockPath = R + "/sock";
    ASSERT_LT(sockPath.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(bind(us, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    struct Case {
        std::string query;  // already encoded
        int status;
        std::string message;  // for refusals
        std::string log;      // the line after "GET /file"; empty for none
    };
    auto q = [](const std::string& p) { return "path=" + urlEncode(p); };
    auto notFile = [](const std::string& p) { return "404 not a file: \"" + p + "\""; };
    auto outsideLine = [](const std::string& p) {
        return "403 file not in whitelist: \"" + p + "\"";
    };
    const std::vector<Case> cases = {
        {"", 400, "missing path", ""},
        {"path=", 400, "missing path", ""},
        {"path=&" + q(R + "/a.png"), 400, "missing path", ""},
        {"other=" + urlEncode(R + "/a.png"), 400, "missing path", ""},
        {q(R + "/to-a"), 200, "plain bytes", "200 served 11 bytes from " + R + "/to-a"},
        {q(R + "//./a.png"), 200, "plain bytes", "200 served 11 bytes from " + R + "//./a.png"},
        {q(R), 404, "not a file", notFile(R)},
        {q(R + "/dir"), 404, "not a file", notFile(R + "/dir")},
        {q(R + "/to-dir"), 404, "not a file", notFile(R + "/to-dir")},
        {q(R + "/missing.png"), 404, "not a file", notFile(R + "/missing.png")},
        {q(R + "/a.png/"), 404, "not a file", notFile(R + "/a.png/")},
        {q(R + "/missing/../a.png"), 404, "not a file", notFile(R + "/missing/../a.png")},
        {q(R + "/a.png") + "%00", 404, "not a file", "404 not a file: \"" + R + "/a.png\\x00\""},
        {q(R + "/fifo"), 404, "not a file", notFile(R + "/fifo")},
        {q(R + "/sock"), 404, "not a file", notFile(R + "/sock")},
        {q(R + "/to-secret"), 403, "path not in whitelist", outsideLine(R + "/to-secret")},
        {q(R + "/to-sub/../secret"), 403, "path not in whitelist",
         outsideLine(R + "/to-sub/../secret")},
        {q(R + "/../x/secret"), 403, "path not in whitelist", outsideLine(R + "/../x/secret")},
        {q(R + "Old/a.png"), 403, "path not in whitelist", outsideLine(R + "Old/a.png")},
        {q("a.png"), 403, "path not in whitelist", outsideLine("a.png")},
    };
    for (const auto& c : cases) {
        mark_ = service->logMark();
        // A dedicated client with its own deadline: a request stuck on the pipe fails here
        // instead of hanging the suite.
        Client client(service->port());
        client.send("GET /file?" + c.query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto r = client.read(false, 5000);
        ASSERT_TRUE(r) << "no reply for " << c.query;
        if (c.status == 200) {
            expectServed(*r, c.message, c.query);
        } else {
            expectRefusal(*r, c.status, c.message, c.query);
        }
        std::vector<std::string> want{"GET /file"};
        if (!c.log.empty())
            want.push_back(c.log);
        EXPECT_EQ(newLines(want.size()), want) << c.query;
    }
    close(us);
}

TEST_F(FileEndpoint, HeadSendsNoBodyOnAKeptConnection) {
    const std::string path = root + "/head.bin";
    writeFile(path, randomBytes(100000, 1));
    Client c(service->port());
    auto head =
        c.roundTrip("HEAD /file?path=" + urlEncode(path) + " HTTP/1.1\r\nHost: x\r\n\r\n", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "100000");
    EXPECT_EQ(head->header("Access-Control-Allow-Origin"), "*");
    // Any body bytes sent after the HEAD reply would be taken for the next reply.
    auto next = c.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(next->body, "ok");
}

// Replies are sent at once when the socket takes them; a client that reads nothing while it
// asks for many small files fills the socket, and the rest of each reply must follow intact.
TEST_F(FileEndpoint, PipelinedRepliesOutgrowTheSocket) {
    const std::string path = root + "/pipelined.bin";
    const std::string content = randomBytes(qh::wholeReadLimit, 7);
    writeFile(path, content);
    Client c(service->port());
    const std::string one = "GET /file?path=" + urlEncode(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    constexpr int count = 600;
    std::string all;
    for (int i = 0; i < count; ++i)
        all += one;
    c.send(all);
    // Let the service fill the socket and wait on it before anything is read.
    usleep(200 * 1000);
    for (int i = 0; i < count; ++i) {
        auto r = c.read();
        ASSERT_TRUE(r) << i;
        expectServed(*r, content, "reply " + std::to_string(i));
        if (::testing::Test::HasFailure())
            break;
    }
}

TEST_F(FileEndpoint, PermissionDenied) {
    if (geteuid() == 0) {
        // Root reads anything, so the refusal needs a service running under another user.
        passwd* nobody = getpwnam("nobody");
        if (!nobody)
            GTEST_SKIP() << "running as root and there is no user nobody";
        std::string home = makeTempDir();
        ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        // The path to the binary and to the temp dir must be searchable by that user.
        if (access(QH_BINARY, X_OK) != 0)
            GTEST_SKIP() << "binary unreachable";
        ServiceOptions o;
        o.home = home;
        o.runAs = std::make_pair(nobody->pw_uid, nobody->pw_gid);
        Service s(o);
        ASSERT_TRUE(s.running()) << s.log();
        const std::string path = realPath(s.cacheRoot()) + "/locked.bin";
        writeFile(path, "secret");
        chmod(path.c_str(), 0);
        auto r = s.request("GET", "/file?path=" + urlEncode(path));
        const std::string msg = "open " + path + ": permission denied";
        expectRefusal(r, 500, msg, "locked file");
        s.waitLog("500 read error", 2000);
        auto lines = logMessages(s.log());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "GET /file");
        EXPECT_EQ(lines.back(), "500 read error \"" + path + "\": " + msg);
        removeTree(home);
        return;
    }
    const std::string path = root + "/locked.bin";
    writeFile(path, "secret");
    chmod(path.c_str(), 0);
    auto r = fetch("GET", path);
    const std::string msg = "open " + path + ": permission denied";
    expectRefusal(r, 500, msg, "locked file");
    EXPECT_EQ(newLines(2),
              (std::vector<std::string>{"GET /file", "500 read error \"" + path + "\": " + msg}));
}

#if defined(__SANITIZE_ADDRESS__)
#define QH_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QH_UNDER_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__linux__)
// The lowest descriptor number the process does not hold: with its limit there, every open
// it makes fails with EMFILE, while what it holds (the connections) stays usable.
int lowestFreeDescriptor(pid_t pid) {
    std::set<int> held;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            held.insert(std::atoi(e->d_name));
    closedir(d);
    int n = 0;
    while (held.count(n) != 0)
        ++n;
    return n;
}
#endif

// A file that is there but cannot be opened now is a 500 with the open's own reason, never a
// 404 "not a file" that a client would take for a file that is gone.
TEST(FileOpenFailure, AtTheDescriptorLimitIs500AndServedOnceThereIsRoom) {
#if !defined(__linux__)
    GTEST_SKIP() << "lowers a running process's descriptor limit with prlimit, which only Linux "
                    "has";
#elif defined(QH_UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own: its type check probes "
                    "memory through a pipe, and at the limit reports a sound object as invalid";
#else
    Service s;
    ASSERT_TRUE(s.running()) << s.log();
    const std::string path = realPath(s.cacheRoot()) + "/here.bin";
    writeFile(path, "here");
    const std::string target = "/file?path=" + urlEncode(path);
    // The connection is accepted before the limit comes down, and kept.
    Client c(s.port());
    std::optional<Reply> before = c.request("GET", target);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200);
    // Taken now: the mark's own request needs a connection accepted, which the limit forbids.
    std::size_t mark = s.logMark();
    rlimit saved{};
    ASSERT_EQ(prlimit(s.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(s.pid()));
    ASSERT_EQ(prlimit(s.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    // The mark's connection may still be closing: a descriptor it frees below the limit would
    // let the open succeed. Follow the lowest free one down until it stays put a while.
    for (int still = 0; still < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto lowest = static_cast<rlim_t>(lowestFreeDescriptor(s.pid()));
        if (lowest >= low.rlim_cur) {
            ++still;
            continue;
        }
        still = 0;
        low.rlim_cur = lowest;
        ASSERT_EQ(prlimit(s.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    }
    std::optional<Reply> limited = c.request("GET", target);
    ASSERT_EQ(prlimit(s.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    ASSERT_TRUE(limited) << s.log();
    const std::string msg = "open " + path + ": too many open files";
    expectRefusal(*limited, 500, msg, "at the descriptor limit");
    std::optional<Reply> after = c.request("GET", target);
    ASSERT_TRUE(after);
    expectServed(*after, "here", "once the limit is raised again");
    EXPECT_EQ(s.messagesSince(mark, 4),
              (std::vector<std::string>{"GET /file", "500 read error \"" + path + "\": " + msg,
                                        "GET /file", "200 served 4 bytes from " + path}));
#endif
}

// A directory the service may not search: the file in it is there, so the answer is the open's
// refusal. Root searches every directory, so as root the service runs as nobody.
TEST(FileOpenFailure, InADirectoryTheServiceMayNotSearchIs500PermissionDenied) {
    const std::string home = makeTempDir();
    ServiceOptions o;
    o.home = home;
    if (geteuid() == 0) {
        passwd* nobody = getpwnam("nobody");
        if (!nobody) {
            removeTree(home);
            GTEST_SKIP() << "running as root, which searches every directory, and there is no "
                            "user nobody to run the service as";
        }
        ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        o.runAs = std::make_pair(nobody->pw_uid, nobody->pw_gid);
    }
    {
        Service s(o);
        ASSERT_TRUE(s.running()) << s.log();
        const std::string root = realPath(s.cacheRoot());
        struct Case {
            std::string what;
            std::string dir;  // the directory locked
            mode_t mode;
        };
        const std::vector<Case> cases = {
            {"a directory of mode 000", root + "/locked", 0},
            {"a directory that may be listed but not searched", root + "/listed", 0644},
            {"the root itself of mode 000", root, 0},
        };
        std::size_t mark = s.logMark();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            mkdir(c.dir.c_str(), 0755);
            const std::string path = c.dir + "/there.bin";
            writeFile(path, "there");
            ASSERT_EQ(chmod(c.dir.c_str(), c.mode), 0);
            Reply r = s.request("GET", "/file?path=" + urlEncode(path));
            ASSERT_EQ(chmod(c.dir.c_str(), 0755), 0);
            const std::string msg = "open " + path + ": permission denied";
            expectRefusal(r, 500, msg, c.what);
            EXPECT_EQ(
                s.messagesSince(mark, 2),
                (std::vector<std::string>{"GET /file", "500 read error \"" + path + "\": " + msg}));
        }
    }
    removeTree(home);
}

// A body far larger than the loopback socket buffers, so the server is still sending while
// the test looks at the log and at the file.
class LargeFile : public FileEndpoint {
protected:
    static constexpr std::size_t size = 48u << 20;
    void SetUp() override {
        FileEndpoint::SetUp();
        path_ = root + "/large.bin";
        content_ = randomBytes(size, 7);
        writeFile(path_, content_);
        // The body is read off the socket as it arrives, byte for byte: plain HTTP whatever
        // the suite's scheme (over TLS the kernel's buffers hold records, not the body).
        client_ = std::make_unique<Client>(service->port(), Scheme::http);
        // A fixed small receive buffer stops the kernel from growing the window while the
        // test holds the body back.
        int rcv = 256 * 1024;
        setsockopt(client_->fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        client_->send("GET /file?path=" + urlEncode(path_) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // Only the header block is read here; the body stays in the socket.
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(client_->fd(), &ch, 1, 0);
            ASSERT_EQ(n, 1) << head;
            head += ch;
        }
        ASSERT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos)
            << head;
        ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    }
    void TearDown() override { unlink(path_.c_str()); }

    // Reads the body until `want` bytes arrived or the server closed.
    std::string readBody(std::size_t want, bool& closed) {
        std::string body;
        closed = false;
        char buf[65536];
        while (body.size() < want) {
            ssize_t n = ::recv(client_->fd(), buf, std::min(sizeof buf, want - body.size()), 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            body.append(buf, static_cast<std::size_t>(n));
        }
        return body;
    }

    std::string path_, content_;
    std::unique_ptr<Client> client_;
};

TEST_F(LargeFile, SuccessIsLoggedAfterTheContent) {
    usleep(200000);
    EXPECT_EQ(service->log().find("200 served", mark_), std::string::npos)
        << "logged as served while most of the body is still unsent";
    bool closed = false;
    std::string body = readBody(size, closed);
    EXPECT_FALSE(closed);
    EXPECT_EQ(body.size(), size);
    EXPECT_TRUE(body == content_) << "body differs from the file";
    EXPECT_EQ(newLines(2),
              (std::vector<std::string>{
                  "GET /file", "200 served " + std::to_string(size) + " bytes from " + path_}));
}

// The served line still says what the reply announced; the line after it says how much of it
// the client can have had.
TEST_F(LargeFile, ShrinkingFileEndsTheConnection) {
    ASSERT_EQ(truncate(path_.c_str(), 1 << 20), 0);
    bool closed = false;
    std::string body = readBody(size, closed);
    EXPECT_TRUE(closed) << "the server sent all " << size << " bytes of a file that shrank";
    EXPECT_LT(body.size(), size);
    // Bytes already handed to the socket past the new end may be whatever the kernel left in
    // the dropped pages; the client cannot use them anyway once the body is cut short. What
    // the file still holds must arrive unchanged.
    const std::size_t kept = std::min<std::size_t>(body.size(), 1 << 20);
    EXPECT_TRUE(body.compare(0, kept, content_, 0, kept) == 0);
    const std::string n = std::to_string(size);
    EXPECT_EQ(newLines(3),
              (std::vector<std::string>{"GET /file", "200 served " + n + " bytes from " + path_,
                                        "send failed after " + std::to_string(body.size()) +
                                            " of " + n + " bytes: " + path_ +
                                            ": sendfile: the file ended before its length"}));
}

TEST_F(LargeFile, ClientResetMidSendIsLoggedAfterTheServedLine) {
    linger reset{1, 0};
    ASSERT_EQ(setsockopt(client_->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    client_.reset();
    const std::string n = std::to_string(size);
    const std::vector<std::string> lines = newLines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "GET /file");
    EXPECT_EQ(lines[1], "200 served " + n + " bytes from " + path_);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2], m,
                                 std::regex("send failed after ([0-9]+) of " + n +
                                            " bytes: (.*): "
                                            "sendfile: (connection reset by peer|broken pipe)")))
        << lines[2];
    EXPECT_LT(std::stoull(m[1].str()), size);
    EXPECT_EQ(m[2].str(), path_);
}

TEST_F(LargeFile, GrowingFileSendsOnlyTheAnnouncedLength) {
    {
        int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        std::string more(1 << 20, 'x');
        ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        close(fd);
    }
    bool closed = false;
    std::string body = readBody(size, closed);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(body == content_);
    // Had a byte past the announced length gone out, it would precede this reply.
    client_->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = client_->read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(next->body, "ok");
}

// A local program that swaps a directory of the root and a link to the outside, over and over,
// must never get the outside's bytes served: what is opened is what was judged, with no link
// followed on the way.
TEST_F(FileEndpoint, ADirectorySwappedWithAnOutwardLinkNeverServesTheOutside) {
#if !defined(__linux__) || !defined(SYS_renameat2) || !defined(RENAME_EXCHANGE)
    GTEST_SKIP() << "swapping two names in one step needs Linux's renameat2";
#else
    const std::string dir = root + "/swap", link = root + "/swap-link";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    writeFile(dir + "/f", "inside");
    ASSERT_EQ(mkdir((outside + "/swap").c_str(), 0755), 0);
    writeFile(outside + "/swap/f", "outside-bytes");
    ASSERT_EQ(symlink((outside + "/swap").c_str(), link.c_str()), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done)
            syscall(SYS_renameat2, AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    int requests = 0, served = 0, leaked = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        Reply r = fetch("GET", dir + "/f");
        ++requests;
        if (r.status == 200)
            ++served;
        if (r.body.find("outside-bytes") != std::string::npos)
            ++leaked;
        // Losing the race is an ordinary refusal or failure: outside (403), not a file (404), or
        // the link met on the way to open (500; a system that opens one element at a time may
        // find the link gone again by the time it asks what stood there).
        const bool linkMet =
            r.status == 500 && (r.body.ends_with(": too many levels of symbolic links\n") ||
                                r.body.ends_with(": not a directory\n"));
        EXPECT_TRUE(r.status == 200 || r.status == 403 || r.status == 404 || linkMet)
            << r.status << " " << r.body;
    }
    done = true;
    swapper.join();
    EXPECT_EQ(leaked, 0) << "of " << requests << " requests";
    EXPECT_GT(served, 0) << "of " << requests << " requests: the race was never won inside";
#endif
}
