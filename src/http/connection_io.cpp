// The connection's reads and sends: the request header and body through the parser, and the
// reply's bytes onto the socket.
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <memory>

#include "http/chunk_framing.hpp"
#include "http/connection.hpp"
#include "http/limits.hpp"
#include "sys/fs.hpp"
#include "sys/net.hpp"
#include "sys/sendfile.hpp"
#include "sys/thread.hpp"
#include "tls/stream.hpp"

namespace qh {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Socket reads ask for what the buffer has spare, within these bounds.
constexpr std::size_t minReadRoom = 512;
constexpr std::size_t maxReadRoom = 65536;
// The buffer a body is read through: the one that fit the header would move a large body in
// reads (and file writes) of about half a kilobyte each.
constexpr std::size_t bodyReadBuffer = std::size_t{64} * 1024;
// A file sent over TLS is read and encrypted this much at a time.
constexpr std::size_t fileChunk = std::size_t{64} * 1024;
// Room for a chunk-size line ("%zx\r\n") of any size_t.
constexpr std::size_t chunkSizeLineRoom = 32;

// Where a reply's header is composed, kept per thread (see finish).
std::string& headScratch() {
    thread_local std::string scratch;
    return scratch;
}

}  // namespace

// A thread_local with a destructor registers it with the C library at its first use, and
// glibc aborts the process when that registration finds no memory. Made here, at the loop
// thread's start, the registration cannot meet a request's memory pressure.
void prepareLoopThread() {
    prepareThreadState();
    prepareReplyThreadState();
    headScratch();
}

bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_buffer && ec != http::error::need_more;
}

std::optional<std::uint64_t> Connection::bodyRemaining() const {
    if (parser_->is_done())
        return 0;
    if (parser_->chunked())
        return std::nullopt;
    auto left = parser_->content_length_remaining();
    if (!left)
        return std::uint64_t{0};
    return *left;
}

// Whether every byte of the request is in hand or waiting on the socket, given `unread` bytes
// there. A chunked body's end cannot be told without parsing it: it counts as whole, and
// reading it finds out.
bool Connection::requestWhole(std::size_t unread) const {
    if (parser_->is_done() || parser_->chunked())
        return true;
    const auto left = parser_->content_length_remaining();
    return !left || buf_.size() + unread >= *left;
}

bool Connection::checkClientGone() {
    if (clientGone_)
        return true;
    const PeerState s = peerState(sock_.native_handle());
    if (s.input == PeerInput::open)
        return false;
    if (s.input == PeerInput::failed) {
        noteClientGone();
        return true;
    }
    // A close and a half-close look alike here: after a whole request, the client may well be
    // waiting for its reply.
    // Over TLS the socket's count is of encrypted bytes, a little more than they carry: at
    // worst a request cut short is taken as whole, and its body's read finds out.
    if (requestWhole(s.pending + (tls_ ? tls_->decryptedBytes() : 0)))
        return false;
    failBody(std::nullopt, asio::error::eof);
    return true;
}

// Woken by whatever reaches the socket (the reactor reports each new arrival once, so bytes
// that sit unread do not make this spin), it looks again each time.
Awaitable<void> Connection::untilClientGone() {
    while (!checkClientGone()) {
        auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_read, useTuple);
        if (ec)
            co_return;
    }
}

// The idle limit of a timed read: one timer per connection, armed at the first timed read
// and left running across the reads that follow, each of which only notes when it began; on
// expiry it ends a read that has waited the whole limit, and otherwise sleeps until the
// current read's limit.
struct IdleWatch {
    explicit IdleWatch(const Socket::executor_type& ex) : timer(ex) {}
    asio::steady_timer timer;
    Socket* sock = nullptr;  // none once the connection has ended
    std::chrono::steady_clock::time_point since;
    bool reading = false;
    bool armed = false;
    bool expired = false;
};

namespace {

void awaitIdleLimit(const std::shared_ptr<IdleWatch>& watch) {
    watch->armed = true;
    watch->timer.expires_at(watch->since + requestIdleLimit);
    watch->timer.async_wait([watch](const boost::system::error_code& ec) {
        watch->armed = false;
        if (ec || watch->sock == nullptr || !watch->reading)
            return;
        if (std::chrono::steady_clock::now() < watch->since + requestIdleLimit) {
            awaitIdleLimit(watch);
            return;
        }
        watch->expired = true;
        boost::system::error_code ignored;
        watch->sock->cancel(ignored);
    });
}

}  // namespace

void Connection::armIdle() {
    if (!idle_) {
        idle_ = std::make_shared<IdleWatch>(sock_.get_executor());
        idle_->sock = &sock_;
    }
    idle_->since = std::chrono::steady_clock::now();
    idle_->reading = true;
    idle_->expired = false;
    if (!idle_->armed)
        awaitIdleLimit(idle_);
}

boost::system::error_code Connection::afterTimedRead(const boost::system::error_code& ec) {
    idle_->reading = false;
    if (idle_->expired && ec == asio::error::operation_aborted)
        return asio::error::timed_out;
    return ec;
}

void Connection::endIdleWatch() {
    if (!idle_)
        return;
    idle_->sock = nullptr;
    idle_->timer.cancel();
}

// The header is read as Beast's own header read would, minus the two layers of composed
// operations it wraps around each socket read: parse what is buffered, and read more until
// the header is complete. Errors are Beast's, so the answers to them (400, 431, or a quiet
// close) are the same.
boost::system::error_code Connection::parseBuffered() {
    if (buf_.size() == 0)
        return http::error::need_more;
    boost::system::error_code ec;
    const std::size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    parsedBytes_ += used;
    return ec;
}

// The header is parsed and its fields stored by now. A buffer grown to hold a large header
// block would otherwise stay with the request while it waits for its body or its turn: a
// client could hold a request open at twice the cost of what it sent. What already arrived
// after the header is kept.
void Connection::releaseHeaderRoom() {
    if (buf_.capacity() > bodyReadBuffer && buf_.size() <= bodyReadBuffer)
        buf_.shrink_to_fit();
}

std::size_t Connection::readRoom() const {
    return std::min(std::max(minReadRoom, buf_.capacity() - buf_.size()), maxReadRoom);
}

boost::system::error_code Connection::headerReadFailure(const boost::system::error_code& ec) {
    if (ec != asio::error::eof)
        return ec;
    if (!parser_->got_some())
        return http::error::end_of_stream;
    boost::system::error_code partial;
    parser_->put_eof(partial);
    return partial ? partial : http::error::partial_message;
}

// The parser buffers a chunk-size line, or the trailer section, whole before it parses it;
// a client that never ends one must not make the connection buffer without bound.
std::optional<std::string> Connection::chunkFramingFailure() {
    const auto data = buf_.data();
    const std::string_view pending(static_cast<const char*>(data.data()), data.size());
    switch (checkChunkFraming(pending, chunkLineLimit, headerLimit)) {
        case ChunkFraming::ok:
            return std::nullopt;
        case ChunkFraming::lineTooLong:
            return "http: invalid request body: chunk line too long";
        case ChunkFraming::trailersTooLarge:
            request_.trailersTooLarge = true;
            return "http: request trailers too large";
    }
    return std::nullopt;
}

// The body cannot be read any further. A peer that broke the framing is still there and reads
// the reply; one whose connection failed, or that finished sending, leaves nobody to wait for.
void Connection::failBody(std::optional<std::string> framing, const boost::system::error_code& ec) {
    request_.keepAlive = false;
    if (framing) {
        request_.bodyFailure = std::move(*framing);
    } else if (isParseError(ec)) {
        request_.bodyFailure = "http: invalid request body: " + ec.message();
    } else if (ec == asio::error::timed_out) {
        // The client may still be there, and reads the reply.
        request_.bodyFailure = std::string(bodyTimeoutMessage);
    } else {
        noteClientGone();
        request_.bodyFailure = ec == asio::error::eof ? "unexpected EOF" : ec.message();
    }
}

bool Connection::bytesOnSocket() const {
    if (tls_ && tls_->holdsInput())
        return true;
    boost::system::error_code ec;
    return sock_.available(ec) > 0 && !ec;
}

bool Connection::bodyBytesWaiting() const {
    return parser_->is_done() || buf_.size() > 0 || bytesOnSocket();
}

Awaitable<BodyChunk> Connection::readBody(std::span<char> buf) {
    if (parser_->is_done())
        co_return BodyChunk{0, true, {}};
    if (clientGone_)
        co_return BodyChunk{0, false, Error{"http: connection broken"}};
    if (request_.bodyFailure)
        co_return BodyChunk{0, false, Error{*request_.bodyFailure}};
    if (request_.continuePending) {
        request_.continuePending = false;
        if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
            co_return BodyChunk{0, false, Error{"http: connection broken"}};
    }
    if (buf.empty())
        co_return BodyChunk{};
    if (buf_.capacity() < bodyReadBuffer)
        buf_.reserve(bodyReadBuffer);
    parser_->setSink(buf);
    while (true) {
        boost::system::error_code ec;
        std::optional<std::string> framing;
        if (parser_->betweenChunks())
            framing = chunkFramingFailure();
        if (!framing)
            ec = parseBuffered();
        if (ec == http::error::need_buffer)
            ec = {};
        const std::size_t got = parser_->placed();
        if (ec == http::error::need_more && got == 0) {
            armIdle();
            boost::system::error_code rec;
            // Nothing is held for a client that has stopped sending: the read buffer goes back
            // until its next bytes arrive, so a stalled body costs no more than its connection.
            // Over TLS, bytes may wait inside the TLS stream where the socket does not show
            // them; its read waits on the socket itself when it must.
            if (!tls_ && buf_.size() == 0 && !bytesOnSocket()) {
                buf_.shrink_to_fit();
                auto [wec] = co_await sock_.async_wait(Socket::wait_read, useTuple);
                rec = afterTimedRead(wec);
                if (!rec) {
                    armIdle();
                    buf_.reserve(bodyReadBuffer);
                }
            }
            if (!rec) {
                auto [rerr, n] = co_await readSome(buf_.prepare(readRoom()));
                rec = afterTimedRead(rerr);
                buf_.commit(n);
            }
            if (!rec)
                continue;
            ec = rec;
        } else if (ec == http::error::need_more) {
            ec = {};
        }
        if (framing || ec) {
            failBody(std::move(framing), ec);
            co_return BodyChunk{got, false, Error{*request_.bodyFailure}};
        }
        if (got > 0)
            co_return BodyChunk{got, false, {}};
        if (parser_->is_done())
            co_return BodyChunk{0, true, {}};
    }
}

Awaitable<bool> Connection::writeAll(std::string_view a, std::string_view b) {
    if (tls_) {
        auto [ec, n] = co_await tls_->write(a, b);
        if (ec)
            noteClientGone();
        co_return !ec;
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                           asio::buffer(b.data(), b.size())};
    auto [ec, n] = co_await asio::async_write(sock_, bufs, useTuple);
    if (ec)
        noteClientGone();
    co_return !ec;
}

// Sends what the socket takes at once, without waiting, and advances the views past it.
// False when the connection failed.
bool Connection::sendNow(std::string_view& a, std::string_view& b, int flags) {
    // The TLS stream has no send that cannot wait: everything goes through writeAll.
    if (tls_)
        return true;
    if (!sendAvailable(sock_.native_handle(), a, b, flags))
        return true;
    noteClientGone();
    return false;
}

// The layer's own plain-text refusal, for a request no handler can be given: it always closes
// the connection and always carries its body.
Awaitable<bool> Connection::sendRefusal(int status, std::string_view body) {
    phase_ = Phase::replying;
    request_.keepAlive = false;
    Headers headers;
    headers.set("Content-Type", "text/plain; charset=utf-8");
    const ReplyHead head{status, request_.http10, BodyFraming::length, body.size(),
                         ConnectionField::close};
    std::string out;
    appendReplyHead(out, head, headers, httpDate());
    co_return co_await writeAll(out, body);
}

Awaitable<bool> Connection::finish(ResponseWriter& w) {
    if (headerSent(w))
        co_return !clientGone_;
    if (request_.trailersTooLarge)
        co_return co_await refuseOversizedTrailers(w);
    std::string& body = bufferedBody(w);
    const ReplyHead head = settleAndPlan(w, body.size());
    // The header is composed in a buffer kept per thread and goes out with the body in one
    // send, straight away: nearly every reply fits the socket's buffer, and then nothing is
    // allocated and no operation queued. What the socket does not take is copied out of the
    // thread's buffer (another connection may reuse it meanwhile) and waited for.
    std::string& scratch = headScratch();
    scratch.clear();
    appendReplyHead(scratch, head, sentHeaders(w), httpDate());
    markHeaderSent(w);
    std::string_view bodyRest;
    if (!request_.head && statusAllowsBody(head.status)) {
        if (head.framing == BodyFraming::chunked) {
            char size[chunkSizeLineRoom];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
            scratch.append(size, static_cast<std::size_t>(n));
            body += "\r\n0\r\n\r\n";
        }
        bodyRest = body;
    }
    std::string_view headRest = scratch;
    if (!sendNow(headRest, bodyRest, 0))
        co_return false;
    if (headRest.empty() && bodyRest.empty())
        co_return true;
    const std::string rest(headRest);
    co_return co_await writeAll(rest, bodyRest);
}

Awaitable<bool> Connection::sendFile(ResponseWriter& w, int fd, std::uint64_t offset,
                                     std::uint64_t length) {
    if (headerSent(w))
        co_return false;
    if (request_.trailersTooLarge) {
        co_await refuseOversizedTrailers(w);
        co_return false;
    }
    std::string head;
    appendReplyHead(head, settleAndPlan(w, std::nullopt), sentHeaders(w), httpDate());
    markHeaderSent(w);
    const bool bodyFollows = length > 0 && !request_.head && statusAllowsBody(w.status());
    std::string_view headRest = head;
    std::string_view bufferedRest = bufferedBody(w);
    int sock = sock_.native_handle();
    // A header alone goes out now; one followed by the file travels with its first bytes.
    if (!bodyFollows || !bufferedRest.empty()) {
        if (!sendNow(headRest, bufferedRest, 0))
            co_return false;
        if ((!headRest.empty() || !bufferedRest.empty()) &&
            !co_await writeAll(headRest, bufferedRest))
            co_return false;
        // writeAll took the rest by value: what it sent must not go out again with the file.
        headRest = {};
    }
    if (!bodyFollows)
        co_return true;
    if (tls_)
        co_return co_await sendFileEncrypted(w, headRest, fd, offset, length);
    const std::uint64_t wanted = length;
    std::string failure;
    while (length > 0) {
        const std::size_t headBefore = headRest.size();
        const Result<std::uint64_t> sent = sendHeadAndFile(sock, headRest, fd, offset, length);
        // The file ended early (or the peer left): the announced length can no longer be
        // honoured, so the connection must end rather than carry a short body.
        if (!sent) {
            failure = sent.err->message;
            break;
        }
        if (sent.value > 0 || headRest.size() != headBefore) {
            offset += sent.value;
            length -= sent.value;
            continue;
        }
        auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_write, useTuple);
        if (ec) {
            failure = "poll: " + errnoReason(ec.value());
            break;
        }
    }
    if (length == 0)
        co_return true;
    // Either way the client can take nothing more from this connection.
    noteClientGone();
    noteShortfall(w, wanted - length, std::move(failure));
    co_return false;
}

// The kernel cannot encrypt (kernel TLS is not relied on here): the file is read and written
// through the TLS stream, a buffer at a time, the header with its first bytes.
Awaitable<bool> Connection::sendFileEncrypted(ResponseWriter& w, std::string_view head, int fd,
                                              std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t wanted = length;
    std::string failure;
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(length, fileChunk));
    std::unique_ptr<char[]> chunk(new char[room]);
    while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, room));
        const Result<std::size_t> got = readAt(fd, chunk.get(), want, offset, "");
        // The file ended early: the announced length can no longer be honoured.
        if (!got) {
            failure = "read: " + errnoReason(got.err->code);
            break;
        }
        if (got.value == 0) {
            failure = "read: the file ended before its length";
            break;
        }
        auto [ec, n] = co_await tls_->write(head, {chunk.get(), got.value});
        if (ec) {
            failure = "write: " + ec.message();
            break;
        }
        head = {};
        offset += got.value;
        length -= got.value;
    }
    if (length == 0)
        co_return true;
    noteClientGone();
    noteShortfall(w, wanted - length, std::move(failure));
    co_return false;
}

Awaitable<bool> Connection::refuseHeaderTooLarge() {
    return sendRefusal(431, "431 Request Header Fields Too Large");
}

// Trailers are header fields that come after the body; past the header block's budget they
// get its answer, whatever the handler made of the failed body read.
Awaitable<bool> Connection::refuseOversizedTrailers(ResponseWriter& w) {
    markHeaderSent(w);
    co_await refuseHeaderTooLarge();
    co_return false;
}

}  // namespace qh
