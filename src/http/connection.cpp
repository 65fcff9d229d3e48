// A connection's way through each request: read the header, let the layer or the handler
// answer, then settle the connection (keep it, drain the unread body, or close it).
#include "http/connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <memory>
#include <new>

#include "http/limits.hpp"
#include "http/target.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "tls/stream.hpp"

namespace qh {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// A read buffer above this size is given back while the connection waits for a request.
constexpr std::size_t idleBufferLimit = 4096;
constexpr std::size_t discardBufferSize = 16384;
// How long a closing connection keeps reading what its client still sends.
constexpr std::chrono::seconds lingerLimit{2};

// Bytes that are read only to be dropped land here. A buffer in each connection's frame would
// cost every idle connection its size, whether or not it ever discards anything.
std::span<char> discardBuffer() {
    thread_local std::array<char, discardBufferSize> scratch;
    return {scratch.data(), scratch.size()};
}

// Closing with request bytes still unread makes the kernel reset the connection, which can
// destroy our last reply before the client reads it (a refused upload is the usual case).
// Reads and drops what still arrives, for a bounded time. A coroutine of its own, so that
// its timer and buffers live in a frame only while a connection closes. Over TLS, the
// close_notify goes out first, and the wait for the client's own is bounded by the same time.
//
// The deadline ends the reads from a plain completion handler, not as a second coroutine
// raced against them: such a race completes its branches through operations that allocate
// outside this coroutine, and a connection that closes for want of memory would throw from
// there into the loop itself. The handler may run after this frame has gone (a deadline that
// came due as the reads ended): it finds the socket through state that it shares.
Awaitable<void> lingerBeforeClose(Socket& sock, tls::Stream* tls, bool lingers) {
    struct Reading {
        Socket* sock;
        bool expired = false;
    };
    auto reading = std::make_shared<Reading>(Reading{&sock});
    asio::steady_timer deadline(sock.get_executor());
    deadline.expires_after(lingerLimit);
    deadline.async_wait([reading](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (ec || reading->sock == nullptr)
            return;
        reading->expired = true;
        reading->sock->cancel(ignored);
    });
    std::span<char> scratch = discardBuffer();
    try {
        if (tls != nullptr)
            co_await tls->close();
        boost::system::error_code ignored;
        sock.shutdown(asio::socket_base::shutdown_send, ignored);
        while (lingers && !reading->expired) {
            auto [ec, n] = co_await sock.async_read_some(
                asio::buffer(scratch.data(), scratch.size()), useTuple);
            if (ec)
                break;
        }
    } catch (...) {
        reading->sock = nullptr;
        throw;
    }
    reading->sock = nullptr;
    deadline.cancel();
}

// What ended a connection. The line needs memory of its own, and a connection that ran out of
// it may find none left: the line is then lost, never the process.
void logConnectionError(const char* what) noexcept {
    try {
        logLine(std::string("http: connection error: ") + what);
    } catch (const std::bad_alloc&) {
    }
}

void logHandshakeFailure(const boost::system::error_code& ec) noexcept {
    try {
        logLine("tls: handshake failed: " + escapeControls(ec.message()));
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

asio::generic::stream_protocol protocolFor(int family) {
    return asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
}

Connection::Connection(Socket& sock, boost::beast::flat_buffer& buf, Served& served)
    : sock_(sock), buf_(buf), listed_(served, *this) {}

Connection::~Connection() {
    endIdleWatch();
}

void Connection::noteClientGone() {
    clientGone_ = true;
    request_.keepAlive = false;
}

void Connection::releaseRequest() noexcept {
    parser_.reset();
    store_ = RequestStore{};
    buf_.clear();
    buf_.shrink_to_fit();
}

void Connection::closeIdle() {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
}

void Connection::abort() {
    noteClientGone();
    boost::system::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_both, ignored);
    sock_.cancel(ignored);
}

// Decides, at the moment the header goes out, whether this connection survives the reply.
void Connection::settleConnection(ResponseWriter& w) {
    // A stopping service answers what it has begun and takes no further request.
    if (w.closeRequested() || clientGone_ || listed_.served().stopping())
        request_.keepAlive = false;
    if (!request_.keepAlive || parser_->is_done())
        return;
    // A client still waiting for "100 Continue" may or may not send its body: the only safe
    // next step is to close.
    if (request_.continuePending) {
        request_.keepAlive = false;
        return;
    }
    auto remaining = bodyRemaining();
    if (remaining && *remaining > drainLimit)
        request_.keepAlive = false;
}

// The connection's fate and the body's framing, settled before a byte of the header is
// written; the header then says what was decided.
ReplyHead Connection::settleAndPlan(ResponseWriter& w, std::optional<std::size_t> bufferedLen) {
    phase_ = Phase::replying;
    settleConnection(w);
    const BodyPlan plan = planBody(w.status(), sentHeaders(w).has("Content-Length"), request_.head,
                                   request_.http10, bufferedLen);
    if (plan.closes)
        request_.keepAlive = false;
    return {w.status(), request_.http10, plan.framing, bufferedLen.value_or(0),
            connectionField(request_.keepAlive, request_.http10)};
}

Awaitable<bool> Connection::drainBody() {
    std::span<char> scratch = discardBuffer();
    const std::uint64_t start = parsedBytes_;
    while (!parser_->is_done()) {
        BodyChunk c = co_await readBody(scratch);
        if (c.err)
            co_return false;
        if (c.eof)
            break;
        if (parsedBytes_ - start > drainLimit)
            co_return false;
    }
    co_return true;
}

Awaitable<bool> Connection::answerRequest(const Handler& handler) {
    releaseHeaderRoom();
    auto& msg = *parser_;
    phase_ = Phase::answering;
    request_.http10 = msg.version() < 11;
    request_.keepAlive = msg.keep_alive();
    request_.head = msg.method() == "HEAD";
    if (!request_.http10 && !parser_->is_done())
        request_.continuePending = boost::beast::iequals(msg.field("Expect"), "100-continue");
    ResponseWriter w(*this);
    Request req(*this);
    if (!answeredByLayer(w, req))
        co_await handler(w, req);
    // Every way out of a request ends here, the layer's own answers and the handler's alike:
    // the reply goes out, then the rest of a body that nobody read is read and dropped, within
    // bounds, or the connection closes. Left unread, it would be taken for the next request.
    if (!co_await finish(w))
        co_return false;
    if (!request_.keepAlive)
        co_return false;
    if (!parser_->is_done())
        co_return co_await drainBody();
    co_return true;
}

// Fills in the layer's own reply to the few requests it answers itself and says so; for every
// other request, fills in what the handler gets to see of it.
bool Connection::answeredByLayer(ResponseWriter& w, Request& req) {
    auto& msg = *parser_;
    // Chunked is the only transfer coding we decode. A body still in another coding would be
    // stored as if it were the body; and without chunked last, it has no length we can trust,
    // so reading on would let it be taken for the next request.
    if (msg.hasField("Transfer-Encoding") && !parser_->chunkedAlone()) {
        refuseMalformed(w);
        return true;
    }
    TargetClass t = classifyTarget(msg.method(), msg.target());
    if (t.kind != TargetKind::handle) {
        answerTarget(w, msg.method(), t);
        return true;
    }
    req.method = msg.method();
    req.target = msg.target();
    req.path = std::move(t.path);
    req.rawQuery = t.rawQuery;
    return false;
}

// A connection that carried a body, or a large header block, gives the read buffer back
// before it waits for the next request (keeping what a pipelining client has already sent):
// an idle keep-alive connection should not hold 64 KiB, or a MiB. The header's own buffer is
// kept: giving it back too costs every request an extra wait for readability.
void Connection::prepareForRequest() {
    request_ = RequestFacts{};
    parser_.emplace(store_);
    parser_->header_limit(headerLimit);
    parser_->body_limit(boost::none);
    if (buf_.size() <= idleBufferLimit && buf_.capacity() > idleBufferLimit)
        buf_.shrink_to_fit();
}

Awaitable<std::tuple<boost::system::error_code, std::size_t>> Connection::readSome(
    asio::mutable_buffer buf) {
    if (tls_)
        return tls_->readSome(buf);
    return sock_.async_read_some(buf, useTuple);
}

// One port serves both schemes: a TLS client speaks first with a handshake record, whose first
// byte no HTTP request line begins with. The bytes are read as the first read of a request
// would read them, so a plain connection costs nothing more than before; the TLS library is
// handed what was read. A client that connects and sends nothing, or stops halfway through its
// handshake, is closed after the idle limit that a request that stops arriving gets.
Awaitable<bool> Connection::beginConnection(tls::ServerContext* tlsContext) {
    armIdle();
    auto [rec, n] = co_await sock_.async_read_some(buf_.prepare(readRoom()), useTuple);
    rec = afterTimedRead(rec);
    buf_.commit(n);
    if (rec)
        co_return false;
    const auto* first = static_cast<const unsigned char*>(buf_.data().data());
    if (tlsContext == nullptr || *first != tls::handshakeRecord)
        co_return true;
    tls_ = std::make_unique<tls::Stream>(sock_, *tlsContext);
    armIdle();
    const auto read = buf_.data();
    boost::system::error_code ec = afterTimedRead(
        co_await tls_->handshake({static_cast<const char*>(read.data()), read.size()}));
    buf_.consume(buf_.size());
    if (!ec)
        co_return true;
    // Once per connection, whatever its client sent: a stop that closed the wait is no failure.
    if (ec != asio::error::operation_aborted)
        logHandshakeFailure(ec);
    tls_.reset();
    co_return false;
}

// A connection lives in this one coroutine frame from accept to close, requests and idle
// waits alike: a frame per request, or per header read, would be allocated for every request
// and held by every idle keep-alive connection. Every step that can need memory, the last
// reply, the close and the linger included, runs inside a handler that ends this connection
// alone: an exception that left the frame would end the loop, and every connection with it.
Awaitable<void> Connection::serve(Socket sock, const Handler& handler, Served& served,
                                  std::shared_ptr<PoolLane> lane, tls::ServerContext* tlsContext) {
    boost::beast::flat_buffer buf;
    Connection c(sock, buf, served);
    // Pool work that is worth nothing without the client watches for its leaving through the
    // lane, which may outlive this frame in the pool's hands.
    lane->untilClientGone = [&c] { return c.untilClientGone(); };
    struct Unwatch {
        PoolLane& lane;
        ~Unwatch() { lane.untilClientGone = nullptr; }
    } unwatch{*lane};
    bool outOfMemory = false;
    // Whether the client may still be sending what no one will read: the close then lingers.
    // Not so when the connection ends before a request has begun, or while its header block
    // is read (the client left, went silent for the idle limit, or a stop closed the wait).
    bool lingers = true;
    try {
        const bool begun = co_await c.beginConnection(tlsContext);
        if (!begun)
            lingers = false;
        while (begun) {
            c.phase_ = c.buf_.size() == 0 ? Phase::waiting : Phase::reading;
            if (c.phase_ == Phase::waiting && served.stopping()) {
                lingers = false;
                break;
            }
            c.prepareForRequest();
            boost::system::error_code ec;
            while ((ec = c.parseBuffered()) == http::error::need_more) {
                // Waiting for a request has no limit; a header block that has begun has one.
                const bool timed = c.phase_ == Phase::reading;
                if (timed)
                    c.armIdle();
                auto [rec, n] = co_await c.readSome(c.buf_.prepare(c.readRoom()));
                if (timed)
                    rec = c.afterTimedRead(rec);
                c.buf_.commit(n);
                if (n > 0)
                    c.phase_ = Phase::reading;
                if (rec) {
                    ec = c.headerReadFailure(rec);
                    break;
                }
            }
            if (ec) {
                if (ec == http::error::header_limit)
                    co_await c.refuseHeaderTooLarge();
                else if (isParseError(ec))
                    co_await c.sendRefusal(400, "400 Bad Request");
                else
                    lingers = false;
                break;
            }
            if (!co_await c.answerRequest(handler))
                break;
        }
    } catch (const std::bad_alloc& e) {
        logConnectionError(e.what());
        outOfMemory = c.phase_ == Phase::reading || c.phase_ == Phase::answering;
    } catch (const std::exception& e) {
        // Whatever one connection runs into ends that connection only.
        logConnectionError(e.what());
    }
    // The connection takes no further request: what the last one held goes back before the
    // last reply and the linger, which may need it.
    c.releaseRequest();
    try {
        // A request that ran out of memory where no endpoint could answer it still gets a
        // reply, in the one version every client reads.
        if (outOfMemory && !c.clientGone_) {
            c.request_.http10 = false;
            co_await c.sendRefusal(500, "500 cannot allocate memory\n");
        }
    } catch (const std::exception& e) {
        logConnectionError(e.what());
    }
    c.phase_ = Phase::closing;
    boost::system::error_code ignored;
    try {
        // A client that has gone reads nothing more; a plain connection that does not linger
        // has nothing to wait for.
        tls::Stream* tls = c.clientGone_ ? nullptr : c.tls_.get();
        if (tls != nullptr || (lingers && !c.clientGone_))
            co_await lingerBeforeClose(sock, tls, lingers && !c.clientGone_);
        else
            sock.shutdown(asio::socket_base::shutdown_send, ignored);
    } catch (const std::exception& e) {
        // The reply is out; without the linger the client may lose its tail to a reset, which
        // is all a close without memory can do.
        logConnectionError(e.what());
    }
    sock.close(ignored);
}

void adopt(asio::io_context& ioc, int fd, int family, const Handler& handler, Served& served,
           tls::ServerContext* tlsContext) {
    boost::system::error_code ec;
    std::optional<Socket> s;
    try {
        s.emplace(ioc);
        s->assign(protocolFor(family), fd, ec);
    } catch (const std::bad_alloc&) {
        ec = asio::error::no_memory;
    }
    if (ec) {
        closeFile(fd, "");
        return;
    }
    try {
        // The connection's coroutine runs on an executor that carries its pool lane, so the
        // pool can tell its work from every other connection's.
        auto lane = std::make_shared<PoolLane>();
        ConnectionExecutor ex(ioc.get_executor(), lane.get());
        asio::co_spawn(
            ex, Connection::serve(std::move(*s), handler, served, std::move(lane), tlsContext),
            asio::detached);
    } catch (const std::bad_alloc&) {
        // The socket, wherever it was moved to, closes as it goes.
    }
}

}  // namespace qh
