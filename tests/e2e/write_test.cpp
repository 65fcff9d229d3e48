// POST /write: atomic replacement through "<path>.tmp", directory creation, body framing, the
// size cap, and writes that overlap.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "cache/limits.hpp"
#include "harness.hpp"

using namespace e2e;

namespace {

constexpr auto limit = static_cast<std::uint64_t>(qh::maxBodySize);

// Percent-encodes everything but unreserved characters and "/", so the path reaches the
// endpoint exactly as written (the cache root holds a space).
std::string jsonReply(std::uint64_t bytes, const std::string& path) {
    return "{\"bytes\":" + std::to_string(bytes) + ",\"path\":\"" + path + "\"}";
}

std::string requestHead(const std::string& path, const std::string& framing) {
    return "POST /write?path=" + urlEncode(path) + " HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n";
}

// Body bytes follow a period of 251, which no power-of-two piece size divides, so a piece
// stored twice, dropped or misplaced shows in the content.
char patternAt(std::uint64_t i) { return static_cast<char>(i % 251); }

void fillPattern(std::string& block, std::uint64_t from) {
    for (std::size_t k = 0; k < block.size(); ++k) block[k] = patternAt(from + k);
}

// Streams n pattern bytes, as chunks of at most 1 MiB when chunked. With `terminate` false
// the closing zero chunk is left out, so every byte sent is one the server must read.
void sendPattern(Client& c, std::uint64_t n, bool chunked, bool terminate = true) {
    std::string block;
    for (std::uint64_t off = 0; off < n;) {
        std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, n - off));
        block.resize(len);
        fillPattern(block, off);
        if (chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", len);
            c.send(size);
        }
        c.send(block);
        off += len;
        if (chunked && (off < n || terminate)) c.send("\r\n");
    }
    if (chunked && terminate) c.send("0\r\n\r\n");
}

// Whether the file holds exactly the first n pattern bytes, read without holding it whole.
bool holdsPattern(const std::string& path, std::uint64_t n) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::string buf(1 << 20, '\0');
    std::uint64_t off = 0;
    bool same = true;
    while (same) {
        ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got <= 0) break;
        for (ssize_t k = 0; k < got && same; ++k) same = buf[static_cast<std::size_t>(k)] == patternAt(off + static_cast<std::uint64_t>(k));
        off += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    return same && off == n;
}

std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

mode_t lstatMode(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

class Write : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The modes below are checked as reduced by this mask, which the service inherits.
        ::umask(022);
        service = new Service();
        char real[PATH_MAX];
        if (realpath(service->cacheRoot().c_str(), real)) root = real;
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(root.empty());
        mark_ = service->logMark();
    }
    std::vector<std::string> newLines(std::size_t atLeast) { return service->messagesSince(mark_, atLeast); }
    static Reply write(const std::string& path, const std::string& body) {
        return service->request("POST", "/write?path=" + urlEncode(path), body);
    }
    static Service* service;
    static std::string root;  // the resolved cache root
    std::size_t mark_ = 0;
};
Service* Write::service = nullptr;
std::string Write::root;

}  // namespace

TEST_F(Write, StoresCreatesParentsAndRepliesWithPathAsSent) {
    const std::string path = root + "/n1/n2/n3/f.txt";
    auto r = write(path, "hello");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, jsonReply(5, path));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(readFile(path), "hello");
    EXPECT_FALSE(exists(path + ".tmp"));
    for (const char* dir : {"/n1", "/n1/n2", "/n1/n2/n3"}) {
        EXPECT_TRUE(S_ISDIR(lstatMode(root + dir))) << dir;
        EXPECT_EQ(lstatMode(root + dir) & 07777, 0755u) << dir;
    }
    EXPECT_EQ(lstatMode(path) & 07777, 0644u);
    EXPECT_EQ(newLines(2), (std::vector<std::string>{"POST /write", "write ok: " + path + " (5 bytes)"}));

    // An existing mode is not carried over, and an unclean spelling is repeated as sent.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const std::string unclean = root + "//n1/./n2/n3/f.txt";
    auto replaced = write(unclean, "");
    EXPECT_EQ(replaced.status, 200);
    EXPECT_EQ(replaced.body, jsonReply(0, unclean));
    EXPECT_EQ(readFile(path), "");
    EXPECT_EQ(lstatMode(path) & 07777, 0644u);
    EXPECT_EQ(newLines(2).back(), "write ok: " + unclean + " (0 bytes)");
}

TEST_F(Write, RefusalsTouchNothing) {
    struct Case {
        std::string query;
        int status;
        std::string error;
    };
    const std::string outside = makeTempDir();
    const std::vector<Case> cases = {
        {"", 400, "missing path"},
        {"?path=", 400, "missing path"},
        {"?path=&path=" + urlEncode(root + "/later"), 400, "missing path"},
        {"?other=" + urlEncode(root + "/x"), 400, "missing path"},
        {"?path=" + urlEncode(outside + "/x"), 403, "path not in whitelist"},
        {"?path=" + urlEncode(root + "Old/x"), 403, "path not in whitelist"},
        {"?path=" + urlEncode(root + "/../x"), 403, "path not in whitelist"},
    };
    for (const auto& c : cases) {
        auto r = service->request("POST", "/write" + c.query, "body");
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}") << c.query;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        auto lines = newLines(c.status == 403 ? 2 : 1);
        if (c.status == 403) {
            ASSERT_EQ(lines.size(), 2u) << c.query;
            EXPECT_EQ(lines[1].rfind("403 write not in whitelist: \"", 0), 0u) << lines[1];
        } else {
            EXPECT_EQ(lines.size(), 1u) << c.query;
        }
    }
    EXPECT_FALSE(exists(root + "/later"));
    EXPECT_FALSE(exists(outside + "/x"));
    EXPECT_FALSE(exists(outside + "/x.tmp"));

    // A link inside the root that leads out: neither a new name below it nor ".." after it
    // may reach the outside, where the OS would take the text.
    const std::string inner = outside + "/inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    ASSERT_EQ(symlink(inner.c_str(), (root + "/lnk").c_str()), 0);
    for (const std::string& p : {root + "/lnk/new.txt", root + "/lnk/sub/new.txt", root + "/lnk/../x"}) {
        auto r = write(p, "escape");
        EXPECT_EQ(r.status, 403) << p;
        EXPECT_EQ(newLines(2).back(), "403 write not in whitelist: \"" + p + "\"");
    }
    for (const char* name : {"/inner/new.txt", "/inner/new.txt.tmp", "/inner/sub", "/x", "/x.tmp"})
        EXPECT_FALSE(exists(outside + name)) << name;
    removeTree(outside);
}

TEST_F(Write, FileSystemFailuresLeaveNoTemporaryFile) {
    writeFile(root + "/plain", "plain");
    ASSERT_EQ(mkdir((root + "/dir").c_str(), 0700), 0);
    struct Case {
        std::string path, error, leftover;
    };
    const std::vector<Case> cases = {
        {root + "/plain/x", "mkdir " + root + "/plain: not a directory", root + "/plain/x.tmp"},
        {root + "/plain/y/z", "mkdir " + root + "/plain: not a directory", root + "/plain/y"},
        {root + "/dir", "rename " + root + "/dir.tmp " + root + "/dir: file exists", root + "/dir.tmp"},
        {root, "rename " + root + ".tmp " + root + ": file exists", root + ".tmp"},
        {root + "/fresh/", "rename " + root + "/fresh/.tmp " + root + "/fresh/: file exists",
         root + "/fresh/.tmp"},
    };
    for (const auto& c : cases) {
        auto r = write(c.path, "data");
        EXPECT_EQ(r.status, 500) << c.path;
        EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}") << c.path;
        EXPECT_FALSE(exists(c.leftover)) << c.leftover;
        EXPECT_EQ(newLines(1).size(), 1u) << "file-system failures are answered, not logged";
    }
    EXPECT_EQ(readFile(root + "/plain"), "plain");
    EXPECT_TRUE(S_ISDIR(lstatMode(root + "/dir")));
    EXPECT_EQ(lstatMode(root + "/dir") & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(lstatMode(root + "/fresh"))) << "the trailing-slash parent is created";
}

TEST_F(Write, SymbolicLinkTargetIsReplacedNotFollowed) {
    writeFile(root + "/real.txt", "old");
    ASSERT_EQ(symlink("real.txt", (root + "/alias.txt").c_str()), 0);
    auto r = write(root + "/alias.txt", "new");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(S_ISREG(lstatMode(root + "/alias.txt")));
    EXPECT_EQ(readFile(root + "/alias.txt"), "new");
    EXPECT_EQ(readFile(root + "/real.txt"), "old");
}

TEST_F(Write, ChunkedBodyAndContinue) {
    const std::string path = root + "/framed.bin";
    {
        Client c(service->port());
        c.send(requestHead(path, "Transfer-Encoding: chunked\r\n"));
        c.send("3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, jsonReply(4, path));
        EXPECT_EQ(readFile(path), "abcd");
    }
    {
        // The interim answer comes only once the body is wanted; the connection then stays.
        Client c(service->port());
        c.send(requestHead(path, "Content-Length: 70000\r\nExpect: 100-continue\r\n"));
        auto interim = c.read();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        sendPattern(c, 70000, false);
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, jsonReply(70000, path));
        EXPECT_TRUE(holdsPattern(path, 70000));
        EXPECT_FALSE(r->closed);
        auto again = c.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, "ok");
    }
    // Refused before the body is wanted: no invitation to send it, and the connection ends,
    // since the client may or may not send it anyway.
    for (const std::string& p : std::vector<std::string>{"", "/elsewhere/x"}) {
        Client c(service->port());
        std::string head = p.empty() ? "POST /write HTTP/1.1\r\nHost: x\r\n"
                                     : "POST /write?path=" + urlEncode(p) + " HTTP/1.1\r\nHost: x\r\n";
        c.send(head + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, p.empty() ? 400 : 403);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(Write, ExactLimitIsStored) {
    const std::string path = root + "/big.bin";
    Client c(service->port());
    c.send(requestHead(path, "Content-Length: " + std::to_string(limit) + "\r\n"));
    sendPattern(c, limit, false);
    auto r = c.read(false, 120000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, jsonReply(limit, path));
    EXPECT_TRUE(holdsPattern(path, limit));
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_EQ(newLines(2).back(), "write ok: " + path + " (" + std::to_string(limit) + " bytes)");
}

TEST_F(Write, OneByteOverTheLimitIsRefusedAndClosesTheConnection) {
    const std::string path = root + "/over.bin";
    writeFile(path, "previous");
    // The announced length alone is enough: the refusal comes before any body is sent, and a
    // client that asked to continue is not invited to. Chunked, the cap is only found by
    // reading up to it.
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "announced");
        Client c(service->port());
        if (chunked) {
            c.send(requestHead(path, "Transfer-Encoding: chunked\r\n"));
            sendPattern(c, limit + 1, true, false);
        } else {
            c.send(requestHead(path, "Content-Length: " + std::to_string(limit + 1) + "\r\nExpect: 100-continue\r\n"));
        }
        auto r = c.read(false, chunked ? 120000 : 10000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "{\"error\":\"http: request body too large\"}");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
        EXPECT_EQ(readFile(path), "previous");
        EXPECT_FALSE(exists(path + ".tmp"));
    }
    EXPECT_EQ(newLines(2), (std::vector<std::string>{"POST /write", "POST /write"}));
}

TEST_F(Write, ReaderNeverSeesAPartialBody) {
    const std::string path = root + "/polled.bin";
    const std::size_t size = 512 * 1024;
    writeFile(path, std::string(size, '@'));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        std::string buf(size + 1, '\0');
        while (!done) {
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                ++bad;
                continue;
            }
            std::size_t got = 0;
            ssize_t n;
            while ((n = ::read(fd, buf.data() + got, buf.size() - got)) > 0) got += static_cast<std::size_t>(n);
            ::close(fd);
            ++reads;
            bool whole = got == size && buf.find_first_not_of(buf[0], 0) >= size;
            if (!whole) ++bad;
        }
    });
    Client c(service->port());
    for (int i = 0; i < 30; ++i) {
        std::string body(size, static_cast<char>('a' + i % 26));
        c.send(requestHead(path, "Content-Length: " + std::to_string(size) + "\r\n") + body);
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(Write, OverlappingWritesToOneFileTakeTurns) {
    // Five spellings of one file: plain, doubled slash, ".", a linked directory, and ".."
    // after a link, which the OS applies to the link's target.
    ASSERT_EQ(mkdir((root + "/c").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/c/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("c", (root + "/lc").c_str()), 0);
    ASSERT_EQ(symlink("c/sub", (root + "/ld").c_str()), 0);
    const std::vector<std::string> spellings = {root + "/c/t", root + "//c/t", root + "/c/./t",
                                                root + "/lc/t", root + "/ld/../t"};
    // A body longer than one batch claims the file before streaming; a shorter one is read
    // whole first and then races for the file in a single hand-off.
    for (const std::size_t size : {qh::writeBatch + 4096, qh::writeBatch / 4}) {
        SCOPED_TRACE(size);
        const std::size_t head = 64 * 1024;
        constexpr int writers = 8;
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::string> bodies;
        for (int i = 0; i < writers; ++i) {
            bodies.emplace_back(size, static_cast<char>('A' + i));
            clients.push_back(std::make_unique<Client>(service->port()));
            clients[i]->send(requestHead(spellings[i % spellings.size()],
                                         "Content-Length: " + std::to_string(size) + "\r\n") +
                             bodies[i].substr(0, head));
        }
        // None can have finished; the long ones now hold the temporary file or wait for it.
        usleep(300 * 1000);
        std::vector<std::optional<Reply>> replies(writers);
        std::vector<std::thread> threads;
        for (int i = 0; i < writers; ++i) {
            threads.emplace_back([&, i] {
                clients[i]->send(bodies[i].substr(head));
                replies[i] = clients[i]->read(false, 60000);
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < writers; ++i) {
            ASSERT_TRUE(replies[i]) << i;
            EXPECT_EQ(replies[i]->status, 200) << i << " " << replies[i]->body;
        }
        std::string final = readFile(root + "/c/t");
        ASSERT_EQ(final.size(), size);
        EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos) << "bodies were mixed";
        EXPECT_FALSE(exists(root + "/c/t.tmp"));
    }
}

TEST_F(Write, AStalledWriteDelaysNoOtherTarget) {
    const std::string slow = root + "/slow.bin", other = root + "/other.bin";
    Client stalled(service->port());
    stalled.send(requestHead(slow, "Content-Length: 10\r\n") + "01234");
    auto r = write(other, "quick");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(readFile(other), "quick");
    stalled.send("56789");
    auto late = stalled.read();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
    EXPECT_EQ(readFile(slow), "0123456789");
}

// Links inside the root that lead to or above it, and a "bin" beside the root holding a file:
// the directories a write creates, its temporary file and its rename all act on the path that
// was judged, never on the text walked again once the missing parts exist.
TEST_F(Write, NothingOutsideTheRootIsWrittenWhateverThePathSpells) {
    const std::string quorrel = root.substr(0, root.rfind('/'));
    const std::string support = quorrel.substr(0, quorrel.rfind('/'));
    for (const std::string& dir : {quorrel + "/bin", support + "/bin"}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        writeFile(dir + "/victim", "untouched");
    }
    ASSERT_EQ(symlink(".", (root + "/self").c_str()), 0);
    ASSERT_EQ(symlink("..", (root + "/up").c_str()), 0);
    struct Case {
        std::string path, landsAt;
    };
    const std::vector<Case> cases = {
        {root + "/bin/../self/../bin/victim", root + "/bin/victim"},
        {root + "/b2/../up/../bin/victim", root + "/bin/victim"},
        {root + "/b3/x/../../self/../bin/victim", root + "/bin/victim"},
        // Sixty thousand elements, each one a step that must not cost a stack frame.
        {root + "/" + repeat("./", 60000) + "deep.txt",
         root + "/deep.txt"},
    };
    for (const auto& c : cases) {
        auto r = write(c.path, "body");
        EXPECT_EQ(r.status, 200) << c.path.substr(0, 200) << ": " << r.body.substr(0, 200);
        EXPECT_EQ(readFile(c.landsAt), "body") << c.landsAt;
        EXPECT_FALSE(exists(c.landsAt + ".tmp"));
    }
    for (const std::string& dir : {quorrel + "/bin", support + "/bin"}) {
        EXPECT_EQ(readFile(dir + "/victim"), "untouched") << dir;
        std::set<std::string> names;
        listTree(dir, names);
        EXPECT_EQ(names, std::set<std::string>{dir + "/victim"}) << dir;
    }
    removeTree(quorrel + "/bin");
    removeTree(support + "/bin");

    // A path the system could not name at all is answered with its reason; nothing is made.
    std::string tooLong = root;
    tooLong += repeat("/a", 3000);
    auto r = write(tooLong + "/f", "body");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find(": file name too long\"}"), std::string::npos) << r.body.substr(0, 100);
    EXPECT_FALSE(exists(root + "/a"));
}

// The gap between the look at the path (when the headers arrive) and the first use of it
// (after a short body) is the client's to choose. A directory swapped for a link to the
// outside in that gap makes the write fail; a write that already holds its directory goes on
// storing there.
TEST_F(Write, ADirectorySwappedForALinkMidRequestLeadsNowhereElse) {
    const std::string outside = makeTempDir();
    for (const std::size_t size : {std::size_t{5}, std::size_t{(2 << 20) + 5}}) {
        SCOPED_TRACE(size);
        const std::string dir = root + "/swapped", away = root + "/swapped-away";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        Client c(service->port());
        const std::string body(size, 'q');
        c.send(requestHead(dir + "/f", "Content-Length: " + std::to_string(size) + "\r\n") + body.substr(0, 4));
        usleep(200 * 1000);
        ASSERT_EQ(rename(dir.c_str(), away.c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), dir.c_str()), 0);
        c.send(body.substr(4));
        auto r = c.read(false, 30000);
        ASSERT_TRUE(r);
        if (size == 5) {
            EXPECT_EQ(r->status, 500);
            EXPECT_EQ(r->body, "{\"error\":\"mkdir " + dir + ": not a directory\"}");
        } else {
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(readFile(away + "/f"), body);
        }
        std::set<std::string> names;
        listTree(outside, names);
        EXPECT_TRUE(names.empty()) << *names.begin();
        ASSERT_EQ(unlink(dir.c_str()), 0);
        removeTree(away);
    }
    removeTree(outside);
}

// Names the service picks for itself: whatever stands at the temporary name and is not a
// plain file of its own is replaced, never written through, and never waited on.
TEST_F(Write, ForeignThingsAtTheTemporaryNameAreReplacedNotWrittenThrough) {
    const std::string outside = makeTempDir();
    writeFile(outside + "/victim", "untouched");
    int n = 0;
    for (const auto& c : foreignThings(outside)) {
        const std::string target = root + "/planted" + std::to_string(n++);
        ASSERT_EQ(c.plant(target + ".tmp"), 0) << c.what;
        Client client(service->port());
        client.send(requestHead(target, "Content-Length: 4\r\nConnection: close\r\n") + "body");
        auto r = client.read(false, 5000);
        ASSERT_TRUE(r) << c.what << ": no reply";
        EXPECT_EQ(r->status, 200) << c.what << ": " << r->body;
        EXPECT_TRUE(S_ISREG(lstatMode(target))) << c.what;
        EXPECT_EQ(readFile(target), "body") << c.what;
        EXPECT_FALSE(exists(target + ".tmp")) << c.what;
    }
    EXPECT_EQ(readFile(outside + "/victim"), "untouched");
    EXPECT_FALSE(exists(outside + "/new"));
    removeTree(outside);
}

// The root itself is no target: nothing is made beside it, where its temporary name lies.
TEST_F(Write, TheRootItselfIsRefusedBeforeAnythingIsCreated) {
    writeFile(root + ".tmp", "a file beside the root");
    auto r = write(root, "body");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"rename " + root + ".tmp " + root + ": file exists\"}");
    EXPECT_EQ(readFile(root + ".tmp"), "a file beside the root");
    ASSERT_EQ(unlink((root + ".tmp").c_str()), 0);

    // A root removed meanwhile stays removed: it is not turned into a file.
    Service s;
    const std::string gone = s.cacheRoot();
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    auto again = s.request("POST", "/write?path=" + urlEncode(gone), "body");
    EXPECT_EQ(again.status, 500);
    EXPECT_FALSE(exists(gone));
    EXPECT_FALSE(exists(gone + ".tmp"));
}

// A long write holds the turn on its target; a short one that shares the turn waits behind
// it. "x" writes through "x.tmp", which is also a name of its own: each target ends holding its
// own body whole. A short write whose client gives up (resets the connection) while it waits
// is not applied: nobody is left to tell, and its body would replace one already promised.
TEST_F(Write, WritesThatShareATurnWaitForIt) {
    struct Case {
        std::string name, second;  // the long write's target, and the short one's beside it
        bool secondLeaves;
    };
    const std::size_t size = 3000000, head = 64 * 1024;
    for (const Case& c : {Case{"turns", "turns.tmp", false}, Case{"abandoned", "abandoned", true}}) {
        SCOPED_TRACE(c.name);
        const std::string x = root + "/" + c.name, second = root + "/" + c.second;
        Client streaming(service->port());
        streaming.send(requestHead(x, "Content-Length: " + std::to_string(size) + "\r\n") + std::string(head, 'A'));
        usleep(200 * 1000);
        std::optional<Reply> small;
        std::thread other;
        if (c.secondLeaves) {
            Client waiting(service->port());
            waiting.send(requestHead(second, "Content-Length: 3\r\n") + "BBB");
            usleep(200 * 1000);
            linger reset{1, 0};
            setsockopt(waiting.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else {
            other = std::thread([&] { small = service->request("POST", "/write?path=" + urlEncode(second), "BBB"); });
        }
        usleep(200 * 1000);
        streaming.send(std::string(size - head, 'A'));
        auto r = streaming.read(false, 30000);
        if (other.joinable()) other.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, jsonReply(size, x));
        usleep(300 * 1000);  // time for a write that should not happen to happen
        EXPECT_EQ(readFile(x), std::string(size, 'A'));
        if (!c.secondLeaves) {
            ASSERT_TRUE(small);
            EXPECT_EQ(small->body, jsonReply(3, second));
            EXPECT_EQ(readFile(second), "BBB");
        }
        EXPECT_FALSE(exists(second + ".tmp"));
    }
}
