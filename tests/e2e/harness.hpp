#pragma once
// Starts the real binary the way systemd would (a listening socket on descriptor 3, a
// chosen HOME, stderr captured) and talks raw HTTP to it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "list_tree.hpp"
#include "tls_client.hpp"

namespace e2e {

std::string makeTempDir();
void removeTree(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// The path with every link resolved; throws when it cannot be.
std::string realPath(const std::string& p);
// n bytes of a fixed pseudo-random sequence, the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);
bool exists(const std::string& path);
// Permission bits of what the path names (following links); 0 when it cannot be read.
unsigned modeOf(const std::string& path);
// What a running process holds: its open descriptors (Linux's /proc; -1 elsewhere), and its
// resident memory in KiB (/proc, else ps(1), which macOS always has; -1 when neither tells).
int openDescriptors(pid_t pid);
long residentKiB(pid_t pid);
// Percent-encodes all but unreserved characters and "/", for paths in query strings.
std::string urlEncode(const std::string& s);

// A file in a fresh temp folder that the service's standard error can be pointed at, and the
// options that do so under a file-size limit.
struct LogFile {
    LogFile();
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    std::string dir, path;
    int fd = -1;
};
struct ServiceOptions;
ServiceOptions loggingTo(const LogFile& log, rlim_t fileSizeLimit);

// What another program may leave at a name the service picks for itself (a temporary file, the
// diagnostic file): a link to `outside`/victim, a link to a name there that does not exist yet,
// a hard link to the victim, and a named pipe. `plant` makes one at the given path (0 or -1).
struct ForeignThing {
    std::string what;
    std::function<int(const std::string& at)> plant;
};
std::vector<ForeignThing> foreignThings(const std::string& outside);

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the binary to completion with the given arguments and environment (nullopt HOME
// means unset). Descriptor 3 is closed in the child.
ProcessResult runToExit(const std::vector<std::string>& args,
                        const std::optional<std::string>& home, int timeoutMs = 10000);

// Waits (a bounded while) until the process holds a file open directly in `dir` (a resolved
// path): the file a write fills, nameless or not, which /proc shows as a name in that
// directory. Linux only; false elsewhere.
bool awaitFileOpenIn(pid_t pid, const std::string& dir);

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
int listenEphemeral(int& port);

// The scheme the suites speak to the service: plain HTTP, or HTTPS on the same port. It is the
// one parameter of every suite, set for the whole run by QH_E2E_SCHEME=https (ctest runs the
// suites once more that way); a service started for HTTPS gets a certificate in its HOME
// first, and a client of it trusts that certificate's CA and nothing else.
enum class Scheme { http, https };
Scheme suiteScheme();
// Makes the TLS files in `home` as the service's companion tool would, and returns the CA's
// path; empty when they cannot be made there (a HOME a test made unusable on purpose: the
// service then serves plain HTTP only, or does not start).
std::string makeCredentials(const std::string& home);
// The CA a client of the service on `port` trusts; empty when none is known.
std::string trustedCaFor(int port);

struct Reply {
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;
    bool closed = false;  // the server closed the connection after this reply

    bool has(const std::string& name) const;
    std::string header(const std::string& name) const;  // first value, case-insensitive
};

struct TlsSession;

class Client {
public:
    // Speaks the suite's scheme, unless one is given; over HTTPS it trusts the CA of the
    // service on that port (or `caFile`) and completes the handshake before it returns. A
    // failed handshake throws.
    explicit Client(int port, std::optional<Scheme> scheme = std::nullopt,
                    const std::string& caFile = "");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False when the server had closed the connection before it took them all.
    bool send(const std::string& bytes);
    bool send(const char* data, std::size_t n);
    // Reads one response; headRequest means no body follows whatever the headers say.
    std::optional<Reply> read(bool headRequest = false, int timeoutMs = 10000);
    std::optional<Reply> roundTrip(const std::string& bytes, bool headRequest = false) {
        send(bytes);
        return read(headRequest);
    }
    // Sends one request on this connection, which stays open unless the reply closes it, and
    // reads the reply: what a client with a connection pool does.
    std::optional<Reply> request(const std::string& method, const std::string& target,
                                 const std::string& body = "",
                                 const std::string& extraHeaders = "");
    // Whether any byte of a reply has arrived (or the connection ended), without waiting.
    // Over TLS the socket's readiness says nothing of it: session tickets make it readable.
    bool replyArrived();
    // True when the server closed the connection (read returns 0) within the timeout.
    bool waitClosed(int timeoutMs = 3000);
    int fd() const { return fd_; }
    bool tls() const { return tls_ != nullptr; }
    // Over HTTPS: whether the handshake resumed a session, and whether the server's
    // close_notify has arrived.
    bool resumed() const;
    bool closeNotifyReceived() const { return tls_ && tls_->closeNotifyReceived(); }

private:
    bool fill(int timeoutMs);
    int fd_ = -1;
    std::unique_ptr<TlsSession> tls_;
    std::string buf_;
    bool eof_ = false;
};

struct ServiceOptions {
    std::vector<std::string> args;
    bool unsetHome = false;
    // More "NAME=value" entries for the service's environment, beside PATH, TZ and HOME.
    std::vector<std::string> env;
    std::optional<std::string> home;  // default: a fresh temp dir
    // What descriptor 3 holds: a listening socket (default), nothing, or a given fd.
    enum class Fd3 { Listening, Closed, Given } fd3 = Fd3::Listening;
    int givenFd = -1;
    std::string cwd;  // default: "/"
    bool waitReady = true;
    // Runs the service under these ids (needs root); HOME must then be reachable by them.
    std::optional<std::pair<uid_t, gid_t>> runAs;
    // Soft resource limits set in the child before it runs the service (prlimit can raise
    // them again while it runs).
    std::vector<std::pair<int, rlim_t>> limits;
    // Signals the child leaves ignored when it runs the service, as nohup leaves SIGHUP.
    std::vector<int> ignoredSignals;
    // Standard error: the harness's pipe, read as the service writes (Read); that pipe left
    // unread until startReadingLog() (Unread); or a descriptor the test gives (Given), of
    // which the harness reads nothing.
    enum class Stderr { Read, Unread, Given } stderrKind = Stderr::Read;
    int stderrFd = -1;
    // The pipe's write end non-blocking, as a parent that shares it may have left it.
    bool stderrNonBlocking = false;
};

class Service {
public:
    explicit Service(ServiceOptions opts = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const { return port_; }
    const std::string& home() const { return home_; }
    std::string cacheRoot() const;  // as formed from HOME (unresolved)
    pid_t pid() const { return pid_; }

    // Everything logged so far (reads what is pending).
    std::string log();
    // Waits until the log contains the text; returns the whole log.
    bool waitLog(const std::string& text, int timeoutMs = 5000);
    // The log messages written from offset `mark` on, once there are at least `atLeast` of
    // them (or 5 s have passed); moves `mark` past them. A request's lines may follow its
    // reply by a moment, since the service writes a loop turn's lines together. With
    // atLeast 0 it gives stragglers a short while, so that "nothing logged" can fail.
    std::vector<std::string> messagesSince(std::size_t& mark, std::size_t atLeast);
    // A log offset after every line the service has logged so far, including lines of
    // replies already received that have not reached the file yet: it logs a request of its
    // own and waits for it, since lines reach the file in the order they were logged.
    std::size_t logMark();
    // Starts reading a log pipe that was left unread.
    void startReadingLog();
    // Waits for the process to end; returns its exit code (or -1 on timeout).
    int waitExit(int timeoutMs = 5000);
    bool running();

    Reply get(const std::string& target, const std::string& extraHeaders = "");
    Reply request(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& extraHeaders = "");

private:
    // Waits up to timeoutMs for more log output.
    void pump(int timeoutMs);
    // Reads whatever the pipe holds into log_; false at its end. Call with logMu_ held.
    bool drainLocked();
    pid_t pid_ = -1;
    int port_ = 0;
    int errFd_ = -1;
    bool reading_ = false;  // under logMu_
    std::string home_;
    bool ownHome_ = false;
    // The log is drained continuously: a service whose stderr pipe fills up stalls on its
    // next log line, which would look like a hang in whatever the test is doing meanwhile.
    std::thread reader_;
    std::mutex logMu_;
    std::condition_variable logCv_;
    std::string log_;
    int exitCode_ = -1;
    bool exited_ = false;
};

// One service for all the tests of a suite, started before the first and stopped after the
// last: a start per test would cost more than most tests do. Each test reads the log from
// where it began. The service runs under the umask 022 that the modes the tests check assume.
// A suite that needs its own HOME or working directory starts the service itself, with
// startService(options) in a SetUpTestSuite of its own.
class SharedService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startService(); }
    static void TearDownTestSuite() { stopService(); }
    static void startService(ServiceOptions options = {});
    static void stopService();
    void SetUp() override;

    // The log messages written since this test began or since the last call, once there are
    // at least atLeast of them (see Service::messagesSince).
    std::vector<std::string> newLines(std::size_t atLeast) {
        return service->messagesSince(mark_, atLeast);
    }

    static inline std::unique_ptr<Service> service;
    // The cache root with every link resolved: the form the service compares paths with, and
    // the one its replies name.
    static inline std::string root;
    std::size_t mark_ = 0;

private:
    static inline mode_t savedMask_ = 0;
};

// The bytes of a request with a Host header, and a Content-Length for a body (always for POST
// and PUT); with keepAlive false it asks the server to close the connection after the reply.
std::string formatRequest(const std::string& method, const std::string& target,
                          const std::string& body, const std::string& extraHeaders, bool keepAlive);

// The log lines that follow the prefix and timestamp, one per entry.
std::vector<std::string> logMessages(const std::string& log);

}  // namespace e2e
