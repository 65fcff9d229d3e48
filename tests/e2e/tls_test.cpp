// HTTPS on the service's own port: both schemes on one socket, what a handshake may offer and
// what it gets, failures that end one connection with one log line, and the ends of a TLS
// connection (a client that leaves without close_notify, a close that sends one).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "settled.hpp"

using namespace e2e;

namespace {

// One service with a certificate, for both schemes whatever the suite's own scheme is.
class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = makeTempDir();
        ca = makeCredentials(home);
        ServiceOptions options;
        options.home = home;
        service = std::make_unique<Service>(options);
        root = realPath(service->cacheRoot());
    }
    static void TearDownTestSuite() {
        service.reset();
        removeTree(home);
    }
    void SetUp() override {
        ASSERT_FALSE(ca.empty());
        mark_ = service->logMark();
    }
    std::unique_ptr<Client> client(Scheme scheme) {
        return std::make_unique<Client>(service->port(), scheme, ca);
    }
    static inline std::unique_ptr<Service> service;
    static inline std::string home, ca, root;
    std::size_t mark_ = 0;
};

struct Offer {
    const char* what;
    int minVersion, maxVersion;
    bool offersH2;
    bool accepted;
};

// Handshakes with what the offer allows; the SSL for a look at what was agreed, or null.
struct Handshake {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    Handshake(int port, const std::string& ca, const Offer& o) {
        Client probe(port, Scheme::http);
        fd = dup(probe.fd());
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, o.minVersion);
        SSL_CTX_set_max_proto_version(ctx, o.maxVersion);
        // Old versions are off by default at the library's usual security level.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (o.offersH2) {
            static const unsigned char protos[] = "\x02h2\x08http/1.1";
            SSL_set_alpn_protos(ssl, protos, sizeof protos - 1);
        }
        if (SSL_connect(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    ~Handshake() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    }
};

}  // namespace

// The same request gets the same reply over either scheme, on the same port; the reply over
// TLS carries no HSTS (a host-wide rule that would reach every service on localhost).
TEST_F(Tls, BothSchemesShareThePortAndTheReplies) {
    const std::string file = root + "/both.txt";
    struct Case {
        std::string method, target, body;
    };
    const std::vector<Case> cases = {
        {"GET", "/health", ""},
        {"GET", "/root", ""},
        {"POST", "/ensure-dir?path=" + urlEncode(root + "/dir"), ""},
        {"POST", "/write?path=" + urlEncode(file), "hello over both"},
        {"GET", "/file?path=" + urlEncode(file), ""},
        {"GET", "/file?path=" + urlEncode("/etc/passwd"), ""},
        {"OPTIONS", "/anything", ""},
        {"GET", "/nope", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // A file written a moment ago is sent without validators until its change is old
        // enough to tell from the next: both schemes must see it settled, or neither.
        if (c.target.starts_with("/file?path=" + urlEncode(file)))
            settledReply(*service, c.target);
        auto plain = client(Scheme::http)->request(c.method, c.target, c.body);
        auto secure = client(Scheme::https)->request(c.method, c.target, c.body);
        ASSERT_TRUE(plain && secure);
        EXPECT_EQ(secure->statusLine, plain->statusLine);
        EXPECT_EQ(secure->body, plain->body);
        std::vector<std::string> plainKeys, secureKeys;
        for (const auto& h : plain->headers)
            if (h.first != "Date")
                plainKeys.push_back(h.first + ": " + h.second);
        for (const auto& h : secure->headers)
            if (h.first != "Date")
                secureKeys.push_back(h.first + ": " + h.second);
        EXPECT_EQ(secureKeys, plainKeys);
        EXPECT_FALSE(secure->has("Strict-Transport-Security"));
    }
}

// A file larger than one read of the encrypting path arrives whole, on a kept-alive
// connection that goes on serving.
TEST_F(Tls, LargeFileIsEncryptedWhole) {
    const std::string file = root + "/large.bin";
    const std::string content = randomBytes(3 * 65536 + 1234, 7);
    writeFile(file, content);
    auto c = client(Scheme::https);
    for (const char* method : {"GET", "HEAD", "GET"}) {
        SCOPED_TRACE(method);
        auto r = c->request(method, "/file?path=" + urlEncode(file));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Content-Length"), std::to_string(content.size()));
        EXPECT_EQ(r->body, std::string(method) == "HEAD" ? "" : content);
    }
}

// TLS 1.2 and 1.3 only, and HTTP/1.1 whatever the client offers.
TEST_F(Tls, HandshakeVersionsAndProtocol) {
    const std::vector<Offer> offers = {
        {"TLS 1.0 only", TLS1_VERSION, TLS1_VERSION, false, false},
        {"TLS 1.1 only", TLS1_1_VERSION, TLS1_1_VERSION, false, false},
        {"TLS 1.2 only", TLS1_2_VERSION, TLS1_2_VERSION, false, true},
        {"TLS 1.3 only", TLS1_3_VERSION, TLS1_3_VERSION, false, true},
        {"h2 offered over 1.3", TLS1_3_VERSION, TLS1_3_VERSION, true, true},
        {"h2 offered over 1.2", TLS1_2_VERSION, TLS1_2_VERSION, true, true},
    };
    for (const Offer& o : offers) {
        SCOPED_TRACE(o.what);
        Handshake h(service->port(), ca, o);
        EXPECT_EQ(h.ssl != nullptr, o.accepted);
        if (h.ssl == nullptr)
            continue;
        const unsigned char* chosen = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(h.ssl, &chosen, &len);
        EXPECT_NE(std::string(reinterpret_cast<const char*>(chosen), len), "h2");
    }
    // Each refused handshake is one line, and the service goes on.
    auto lines = service->messagesSince(mark_, 2);
    int failures = 0;
    for (const auto& l : lines)
        failures += l.rfind("tls: handshake failed: ", 0) == 0;
    EXPECT_EQ(failures, 2) << service->log();
    EXPECT_EQ(client(Scheme::https)->request("GET", "/health")->body, "ok");
}

// A second connection resumes the first one's session instead of a full handshake.
TEST_F(Tls, SessionsResume) {
    bool resumed = false;
    for (int i = 0; i < 3 && !resumed; ++i) {
        auto c = client(Scheme::https);
        ASSERT_EQ(c->request("GET", "/health")->body, "ok");
        resumed = c->resumed();
    }
    EXPECT_TRUE(resumed);
}

// A client that does not trust the certificate gives up during the handshake: one escaped
// line for that connection, nothing else logged, and the service goes on.
TEST_F(Tls, UntrustedClientFailsAndIsLoggedOnce) {
    const std::string otherHome = makeTempDir();
    const std::string otherCa = makeCredentials(otherHome);
    EXPECT_THROW(Client(service->port(), Scheme::https, otherCa), std::runtime_error);
    removeTree(otherHome);
    auto lines = service->messagesSince(mark_, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("tls: handshake failed: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find_first_of("\n\r\t"), std::string::npos);
    EXPECT_EQ(client(Scheme::https)->request("GET", "/health")->body, "ok");
}

// Browsers close without close_notify. Over either scheme, a body cut short by the end of
// the stream fails its write the same way (not as a truncation attack), and an idle connection
// so closed logs nothing.
TEST_F(Tls, EndOfStreamWithoutCloseNotifyIsAnOrdinaryEnd) {
    std::vector<std::vector<std::string>> logged;
    std::size_t from = service->logMark();
    for (Scheme scheme : {Scheme::http, Scheme::https}) {
        SCOPED_TRACE(scheme == Scheme::https ? "https" : "http");
        const std::string target = root + "/cut.txt";
        writeFile(target, "previous");
        {
            auto c = client(scheme);
            c->send("POST /write?path=" + urlEncode(target) +
                    " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
            // The stream ends with the TCP end of input alone.
            ::shutdown(c->fd(), SHUT_WR);
            auto r = c->read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 500);
            EXPECT_EQ(r->body, "{\"error\":\"unexpected EOF\"}");
            EXPECT_TRUE(c->waitClosed(5000));
        }
        {
            auto idle = client(scheme);
            ASSERT_EQ(idle->request("GET", "/health")->body, "ok");
        }
        const std::size_t to = service->logMark();
        EXPECT_EQ(readFile(target), "previous");
        EXPECT_FALSE(exists(target + ".tmp"));
        std::vector<std::string> lines = logMessages(service->log().substr(from, to - from));
        // The last is the mark's own request.
        ASSERT_FALSE(lines.empty());
        lines.pop_back();
        for (const auto& l : lines) {
            EXPECT_NE(l.rfind("tls:", 0), 0u) << l;
            EXPECT_NE(l.rfind("http: connection error", 0), 0u) << l;
        }
        logged.push_back(lines);
        from = to;
    }
    EXPECT_EQ(logged[1], logged[0]);
}

// A reply that closes the connection ends the TLS session with close_notify.
TEST_F(Tls, ClosingReplySendsCloseNotify) {
    auto c = client(Scheme::https);
    c->send(formatRequest("GET", "/health", "", "", false));
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->closed);
    EXPECT_TRUE(c->waitClosed(5000));
    EXPECT_TRUE(c->closeNotifyReceived());
}
