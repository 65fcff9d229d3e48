// The TLS unit: OpenSSL 3 through Asio's ssl stream, set up once and used by the connections
// whose first byte opened a handshake.
#include "tls/stream.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <new>
#include <string>

namespace qh::tls {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// A reply's header and a small body are joined into one record below this size: two writes
// would cost two records and two sends for what plain HTTP sends in one.
constexpr std::size_t joinLimit = 16384;
constexpr unsigned char sessionContext[] = "quorrel-helper";

// Asio reports an end of stream without close_notify as a truncation whatever OpenSSL was
// told. Browsers end connections that way; every body here has its own framing, so such an end
// is the ordinary end of stream that a plain connection reports.
boost::system::error_code ordinaryEnd(const boost::system::error_code& ec) {
    if (ec == ssl::error::stream_truncated)
        return asio::error::eof;
    return ec;
}

}  // namespace

void initLibrary() {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

struct ServerContext::Impl {
    Impl() : ctx(ssl::context::tls_server) {}
    ssl::context ctx;
};

ServerContext::ServerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerContext::~ServerContext() = default;

Result<std::unique_ptr<ServerContext>> ServerContext::make(std::string_view chainPem,
                                                           std::string_view keyPem) {
    using Made = Result<std::unique_ptr<ServerContext>>;
    initLibrary();
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>();
    } catch (const std::exception& e) {
        return Made::fail(Error{std::string("tls context: ") + e.what()});
    }
    SSL_CTX* c = impl->ctx.native_handle();
    // Browsers close without close_notify; that is an ordinary end of stream here, not an
    // attack on a length we rely on (every body has its own framing). See ordinaryEnd too.
    SSL_CTX_set_options(
        c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1)
        return Made::fail(Error{"tls context: cannot require TLS 1.2"});
    // An idle connection gives its record buffers back: it may wait as long as its client
    // likes, and most of them do nothing most of the time.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    // Resumption (tickets for TLS 1.3, the session cache for 1.2): a page opens a connection
    // per request often enough that a full handshake each time would show.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_id_context(c, sessionContext, sizeof sessionContext - 1);
    boost::system::error_code ec;
    impl->ctx.use_certificate_chain(asio::buffer(chainPem.data(), chainPem.size()), ec);
    if (ec)
        return Made::fail(Error{"tls certificate: " + ec.message()});
    impl->ctx.use_private_key(asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
    if (ec)
        return Made::fail(Error{"tls key: " + ec.message()});
    if (SSL_CTX_check_private_key(c) != 1)
        return Made::fail(Error{"tls key: does not match the certificate"});
    return Made{std::unique_ptr<ServerContext>(new ServerContext(std::move(impl))), {}};
}

struct Stream::Impl {
    Impl(Socket& sock, ssl::context& ctx) : stream(sock, ctx) {}
    ssl::stream<Socket&> stream;
};

Stream::Stream(Socket& sock, ServerContext& ctx)
    : impl_(std::make_unique<Impl>(sock, ctx.impl().ctx)) {}
Stream::~Stream() = default;

Awaitable<boost::system::error_code> Stream::handshake(std::span<const char> first) {
    auto [ec, used] = co_await impl_->stream.async_handshake(
        ssl::stream_base::server, asio::buffer(first.data(), first.size()), useTuple);
    (void)used;
    co_return ordinaryEnd(ec);
}

Awaitable<IoResult> Stream::readSome(asio::mutable_buffer buf) {
    auto [ec, n] = co_await impl_->stream.async_read_some(buf, useTuple);
    co_return IoResult{ordinaryEnd(ec), n};
}

Awaitable<IoResult> Stream::write(std::string_view a, std::string_view b) {
    if (!b.empty() && a.size() + b.size() <= joinLimit) {
        std::string joined;
        joined.reserve(a.size() + b.size());
        joined.append(a).append(b);
        co_return co_await asio::async_write(impl_->stream, asio::buffer(joined), useTuple);
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                           asio::buffer(b.data(), b.size())};
    co_return co_await asio::async_write(impl_->stream, bufs, useTuple);
}

Awaitable<boost::system::error_code> Stream::close() {
    auto [ec] = co_await impl_->stream.async_shutdown(useTuple);
    co_return ec;
}

bool Stream::holdsInput() const {
    SSL* ssl = impl_->stream.native_handle();
    return SSL_has_pending(ssl) != 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

std::size_t Stream::decryptedBytes() const {
    const int n = SSL_pending(impl_->stream.native_handle());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace qh::tls
