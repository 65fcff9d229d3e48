#pragma once
// The harness client's TLS side: OpenSSL over the client's connected socket, trusting one CA
// and checking the service's address against the certificate, as a browser would.
#include <openssl/ssl.h>

#include <string>

namespace e2e {

struct TlsSession {
    // Completes the handshake (blocking); throws with OpenSSL's reason when it fails. A
    // session from an earlier client of the same CA is offered for resumption.
    TlsSession(int fd, const std::string& caFile);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    bool send(const char* data, std::size_t size);
    // Appends what arrives within the timeout; false when nothing did. Sets eof at the end of
    // the stream (with or without close_notify) or on a failure.
    bool receive(std::string& into, int timeoutMs, bool& eof);
    bool resumed() const;
    // Whether the server's close_notify has been read.
    bool closeNotifyReceived() const;

    int fd;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string caFile;
};

}  // namespace e2e
