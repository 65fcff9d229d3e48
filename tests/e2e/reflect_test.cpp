// POST /reflect: the diagnostic file, its log line, the body cap, overlapping uploads, and the
// replacement that readers, a full disk and a kill see as whole.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "cache/limits.hpp"
#include "harness.hpp"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

constexpr auto kLimit = static_cast<std::uint64_t>(qh::maxBodySize);
constexpr std::size_t kBlock = 1 << 20;

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Bytes that do not repeat within the limit's length, so a dropped, repeated or reordered
// block of a big body shows in the stored file.
void fillPattern(std::string& buf, std::uint64_t offset) {
    for (std::size_t j = 0; j < buf.size(); ++j) {
        const std::uint64_t i = offset + j;
        buf[j] = static_cast<char>(((i * 2654435761ull) >> 13) ^ (i >> 20));
    }
}

std::string patternHead(std::size_t n) {
    std::string s(n, '\0');
    fillPattern(s, 0);
    return s;
}

// Generates the body while sending it, so the client never holds it whole.
void streamPattern(Client& c, std::uint64_t length, bool chunked) {
    std::string buf;
    for (std::uint64_t off = 0; off < length; off += buf.size()) {
        buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, length - off)));
        fillPattern(buf, off);
        if (chunked) {
            char size[32];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", buf.size());
            if (!c.send(size, static_cast<std::size_t>(n)))
                return;
        }
        if (!c.send(buf.data(), buf.size()))
            return;
        if (chunked && !c.send("\r\n", 2))
            return;
    }
    if (chunked)
        c.send("0\r\n\r\n", 5);
}

::testing::AssertionResult holdsPattern(const std::string& path, std::uint64_t length) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return ::testing::AssertionFailure() << path << ": " << ec.message();
    if (size != length)
        return ::testing::AssertionFailure() << "size " << size << ", want " << length;
    std::ifstream f(path, std::ios::binary);
    std::string want, got(kBlock, '\0');
    for (std::uint64_t off = 0; off < length; off += want.size()) {
        want.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, length - off)));
        fillPattern(want, off);
        got.resize(want.size());
        f.read(got.data(), static_cast<std::streamsize>(got.size()));
        if (got != want)
            return ::testing::AssertionFailure() << "content differs in block at " << off;
    }
    return ::testing::AssertionSuccess();
}

class Reflect : public SharedService {
protected:
    static void SetUpTestSuite() {
        startService();
        file = root + "/_reflect.bin";
    }

    static inline std::string file;
};

}  // namespace

TEST_F(Reflect, EachBodyReplacesTheFileAndIsLoggedWithItsHead) {
    std::string first64(64, '\0'), long1000(1000, '\0');
    for (int i = 0; i < 64; ++i)
        first64[i] = static_cast<char>(i);
    for (int i = 0; i < 1000; ++i)
        long1000[i] = static_cast<char>(255 - i % 256);
    writeFile(file, "previous content");

    struct Case {
        std::string target, headers, body, line;
    };
    const std::vector<Case> cases = {
        {"/reflect", "Content-Type: application/octet-stream\r\n", long1000,
         "/reflect content-type=\"application/octet-stream\" bytes=1000 head=" +
             hex(long1000.substr(0, 64))},
        // A shorter body after a longer one: nothing of the longer one may remain.
        {"/reflect?path=elsewhere.bin&path=x", "Content-Type: text/plain\r\n",
         std::string("hi\0\xff", 4), "/reflect content-type=\"text/plain\" bytes=4 head=686900ff"},
        {"/reflect", "", first64, "/reflect content-type=\"\" bytes=64 head=" + hex(first64)},
        {"/reflect", "content-type: a\"b\\c\td\xff\r\nContent-Type: second\r\n", "x",
         "/reflect content-type=\"a\\\"b\\\\c\\td\\xff\" bytes=1 head=78"},
        {"/reflect", "Content-Type: text/plain\r\n", "",
         "/reflect content-type=\"text/plain\" bytes=0 head="},
    };
    for (const auto& c : cases) {
        auto r = service->request("POST", c.target, c.body, c.headers);
        EXPECT_EQ(r.status, 200) << c.line;
        EXPECT_EQ(r.body, "{\"ok\":true}");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(readFile(file), c.body) << c.line;
        EXPECT_EQ(newLines(2), (std::vector<std::string>{"POST /reflect", c.line}));
    }
    const std::string log = service->log();
    EXPECT_EQ(log.substr(log.size() - 6), "head=\n")
        << "an empty head leaves nothing after \"head=\"";
    EXPECT_FALSE(exists(root + "/elsewhere.bin"));
    EXPECT_FALSE(exists("/elsewhere.bin"));
}

TEST_F(Reflect, NewFileGets0644AndAnExistingFileKeepsItsMode) {
    std::remove(file.c_str());
    EXPECT_EQ(service->request("POST", "/reflect", "one").status, 200);
    EXPECT_EQ(modeOf(file), 0644u);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(service->request("POST", "/reflect", "two").status, 200);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(readFile(file), "two");
}

TEST_F(Reflect, BodyOfExactlyTheLimitIsStoredWhole) {
    Client c(service->port());
    c.send("POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLimit) +
           "\r\n\r\n");
    streamPattern(c, kLimit, false);
    auto r = c.read(false, 60000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "{\"ok\":true}");
    EXPECT_FALSE(r->closed);
    EXPECT_EQ(newLines(2),
              (std::vector<std::string>{
                  "POST /reflect", "/reflect content-type=\"\" bytes=" + std::to_string(kLimit) +
                                       " head=" + hex(patternHead(64))}));
    EXPECT_TRUE(holdsPattern(file, kLimit));
}

TEST_F(Reflect, OneByteOverTheLimitIs500ClosesAndLeavesTheFile) {
    ASSERT_EQ(service->request("POST", "/reflect", "kept").status, 200);
    newLines(2);
    // Announced too long: refused before any of it is read. Sent without a length: read up
    // to the limit, and the byte past it fails the request.
    for (bool chunked : {false, true}) {
        Client c(service->port());
        if (chunked) {
            c.send("POST /reflect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
            streamPattern(c, kLimit + 1, true);
        } else {
            c.send("POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                   std::to_string(kLimit + 1) + "\r\n\r\n");
        }
        auto r = c.read(false, 60000);
        ASSERT_TRUE(r) << (chunked ? "chunked" : "announced");
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "{\"error\":\"http: request body too large\"}");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
        EXPECT_TRUE(c.waitClosed());
        EXPECT_EQ(readFile(file), "kept");
        EXPECT_EQ(newLines(1), std::vector<std::string>{"POST /reflect"});
    }
}

TEST_F(Reflect, OverlappingUploadsLeaveExactlyOneWholeBody) {
    // Bodies of different lengths and fills: any interleaving of two stores leaves a mix of
    // fills or a tail of a longer body.
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i)
        bodies.emplace_back(static_cast<std::size_t>(8 - 2 * i) << 20, static_cast<char>('a' + i));
    for (int round = 0; round < 8; ++round) {
        std::vector<std::unique_ptr<Client>> clients;
        for (const auto& b : bodies) {
            clients.push_back(std::make_unique<Client>(service->port()));
            clients.back()->send("POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(b.size()) + "\r\n\r\n" + b.substr(0, b.size() - 1));
        }
        // The last bytes go out together, so the stores all start at about the same moment.
        for (std::size_t i = 0; i < clients.size(); ++i)
            clients[i]->send(bodies[i].substr(bodies[i].size() - 1));
        for (auto& c : clients) {
            auto r = c->read(false, 30000);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << r->body;
        }
        const std::string stored = readFile(file);
        bool whole = false;
        for (const auto& b : bodies)
            whole = whole || stored == b;
        EXPECT_TRUE(whole) << "round " << round << ": " << stored.size() << " bytes, first '"
                           << stored.substr(0, 1) << "', last '" << stored.substr(stored.size() - 1)
                           << "'";
    }
}

TEST(ReflectWithoutRoot, MissingCacheRootIs500AndIsNotCreatedAgain) {
    Service s;
    const std::string root = fs::canonical(s.cacheRoot()).string();
    removeTree(root);
    ASSERT_FALSE(exists(root));
    std::size_t mark = s.logMark();
    auto r = s.request("POST", "/reflect", "body", "Content-Type: text/plain\r\n");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"open " + root + "/_reflect.bin: no such file or directory\"}");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(s.messagesSince(mark, 1), std::vector<std::string>{"POST /reflect"});
}

// The diagnostic file's name is the service's own: whatever stands there and is not a plain
// file of its own is replaced, never written through, and never waited on.
TEST_F(Reflect, ForeignThingsAtTheFileNameAreReplacedNotWrittenThrough) {
    const std::string outside = makeTempDir();
    writeFile(outside + "/victim", "untouched");
    for (const auto& c : foreignThings(outside)) {
        ::unlink(file.c_str());
        ASSERT_EQ(c.plant(file), 0) << c.what;
        Client client(service->port());
        client.send(
            "POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: "
            "close\r\n\r\nbody");
        auto r = client.read(false, 5000);
        ASSERT_TRUE(r) << c.what << ": no reply";
        EXPECT_EQ(r->status, 200) << c.what << ": " << r->body;
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_nlink, 1u) << c.what;
        EXPECT_EQ(readFile(file), "body") << c.what;
    }
    EXPECT_EQ(readFile(outside + "/victim"), "untouched");
    EXPECT_FALSE(exists(outside + "/new"));
    removeTree(outside);
}

TEST(ReflectWithoutRoot, ARootReplacedByALinkIsNotFollowed) {
    Service s;
    const std::string root = fs::canonical(s.cacheRoot()).string();
    const std::string elsewhere = makeTempDir();
    ASSERT_EQ(rename(root.c_str(), (root + "-away").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), root.c_str()), 0);
    auto r = s.request("POST", "/reflect", "body");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.rfind("{\"error\":\"open " + root + "/_reflect.bin: ", 0), 0u) << r.body;
    EXPECT_FALSE(exists(elsewhere + "/_reflect.bin"));
    EXPECT_FALSE(exists(root + "-away/_reflect.bin"));
    removeTree(elsewhere);
}

// Uploads are held aside while they arrive and take turns only to fill the file, so one
// client that stalls mid-body delays no other, and each finished upload lands whole.
TEST_F(Reflect, AStalledUploadDelaysNoOther) {
    Client stalled(service->port());
    stalled.send("POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
    usleep(100 * 1000);
    auto quick = service->request("POST", "/reflect", "quick");
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(readFile(file), "quick");
    stalled.send("56789");
    auto late = stalled.read();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
    EXPECT_EQ(readFile(file), "0123456789");
    // Nothing is left in the root by the uploads' holding files.
    std::set<std::string> names;
    listTree(root, names);
    for (const auto& n : names)
        EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

// The file is replaced as /write replaces one: a reader through /file sees the previous upload
// or the new one, whole, never an empty or partly copied file; a HEAD shows no length but
// theirs.
TEST_F(Reflect, ReadersSeeThePreviousUploadOrTheNewOneWhole) {
    const std::string a(64 << 10, 'a'), b(100000, 'b');
    ASSERT_EQ(service->request("POST", "/reflect", a).status, 200);
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread reader([&] {
        Client c(service->port());
        while (!done) {
            auto r = c.request("GET", "/file?path=" + urlEncode(file));
            if (!r)
                break;
            seen.push_back(r->status != 200 ? std::to_string(r->status)
                           : r->body == a   ? "a"
                           : r->body == b   ? "b"
                                          : "other, " + std::to_string(r->body.size()) + " bytes");
        }
    });
    Client up(service->port());
    for (int i = 0; i < 150; ++i) {
        auto r = up.request("POST", "/reflect", i % 2 ? a : b);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
    }
    done = true;
    reader.join();
    std::map<std::string, int> kinds;
    for (const auto& s : seen)
        ++kinds[s];
    EXPECT_EQ(kinds["a"] + kinds["b"], static_cast<int>(seen.size()))
        << ::testing::PrintToString(kinds);

    // One large upload, watched through HEAD while it is stored.
    ASSERT_EQ(service->request("POST", "/reflect", "previous").status, 200);
    const std::uint64_t big = std::uint64_t{64} << 20;
    Client bigUp(service->port());
    bigUp.send("POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big) +
               "\r\n\r\n");
    std::thread sender([&] { streamPattern(bigUp, big, false); });
    std::set<std::string> lengths;
    Client head(service->port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = head.request("HEAD", "/file?path=" + urlEncode(file));
        ASSERT_TRUE(r);
        lengths.insert(r->header("Content-Length"));
        if (r->header("Content-Length") == std::to_string(big))
            break;
    }
    sender.join();
    auto r = bigUp.read(false, 60000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    lengths.erase("8");
    lengths.erase(std::to_string(big));
    EXPECT_TRUE(lengths.empty()) << ::testing::PrintToString(lengths);
    EXPECT_TRUE(holdsPattern(file, big));
    EXPECT_FALSE(exists(file + ".tmp"));
}

// /write to the diagnostic file's name, or to its temporary file's, takes its turn with the
// uploads: they share one temporary file. The file ends holding one body whole, and so does
// the name the client wrote.
TEST_F(Reflect, WritesToItsNamesTakeTurnsWithUploads) {
    std::vector<std::pair<std::string, std::string>> sends;  // target, body
    sends.emplace_back("/reflect", std::string(6 << 20, 'r'));
    sends.emplace_back("/write?path=" + urlEncode(file), std::string(5 << 20, 'w'));
    sends.emplace_back("/reflect", std::string(4 << 20, 's'));
    sends.emplace_back("/write?path=" + urlEncode(file + ".tmp"), std::string(3 << 20, 't'));
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Client>> clients;
        for (const auto& [target, body] : sends) {
            clients.push_back(std::make_unique<Client>(service->port()));
            clients.back()->send("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" +
                                 body.substr(0, body.size() - 1));
        }
        for (std::size_t i = 0; i < clients.size(); ++i)
            clients[i]->send(sends[i].second.substr(sends[i].second.size() - 1));
        for (auto& c : clients) {
            auto r = c->read(false, 30000);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << r->body;
        }
        const std::string stored = readFile(file);
        EXPECT_TRUE(stored == sends[0].second || stored == sends[1].second ||
                    stored == sends[2].second)
            << stored.size() << " bytes";
        // What the client wrote as "_reflect.bin.tmp" is whole, or was taken as the service's
        // own temporary file by a replacement that came after it.
        if (exists(file + ".tmp")) {
            EXPECT_EQ(readFile(file + ".tmp"), sends[3].second);
        }
    }
}

#if defined(__linux__)
// A disk that fills up while the new upload is stored leaves the previous one where it was,
// and no temporary file.
TEST(ReflectOnASmallDisk, AFullDiskLeavesThePreviousUpload) {
    const std::string home = makeTempDir();
    if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=12m") != 0) {
        const int err = errno;
        removeTree(home);
        GTEST_SKIP() << "needs the right to mount a small tmpfs: " << std::strerror(err);
    }
    // Unmounted however the test ends, after the service (declared later) has gone.
    struct Unmount {
        std::string at;
        mode_t mask;
        ~Unmount() {
            ::umask(mask);
            ::umount2(at.c_str(), MNT_DETACH);
            removeTree(at);
        }
    } unmount{home, ::umask(022)};
    {
        ServiceOptions o;
        o.home = home;
        Service s(o);
        const std::string root = fs::canonical(s.cacheRoot()).string();
        const std::string file = root + "/_reflect.bin";
        std::string previous(3 << 20, '\0');
        fillPattern(previous, 0);
        ASSERT_EQ(s.request("POST", "/reflect", previous).status, 200);
        std::size_t mark = s.logMark();
        // The upload is renamed into place, never copied: one that fits beside the previous
        // one is stored, and one that does not fails while it arrives, naming the file.
        auto fits = s.request("POST", "/reflect", std::string(7 << 20, 'f'));
        EXPECT_EQ(fits.status, 200) << fits.body;
        ASSERT_EQ(s.request("POST", "/reflect", previous).status, 200);
        mark = s.logMark();
        auto r = s.request("POST", "/reflect", std::string(10 << 20, 'n'));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "{\"error\":\"write " + file + ": no space left on device\"}");
        EXPECT_EQ(readFile(file), previous);
        EXPECT_EQ(modeOf(file), 0644u);
        EXPECT_FALSE(exists(file + ".tmp"));
        EXPECT_EQ(s.messagesSince(mark, 1), std::vector<std::string>{"POST /reflect"});
        // The space the failed upload took is given back: a body that fits is stored.
        EXPECT_EQ(s.request("POST", "/reflect", "fits").status, 200);
        EXPECT_EQ(readFile(file), "fits");
    }
}
#endif

// A service killed while it replaces the file leaves the previous upload whole. The next one
// takes no mode from the temporary file left behind.
TEST(ReflectKilled, MidReplacementLeavesThePreviousUpload) {
    const mode_t oldMask = ::umask(022);
    const std::string home = makeTempDir();
    const std::uint64_t big = std::uint64_t{96} << 20;
    std::string root, file;
    {
        ServiceOptions o;
        o.home = home;
        Service s(o);
        root = fs::canonical(s.cacheRoot()).string();
        file = root + "/_reflect.bin";
        ASSERT_EQ(s.request("POST", "/reflect", "previous").status, 200);
        Client up(s.port());
        up.send("POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big) +
                "\r\n\r\n");
        std::thread sender([&] { streamPattern(up, big, false); });
        // The moment the replacement shows on disk: its temporary file, or the file itself
        // changing.
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            struct stat st {};
            seen = exists(file + ".tmp") || (::stat(file.c_str(), &st) == 0 && st.st_size != 8);
        }
        ASSERT_TRUE(seen);
        ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
        s.waitExit(5000);
        ::shutdown(up.fd(), SHUT_RDWR);
        sender.join();
        const std::string kept = readFile(file);
        EXPECT_TRUE(kept == "previous" || holdsPattern(file, big)) << kept.size() << " bytes";
    }
    if (exists(file + ".tmp")) {
        ASSERT_EQ(::chmod((file + ".tmp").c_str(), 0600), 0);
    }
    ::unlink(file.c_str());
    {
        ServiceOptions o;
        o.home = home;
        Service s(o);
        ASSERT_EQ(s.request("POST", "/reflect", "after").status, 200);
        EXPECT_EQ(readFile(file), "after");
        EXPECT_EQ(modeOf(file), 0644u);
        EXPECT_FALSE(exists(file + ".tmp"));
    }
    ::umask(oldMask);
    removeTree(home);
}

// Where the volume makes no nameless file, an upload is spooled under a name of its own in the
// root. However the upload ends, that name is gone afterwards, also when the first attempt to
// remove it fails (a busy volume): it is tried again when the upload is done with.
TEST(ReflectSpool, LeavesNoNameBehindHoweverTheUploadEnds) {
#if !defined(__linux__) || !defined(QH_STUBBORN_SPOOL)
    GTEST_SKIP() << "the volume's refusals are made through LD_PRELOAD, which needs Linux's "
                    "dynamic loader";
#else
    ServiceOptions opts;
    opts.env = {std::string("LD_PRELOAD=") + QH_STUBBORN_SPOOL,
                "ASAN_OPTIONS=verify_asan_link_order=0"};
    Service s(opts);
    const std::string root = fs::canonical(s.cacheRoot()).string();
    const std::string file = root + "/_reflect.bin";
    struct Ending {
        std::string what;
        // Ends one upload its way; returns the reply's status, 0 for none.
        std::function<int()> upload;
        int status;
        std::set<std::string> left;  // what the root holds afterwards
    };
    const std::vector<Ending> endings = {
        {"stored",
         [&] { return s.request("POST", "/reflect", "whole body").status; },
         200,
         {"_reflect.bin"}},
        {"renamed onto a directory",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
             return s.request("POST", "/reflect", "refused body").status;
         },
         500,
         {"_reflect.bin"}},
        {"client reset mid-body",
         [&] {
             fs::remove(file);
             Client c(s.port());
             c.send("POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                    std::string(65536, 'r'));
             // The service holds the spool file once the body's first bytes are stored.
             awaitFileOpenIn(s.pid(), root);
             linger reset{1, 0};
             setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
             return 0;  // the client closes (with a reset) as it goes
         },
         0,
         {}},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        EXPECT_EQ(e.upload(), e.status);
        // The upload may still be ending after its reply (or its client's reset): wait a
        // bounded while for the root to settle.
        std::set<std::string> names;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            names.clear();
            for (const auto& entry : fs::directory_iterator(root))
                names.insert(entry.path().filename().string());
            if (names == e.left)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(names, e.left);
    }
    fs::remove(file);
#endif
}
