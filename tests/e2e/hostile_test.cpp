// Malformed and adversarial requests: after each, the service still answers and nothing
// outside the cache root has appeared.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <thread>

#include "harness.hpp"
#include "http/limits.hpp"

using namespace e2e;

// Declared by no header on a Mac.
extern char** environ;

namespace {

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<Service>();
        root_ = service_->cacheRoot();
        outside_ = service_->home() + "/outside";
        mkdir(outside_.c_str(), 0755);
        writeFile(outside_ + "/secret", "top-secret-bytes");
        symlink(outside_.c_str(), (root_ + "/lnk").c_str());
        listTree(service_->home(), before_);
    }

    // Everything new under HOME lies inside the cache root, and the service still answers.
    void expectIntact(const std::string& what) {
        std::set<std::string> after;
        listTree(service_->home(), after);
        for (const auto& p : after)
            if (!before_.count(p)) {
                EXPECT_EQ(p.rfind(root_ + "/", 0), 0u) << what << ": created " << p;
            }
        ASSERT_TRUE(service_->running()) << what;
        EXPECT_EQ(service_->get("/health").body, "ok") << what;
    }

    std::unique_ptr<Service> service_;
    std::string root_, outside_;
    std::set<std::string> before_;
};

}  // namespace

TEST_F(Hostile, MalformedFramingIsRefusedAndNothingLeaks) {
    const std::string w = "/write?path=" + urlEncode(root_ + "/w.bin");
    struct Case {
        std::string what, raw;
        int status;
    };
    const std::vector<Case> cases = {
        {"bare LF line ends", "GET /health HTTP/1.1\nHost: x\n\n", 400},
        {"NUL in target", std::string("GET /he\0alth HTTP/1.1\r\nHost: x\r\n\r\n", 35), 400},
        {"NUL in header", std::string("GET /health HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 35), 400},
        {"obs-fold", "GET /health HTTP/1.1\r\nX-A: a\r\n  folded\r\n\r\n", 200},
        {"conflicting lengths",
         "POST " + w + " HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"length and chunked",
         "POST " + w +
             " HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"chunked then length",
         "POST " + w +
             " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
         400},
        {"double chunked",
         "POST " + w +
             " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
             "chunked\r\n\r\n0\r\n\r\n",
         400},
        {"unknown coding", "POST " + w + " HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
        {"another coding before chunked",
         "POST " + w + " HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"another coding in a field of its own",
         "POST " + w +
             " HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
             "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"negative length", "POST " + w + " HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"huge length",
         "POST " + w + " HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
        {"length over the cap",
         "POST " + w + " HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nab", 500},
        {"chunk-size overflow",
         "POST " + w +
             " HTTP/1.1\r\nTransfer-Encoding: "
             "chunked\r\n\r\nfffffffffffffffffffff\r\nab\r\n0\r\n\r\n",
         500},
        {"bad chunk size",
         "POST " + w + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 500},
        {"chunk extension past the line limit",
         "POST " + w + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;e=" +
             std::string(qh::chunkLineLimit, 'e') + "\r\nab\r\n0\r\n\r\n",
         500},
        {"chunk size with leading zeros past the line limit",
         "POST " + w + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(qh::chunkLineLimit, '0') + "2\r\nab\r\n0\r\n\r\n",
         500},
        {"trailers within the header budget",
         "POST " + w +
             " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-Sum: 1\r\nX-More: "
             "2\r\n\r\n",
         200},
        {"trailers past the header budget",
         "POST " + w + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n" +
             [] {
                 std::string t;
                 while (t.size() <= qh::headerLimit)
                     t += "X-Trailer: 0123456789abcdef\r\n";
                 return t;
             }() +
             "\r\n",
         431},
        {"encoded traversal",
         "GET /file?path=" + urlEncode(root_) +
             "/%2e%2e/%2e%2e/%2e%2e/outside/secret HTTP/1.1\r\nHost: x\r\n\r\n",
         403},
        {"encoded slash in route", "GET /%2Ffile?path=x HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"traversal through a link",
         "GET /file?path=" + urlEncode(root_ + "/lnk/secret") + " HTTP/1.1\r\nHost: x\r\n\r\n",
         403},
        {"write through a link",
         "POST /write?path=" + urlEncode(root_ + "/lnk/new") +
             " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
         403},
        {"dir through a link",
         "POST /ensure-dir?path=" + urlEncode(root_ + "/lnk/../made") +
             " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         403},
        {"NUL in path",
         "POST /write?path=" + urlEncode(root_) +
             "/a%00/../../outside/x HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
         403},
        {"overlong header line",
         "GET /health HTTP/1.1\r\nX-Long: " + std::string(qh::headerLimit, 'x') + "\r\n\r\n", 431},
        {"too many headers",
         "GET /health HTTP/1.1\r\n" +
             [] {
                 std::string h;
                 for (int i = 0; i < 100000; ++i)
                     h += "X-" + std::to_string(i) + ": v\r\n";
                 return h;
             }() +
             "\r\n",
         431},
        {"space in target", "GET /health x HTTP/1.1\r\n\r\n", 400},
        {"absolute form", "GET http://localhost/health HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"control in method", "G\x01T /health HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        Client cl(service_->port());
        auto r = cl.roundTrip(c.raw);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << "\n" << r->body;
        EXPECT_EQ(r->body.find("top-secret"), std::string::npos) << c.what;
        expectIntact(c.what);
    }
    EXPECT_FALSE(exists(outside_ + "/new"));
    EXPECT_FALSE(exists(outside_ + "/x"));
    EXPECT_FALSE(exists(service_->home() + "/made"));
}

TEST_F(Hostile, UnreadBodyIsNeverParsedAsTheNextRequest) {
    // Each body holds a complete request. Taken for a request of its own, it would run: it
    // would be logged, leave a directory or the diagnostic file behind, and its reply would
    // reach the client in place of the reply to the client's next request.
    const std::string ensureDir = "POST /ensure-dir?path=" + urlEncode(root_ + "/smuggled") +
                                  " HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    const std::string getRoot = "GET /root HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string reflect =
        "POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nsmug";
    auto withLength = [](const std::string& head, const std::string& body) {
        return head + "Host: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    auto chunked = [](const std::string& head, const std::string& body) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        return head + "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n" + size + body +
               "\r\n0\r\n\r\n";
    };
    // Past the drain bound by a little: what the service leaves unread fits in the socket
    // buffers, so sending it never waits on a service that has stopped reading.
    const std::string overDrainBound(qh::drainLimit + 44 * 1024, 'x');
    struct Case {
        std::string what, raw;
        int status;
        bool keptAlive;  // else the connection closes after the reply
    };
    const std::vector<Case> cases = {
        {"refused write", withLength("POST /write HTTP/1.1\r\n", ensureDir), 400, true},
        {"write outside the root",
         withLength("POST /write?path=/elsewhere HTTP/1.1\r\n", ensureDir), 403, true},
        {"GET with a body", withLength("GET /health HTTP/1.1\r\n", ensureDir), 200, true},
        {"chunked, unknown path", chunked("POST /nope HTTP/1.1\r\n", ensureDir), 404, true},
        // Answered by the HTTP layer itself.
        {"redirect of an unclean path", withLength("POST //write HTTP/1.1\r\n", getRoot), 307,
         true},
        {"OPTIONS *", withLength("OPTIONS * HTTP/1.1\r\n", getRoot), 200, true},
        {"CONNECT to a host and port", withLength("CONNECT a:1 HTTP/1.1\r\n", getRoot), 404, true},
        {"chunked redirect", chunked("POST /./reflect HTTP/1.1\r\n", reflect), 307, true},
        {"other method with *", withLength("POST * HTTP/1.1\r\n", getRoot), 400, false},
        {"redirect, body over the drain bound",
         withLength("POST //write HTTP/1.1\r\n", overDrainBound + getRoot), 307, false},
        {"chunked redirect, body over the drain bound",
         chunked("POST //write HTTP/1.1\r\n", overDrainBound + getRoot), 307, false},
        // A client waiting for "100 Continue" may still send the body, or may not: only closing
        // is safe, and it must not be invited to send what nobody reads.
        {"unwanted body after 100-continue",
         withLength("POST /nope HTTP/1.1\r\nExpect: 100-continue\r\n", ensureDir), 404, false},
        {"OPTIONS * with 100-continue",
         withLength("OPTIONS * HTTP/1.1\r\nExpect: 100-continue\r\n", getRoot), 200, false},
        {"redirect with 100-continue",
         withLength("POST //write HTTP/1.1\r\nExpect: 100-continue\r\n", getRoot), 307, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t mark = service_->logMark();
        Client cl(service_->port());
        cl.send(c.raw);
        auto r1 = cl.read();
        ASSERT_TRUE(r1);
        EXPECT_EQ(r1->status, c.status);
        if (c.keptAlive) {
            auto r2 = cl.request("GET", "/health");
            ASSERT_TRUE(r2);
            EXPECT_EQ(r2->body, "ok");
        } else {
            EXPECT_TRUE(cl.waitClosed());
        }
        const std::size_t end = service_->logMark();
        const std::string logged = service_->log().substr(mark, end - mark);
        for (const char* smuggled : {" GET /root\n", " POST /reflect\n", " POST /ensure-dir\n"})
            EXPECT_EQ(logged.find(smuggled), std::string::npos) << logged;
    }
    EXPECT_FALSE(exists(root_ + "/smuggled"));
    EXPECT_FALSE(exists(root_ + "/_reflect.bin"));
    expectIntact("smuggling");
}

TEST_F(Hostile, SlowSendersDoNotHoldUpOthers) {
    // One client sends a request a byte at a time; others are served meanwhile.
    Client slow(service_->port());
    const std::string req = "POST /reflect HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    std::thread t([&] {
        for (char c : req) {
            slow.send(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(service_->get("/health").body, "ok");
    t.join();
    auto r = slow.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(readFile(root_ + "/_reflect.bin"), "hello");
    expectIntact("slow sender");
}

TEST_F(Hostile, ClientsThatLeaveMidRequestOrMidBody) {
    const std::string target = "/write?path=" + urlEncode(root_ + "/partial.bin");
    writeFile(root_ + "/partial.bin", "previous");
    for (int i = 0; i < 20; ++i) {
        {
            Client c(service_->port());
            c.send("GET /heal");
        }
        {
            Client c(service_->port());
            c.send("POST " + target + " HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                   std::string(5000, 'x'));
        }
        {
            Client c(service_->port());
            c.send("POST " + target + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\nabc");
        }
    }
    // Every write has reached the service once its request line is logged; they then take
    // turns on the one temporary file. Wait until it has been gone for a while.
    auto writesSeen = [&] {
        std::string log = service_->log();
        int n = 0;
        for (std::size_t at = log.find("POST /write"); at != std::string::npos;
             at = log.find("POST /write", at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 500 && writesSeen() < 40; ++i)
        usleep(20000);
    EXPECT_EQ(writesSeen(), 40);
    for (int quiet = 0, i = 0; quiet < 25 && i < 1000; ++i) {
        quiet = exists(root_ + "/partial.bin.tmp") ? 0 : quiet + 1;
        usleep(20000);
    }
    EXPECT_EQ(readFile(root_ + "/partial.bin"), "previous");
    EXPECT_FALSE(exists(root_ + "/partial.bin.tmp"));
    expectIntact("departures");
}

namespace {

// strace attached to a running process, tracing the calls that take a path into a file.
class PathTrace {
public:
    PathTrace(pid_t pid, const std::string& out) : out_(out) {
        const std::string p = std::to_string(pid);
        std::vector<std::string> args = {"strace",      "-f", "-qq", "-s", "4096", "-e",
                                         "trace=%file", "-o", out,   "-p", p};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "strace", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~PathTrace() { stop(); }
    bool started() const { return pid_ > 0; }
    // Detaches; the trace is then whole.
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string text() const { return exists(out_) ? readFile(out_) : std::string(); }

private:
    std::string out_;
    pid_t pid_ = -1;
};

}  // namespace

// A path whose text lies outside the cache root is refused before anything is looked at: no
// system call names it, whatever a link there would lead to. On a Mac a mere look inside a
// private folder may raise a prompt that names the service.
TEST_F(Hostile, PathsOutsideTheRootAreNeverLookedAt) {
    mkdir((outside_ + "/private").c_str(), 0755);
    writeFile(outside_ + "/private/x", "private");
    writeFile(root_ + "/a", "inside");
    symlink(root_.c_str(), (outside_ + "/private/intoRoot").c_str());
    listTree(service_->home(), before_);
    const std::string traceDir = makeTempDir();
    PathTrace trace(service_->pid(), traceDir + "/trace");
    if (!trace.started())
        GTEST_SKIP() << "strace is not installed";
    // A request that looks inside the root shows in the trace once strace has attached.
    auto seen = [&](const std::string& marker) {
        for (int i = 0; i < 200; ++i) {
            service_->get("/file?path=" + urlEncode(root_ + "/" + marker));
            if (trace.text().find(marker) != std::string::npos)
                return true;
            usleep(50000);
        }
        return false;
    };
    if (!seen("attached-marker"))
        GTEST_SKIP() << "strace could not attach (ptrace not permitted here)";

    const std::string p = outside_ + "/private";
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"GET", "/file?path=" + urlEncode(p + "/x")},
        {"GET", "/file?path=" + urlEncode(p + "/intoRoot/a")},
        {"GET",
         "/file?path=" + urlEncode(p + "/../../Library/Application Support/Quorrel/Cache/a")},
        {"POST", "/write?path=" + urlEncode(p + "/new")},
        {"POST", "/write?path=" + urlEncode(p + "/intoRoot/new")},
        {"POST", "/ensure-dir?path=" + urlEncode(p + "/d")},
    };
    for (const auto& [method, target] : requests)
        EXPECT_EQ(service_->request(method, target, "x").status, 403) << method << " " << target;
    ASSERT_TRUE(seen("done-marker"));
    trace.stop();
    const std::string calls = trace.text();
    EXPECT_EQ(calls.find("private"), std::string::npos) << calls.substr(0, 4000);
    EXPECT_FALSE(exists(p + "/new"));
    EXPECT_FALSE(exists(p + "/d"));
    expectIntact("paths outside");
    removeTree(traceDir);
}

// A name's length buys no time on the thread that answers everyone: a run of 32,000 combining
// marks, whose canonical ordering costs the square of its length, is no name a volume holds and
// is never put in order. While such writes are handled, /health is answered as usual.
TEST_F(Hostile, LongRunsOfCombiningMarksHoldNobodyUp) {
    std::string name;
    for (int i = 0; i < 16000; ++i)
        name += "\xCC\x81\xCC\x96";  // U+0301 before U+0316: out of canonical order
    const std::string target = "/write?path=" + urlEncode(root_ + "/" + name);
    std::vector<std::unique_ptr<Client>> writers;
    for (int i = 0; i < 4; ++i) {
        writers.push_back(std::make_unique<Client>(service_->port()));
        writers.back()->send(formatRequest("POST", target, "abc", "", false));
    }
    // Putting one such name in order held the loop for seconds; /health is one loop turn. It
    // is asked again and again while the writes are handled, so that it meets them whenever
    // they run.
    Client health(service_->port());
    for (int i = 0; i < 10; ++i) {
        health.send(formatRequest("GET", "/health", "", "", true));
        const auto r = health.read(false, 1000);
        ASSERT_TRUE(r) << "/health was held up (probe " << i << ")";
        EXPECT_EQ(r->body, "ok");
        usleep(100000);
    }
    for (auto& w : writers) {
        const auto reply = w->read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 500);
        EXPECT_NE(reply->body.find("file name too long"), std::string::npos)
            << reply->body.substr(0, 200);
    }
    expectIntact("combining marks");
}

// The lines that log a client's path on success copy the plain text between escapes in runs:
// a name made of line breaks a log reader honours, controls at either end and escapes side by
// side stays one line per event, on every endpoint and on one kept-alive connection.
TEST_F(Hostile, NamesShapedLikeLogLinesStayInsideTheirLine) {
    struct Case {
        std::string name, logged;
    };
    const std::vector<Case> cases = {
        {"a\n[helper] 2026/01/01 00:00:00.000000 forged",
         "a\\n[helper] 2026/01/01 00:00:00.000000 forged"},
        {"\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9",
         "\\u0085b\\u2028c\\u2029"},
        {"\x1b[31m\x7f\x01", "\\x1b[31m\\x7f\\x01"},
        {"\r\n\xc2\x85\n", "\\r\\n\\u0085\\n"},
        // Bytes outside UTF-8: a lone 0x85 is NEL to a viewer that falls back to Latin-1.
        {"\x85"
         "b",
         "\\x85b"},
        {"\xe9t\xe9 \xff\xfe \xc3(", "\\xe9t\\xe9 \\xff\\xfe \\xc3("},
        {"\xc2\x85\x85\xe2\x80", "\\u0085\\x85\\xe2\\x80"},
    };
    Client c(service_->port());
    for (const auto& k : cases) {
        const std::string path = root_ + "/" + k.name, logged = root_ + "/" + k.logged;
        std::size_t mark = service_->logMark();
        c.send("POST /write?path=" + urlEncode(path) +
               " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
        auto wrote = c.read();
        c.send("GET /file?path=" + urlEncode(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto got = c.read();
        c.send("POST /ensure-dir?path=" + urlEncode(path + ".d") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto made = c.read();
        ASSERT_TRUE(wrote && got && made) << k.logged;
        EXPECT_EQ(wrote->status, 200) << k.logged;
        EXPECT_EQ(got->status, 200) << k.logged;
        EXPECT_EQ(got->body, "hello") << k.logged;
        EXPECT_EQ(made->status, 200) << k.logged;
        EXPECT_EQ(
            service_->messagesSince(mark, 6),
            (std::vector<std::string>{"POST /write", "write ok: " + logged + " (5 bytes)",
                                      "GET /file", "200 served 5 bytes from " + logged,
                                      "POST /ensure-dir", "ensure-dir ok: " + logged + ".d"}));
    }
    // The request line's path, as sent raw and percent-encoded, and a refusal's quoted path.
    std::size_t mark = service_->logMark();
    c.send("GET /\x85x%FF HTTP/1.1\r\nHost: x\r\n\r\n");
    auto raw = c.read();
    c.send("POST /write?path=%2Foutside%85 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    auto refused = c.read();
    ASSERT_TRUE(raw && refused);
    EXPECT_EQ(raw->status, 404);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(service_->messagesSince(mark, 3),
              (std::vector<std::string>{"GET /\\x85x\\xff", "POST /write",
                                        "403 write not in whitelist: \"/outside\\x85\""}));
    expectIntact("names shaped like log lines");
}
