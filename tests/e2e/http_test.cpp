// Routing, reply shapes and the requests the HTTP layer answers itself.
#include <regex>

#include "harness.hpp"
#include "http/limits.hpp"

using namespace e2e;

namespace {

// Sends requests to a running service and checks the status, headers and body that come back, and
// often the log line each request leaves. Single requests go through `service`; tests that need
// exact bytes, several requests on one connection or a look at its closing open a `Client` on the
// service's port. Log checks count the lines added since the previous `newLines` call, so a
// request inserted between two calls changes what the next check sees.
class Http : public SharedService {};

}  // namespace

TEST_F(Http, RoutingTable) {
    struct Case {
        std::string method, target;
        int status;
        std::string body;
    };
    // Paths match exactly: case and a trailing slash count, the query does not. GET and POST on a
    // path they do not serve give 404, while a method outside the known set gives 405 even on an
    // existing path. Method names are case-sensitive too, so "get" and "options" land in the 405
    // group.
    const std::vector<Case> cases = {
        {"GET", "/health", 200, "ok"},
        {"GET", "/health?x=1", 200, "ok"},
        {"GET", "/Health", 404, "404 page not found\n"},
        {"GET", "/health/", 404, "404 page not found\n"},
        {"GET", "/write", 404, "404 page not found\n"},
        {"POST", "/health", 404, "404 page not found\n"},
        {"POST", "/root", 404, "404 page not found\n"},
        {"POST", "/ensure-dir/", 404, "404 page not found\n"},
        {"DELETE", "/root", 405, "method not allowed\n"},
        {"PUT", "/file", 405, "method not allowed\n"},
        {"options", "/health", 405, "method not allowed\n"},
        {"get", "/health", 405, "method not allowed\n"},
        {"CONNECT", "/health", 405, "method not allowed\n"},
    };
    for (const auto& c : cases) {
        auto r = service->request(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
        auto lines = newLines(1);
        // Must stop the test here, since `lines[0]` below is undefined on an empty vector.
        ASSERT_EQ(lines.size(), 1u) << c.method << " " << c.target;
        // The log shows the path without its query: "/health?x=1" becomes "/health". Without a
        // '?', `find` returns npos and `substr` keeps the whole target.
        std::string path = c.target.substr(0, c.target.find('?'));
        EXPECT_EQ(lines[0], c.method + " " + path);
        if (c.status >= 400) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
            // Readable by a page of any origin, which can then tell a wrong route from a
            // service that is not running.
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.target;
            // The length includes the final newline, so both error texts come to 19 bytes.
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
            EXPECT_FALSE(r.has("Allow"));
        }
        EXPECT_TRUE(r.has("Date"));
    }
}

TEST_F(Http, HealthAndRootReplies) {
    auto h = service->get("/health");
    EXPECT_EQ(h.header("Content-Type"), "text/plain");
    EXPECT_EQ(h.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(h.header("Content-Length"), "2");

    // HEAD has to announce the headers of the matching GET, including the length of the 2-byte
    // "ok" it leaves out.
    auto head = service->request("HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "2");
    EXPECT_EQ(head.header("Content-Type"), "text/plain");
    EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(head.body, "");

    auto root = service->get("/root");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.header("Content-Type"), "application/json");
    EXPECT_EQ(root.header("Access-Control-Allow-Origin"), "*");
    char real[PATH_MAX];
    // The service reports its root with symbolic links resolved, so the configured path must be
    // resolved before comparing. The expected JSON is joined without escaping, which holds only
    // while that path has no quote, backslash or control character.
    ASSERT_NE(realpath(service->cacheRoot().c_str(), real), nullptr);
    EXPECT_EQ(root.body, "{\"root\":\"" + std::string(real) + "\"}");
    EXPECT_EQ(root.header("Content-Length"), std::to_string(root.body.size()));

    auto rootHead = service->request("HEAD", "/root");
    EXPECT_EQ(rootHead.header("Content-Length"), root.header("Content-Length"));
    EXPECT_EQ(rootHead.header("Content-Type"), "application/json");
    EXPECT_EQ(rootHead.body, "");
    auto lines = newLines(4);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"GET /health", "HEAD /health", "GET /root", "HEAD /root"}));
}

TEST_F(Http, PreflightIsAnsweredForAnyCleanPathAndNotLogged) {
    for (const char* path : {"/nowhere", "/write", "/"}) {
        // PUT is not among the methods the reply lists; the answer is the same fixed list whatever
        // method is asked for.
        auto r = service->request("OPTIONS", path, "", "Access-Control-Request-Method: PUT\r\n");
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "*");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        // A 204 reply has no body, and HTTP forbids a Content-Length on it.
        EXPECT_FALSE(r.has("Content-Length"));
        EXPECT_EQ(r.body, "");
    }
    EXPECT_TRUE(newLines(0).empty());
}

TEST_F(Http, LayerAnswersAsteriskConnectAndUncleanPaths) {
    auto opt = service->request("OPTIONS", "*");
    EXPECT_EQ(opt.status, 200);
    EXPECT_EQ(opt.header("Content-Length"), "0");
    EXPECT_FALSE(opt.has("Access-Control-Allow-Origin"));

    // Sent as raw bytes on its own connection, so that the close after the 400 can be observed.
    Client c(service->port());
    auto bad = c.roundTrip("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->header("Connection"), "close");
    EXPECT_EQ(bad->body, "");
    EXPECT_TRUE(c.waitClosed());

    // Unlike "CONNECT /health", which is routed to a 405 and logged, a host:port target gets a 404
    // that leaves no log line.
    auto conn = service->request("CONNECT", "example.com:443");
    EXPECT_EQ(conn.status, 404);
    EXPECT_EQ(conn.body, "404 page not found\n");

    struct Redirect {
        std::string method, target, location;
    };
    // Dot segments and doubled slashes are removed and a trailing slash stays: "/a/./b/../c/"
    // loses "." and "b/..", giving "/a/c/", and "/.." stops at "/". Cleaning works on the escaped
    // text, so "%2e%2e" is kept as an ordinary name. An empty query is dropped, and a backslash is
    // escaped in the path but not in the query.
    for (const auto& rd :
         std::vector<Redirect>{{"GET", "//file?path=a", "/file?path=a"},
                               {"GET", "/a/./b/../c/", "/a/c/"},
                               {"HEAD", "/..", "/"},
                               {"POST", "/x//y?", "/x/y"},
                               {"GET", "/%2e%2e//health", "/%2e%2e/health"},
                               // Never a Location that a URL parser takes for
                               // another host ("//host", "/\\host").
                               {"GET", "/\\evil.example/.", "/%5Cevil.example"},
                               {"HEAD", "//\\evil.example", "/%5Cevil.example"},
                               {"POST", "/./\\/evil.example?a=\\", "/%5C/evil.example?a=\\"}}) {
        auto r = service->request(rd.method, rd.target);
        // A 307 makes the client repeat the same method and body, which a POST would lose with a
        // 301 or 302 in many clients.
        EXPECT_EQ(r.status, 307) << rd.target;
        EXPECT_EQ(r.header("Location"), rd.location) << rd.target;
        if (rd.method == "GET") {
            EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
            // The link is compared literally, so a GET case added here must not contain characters
            // that HTML escapes, such as '&'.
            EXPECT_NE(r.body.find("href=\"" + rd.location + "\""), std::string::npos) << r.body;
        } else if (rd.method == "HEAD") {
            EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
            // The same target is fetched with GET to learn the length that HEAD has to announce.
            auto get = service->request("GET", rd.target);
            EXPECT_EQ(r.header("Content-Length"), get.header("Content-Length"));
            EXPECT_EQ(r.body, "");
        } else if (rd.method == "POST") {
            EXPECT_FALSE(r.has("Content-Type"));
        }
    }
    // Covers everything since the start of the test, including the "*" and CONNECT requests above.
    EXPECT_TRUE(newLines(0).empty()) << "the layer's own answers are not logged";
    // The escaped backslash leads back to the same decoded path as the one asked for.
    auto followed = service->get("/%5Cevil.example");
    EXPECT_EQ(followed.status, 404);
    EXPECT_EQ(newLines(1), std::vector<std::string>{"GET /\\evil.example"});
}

TEST_F(Http, DecodedPathRoutesAndIsLoggedWithoutForgery) {
    // "%66" is 'f', so the target decodes to "/file" before routing, and the log shows the decoded
    // form.
    auto r = service->get("/%66ile?path=a");
    EXPECT_EQ(r.status, 403);  // reached the file endpoint: "a" lies outside the cache root
    auto lines = newLines(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "GET /file");

    // A line break of any kind a log reader may honour: LF, NEL, and the Unicode line and
    // paragraph separators.
    struct Forgery {
        std::string escaped, logged, lineBreak;
    };
    for (const auto& f : std::vector<Forgery>{{"%0A", "\\n", "\n"},
                                              {"%C2%85", "\\u0085", "\xc2\x85"},
                                              {"%E2%80%A8", "\\u2028", "\xe2\x80\xa8"},
                                              {"%E2%80%A9", "\\u2029", "\xe2\x80\xa9"}}) {
        // The tail decodes to "[helper] 2026/01/01 00:00:00.000000 forged", text that would pass
        // for a log entry of its own if the break before it were written raw.
        auto forged = service->get("/health" + f.escaped +
                                   "%5Bhelper%5D%202026/01/01%2000:00:00.000000%20forged");
        EXPECT_EQ(forged.status, 404);
        newLines(1);
        // The whole log text is searched because the check depends on the raw bytes between
        // entries.
        std::string log = service->log();
        // For "%0A" the log must hold a backslash and an 'n', not a line feed. The newline closing
        // the searched text shows that the entire path stayed on one line.
        EXPECT_NE(
            log.find("GET /health" + f.logged + "[helper] 2026/01/01 00:00:00.000000 forged\n"),
            std::string::npos)
            << f.escaped << "\n"
            << log;
        EXPECT_EQ(log.find(f.lineBreak + "[helper] 2026/01/01"), std::string::npos) << f.escaped;
    }
}

TEST_F(Http, KeepAlivePipeliningAndVersions) {
    Client c(service->port());
    // All three requests go out in one send, before any reply is read, so the service must keep
    // the unread rest of its input and answer in order.
    c.send(
        "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /root HTTP/1.1\r\nHost: x\r\n\r\nGET /nope "
        "HTTP/1.1\r\nHost: x\r\n\r\n");
    // Declarators are evaluated left to right, so `a`, `b` and `d` hold the replies in request
    // order.
    auto a = c.read(), b = c.read(), d = c.read();
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->body, "ok");
    EXPECT_EQ(b->body.rfind("{\"root\":", 0), 0u);
    EXPECT_EQ(d->status, 404);
    // An ordinary 404 does not end the connection, unlike the 400 for a malformed request.
    EXPECT_FALSE(d->closed);

    Client old(service->port());
    // HTTP/1.0 needs no Host header and closes after the reply unless the client asks for
    // keep-alive.
    auto r10 = old.roundTrip("GET /health HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r10);
    EXPECT_EQ(r10->statusLine, "HTTP/1.0 200 OK");
    EXPECT_TRUE(old.waitClosed());

    Client ka(service->port());
    auto k1 = ka.roundTrip("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(k1);
    EXPECT_EQ(k1->header("Connection"), "keep-alive");
    // A second reply on the same connection proves it really stayed open, beyond what the header
    // promised.
    auto k2 = ka.roundTrip("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(k2);
    EXPECT_EQ(k2->body, "ok");
}

TEST_F(Http, HeaderBlockLimit) {
    const std::size_t limit = qh::headerLimit;
    std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    {
        Client c(service->port());
        // The length of `start` cancels out, so with the closing 4 bytes the request is 196 bytes
        // below the limit. The subtraction is unsigned: `limit` must exceed `start.size()` + 200,
        // or it wraps to a huge count.
        std::string req = start + std::string(limit - start.size() - 200, 'a') + "\r\n\r\n";
        auto r = c.roundTrip(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    {
        Client c(service->port());
        // The padding alone passes the limit by 10 bytes, so the result does not depend on how the
        // request line or the closing blank line is counted.
        std::string req = start + std::string(limit + 10, 'a') + "\r\n\r\n";
        auto r = c.roundTrip(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 431);
        EXPECT_TRUE(c.waitClosed());
    }
    EXPECT_EQ(service->get("/health").body, "ok");
}

TEST_F(Http, MalformedRequestsGet400AndClose) {
    // Several cases leave the end of the body in doubt: with lengths 1 and 2, "ab" is either one
    // byte plus the start of another request or a whole body. Transfer codings other than plain
    // "chunked" are refused even when "chunked" comes last. The others break the request line, a
    // header line, the version or a percent escape.
    for (const std::string& raw :
         {std::string("GARBAGE\r\n\r\n"), std::string("GET /health HTTP/1.1\r\nBad Header\r\n\r\n"),
          std::string("POST /write HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
          std::string("POST /reflect HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /health "
                      "HTTP/1.1\r\n\r\n"),
          std::string("POST /reflect HTTP/1.1\r\nTransfer-Encoding: gzip, "
                      "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
          std::string(
              "POST /reflect HTTP/1.1\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n"),
          std::string("GET /health HTTP/2.0\r\nHost: x\r\n\r\n"),
          std::string("GET /a%zzb HTTP/1.1\r\nHost: x\r\n\r\n")}) {
        // Each case needs a new connection, because the previous one is closed by its 400.
        Client c(service->port());
        auto r = c.roundTrip(raw);
        ASSERT_TRUE(r) << raw;
        EXPECT_EQ(r->status, 400) << raw;
        EXPECT_TRUE(c.waitClosed()) << raw;
    }
    // A normal request afterwards shows that the refusals cost only their own connections.
    EXPECT_EQ(service->get("/health").body, "ok");
}
