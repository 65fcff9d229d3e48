// POST /write: the reply, the file replaced whole through "<path>.tmp", the directories made on
// the way, refusals that touch nothing, body framing and the size cap; what a write meets in the
// file system (links and foreign things at its names, a directory swapped while the body
// arrives, names too long for the volume) and never leaves the root for; and writes to one
// entry, however a folding volume lets it be spelled, taking turns in arrival order while
// writes elsewhere go on.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "cache/limits.hpp"
#include "harness.hpp"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

constexpr auto limit = static_cast<std::uint64_t>(qh::maxBodySize);

// The reply to a stored write, for a path that holds nothing JSON escapes.
std::string jsonReply(std::uint64_t bytes, const std::string& path) {
    return "{\"bytes\":" + std::to_string(bytes) + ",\"path\":\"" + path + "\"}";
}

// The path is percent-encoded so that it reaches the endpoint exactly as written (the cache
// root holds a space).
std::string requestHead(const std::string& path, const std::string& framing) {
    return "POST /write?path=" + urlEncode(path) + " HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n";
}

// Body bytes follow a period of 251, which no power-of-two piece size divides, so a piece
// stored twice, dropped or misplaced shows in the content.
char patternAt(std::uint64_t i) {
    return static_cast<char>(i % 251);
}

void fillPattern(std::string& block, std::uint64_t from) {
    for (std::size_t k = 0; k < block.size(); ++k)
        block[k] = patternAt(from + k);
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
        if (chunked && (off < n || terminate))
            c.send("\r\n");
    }
    if (chunked && terminate)
        c.send("0\r\n\r\n");
}

// Whether the file holds exactly the first n pattern bytes, read without holding it whole.
bool holdsPattern(const std::string& path, std::uint64_t n) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    std::string buf(1 << 20, '\0');
    std::uint64_t off = 0;
    bool same = true;
    while (same) {
        ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got <= 0)
            break;
        for (ssize_t k = 0; k < got && same; ++k)
            same =
                buf[static_cast<std::size_t>(k)] == patternAt(off + static_cast<std::uint64_t>(k));
        off += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    return same && off == n;
}

std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += s;
    return out;
}

mode_t lstatMode(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode;
}

class Write : public SharedService {
protected:
    static Reply write(const std::string& path, const std::string& body) {
        return service->request("POST", "/write?path=" + urlEncode(path), body);
    }
};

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
    EXPECT_EQ(newLines(2),
              (std::vector<std::string>{"POST /write", "write ok: " + path + " (5 bytes)"}));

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
    for (const std::string& p :
         {root + "/lnk/new.txt", root + "/lnk/sub/new.txt", root + "/lnk/../x"}) {
        auto r = write(p, "escape");
        EXPECT_EQ(r.status, 403) << p;
        EXPECT_EQ(newLines(2).back(), "403 write not in whitelist: \"" + p + "\"");
    }
    for (const char* name : {"/inner/new.txt", "/inner/new.txt.tmp", "/inner/sub", "/x", "/x.tmp"})
        EXPECT_FALSE(exists(outside + name)) << name;

    // A link outside the root that leads into it, then ".." after a directory in the root:
    // the system would land in the root, but the cleaned text lies outside, so it is refused.
    ASSERT_EQ(mkdir((root + "/judged").c_str(), 0755), 0);
    ASSERT_EQ(symlink(root.c_str(), (outside + "/toR").c_str()), 0);
    const std::string viaDotDot = outside + "/toR/judged/../new.bin";
    auto r = write(viaDotDot, "escape");
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(newLines(2).back(), "403 write not in whitelist: \"" + viaDotDot + "\"");
    for (const std::string& p :
         {root + "/new.bin", root + "/new.bin.tmp", outside + "/new.bin", outside + "/new.bin.tmp"})
        EXPECT_FALSE(exists(p)) << p;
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
        {root + "/dir", "rename " + root + "/dir.tmp " + root + "/dir: file exists",
         root + "/dir.tmp"},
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

// A link whose target does not exist yet is a name like any other: the write replaces the
// link itself with its file, as the rename does with any link, and makes nothing where the
// link leads. One that leads outside stays refused. All on one kept-alive connection, with
// /file and /ensure-dir asked about the same names.
TEST_F(Write, ADanglingLinkIsReplacedWhereThePathSays) {
    const std::string outside = makeTempDir();
    const std::string dg = root + "/dg";
    ASSERT_EQ(mkdir(dg.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dg + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (dg + "/ld").c_str()), 0);
    const std::string up40 = repeat("../", 40);
    const std::vector<std::pair<std::string, std::string>> links = {
        {"dang", "nothere/y"},
        {"c1", "c2/z"},  // a link to a dangling link
        {"c2", "missing/w"},
        {"real/inner", "nothere2/y"},  // reached through the link ld
        {"up", "../nothere3/y"},
        {"abs", root + "/nothere4/y"},
        {"out", outside + "/missing/y"},
        {"upout", up40 + outside.substr(1) + "/y"},
        {"upout2", "missing/" + up40 + outside.substr(1) + "/y"},
        {"loop", "loop"},  // never resolves
        {"ed", "made/y"},
        {"edout", outside + "/made/y"},
    };
    for (const auto& [at, to] : links)
        ASSERT_EQ(symlink(to.c_str(), (dg + "/" + at).c_str()), 0) << at;

    struct Case {
        std::string path;  // as sent, below dg
        std::string link;  // the link that becomes the file; empty when refused
        std::string neverMade;
    };
    const std::vector<Case> cases = {
        {"dang", "dang", dg + "/nothere"},
        {"c1", "c1", dg + "/missing"},
        {"ld/inner", "real/inner", dg + "/real/nothere2"},
        {"up", "up", root + "/nothere3"},
        {"abs", "abs", root + "/nothere4"},
        {"loop", "loop", dg + "/loop.tmp"},
        {"out", "", outside + "/missing"},
        {"upout", "", outside + "/y"},
        {"upout2", "", dg + "/missing"},
    };
    Client c(service->port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        const std::string path = dg + "/" + k.path, body = "body of " + k.path;
        auto before = c.request("GET", "/file?path=" + urlEncode(path));
        ASSERT_TRUE(before);
        EXPECT_EQ(before->status, k.link.empty() ? 403 : 404);
        auto r = c.request("POST", "/write?path=" + urlEncode(path), body);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->closed);
        EXPECT_FALSE(exists(k.neverMade));
        if (k.link.empty()) {
            EXPECT_EQ(r->status, 403);
            EXPECT_EQ(r->body, "{\"error\":\"path not in whitelist\"}");
            auto lines = newLines(4);
            ASSERT_EQ(lines.size(), 4u);
            EXPECT_EQ(lines[3], "403 write not in whitelist: \"" + path + "\"");
            continue;
        }
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, jsonReply(body.size(), path));
        EXPECT_TRUE(S_ISREG(lstatMode(dg + "/" + k.link)));
        EXPECT_EQ(readFile(dg + "/" + k.link), body);
        EXPECT_FALSE(exists(dg + "/" + k.link + ".tmp"));
        auto after = c.request("GET", "/file?path=" + urlEncode(path));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, 200);
        EXPECT_EQ(after->body, body);
        auto lines = newLines(6);
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[3], "write ok: " + path + " (" + std::to_string(body.size()) + " bytes)");
    }
    EXPECT_TRUE(S_ISLNK(lstatMode(dg + "/c2"))) << "only the link named is replaced";
    for (const char* link : {"/out", "/upout", "/upout2"})
        EXPECT_TRUE(S_ISLNK(lstatMode(dg + link))) << link;

    // /ensure-dir makes the directory where a dangling link leads, and names it; one that
    // leads outside is refused.
    auto made = c.request("POST", "/ensure-dir?path=" + urlEncode(dg + "/ed"));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 200);
    EXPECT_EQ(made->body, "{\"path\":\"" + dg + "/made/y\"}");
    EXPECT_TRUE(S_ISDIR(lstatMode(dg + "/made/y")));
    EXPECT_TRUE(S_ISLNK(lstatMode(dg + "/ed")));
    auto refused = c.request("POST", "/ensure-dir?path=" + urlEncode(dg + "/edout"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    std::set<std::string> names;
    listTree(outside, names);
    EXPECT_TRUE(names.empty()) << *names.begin();
    removeTree(outside);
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
        std::string head = p.empty()
                               ? "POST /write HTTP/1.1\r\nHost: x\r\n"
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
            c.send(requestHead(path, "Content-Length: " + std::to_string(limit + 1) +
                                         "\r\nExpect: 100-continue\r\n"));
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
            while ((n = ::read(fd, buf.data() + got, buf.size() - got)) > 0)
                got += static_cast<std::size_t>(n);
            ::close(fd);
            ++reads;
            bool whole = got == size && buf.find_first_not_of(buf[0], 0) >= size;
            if (!whole)
                ++bad;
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
        for (auto& t : threads)
            t.join();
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
        {root + "/" + repeat("./", 60000) + "deep.txt", root + "/deep.txt"},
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

// The gap between the look at the path (when the headers arrive) and the rename is the
// client's to choose. A body that pauses, short or long, goes to its file at once, so the
// write holds its directory from then on: a directory swapped for a link to the outside
// meanwhile makes the rename fail, and nothing is stored where the directory went.
TEST_F(Write, ADirectorySwappedForALinkMidRequestLeadsNowhereElse) {
    const std::string outside = makeTempDir();
    for (const std::size_t size : {std::size_t{5}, std::size_t{(2 << 20) + 5}}) {
        SCOPED_TRACE(size);
        const std::string dir = root + "/swapped", away = root + "/swapped-away";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        Client c(service->port());
        const std::string body(size, 'q');
        c.send(requestHead(dir + "/f", "Content-Length: " + std::to_string(size) + "\r\n") +
               body.substr(0, 4));
        ASSERT_TRUE(awaitFileOpenIn(service->pid(), dir)) << "the body never reached its file";
        ASSERT_EQ(rename(dir.c_str(), away.c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), dir.c_str()), 0);
        c.send(body.substr(4));
        auto r = c.read(false, 30000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "{\"error\":\"rename " + dir + "/f.tmp " + dir +
                               "/f: too many levels of symbolic links\"}");
        EXPECT_FALSE(exists(away + "/f"));
        EXPECT_FALSE(exists(away + "/f.tmp"));
        std::set<std::string> names;
        listTree(outside, names);
        EXPECT_TRUE(names.empty()) << *names.begin();
        ASSERT_EQ(unlink(dir.c_str()), 0);
        removeTree(away);
    }
    removeTree(outside);
}

// A long write holds its directory while the body arrives, and another program may move it,
// rename it, remove it or give its name to something else meanwhile. The file is renamed into
// place only while that directory is still the one its approved name reaches with no link;
// otherwise the write fails naming the rename, and leaves nothing behind, under the name or
// where the directory went. The body is stalled until the service holds the file it fills in
// that directory, so the change always comes while the directory is held.
TEST_F(Write, TheDirectoryHeldIsStillTheApprovedOneAtTheRename) {
    const std::string outside = makeTempDir();
    const std::string d = root + "/held", x = d + "/x", away = outside + "/held";
    const std::string renamed = root + "/held-renamed", moved = root + "/held-moved";
    struct Case {
        std::string what;
        std::function<int()> change;
        std::string reason;
        std::vector<std::string> nothingAt;  // where the body would otherwise land, and its ".tmp"
    };
    const std::vector<Case> cases = {
        {"moved out of the root",
         [&] { return rename(d.c_str(), away.c_str()); },
         "no such file or directory",
         {away + "/x", away + "/x.tmp"}},
        {"renamed within the root",
         [&] { return rename(d.c_str(), renamed.c_str()); },
         "no such file or directory",
         {renamed + "/x", renamed + "/x.tmp"}},
        {"replaced by a link to where it went",
         [&] { return rename(d.c_str(), moved.c_str()) || symlink("held-moved", d.c_str()); },
         "too many levels of symbolic links",
         {moved + "/x", moved + "/x.tmp"}},
        {"removed",
         [&] {
             // A file named for the body, where the system has no nameless ones, goes first.
             for (const auto& e : fs::directory_iterator(d))
                 fs::remove(e.path());
             return rmdir(d.c_str());
         },
         "no such file or directory",
         {d}},
        {"replaced by another directory of the same name",
         [&] { return rename(d.c_str(), away.c_str()) || mkdir(d.c_str(), 0755); },
         "no such file or directory",
         {away + "/x", away + "/x.tmp", x, x + ".tmp"}},
        {"its target name made a directory",
         [&] { return mkdir(x.c_str(), 0755); },
         "file exists",
         {x + ".tmp"}},
    };
    const std::size_t size = qh::writeBatch + 4096, head = 64 * 1024;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        Client c(service->port());
        c.send(requestHead(x, "Content-Length: " + std::to_string(size) + "\r\n") +
               std::string(head, 'b'));
        ASSERT_TRUE(awaitFileOpenIn(service->pid(), d)) << "the write never opened its file";
        ASSERT_EQ(k.change(), 0);
        c.send(std::string(size - head, 'b'));
        auto r = c.read(false, 30000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "{\"error\":\"rename " + x + ".tmp " + x + ": " + k.reason + "\"}");
        for (const std::string& p : k.nothingAt)
            EXPECT_FALSE(exists(p)) << p;
        // The connection goes on, and nothing is found under the name.
        auto file = c.request("GET", "/file?path=" + urlEncode(x));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 404);
        for (const std::string& line : newLines(3))
            EXPECT_NE(line.rfind("write ok", 0), 0u) << line;
        ::unlink(d.c_str());
        removeTree(d);
        removeTree(away);
        removeTree(renamed);
        removeTree(moved);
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

// A long write that streams holds nothing another write of its name needs: a short one that
// shares its turn is stored and answered while the long one's body still arrives, and the long
// one, stored last, is what its name holds. "x" is named through "x.tmp" for an instant when
// it is stored, and that is also a name of its own: a file a client stored there is taken as
// one left by an earlier write, as it always was once the write of "x" came after it. A short
// write whose client gives up (resets the connection) before its body is whole is not applied.
TEST_F(Write, WritesThatShareATurnNeverWaitForABody) {
    struct Case {
        std::string name, second;  // the long write's target, and the short one's beside it
        bool secondLeaves;
        bool secondTaken;  // the long write's commit takes the short one's file as its own
    };
    const std::size_t size = 3000000, head = 64 * 1024;
    // "Name" and "name" are two files here, but one on a volume that ignores case.
    for (const Case& c :
         {Case{"turns", "turns.tmp", false, true}, Case{"Name", "name", false, false},
          Case{"abandoned", "abandoned", true, false}}) {
        SCOPED_TRACE(c.name);
        const std::string x = root + "/" + c.name, second = root + "/" + c.second;
        Client streaming(service->port());
        streaming.send(requestHead(x, "Content-Length: " + std::to_string(size) + "\r\n") +
                       std::string(head, 'A'));
        ASSERT_TRUE(awaitFileOpenIn(service->pid(), root)) << "the long write never began";
        if (c.secondLeaves) {
            Client leaving(service->port());
            leaving.send(requestHead(second, "Content-Length: 4\r\n") + "BBB");
            usleep(200 * 1000);
            linger reset{1, 0};
            setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else {
            // Answered at once, while the long write is still short of its body.
            auto small = service->request("POST", "/write?path=" + urlEncode(second), "BBB");
            EXPECT_EQ(small.body, jsonReply(3, second));
            EXPECT_EQ(readFile(second), "BBB");
        }
        streaming.send(std::string(size - head, 'A'));
        auto r = streaming.read(false, 30000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, jsonReply(size, x));
        usleep(300 * 1000);  // time for a write that should not happen to happen
        EXPECT_EQ(readFile(x), std::string(size, 'A'));
        struct stat a {
        }, b{};
        const bool oneEntry = stat(x.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 &&
                              a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        if (c.secondTaken) {
            EXPECT_FALSE(exists(second));
        } else if (!c.secondLeaves && !oneEntry) {
            EXPECT_EQ(readFile(second), "BBB");
        }
        EXPECT_FALSE(exists(x + ".tmp"));
        EXPECT_FALSE(exists(second + ".tmp"));
        ::unlink(x.c_str());
        ::unlink(second.c_str());
    }
}

// Writes of one name are stored in the order their bodies became whole, whatever order they
// began in: the short writes that came while a long one streamed are stored first, in their
// order, and the long one last; its body is what stays.
TEST_F(Write, WritesAreStoredInTheOrderTheirBodiesEnd) {
    const std::string x = root + "/ordered";
    const std::size_t size = 3000000, head = 64 * 1024;
    Client streaming(service->port());
    streaming.send(requestHead(x, "Content-Length: " + std::to_string(size) + "\r\n") +
                   std::string(head, 'A'));
    EXPECT_EQ(newLines(1), std::vector<std::string>{"POST /write"});

    // Two spellings of one file, so that the log tells which write was stored when: a write's
    // success line comes just before its reply.
    const std::string b = x, cc = root + "//ordered";
    const Reply replyB = service->request("POST", "/write?path=" + urlEncode(b), "BBB");
    EXPECT_EQ(readFile(x), "BBB");
    const Reply replyC = service->request("POST", "/write?path=" + urlEncode(cc), "CCC");
    EXPECT_EQ(readFile(x), "CCC");

    streaming.send(std::string(size - head, 'A'));
    auto r = streaming.read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, jsonReply(size, x));
    EXPECT_EQ(replyB.body, jsonReply(3, b));
    EXPECT_EQ(replyC.body, jsonReply(3, cc));
    EXPECT_EQ(readFile(x), std::string(size, 'A')) << "the writes were stored out of their order";
    std::vector<std::string> stored;
    for (const std::string& line : newLines(5))
        if (line.rfind("write ok: ", 0) == 0)
            stored.push_back(line);
    EXPECT_EQ(stored, (std::vector<std::string>{
                          "write ok: " + b + " (3 bytes)", "write ok: " + cc + " (3 bytes)",
                          "write ok: " + x + " (" + std::to_string(size) + " bytes)"}));
    EXPECT_FALSE(exists(x + ".tmp"));
}

// Names the volume cannot hold are answered with the operation that met them. The last
// element is written as "<name>.tmp" first, so a name within 4 bytes of the volume's limit is
// refused by the open of that temporary name, although the volume could hold the name itself;
// a directory element over the limit is refused by the mkdir that would make it.
TEST_F(Write, NamesOverTheVolumesLimitAreAnsweredWithTheOperationThatMetThem) {
    const long limit = pathconf(root.c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 8);
    const auto name = [](long n, char c) { return std::string(static_cast<std::size_t>(n), c); };
    struct Case {
        std::string endpoint, path;
        int status;
        std::string error;
    };
    const std::string fits = root + "/" + name(limit - 4, 'a');
    const std::vector<Case> cases = {
        {"/write", fits, 200, ""},
        {"/write", root + "/" + name(limit - 3, 'b'), 500,
         "open " + root + "/" + name(limit - 3, 'b') + ".tmp: file name too long"},
        {"/write", root + "/" + name(limit, 'c'), 500,
         "open " + root + "/" + name(limit, 'c') + ".tmp: file name too long"},
        {"/write", root + "/" + name(limit + 45, 'd'), 500,
         "open " + root + "/" + name(limit + 45, 'd') + ".tmp: file name too long"},
        {"/write", root + "/" + name(limit + 1, 'e') + "/f", 500,
         "mkdir " + root + "/" + name(limit + 1, 'e') + ": file name too long"},
        {"/ensure-dir", root + "/" + name(limit + 1, 'g'), 500,
         "mkdir " + root + "/" + name(limit + 1, 'g') + ": file name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + std::to_string(c.path.size() - root.size() - 1));
        auto r = service->request("POST", c.endpoint + "?path=" + urlEncode(c.path), "body");
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}");
        }
    }
    EXPECT_EQ(readFile(fits), "body");
    std::set<std::string> names;
    listTree(root, names);
    for (const auto& n : names) {
        for (char c : {'b', 'c', 'd', 'e', 'g'})
            EXPECT_EQ(n.find(name(40, c)), std::string::npos) << "left behind: " << n;
    }
    ::unlink(fits.c_str());
}

// Names that a volume ignoring case and Unicode normalization (a Mac's default) takes as one
// directory entry, whatever this machine's volume makes of them: each write fills a file of
// its own, so a second write of another spelling is stored while the first still streams,
// and each target then holds a body whole; where the two are one entry, the first, stored
// last, is what it holds.
TEST_F(Write, SpellingsOfOneEntryOnAFoldingVolumeNeverShareAFile) {
    // On a volume that ignores case these are one directory.
    ASSERT_EQ(mkdir((root + "/Fold").c_str(), 0755), 0);
    ASSERT_TRUE(mkdir((root + "/fold").c_str(), 0755) == 0 || errno == EEXIST);
    const std::pair<std::string, std::string> pairs[] = {
        {"x", "x.TMP"},
        {"\xC3\x89t\xC3\xA9.bin", "\xC3\xA9t\xC3\xA9.bin"},  // "Été.bin", "été.bin"
        {"caf\xC3\xA9.bin", "cafe\xCC\x81.bin"},             // "café.bin" in NFC and NFD
        {"Fold/\xE2\x84\xAA", "fold/k"},  // Kelvin sign; the directory spelled twice
    };
    const std::size_t size = 3000000, head = 64 * 1024;
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(first + " / " + second);
        Client streaming(service->port());
        streaming.send(
            requestHead(root + "/" + first, "Content-Length: " + std::to_string(size) + "\r\n") +
            std::string(head, 'A'));
        Client other(service->port());
        other.send(requestHead(root + "/" + second, "Content-Length: 3\r\n") + "BBB");
        std::optional<Reply> w = other.read(false, 10000);
        ASSERT_TRUE(w) << "the second write waited for the first one's body";
        EXPECT_EQ(w->status, 200) << w->body;
        EXPECT_EQ(readFile(root + "/" + second), "BBB");
        // Whether the second name is, on this volume, where the first one is named for an
        // instant before its rename: its file is then taken as one left behind.
        struct stat t {
        }, s2{};
        const bool secondIsFirstsTemp = stat((root + "/" + first + ".tmp").c_str(), &t) == 0 &&
                                        stat((root + "/" + second).c_str(), &s2) == 0 &&
                                        t.st_ino == s2.st_ino;
        streaming.send(std::string(size - head, 'A'));
        auto r = streaming.read(false, 30000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(readFile(root + "/" + first), std::string(size, 'A'));
        struct stat a {
        }, b{};
        ASSERT_EQ(stat((root + "/" + first).c_str(), &a), 0);
        if (secondIsFirstsTemp)
            continue;
        ASSERT_EQ(stat((root + "/" + second).c_str(), &b), 0);
        const bool oneEntry = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        EXPECT_EQ(readFile(root + "/" + second), oneEntry ? std::string(size, 'A') : "BBB");
    }
}
