#pragma once
// HTTPS on the service's own port: the server's TLS context, made once at start, and the TLS
// side of a connection that opened with a handshake. The plain side needs none of this and
// keeps its direct socket calls (sendfile, MSG_MORE, the peer's state).
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "concurrency/awaitable.hpp"
#include "sys/error.hpp"

namespace qh::tls {

using Socket = boost::asio::generic::stream_protocol::socket;
using IoResult = std::tuple<boost::system::error_code, std::size_t>;

// The first byte of a TLS record that carries a handshake: what a client's first message
// begins with, and what no HTTP request line can begin with.
inline constexpr unsigned char handshakeRecord = 0x16;

// Keeps the TLS library from reading its configuration file: the service's TLS settings are
// its own, and on a Mac the system's /etc/ssl belongs to another library. Call before anything
// else touches the library.
void initLibrary();

// TLS 1.2 and 1.3 with the given certificate chain (leaf first) and private key, both PEM.
class ServerContext {
public:
    static Result<std::unique_ptr<ServerContext>> make(std::string_view chainPem,
                                                       std::string_view keyPem);
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit ServerContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The TLS side of one connection, over a socket that the connection owns and outlives this.
class Stream {
public:
    Stream(Socket& sock, ServerContext& ctx);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The server's part of the handshake; `first` holds what was already read from the socket.
    Awaitable<boost::system::error_code> handshake(std::span<const char> first);
    Awaitable<IoResult> readSome(boost::asio::mutable_buffer buf);
    // Writes a and then b whole.
    Awaitable<IoResult> write(std::string_view a, std::string_view b = {});
    // Sends close_notify and waits for the client's, or for its end of the stream.
    Awaitable<boost::system::error_code> close();
    // Whether bytes already taken from the socket wait for a read, decrypted or not: a wait on
    // the socket would not see them. A hint: the stream may hold a few it does not show.
    bool holdsInput() const;
    // Of those, the decrypted bytes.
    std::size_t decryptedBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qh::tls
