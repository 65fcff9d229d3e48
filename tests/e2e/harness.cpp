#include "harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tls/credentials.hpp"

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string makeTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qh-e2e-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // Directories made unreadable by a test must be opened up again to be removed.
    for (auto it = fs::recursive_directory_iterator(
             path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path, ec);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    if (!realpath(p.c_str(), buf))
        throw std::runtime_error("realpath " + p);
    return buf;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

LogFile::LogFile() : dir(makeTempDir()), path(dir + "/helper.log") {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("open " + path);
}

LogFile::~LogFile() {
    if (fd >= 0)
        close(fd);
    removeTree(dir);
}

ServiceOptions loggingTo(const LogFile& log, rlim_t fileSizeLimit) {
    ServiceOptions o;
    o.limits = {{RLIMIT_FSIZE, fileSizeLimit}};
    o.stderrKind = ServiceOptions::Stderr::Given;
    o.stderrFd = log.fd;
    return o;
}

std::vector<ForeignThing> foreignThings(const std::string& outside) {
    const std::string victim = outside + "/victim";
    return {
        {"symbolic link",
         [victim](const std::string& at) { return symlink(victim.c_str(), at.c_str()); }},
        {"dangling link",
         [outside](const std::string& at) {
             return symlink((outside + "/new").c_str(), at.c_str());
         }},
        {"hard link", [victim](const std::string& at) { return link(victim.c_str(), at.c_str()); }},
        {"named pipe", [](const std::string& at) { return mkfifo(at.c_str(), 0644); }},
    };
}

int openDescriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

long residentKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    if (f.is_open())
        return -1;
    std::string cmd = "ps -o rss= -p " + std::to_string(pid);
    FILE* ps = popen(cmd.c_str(), "r");
    if (!ps)
        return -1;
    long kib = -1;
    if (std::fscanf(ps, "%ld", &kib) != 1)
        kib = -1;
    pclose(ps);
    return kib;
}

std::string urlEncode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

std::string drainFd(int fd) {
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    return out;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> childEnv(const std::optional<std::string>& home) {
    std::vector<std::string> env;
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TZ=UTC");
    if (home)
        env.push_back("HOME=" + *home);
    return env;
}

// How a child is set up before it becomes the service: its standard descriptors, descriptor 3
// as a service manager hands it (a listening socket, or nothing), a working directory, soft
// resource limits and the ids it runs as. Every launch of the binary goes through here.
struct ChildSetup {
    int out = -1;  // -1: /dev/null
    int err = -1;  // -1: /dev/null
    int fd3 = -1;  // -1: closed
    std::string cwd = "/";
    std::vector<std::pair<int, rlim_t>> limits;
    std::vector<int> ignoredSignals;
    std::optional<std::pair<uid_t, gid_t>> runAs;
};

// In the forked child: arranges the descriptors and the rest, then runs the binary. Exit 127
// when it cannot run, 126 when the ids cannot be taken, 125 when a limit cannot be set.
[[noreturn]] void becomeService(std::vector<std::string>& argv, std::vector<std::string>& env,
                                const ChildSetup& setup) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(setup.err >= 0 ? setup.err : devnull, 2);
    dup2(setup.out >= 0 ? setup.out : devnull, 1);
    dup2(devnull, 0);
    if (setup.fd3 >= 0) {
        dup2(setup.fd3, 3);
    } else {
        close(3);
    }
    for (int fd = 4; fd < 1024; ++fd)
        close(fd);
    if (chdir(setup.cwd.c_str()) != 0)
        _exit(127);
    for (const auto& [resource, value] : setup.limits) {
        rlimit rl{};
        getrlimit(resource, &rl);
        rl.rlim_cur = value;
        if (setrlimit(resource, &rl) != 0)
            _exit(125);
    }
    for (int signo : setup.ignoredSignals)
        signal(signo, SIG_IGN);
    // Run as root, setgid and setuid set the real, effective and saved ids alike.
    if (setup.runAs && (setgroups(0, nullptr) != 0 || setgid(setup.runAs->second) != 0 ||
                        setuid(setup.runAs->first) != 0))
        _exit(126);
    auto a = cstrings(argv);
    auto e = cstrings(env);
    execve(a[0], a.data(), e.data());
    _exit(127);
}

int exitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ProcessResult runToExit(const std::vector<std::string>& args,
                        const std::optional<std::string>& home, int timeoutMs) {
    int outp[2], errp[2];
    if (pipe(outp) != 0 || pipe(errp) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> argv{QH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = childEnv(home);
    ChildSetup setup;
    setup.out = outp[1];
    setup.err = errp[1];
    pid_t pid = fork();
    if (pid == 0)
        becomeService(argv, env, setup);
    close(outp[1]);
    close(errp[1]);
    ProcessResult r;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            r.exitCode = -1;
            close(outp[0]);
            close(errp[0]);
            return r;
        }
        usleep(2000);
    }
    r.exitCode = exitCodeOf(status);
    r.out = drainFd(outp[0]);
    r.err = drainFd(errp[0]);
    close(outp[0]);
    close(errp[0]);
    return r;
}

int listenEphemeral(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, 1024) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof in;
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    port = ntohs(in.sin_port);
    return fd;
}

// ---------------------------------------------------------------- Reply / Client

static std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool Reply::has(const std::string& name) const {
    for (const auto& h : headers)
        if (lower(h.first) == lower(name))
            return true;
    return false;
}

std::string Reply::header(const std::string& name) const {
    for (const auto& h : headers)
        if (lower(h.first) == lower(name))
            return h.second;
    return {};
}

Scheme suiteScheme() {
    const char* s = std::getenv("QH_E2E_SCHEME");
    return s != nullptr && std::string(s) == "https" ? Scheme::https : Scheme::http;
}

namespace {
std::mutex trustMu;
std::map<int, std::string> trustedCas;
}  // namespace

std::string makeCredentials(const std::string& home) {
    return qh::tls::initialize(qh::tls::folderUnder(home), std::chrono::system_clock::now());
}

std::string trustedCaFor(int port) {
    std::lock_guard<std::mutex> g(trustMu);
    auto it = trustedCas.find(port);
    return it == trustedCas.end() ? std::string() : it->second;
}

Client::Client(int port, std::optional<Scheme> scheme, const std::string& caFile) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        // A destructor does not run for a constructor that throws.
        const int err = errno;
        close(fd_);
        throw std::runtime_error(std::string("connect: ") + strerror(err));
    }
    if (scheme.value_or(suiteScheme()) == Scheme::https) {
        try {
            tls_ = std::make_unique<TlsSession>(fd_, caFile.empty() ? trustedCaFor(port) : caFile);
        } catch (...) {
            close(fd_);
            throw;
        }
    }
}

Client::~Client() {
    tls_.reset();
    if (fd_ >= 0)
        close(fd_);
}

bool Client::resumed() const {
    return tls_ && tls_->resumed();
}

bool Client::send(const std::string& bytes) {
    return send(bytes.data(), bytes.size());
}

bool Client::send(const char* data, std::size_t size) {
    if (tls_)
        return tls_->send(data, size);
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(fd_, data + off, size - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;  // the server may legitimately close early; the reply tells
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool Client::fill(int timeoutMs) {
    if (eof_)
        return false;
    if (tls_) {
        if (!tls_->receive(buf_, timeoutMs, eof_))
            return false;
        return true;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<Reply> Client::read(bool headRequest, int timeoutMs) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(timeoutMs))
            return std::nullopt;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::istringstream hs(head);
    std::getline(hs, r.statusLine);
    if (!r.statusLine.empty() && r.statusLine.back() == '\r')
        r.statusLine.pop_back();
    if (r.statusLine.size() >= 12)
        r.status = std::atoi(r.statusLine.c_str() + 9);
    std::string line;
    while (std::getline(hs, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ')
            v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), v);
    }
    bool close = lower(r.header("Connection")) == "close";
    bool noBody =
        headRequest || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (noBody) {
    } else if (r.has("Content-Length")) {
        std::size_t n = std::stoull(r.header("Content-Length"));
        while (buf_.size() < n)
            if (!fill(timeoutMs))
                return std::nullopt;
        r.body = buf_.substr(0, n);
        buf_.erase(0, n);
    } else if (lower(r.header("Transfer-Encoding")) == "chunked") {
        while (true) {
            std::size_t le;
            while ((le = buf_.find("\r\n")) == std::string::npos)
                if (!fill(timeoutMs))
                    return std::nullopt;
            std::size_t n = std::stoull(buf_.substr(0, le), nullptr, 16);
            buf_.erase(0, le + 2);
            while (buf_.size() < n + 2)
                if (!fill(timeoutMs))
                    return std::nullopt;
            r.body += buf_.substr(0, n);
            buf_.erase(0, n + 2);
            if (n == 0)
                break;
        }
    } else {
        while (fill(timeoutMs)) {
        }
        r.body = buf_;
        buf_.clear();
        close = true;
    }
    r.closed = close;
    return r;
}

bool Client::replyArrived() {
    if (buf_.empty() && !eof_)
        fill(0);
    return !buf_.empty() || eof_;
}

bool Client::waitClosed(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (eof_)
            return true;
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        fill(std::max(1, left));
    }
    return eof_;
}

// ---------------------------------------------------------------- Service

Service::Service(ServiceOptions opts) {
    if (opts.home) {
        home_ = *opts.home;
    } else if (!opts.unsetHome) {
        home_ = makeTempDir();
        ownHome_ = true;
    }
    int listenFd = -1;
    if (opts.fd3 == ServiceOptions::Fd3::Listening)
        listenFd = listenEphemeral(port_);
    if (suiteScheme() == Scheme::https && !home_.empty()) {
        const std::string ca = makeCredentials(home_);
        // Made by the test's user: a service that runs as another must own them, as it would
        // own what its own user's init made.
        if (opts.runAs) {
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(home_ + "/Library", ec))
                lchown(e.path().c_str(), opts.runAs->first, opts.runAs->second);
            lchown((home_ + "/Library").c_str(), opts.runAs->first, opts.runAs->second);
        }
        // A service given no listening socket binds the standalone port itself.
        std::lock_guard<std::mutex> g(trustMu);
        trustedCas[opts.fd3 == ServiceOptions::Fd3::Listening ? port_ : 47823] = ca;
    }
    if (opts.fd3 == ServiceOptions::Fd3::Given)
        listenFd = opts.givenFd;
    int errp[2] = {-1, -1};
    if (opts.stderrKind == ServiceOptions::Stderr::Given) {
        errp[1] = opts.stderrFd;
    } else if (pipe(errp) != 0 || fcntl(errp[0], F_SETFD, FD_CLOEXEC) != 0 ||
               fcntl(errp[1], F_SETFD, FD_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    if (opts.stderrNonBlocking)
        fcntl(errp[1], F_SETFL, fcntl(errp[1], F_GETFL) | O_NONBLOCK);
    std::vector<std::string> argv{QH_BINARY};
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    auto env = childEnv(opts.unsetHome ? std::nullopt : std::optional<std::string>(home_));
    env.insert(env.end(), opts.env.begin(), opts.env.end());
    ChildSetup setup;
    setup.err = errp[1];
    setup.fd3 = listenFd;
    if (!opts.cwd.empty())
        setup.cwd = opts.cwd;
    setup.limits = opts.limits;
    setup.ignoredSignals = opts.ignoredSignals;
    setup.runAs = opts.runAs;
    pid_ = fork();
    if (pid_ == 0)
        becomeService(argv, env, setup);
    if (opts.fd3 == ServiceOptions::Fd3::Listening)
        close(listenFd);
    if (opts.stderrKind != ServiceOptions::Stderr::Given) {
        close(errp[1]);
        errFd_ = errp[0];
        fcntl(errFd_, F_SETFL, fcntl(errFd_, F_GETFL) | O_NONBLOCK);
        if (opts.stderrKind == ServiceOptions::Stderr::Read)
            startReadingLog();
    }
    if (opts.waitReady && opts.stderrKind == ServiceOptions::Stderr::Read &&
        opts.fd3 == ServiceOptions::Fd3::Listening) {
        if (!waitLog("launchd-activated on", 5000))
            ADD_FAILURE() << "service did not start; log:\n" << log();
    }
}

Service::~Service() {
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable())
        reader_.join();
    if (errFd_ >= 0)
        close(errFd_);
    if (ownHome_)
        removeTree(home_);
}

std::string Service::cacheRoot() const {
    return home_ + "/Library/Application Support/Quorrel/Cache";
}

void Service::startReadingLog() {
    {
        std::lock_guard<std::mutex> g(logMu_);
        if (errFd_ < 0 || reading_)
            return;
        reading_ = true;
    }
    reader_ = std::thread([this] {
        while (true) {
            pollfd p{errFd_, POLLIN, 0};
            poll(&p, 1, 50);
            std::lock_guard<std::mutex> g(logMu_);
            if (!drainLocked())
                break;
        }
    });
}

bool Service::drainLocked() {
    if (!reading_)
        return true;
    // Reads happen only under the lock, so whoever holds it sees all the pipe holds.
    char buf[65536];
    while (true) {
        ssize_t n = ::read(errFd_, buf, sizeof buf);
        if (n > 0) {
            log_.append(buf, static_cast<std::size_t>(n));
            logCv_.notify_all();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        return false;  // the service's end is closed
    }
}

void Service::pump(int timeoutMs) {
    std::unique_lock<std::mutex> l(logMu_);
    drainLocked();
    logCv_.wait_for(l, std::chrono::milliseconds(timeoutMs));
}

std::string Service::log() {
    std::lock_guard<std::mutex> g(logMu_);
    drainLocked();
    return log_;
}

bool Service::waitLog(const std::string& text, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> l(logMu_);
    while (true) {
        drainLocked();
        if (log_.find(text) != std::string::npos)
            return true;
        if (Clock::now() > deadline)
            return false;
        logCv_.wait_for(l, std::chrono::milliseconds(10));
    }
}

std::vector<std::string> Service::messagesSince(std::size_t& mark, std::size_t atLeast) {
    auto deadline = Clock::now() + std::chrono::milliseconds(atLeast == 0 ? 100 : 5000);
    std::unique_lock<std::mutex> l(logMu_);
    while (true) {
        drainLocked();
        std::vector<std::string> lines = logMessages(log_.substr(std::min(mark, log_.size())));
        if ((atLeast > 0 && lines.size() >= atLeast) || Clock::now() > deadline) {
            mark = log_.size();
            return lines;
        }
        logCv_.wait_for(l, std::chrono::milliseconds(5));
    }
}

std::size_t Service::logMark() {
    static int counter = 0;
    const std::string path = "/log-mark-" + std::to_string(++counter);
    get(path);
    const std::string line = "GET " + path + "\n";
    if (!waitLog(line))
        ADD_FAILURE() << "the service never logged " << path;
    std::lock_guard<std::mutex> g(logMu_);
    const std::size_t at = log_.find(line);
    return at == std::string::npos ? log_.size() : at + line.size();
}

void SharedService::startService(ServiceOptions options) {
    savedMask_ = ::umask(022);
    service = std::make_unique<Service>(std::move(options));
    root = realPath(service->cacheRoot());
}

void SharedService::stopService() {
    service.reset();
    root.clear();
    ::umask(savedMask_);
}

void SharedService::SetUp() {
    ASSERT_TRUE(service && !root.empty()) << "the suite's service did not start";
    mark_ = service->logMark();
}

int Service::waitExit(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!exited_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            exitCode_ = exitCodeOf(status);
            break;
        }
        if (Clock::now() > deadline)
            return -1;
        usleep(5000);
    }
    // Everything the process wrote is in once the pipe reaches its end.
    if (reader_.joinable())
        reader_.join();
    return exitCode_;
}

bool Service::running() {
    if (exited_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exitCode_ = exitCodeOf(status);
        return false;
    }
    return true;
}

std::string formatRequest(const std::string& method, const std::string& target,
                          const std::string& body, const std::string& extraHeaders,
                          bool keepAlive) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders;
    if (!body.empty() || method == "POST" || method == "PUT")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keepAlive)
        req += "Connection: close\r\n";
    return req + "\r\n" + body;
}

std::optional<Reply> Client::request(const std::string& method, const std::string& target,
                                     const std::string& body, const std::string& extraHeaders) {
    return roundTrip(formatRequest(method, target, body, extraHeaders, true), method == "HEAD");
}

Reply Service::request(const std::string& method, const std::string& target,
                       const std::string& body, const std::string& extraHeaders) {
    Client c(port_);
    auto r =
        c.roundTrip(formatRequest(method, target, body, extraHeaders, false), method == "HEAD");
    if (!r) {
        ADD_FAILURE() << "no reply to " << method << " " << target;
        return {};
    }
    return *r;
}

Reply Service::get(const std::string& target, const std::string& extraHeaders) {
    return request("GET", target, "", extraHeaders);
}

std::vector<std::string> logMessages(const std::string& log) {
    // "[helper] YYYY/MM/DD HH:MM:SS.uuuuuu message"
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const std::string prefix = "[helper] ";
        if (line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + 27)
            out.push_back(line.substr(prefix.size() + 27));
        else
            out.push_back(line);
    }
    return out;
}

bool awaitFileOpenIn(pid_t pid, const std::string& dir) {
    namespace fs = std::filesystem;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fds, ec)) {
            const std::string to = fs::read_symlink(e.path(), ec).string();
            if (!ec && to.rfind(dir + "/", 0) == 0 &&
                to.find('/', dir.size() + 1) == std::string::npos)
                return true;
        }
        usleep(10 * 1000);
    }
    return false;
}

}  // namespace e2e
