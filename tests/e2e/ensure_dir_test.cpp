// POST /ensure-dir: whitelist refusals, creation with ancestors, the real location in the reply.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "harness.hpp"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

std::string target(const std::string& path) {
    return "/ensure-dir?path=" + urlEncode(path);
}

bool isDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One service for the suite. Its "Quorrel" directory is a link to HOME/real, so the cache
// root as formed from HOME (L) is not the resolved root the service compares against (R):
// existing paths named through L resolve into R and are allowed, while a path through L that
// does not exist yet cannot be resolved and is compared as written, outside R. The working
// directory is the link too, so relative text starts at HOME/real.
class EnsureDir : public SharedService {
protected:
    static void SetUpTestSuite() {
        home = makeTempDir();
        fs::create_directories(home + "/Library/Application Support");
        fs::create_directories(home + "/real");
        fs::create_directories(home + "/outside");
        const std::string quorrel = home + "/Library/Application Support/Quorrel";
        ASSERT_EQ(symlink((home + "/real").c_str(), quorrel.c_str()), 0);
        ServiceOptions o;
        o.home = home;
        o.cwd = quorrel;
        startService(o);
        L = service->cacheRoot();
        R = fs::canonical(home + "/real/Cache").string();
        H = fs::canonical(home).string();
    }
    static void TearDownTestSuite() {
        stopService();
        removeTree(home);
    }

    static inline std::string home, L, R, H;
};

}  // namespace

TEST_F(EnsureDir, MissingPathIs400) {
    for (const std::string& t : {std::string("/ensure-dir"), std::string("/ensure-dir?path="),
                                 "/ensure-dir?path=&path=" + urlEncode(R + "/late"),
                                 "/ensure-dir?dir=" + urlEncode(R + "/late")}) {
        auto r = service->request("POST", t);
        EXPECT_EQ(r.status, 400) << t;
        EXPECT_EQ(r.body, "{\"error\":\"missing path\"}") << t;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(newLines(1), std::vector<std::string>{"POST /ensure-dir"}) << t;
    }
    EXPECT_FALSE(exists(R + "/late"));
}

TEST_F(EnsureDir, PathsOutsideTheRootAre403AndTouchNothing) {
    ASSERT_EQ(symlink((home + "/outside").c_str(), (R + "/out").c_str()), 0);
    struct Case {
        std::string path, quoted;
    };
    const std::vector<Case> cases = {
        {"/etc/qh-nowhere", "\"/etc/qh-nowhere\""},
        {"../outside/new", "\"../outside/new\""},
        {R + "Old/x", "\"" + R + "Old/x\""},
        {L + "/../x", "\"" + L + "/../x\""},
        {L + "/brand-new", "\"" + L + "/brand-new\""},
        // A link inside the root to a directory outside it: the text compares as inside, but
        // the OS would create beside the link's target.
        {R + "/out/new", "\"" + R + "/out/new\""},
        {R + "/out/../x", "\"" + R + "/out/../x\""},
        {"/tmp/a\"b\\c\td\n", "\"/tmp/a\\\"b\\\\c\\td\\n\""},
    };
    for (const auto& c : cases) {
        auto r = service->request("POST", target(c.path));
        EXPECT_EQ(r.status, 403) << c.path;
        EXPECT_EQ(r.body, "{\"error\":\"path not in whitelist\"}");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(newLines(2),
                  (std::vector<std::string>{"POST /ensure-dir",
                                            "403 ensure-dir not in whitelist: " + c.quoted}));
    }
    EXPECT_TRUE(fs::is_empty(home + "/outside"));
    EXPECT_FALSE(exists(home + "/x"));
    EXPECT_FALSE(exists(home + "/real/x"));
    EXPECT_FALSE(exists(R + "Old"));
    EXPECT_FALSE(exists(R + "/brand-new"));
}

TEST_F(EnsureDir, CreatesWhereTheOsLandsAndRepliesWithTheRealLocation) {
    fs::create_directories(R + "/sub/deeper");
    // A link to the root itself, and a "bin" beside the root: once "bin" exists inside, the
    // text below would lead the system out through "self/..".
    ASSERT_EQ(symlink(".", (R + "/self").c_str()), 0);
    fs::create_directories(home + "/real/bin");
    std::string dots;
    for (int i = 0; i < 40000; ++i)
        dots += "/.";
    ASSERT_EQ(symlink((R + "/sub/deeper").c_str(), (R + "/abs-link").c_str()), 0);
    ASSERT_EQ(symlink("sub", (R + "/rel-link").c_str()), 0);
    struct Case {
        std::string path, real;
    };
    const std::vector<Case> cases = {
        {R + "/a/b/c", R + "/a/b/c"},
        {"Cache/rel/x", R + "/rel/x"},
        {R + "//d1///d2", R + "/d1/d2"},
        {R + "/./d3/.", R + "/d3"},
        {R + "/d4/../d5", R + "/d5"},
        {R + "/d6/", R + "/d6"},
        {R + "/abs-link/new", R + "/sub/deeper/new"},
        {R + "/rel-link/new", R + "/sub/new"},
        // ".." after a link is taken from where the link led, as the OS takes it.
        {R + "/abs-link/../up", R + "/sub/up"},
        {L + "/abs-link", R + "/sub/deeper"},
        {L + "//sub/./deeper/", R + "/sub/deeper"},
        {L, R},
        {L + "/", R},
        {R, R},
        {R + "/bin/../self/../bin/made", R + "/bin/made"},
        // Forty thousand elements that clean away: no step may cost a stack frame.
        {R + dots, R},
    };
    for (const auto& c : cases) {
        auto r = service->request("POST", target(c.path));
        EXPECT_EQ(r.status, 200) << c.path.substr(0, 200) << ": " << r.body;
        EXPECT_EQ(r.body, "{\"path\":\"" + c.real + "\"}") << c.path.substr(0, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(newLines(2),
                  (std::vector<std::string>{"POST /ensure-dir", "ensure-dir ok: " + c.real}));
        EXPECT_TRUE(isDir(c.real)) << c.real;
    }
    for (const char* made : {"/a", "/a/b", "/a/b/c", "/sub/up", "/sub/deeper/new"})
        EXPECT_EQ(modeOf(R + made), 0755u) << made;
    EXPECT_TRUE(fs::is_symlink(R + "/abs-link"));
    EXPECT_FALSE(exists(R + "/up"));
    EXPECT_FALSE(exists(R + "/new"));
    EXPECT_TRUE(fs::is_empty(home + "/real/bin"));
}

TEST_F(EnsureDir, ExistingDirectoryKeepsItsMode) {
    ASSERT_EQ(mkdir((R + "/private").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((R + "/private/odd").c_str(), 0700), 0);
    ASSERT_EQ(chmod((R + "/private/odd").c_str(), 0751), 0);
    for (const std::string& p : {L + "/private", L + "/private/odd/", R + "/private/odd/new"}) {
        auto r = service->request("POST", target(p));
        EXPECT_EQ(r.status, 200) << p;
    }
    EXPECT_EQ(modeOf(R + "/private"), 0700u);
    EXPECT_EQ(modeOf(R + "/private/odd"), 0751u);
    EXPECT_EQ(modeOf(R + "/private/odd/new"), 0755u);
}

TEST_F(EnsureDir, CreationFailuresAre500AndNotLogged) {
    writeFile(R + "/f", "content");
    struct Case {
        std::string path, error;
    };
    // Directories are made at the approved path's real location, and the message names the
    // element that failed there, however the client spelled it.
    const std::vector<Case> cases = {
        {L + "/f", "mkdir " + R + "/f: not a directory"},
        // Below a file the message names the file, the nearest thing that exists.
        {R + "/f/x/y", "mkdir " + R + "/f: not a directory"},
        {"Cache/f/x", "mkdir " + R + "/f: not a directory"},
        {R + "/n" + std::string(1, '\0') + "ul/x", "mkdir " + R + "/n\\u0000ul: invalid argument"},
    };
    for (const auto& c : cases) {
        auto r = service->request("POST", target(c.path));
        EXPECT_EQ(r.status, 500) << c.path;
        EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(newLines(1), std::vector<std::string>{"POST /ensure-dir"});
    }
    EXPECT_EQ(readFile(R + "/f"), "content");
    EXPECT_FALSE(exists(R + "/n"));
}

TEST_F(EnsureDir, RequestBodyIsIgnored) {
    const std::string body = "path=" + R + "/from-body";
    Client c(service->port());
    auto r = c.roundTrip("POST " + target(R + "/from-query") +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"path\":\"" + R + "/from-query\"}");
    EXPECT_FALSE(exists(R + "/from-body"));
    // The unread body must not be taken for the next request on the connection.
    auto next = c.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok");
}

TEST_F(EnsureDir, ConcurrentCreationOfOneTreeAllSucceeds) {
    // Deep fresh trees give every level its own window between the existence check and the
    // mkdir, in which another request can get there first.
    std::string deep;
    for (int level = 0; level < 24; ++level)
        deep += "/l" + std::to_string(level);
    for (int round = 0; round < 10; ++round) {
        const std::string p = R + "/race" + std::to_string(round) + deep;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 12; ++i)
            clients.push_back(std::make_unique<Client>(service->port()));
        for (auto& c : clients)
            c->send("POST " + target(p) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        for (auto& c : clients) {
            auto r = c->read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << r->body;
        }
        EXPECT_TRUE(isDir(p));
    }
}
