#include "tls_client.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

namespace e2e {

namespace {

std::string lastError(const char* what) {
    std::string s = what;
    unsigned long e = 0;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        s += std::string(": ") + buf;
    }
    return s;
}

// The last session each CA's service gave, offered by the next client for resumption. Never
// destroyed: freeing the sessions at exit could follow OpenSSL's own clean-up, and a map
// destroyed with them still in it would leave them unreachable (a leak to LeakSanitizer).
std::mutex sessionsMu;
auto& sessions = *new std::map<std::string, SSL_SESSION*>;

int keepSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<TlsSession*>(SSL_get_app_data(ssl));
    std::lock_guard<std::mutex> g(sessionsMu);
    SSL_SESSION*& kept = sessions[self->caFile];
    if (kept != nullptr)
        SSL_SESSION_free(kept);
    kept = session;
    return 1;  // the session is ours now
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the service has closed
// the connection; the plain client sends with MSG_NOSIGNAL. The signal is held for the
// calling thread while a TLS call runs, and one that arrived is taken before it is released.
class NoSigpipe {
public:
    NoSigpipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
    }
    ~NoSigpipe() {
        sigset_t pipe, pending;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigpending(&pending);
        // Pending, so sigwait (which macOS has, unlike sigtimedwait) takes it at once.
        int taken = 0;
        if (sigismember(&pending, SIGPIPE) == 1)
            sigwait(&pipe, &taken);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t saved_;
};

// Waits until the socket is ready for `events` or the deadline passes.
bool await(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, events, 0};
    return poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

TlsSession::TlsSession(int socketFd, const std::string& ca) : fd(socketFd), caFile(ca) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        throw std::runtime_error(lastError("SSL_CTX_new"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (caFile.empty() || SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error(lastError(("trust " + caFile).c_str()));
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keepSession);
    ssl = SSL_new(ctx);
    SSL_set_app_data(ssl, this);
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    {
        std::lock_guard<std::mutex> g(sessionsMu);
        auto it = sessions.find(caFile);
        if (it != sessions.end() && it->second != nullptr)
            SSL_set_session(ssl, it->second);
    }
    NoSigpipe quiet;
    if (SSL_connect(ssl) != 1) {
        std::string why = lastError("handshake");
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        throw std::runtime_error(why);
    }
    // Reads and writes from here on wait with a deadline of their own.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

TlsSession::~TlsSession() {
    NoSigpipe quiet;
    // Closed as browsers close, without close_notify; marked as shut down all the same, or
    // OpenSSL would take the session for a broken one and refuse to resume it.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

bool TlsSession::send(const char* data, std::size_t size) {
    NoSigpipe quiet;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t off = 0;
    while (off < size) {
        std::size_t n = 0;
        if (SSL_write_ex(ssl, data + off, size - off, &n) == 1) {
            off += n;
            continue;
        }
        const int err = SSL_get_error(ssl, 0);
        ERR_clear_error();
        short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        if ((err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) ||
            !await(fd, events, deadline))
            return false;  // the server may legitimately close early; the reply tells
    }
    return true;
}

bool TlsSession::receive(std::string& into, int timeoutMs, bool& eof) {
    NoSigpipe quiet;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (true) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) {
            into.append(buf, n);
            return true;
        }
        const int err = SSL_get_error(ssl, 0);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ) {
            if (!await(fd, POLLIN, deadline))
                return false;
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            if (!await(fd, POLLOUT, deadline))
                return false;
            continue;
        }
        eof = true;
        return false;
    }
}

bool TlsSession::resumed() const {
    return SSL_session_reused(ssl) == 1;
}

bool TlsSession::closeNotifyReceived() const {
    return (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

}  // namespace e2e
