#include "http/server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <csignal>
#include <ctime>
#include <new>
#include <vector>

#include "http/chunk_framing.hpp"
#include "http/query.hpp"
#include "http/request_parser.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"
#include "sys/sendfile.hpp"

namespace qh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::generic::stream_protocol::socket;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

std::string formatDelay(int ms) {
    if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

namespace {

constexpr std::size_t headerLimit = 1048576 + 4096;
// A chunk-size line with its extensions: a few KiB, as common servers allow. Trailers get
// the header block's budget.
constexpr std::size_t chunkLineLimit = 4096;
// A small handler response is measured and sent with a Content-Length; a larger one
// without a length goes out chunked (or close-delimited on HTTP/1.0).
constexpr std::size_t smallBodyBuffer = 2048;
// An unread body up to this size (counted as it comes over the wire, chunk framing included)
// is read and dropped to keep the connection; beyond it, closing is cheaper than reading.
constexpr std::uint64_t maxDrain = std::uint64_t{256} * 1024;
constexpr std::size_t bodyReadBuffer = std::size_t{64} * 1024;
constexpr std::size_t idleBufferLimit = 4096;
// How long a stop waits for the requests in flight, and then for those it ended to clean up.
constexpr std::chrono::seconds stopGrace{10};
constexpr std::chrono::seconds stopCleanup{3};

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

bool statusAllowsBody(int status) {
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// The Date header changes once a second; formatting it per response is wasted work.
std::string_view httpDate() {
    thread_local std::time_t cachedSecond = 0;
    thread_local char text[64];
    thread_local std::size_t len = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond || len == 0) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cachedSecond = now;
    }
    return {text, len};
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The router's notion of a clean URL path: one leading "/", no empty, "." or ".." segments,
// and a trailing "/" kept when there was one.
std::string cleanUrlPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string withSlash = p.front() == '/' ? std::string(p) : "/" + std::string(p);
    std::string np = cleanPath(withSlash);
    if (withSlash.back() == '/' && np != "/") np += '/';
    return np;
}

// Bytes that are read only to be dropped land here. A buffer in each connection's frame would
// cost every idle connection its size, whether or not it ever discards anything.
std::span<char> discardBuffer() {
    thread_local std::array<char, 16384> scratch;
    return {scratch.data(), scratch.size()};
}

bool isBeastParseError(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_buffer && ec != http::error::need_more;
}

class Connection;

// What serving holds, so that a stop can reach it: the listener while the accept loop runs,
// and every connection being served.
struct Served {
    Socket* listener = nullptr;
    asio::steady_timer* acceptPause = nullptr;
    Connection* first = nullptr;
    std::size_t count = 0;
    bool stopping = false;
    // While a stop waits for connections to end: cancelled when the last one has.
    asio::steady_timer* drained = nullptr;
};

class Connection final : public ExchangeIo {
public:
    Connection(Socket& sock, beast::flat_buffer& buf, Served& served);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Answers the connection's requests until it ends, then closes it.
    static Awaitable<void> serve(Socket sock, const Handler& handler, Served& served);
    // The peer's side is finished (it closed, or the connection broke): nothing to wait for.
    bool peerGone() const { return peerGone_ || broken_; }
    // No byte of a request is in hand or unanswered: the connection waits for the next one.
    bool betweenRequests() const { return betweenRequests_; }
    Connection* next() const { return next_; }
    // Ends the wait for a next request (a stop closes idle connections at once).
    void closeIdle();
    // Ends whatever the connection is doing: every read and send from now on fails, so its
    // request stops at the next one and cleans up as it would for a client that left.
    void abort();

    std::string_view requestHeader(std::string_view name) const override {
        return parser_->field(name);
    }

    std::optional<std::uint64_t> bodyRemaining() const override {
        if (parser_->is_done()) return 0;
        if (parser_->chunked()) return std::nullopt;
        auto left = parser_->content_length_remaining();
        if (!left) return std::uint64_t{0};
        return *left;
    }

    Awaitable<BodyChunk> readBody(std::span<char> buf) override;
    bool clientGone() override {
        if (peerGone()) return true;
        char byte;
        const ssize_t n = ::recv(sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) peerGone_ = true;
        return peerGone_;
    }
    Awaitable<bool> sendFile(ResponseWriter& w, int fd, std::uint64_t offset,
                             std::uint64_t length) override;
    Awaitable<bool> flush(ResponseWriter& w) override { co_return co_await finish(w); }

private:
    Awaitable<bool> writeAll(std::string_view a, std::string_view b = {});
    Awaitable<bool> writeSimple(int status, std::string_view extraHeaders, std::string_view body,
                                bool close);
    // Decides, at the moment the header goes out, whether this connection survives the reply.
    void settleConnection(ResponseWriter& w);
    void composeHeader(ResponseWriter& w, std::optional<std::size_t> bufferedLen, bool& chunked,
                       std::string& out);
    bool sendNow(std::string_view& a, std::string_view& b, int flags);
    Awaitable<bool> finish(ResponseWriter& w);
    Awaitable<bool> refuseOversizedTrailers(ResponseWriter& w);
    Awaitable<bool> drainBody();
    Awaitable<bool> answerRequest(const Handler& handler);
    bool answeredByLayer(ResponseWriter& w, Request& req);
    boost::system::error_code parseBuffered();
    std::optional<std::string> chunkFramingFailure();
    std::size_t headerReadRoom() const;
    boost::system::error_code headerReadFailure(const boost::system::error_code& ec);

    Socket& sock_;
    beast::flat_buffer& buf_;
    RequestStore store_;
    std::optional<RequestParser> parser_;
    bool head_ = false;
    bool http10_ = false;
    bool keepAlive_ = true;
    bool continuePending_ = false;
    bool broken_ = false;
    bool peerGone_ = false;
    // The trailer section outgrew its budget: the request is answered as one whose header
    // block did.
    bool trailersTooLarge_ = false;
    std::optional<std::string> bodyFailure_;
    std::uint64_t parsedBytes_ = 0;  // request bytes the parser has consumed on this connection
    bool betweenRequests_ = true;
    bool replyStarted_ = false;  // some of the current request's reply is composed or sent
    Served& served_;
    Connection* prev_ = nullptr;
    Connection* next_ = nullptr;
};

Connection::Connection(Socket& sock, beast::flat_buffer& buf, Served& served)
    : sock_(sock), buf_(buf), served_(served), next_(served.first) {
    if (next_ != nullptr) next_->prev_ = this;
    served_.first = this;
    ++served_.count;
}

Connection::~Connection() {
    if (prev_ != nullptr) prev_->next_ = next_;
    else served_.first = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    if (--served_.count == 0 && served_.drained != nullptr) served_.drained->cancel();
}

void Connection::closeIdle() {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
}

void Connection::abort() {
    broken_ = true;
    keepAlive_ = false;
    boost::system::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_both, ignored);
    sock_.cancel(ignored);
}

Awaitable<bool> Connection::writeAll(std::string_view a, std::string_view b) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                           asio::buffer(b.data(), b.size())};
    auto [ec, n] = co_await asio::async_write(sock_, bufs, useTuple);
    if (ec) broken_ = true;
    co_return !ec;
}

Awaitable<bool> Connection::writeSimple(int status, std::string_view extraHeaders,
                                        std::string_view body, bool close) {
    replyStarted_ = true;
    std::string head = (http10_ ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " +
                       std::string(reasonPhrase(status)) + "\r\n";
    head += extraHeaders;
    head += "Content-Length: ";
    head += std::to_string(body.size());
    head += "\r\nDate: ";
    head += httpDate();
    head += "\r\n";
    if (close) {
        head += "Connection: close\r\n";
        keepAlive_ = false;
    }
    head += "\r\n";
    co_return co_await writeAll(head, body);
}

Awaitable<BodyChunk> Connection::readBody(std::span<char> buf) {
    if (parser_->is_done()) co_return BodyChunk{0, true, {}};
    if (broken_) co_return BodyChunk{0, false, Error{"http: connection broken"}};
    if (bodyFailure_) co_return BodyChunk{0, false, Error{*bodyFailure_}};
    if (continuePending_) {
        continuePending_ = false;
        if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
            co_return BodyChunk{0, false, Error{"http: connection broken"}};
    }
    if (buf.empty()) co_return BodyChunk{};
    // Reads are sized by the buffer's spare capacity, no less than 512 bytes: the buffer that
    // fit the header would move a large body in reads (and file writes) of about half a
    // kilobyte each.
    if (buf_.capacity() < bodyReadBuffer) buf_.reserve(bodyReadBuffer);
    parser_->setSink(buf);
    while (true) {
        boost::system::error_code ec;
        std::optional<std::string> framing;
        if (parser_->betweenChunks()) framing = chunkFramingFailure();
        if (!framing) ec = parseBuffered();
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = parser_->placed();
        if (ec == http::error::need_more && got == 0) {
            auto [rec, n] = co_await sock_.async_read_some(buf_.prepare(headerReadRoom()), useTuple);
            buf_.commit(n);
            if (!rec) continue;
            ec = rec;
        } else if (ec == http::error::need_more) {
            ec = {};
        }
        if (framing || ec) {
            keepAlive_ = false;
            std::string msg;
            if (framing) {
                msg = std::move(*framing);
            } else if (isBeastParseError(ec)) {
                msg = "http: invalid request body: " + ec.message();
            } else {
                // The connection itself failed, or the peer finished sending: nobody is left
                // to wait for.
                broken_ = true;
                msg = ec == asio::error::eof ? "unexpected EOF" : ec.message();
            }
            // A peer that broke the framing is still there and reads the reply; the body
            // cannot be read any further.
            bodyFailure_ = std::move(msg);
            co_return BodyChunk{got, false, Error{*bodyFailure_}};
        }
        if (got > 0) co_return BodyChunk{got, false, {}};
        if (parser_->is_done()) co_return BodyChunk{0, true, {}};
    }
}

// The parser buffers a chunk-size line, or the trailer section, whole before it parses it;
// a client that never ends one must not make the connection buffer without bound.
std::optional<std::string> Connection::chunkFramingFailure() {
    const auto data = buf_.data();
    const std::string_view pending(static_cast<const char*>(data.data()), data.size());
    switch (checkChunkFraming(pending, chunkLineLimit, headerLimit)) {
        case ChunkFraming::ok: return std::nullopt;
        case ChunkFraming::lineTooLong: return "http: invalid request body: chunk line too long";
        case ChunkFraming::trailersTooLarge:
            trailersTooLarge_ = true;
            return "http: request trailers too large";
    }
    return std::nullopt;
}

// The header is read as Beast's own header read would, minus the two layers of composed
// operations it wraps around each socket read: parse what is buffered, and read more until
// the header is complete. Errors are Beast's, so the answers to them (400, 431, or a quiet
// close) are the same.
boost::system::error_code Connection::parseBuffered() {
    if (buf_.size() == 0) return http::error::need_more;
    boost::system::error_code ec;
    const std::size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    parsedBytes_ += used;
    return ec;
}

// At least 512 bytes of room, at most 64 KiB, else what the buffer already has spare.
std::size_t Connection::headerReadRoom() const {
    return std::min(std::max<std::size_t>(512, buf_.capacity() - buf_.size()), std::size_t{65536});
}

boost::system::error_code Connection::headerReadFailure(const boost::system::error_code& ec) {
    if (ec != asio::error::eof) return ec;
    if (!parser_->got_some()) return http::error::end_of_stream;
    boost::system::error_code partial;
    parser_->put_eof(partial);
    return partial ? partial : http::error::partial_message;
}

void Connection::settleConnection(ResponseWriter& w) {
    // A stopping service answers what it has begun and takes no further request.
    if (w.closeRequested() || broken_ || served_.stopping) keepAlive_ = false;
    if (!keepAlive_ || parser_->is_done()) return;
    // A client still waiting for "100 Continue" may or may not send its body: the only safe
    // next step is to close.
    if (continuePending_) {
        keepAlive_ = false;
        return;
    }
    auto remaining = bodyRemaining();
    if (remaining && *remaining > maxDrain) keepAlive_ = false;
}

namespace {

using namespace std::string_view_literals;

void appendNumber(std::string& out, std::uint64_t n) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, r.ptr);
}

}  // namespace

// Appends the status line and header block to `out`.
void Connection::composeHeader(ResponseWriter& w, std::optional<std::size_t> bufferedLen,
                               bool& chunked, std::string& out) {
    chunked = false;
    replyStarted_ = true;
    settleConnection(w);
    const int status = w.status();
    const Headers& hs = w.sentHeaders();
    // By key, and a key's values in the order they were added. A reply has a handful of
    // headers: an insertion sort into a buffer kept per thread allocates nothing.
    thread_local std::vector<const HeaderField*> sorted;
    sorted.clear();
    for (const auto& e : hs.entries()) {
        sorted.push_back(&e);
        for (std::size_t i = sorted.size() - 1; i > 0 && sorted[i]->key < sorted[i - 1]->key; --i)
            std::swap(sorted[i], sorted[i - 1]);
    }

    bool hasLength = hs.has("Content-Length");
    bool hasDate = hs.has("Date");
    bool addLength = false;
    if (!hasLength && statusAllowsBody(status) && bufferedLen) {
        if (*bufferedLen <= smallBodyBuffer || head_) {
            addLength = true;
        } else if (!http10_) {
            chunked = true;
        } else {
            keepAlive_ = false;
        }
    }

    out += http10_ ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
    appendNumber(out, static_cast<std::uint64_t>(status));
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\n"sv;
    for (const HeaderField* e : sorted) {
        const std::string_view key = e->key;
        if (key == "Connection") continue;  // the layer owns connection management
        if (key == "Transfer-Encoding") continue;
        if (key == "Content-Length" && !statusAllowsBody(status)) continue;
        out += e->key;
        out += ": "sv;
        out += e->value;
        out += "\r\n"sv;
    }
    if (addLength) {
        out += "Content-Length: "sv;
        appendNumber(out, *bufferedLen);
        out += "\r\n"sv;
    }
    if (!hasDate) {
        out += "Date: "sv;
        out += httpDate();
        out += "\r\n"sv;
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n"sv;
    if (!keepAlive_) {
        if (!http10_) out += "Connection: close\r\n"sv;
    } else if (http10_) {
        out += "Connection: keep-alive\r\n"sv;
    }
    out += "\r\n"sv;
}

// Sends what the socket takes at once, without waiting, and advances the views past it.
// False when the connection failed.
bool Connection::sendNow(std::string_view& a, std::string_view& b, int flags) {
    std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()},
                             iovec{const_cast<char*>(b.data()), b.size()}};
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = b.empty() ? 1 : 2;
#if defined(MSG_NOSIGNAL)
    flags |= MSG_NOSIGNAL;
#endif
    ssize_t n = ::sendmsg(sock_.native_handle(), &m, flags | MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        broken_ = true;
        return false;
    }
    const auto sent = static_cast<std::size_t>(n);
    const std::size_t fromA = std::min(sent, a.size());
    a.remove_prefix(fromA);
    b.remove_prefix(sent - fromA);
    return true;
}

Awaitable<bool> Connection::finish(ResponseWriter& w) {
    if (w.headerSent()) co_return !broken_;
    if (trailersTooLarge_) co_return co_await refuseOversizedTrailers(w);
    bool chunked = false;
    std::string& body = w.bufferedBody();
    // The header is composed in a buffer kept per thread and goes out with the body in one
    // send, straight away: nearly every reply fits the socket's buffer, and then nothing is
    // allocated and no operation queued. What the socket does not take is copied out of the
    // thread's buffer (another connection may reuse it meanwhile) and waited for.
    thread_local std::string scratch;
    scratch.clear();
    composeHeader(w, body.size(), chunked, scratch);
    w.markHeaderSent();
    std::string_view bodyRest;
    if (!head_ && statusAllowsBody(w.status())) {
        if (chunked) {
            char size[32];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
            scratch.append(size, static_cast<std::size_t>(n));
            body += "\r\n0\r\n\r\n";
        }
        bodyRest = body;
    }
    std::string_view headRest = scratch;
    if (!sendNow(headRest, bodyRest, 0)) co_return false;
    if (headRest.empty() && bodyRest.empty()) co_return true;
    const std::string head(headRest);
    co_return co_await writeAll(head, bodyRest);
}

Awaitable<bool> Connection::sendFile(ResponseWriter& w, int fd, std::uint64_t offset,
                                     std::uint64_t length) {
    if (w.headerSent()) co_return false;
    if (trailersTooLarge_) {
        co_await refuseOversizedTrailers(w);
        co_return false;
    }
    bool chunked = false;
    std::string head;
    composeHeader(w, std::nullopt, chunked, head);
    w.markHeaderSent();
    const bool bodyFollows = length > 0 && !head_ && statusAllowsBody(w.status());
    std::string_view headRest = head;
    std::string_view bufferedRest = w.bufferedBody();
    int sock = sock_.native_handle();
    // A header alone goes out now; one followed by the file travels with its first bytes.
    if (!bodyFollows || !bufferedRest.empty()) {
        if (!sendNow(headRest, bufferedRest, 0)) co_return false;
        if ((!headRest.empty() || !bufferedRest.empty()) && !co_await writeAll(headRest, bufferedRest))
            co_return false;
    }
    if (!bodyFollows) co_return true;
    while (length > 0) {
        const std::size_t headBefore = headRest.size();
        SendResult r = sendHeadAndFile(sock, headRest, fd, offset, length);
        if (r.sent > 0 || headRest.size() != headBefore) {
            offset += r.sent;
            length -= r.sent;
            continue;
        }
        if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
            auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_write, useTuple);
            if (ec) break;
            continue;
        }
        if (r.err == EINTR) continue;
        // The file ended early (or the peer left): the announced length can no longer be
        // honoured, so the connection must end rather than carry a short body.
        break;
    }
    if (length > 0) {
        broken_ = true;
        keepAlive_ = false;
        co_return false;
    }
    co_return true;
}

// Trailers are header fields that come after the body; past the header block's budget they
// get its answer, whatever the handler made of the failed body read.
Awaitable<bool> Connection::refuseOversizedTrailers(ResponseWriter& w) {
    w.markHeaderSent();
    co_await writeSimple(431, "Content-Type: text/plain; charset=utf-8\r\n",
                         "431 Request Header Fields Too Large", true);
    co_return false;
}

Awaitable<bool> Connection::drainBody() {
    std::span<char> scratch = discardBuffer();
    const std::uint64_t start = parsedBytes_;
    while (!parser_->is_done()) {
        BodyChunk c = co_await readBody(scratch);
        if (c.err) co_return false;
        if (c.eof) break;
        if (parsedBytes_ - start > maxDrain) co_return false;
    }
    co_return true;
}

// The layer's refusal of a request it cannot make sense of.
void refuseMalformed(ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.closeAfterReply();
    w.writeHeader(400);
    w.write("400 Bad Request");
}

Awaitable<bool> Connection::answerRequest(const Handler& handler) {
    auto& msg = *parser_;
    http10_ = msg.version() < 11;
    keepAlive_ = msg.keep_alive();
    replyStarted_ = false;
    head_ = msg.method() == "HEAD";
    continuePending_ = false;
    if (!http10_ && !parser_->is_done()) {
        auto expect = msg.field("Expect");
        continuePending_ = beast::iequals(expect, "100-continue");
    }
    ResponseWriter w(*this);
    Request req;
    if (!answeredByLayer(w, req)) co_await handler(w, req);
    // Every way out of a request ends here, the layer's own answers and the handler's alike:
    // the reply goes out, then the rest of a body that nobody read is read and dropped, within
    // bounds, or the connection closes. Left unread, it would be taken for the next request.
    if (!co_await finish(w)) co_return false;
    if (!keepAlive_) co_return false;
    if (!parser_->is_done()) co_return co_await drainBody();
    co_return true;
}

// Fills in the layer's own reply to the few requests it answers itself and says so; for every
// other request, fills in what the handler gets to see of it.
bool Connection::answeredByLayer(ResponseWriter& w, Request& req) {
    auto& msg = *parser_;
    std::string_view method = msg.method();
    std::string_view target = msg.target();

    // Chunked is the only transfer coding we decode. A body still in another coding would be
    // stored as if it were the body; and without chunked last, it has no length we can trust,
    // so reading on would let it be taken for the next request.
    if (msg.hasField("Transfer-Encoding") && !parser_->chunkedAlone()) {
        refuseMalformed(w);
        return true;
    }
    if (target == "*") {
        if (method == "OPTIONS") {
            w.header().set("Content-Length", "0");
            w.writeHeader(200);
        } else {
            w.closeAfterReply();
            w.writeHeader(400);
        }
        return true;
    }

    std::string_view rawPath;
    std::string_view rawQuery;
    bool hasQuery = false;
    std::string_view rest = target;
    if (method == "CONNECT" && !rest.starts_with('/')) {
        textError(w, "404 page not found", 404);
        return true;
    }
    if (!rest.starts_with('/')) {
        // Absolute form: drop the scheme and authority, keep the path and query.
        auto scheme = rest.find("://");
        if (scheme == std::string_view::npos || scheme == 0) {
            refuseMalformed(w);
            return true;
        }
        rest.remove_prefix(scheme + 3);
        auto slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    auto q = rest.find('?');
    rawPath = rest.substr(0, q);
    if (q != std::string_view::npos) {
        rawQuery = rest.substr(q + 1);
        hasQuery = true;
    }
    auto decoded = decodePath(rawPath);
    if (!decoded) {
        refuseMalformed(w);
        return true;
    }
    if (method != "CONNECT") {
        std::string clean = cleanUrlPath(rawPath);
        if (clean != rawPath) {
            std::string location = clean;
            if (hasQuery && !rawQuery.empty()) {
                location += '?';
                location += rawQuery;
            }
            w.header().set("Location", location);
            if (method == "GET" || method == "HEAD")
                w.header().set("Content-Type", "text/html; charset=utf-8");
            w.writeHeader(307);
            // HEAD is answered with GET's headers, so its length counts the body it omits.
            if (method == "GET" || method == "HEAD")
                w.write("<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n");
            return true;
        }
    }

    req.method = method;
    req.target = target;
    req.path = std::move(*decoded);
    req.rawQuery = rawQuery;
    req.io = this;
    return false;
}

// Closing with request bytes still unread makes the kernel reset the connection, which can
// destroy our last reply before the client reads it (a refused upload is the usual case).
// Reads and drops what still arrives, for a bounded time. A coroutine of its own, so that
// its timer and buffers live in a frame only while a connection closes.
Awaitable<void> lingerBeforeClose(Socket& sock) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer deadline(sock.get_executor());
    deadline.expires_after(std::chrono::seconds(2));
    std::span<char> scratch = discardBuffer();
    bool reading = true;
    while (reading) {
        auto result = co_await (sock.async_read_some(asio::buffer(scratch.data(), scratch.size()), useTuple) ||
                                deadline.async_wait(useTuple));
        if (result.index() == 1) break;
        auto [ec, n] = std::get<0>(result);
        reading = !ec;
    }
}

// A connection lives in this one coroutine frame from accept to close, requests and idle
// waits alike: a frame per request, or per header read, would be allocated for every request
// and held by every idle keep-alive connection.
Awaitable<void> Connection::serve(Socket sock, const Handler& handler, Served& served) {
    beast::flat_buffer buf;
    Connection c(sock, buf, served);
    bool outOfMemory = false;
    try {
        while (true) {
            c.betweenRequests_ = c.buf_.size() == 0;
            if (c.betweenRequests_ && served.stopping) {
                c.peerGone_ = true;  // nothing of a request is unread: no need to linger
                break;
            }
            c.parser_.emplace(c.store_);
            c.parser_->header_limit(headerLimit);
            c.parser_->body_limit(boost::none);
            // A connection that carried a body, or a large header block, gives the read buffer
            // back before it waits for the next request (keeping what a pipelining client has
            // already sent): an idle keep-alive connection should not hold 64 KiB, or a MiB.
            // (Giving back the header buffer too, by waiting for readability before reading,
            // saved a tenth of an idle connection's memory but cost S1 a tenth of its
            // throughput: an extra epoll_ctl and hand-off per request.)
            if (c.buf_.size() <= idleBufferLimit && c.buf_.capacity() > idleBufferLimit) c.buf_.shrink_to_fit();
            boost::system::error_code ec;
            while ((ec = c.parseBuffered()) == http::error::need_more) {
                auto [rec, n] = co_await c.sock_.async_read_some(c.buf_.prepare(c.headerReadRoom()), useTuple);
                c.buf_.commit(n);
                if (n > 0) c.betweenRequests_ = false;
                if (rec) {
                    ec = c.headerReadFailure(rec);
                    break;
                }
            }
            if (ec) {
                c.http10_ = false;
                if (ec == http::error::header_limit) {
                    co_await c.writeSimple(431, "Content-Type: text/plain; charset=utf-8\r\n",
                                           "431 Request Header Fields Too Large", true);
                } else if (isBeastParseError(ec)) {
                    co_await c.writeSimple(400, "Content-Type: text/plain; charset=utf-8\r\n",
                                           "400 Bad Request", true);
                } else {
                    c.peerGone_ = true;
                }
                break;
            }
            if (!co_await c.answerRequest(handler)) break;
        }
    } catch (const std::bad_alloc& e) {
        logLine(std::string("http: connection error: ") + e.what());
        outOfMemory = !c.betweenRequests_ && !c.replyStarted_;
    } catch (const std::exception& e) {
        // Whatever one connection runs into ends that connection only.
        logLine(std::string("http: connection error: ") + e.what());
    }
    // A request that ran out of memory where no endpoint could answer it still gets a reply:
    // what it held is given back by now.
    if (outOfMemory && !c.broken_) {
        c.http10_ = false;
        co_await c.writeSimple(500, "Content-Type: text/plain; charset=utf-8\r\n",
                               "500 cannot allocate memory\n", true);
    }
    boost::system::error_code ignored;
    sock.shutdown(asio::socket_base::shutdown_send, ignored);
    if (!c.peerGone()) co_await lingerBeforeClose(sock);
    sock.close(ignored);
}

asio::generic::stream_protocol protocolFor(int family) {
    return asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
}

// A connection that cannot get the memory to be served is closed; the others go on.
void adopt(asio::io_context& ioc, int fd, int family, const Handler& handler, Served& served) {
    boost::system::error_code ec;
    std::optional<Socket> s;
    try {
        s.emplace(ioc);
        s->assign(protocolFor(family), fd, ec);
    } catch (const std::bad_alloc&) {
        ec = asio::error::no_memory;
    }
    if (ec) {
        ::close(fd);
        return;
    }
    try {
        asio::co_spawn(ioc, Connection::serve(std::move(*s), handler, served), asio::detached);
    } catch (const std::bad_alloc&) {
        // The socket, wherever it was moved to, closes as it goes.
    }
}

// Points `slot` at `value` for as long as it lives.
template <class T>
struct Published {
    Published(T*& slot, T* value) : slot_(slot) { slot_ = value; }
    ~Published() { slot_ = nullptr; }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;
    T*& slot_;
};

Awaitable<void> acceptLoop(asio::io_context& ioc, const Listener& l, const Handler& handler,
                           Served& served, std::optional<Error>& failure) {
    asio::generic::stream_protocol::socket lsock(ioc, protocolFor(l.family), l.fd);
    asio::steady_timer timer(ioc);
    Published<Socket> listening(served.listener, &lsock);
    Published<asio::steady_timer> pausing(served.acceptPause, &timer);
    int delayMs = 0;
    while (!served.stopping) {
        Accepted a = acceptConnection(l.fd);
        if (a.fd >= 0) {
            delayMs = 0;
            adopt(ioc, a.fd, l.family, handler, served);
            continue;
        }
        if (acceptWouldBlock(a.err)) {
            auto [ec] = co_await lsock.async_wait(asio::socket_base::wait_read, useTuple);
            (void)ec;
            continue;
        }
        std::string what = "accept " + l.network + " " + escapeControls(l.addrText) + ": accept: " +
                           errnoReason(a.err);
        if (acceptIsTemporary(a.err)) {
            delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
            logLine("http: Accept error: " + what + "; retrying in " + formatDelay(delayMs));
            timer.expires_after(std::chrono::milliseconds(delayMs));
            co_await timer.async_wait(useTuple);
            continue;
        }
        failure = Error{what};
        ioc.stop();
        co_return;
    }
}

std::string_view signalName(int signo) {
    switch (signo) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        default: return "a signal";
    }
}

std::string requestCount(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " request" : " requests");
}

// Stops accepting, closes the connections that wait for a request, and lets the others
// answer the request they have begun and close.
void beginStop(Served& served, int signo) {
    served.stopping = true;
    std::size_t inFlight = 0;
    for (Connection* c = served.first; c != nullptr; c = c->next()) {
        if (c->betweenRequests())
            c->closeIdle();
        else
            ++inFlight;
    }
    logLine("stopping on " + std::string(signalName(signo)) + ": " + requestCount(inFlight) +
            " in flight, given " + std::to_string(stopGrace.count()) + "s to finish");
    boost::system::error_code ignored;
    if (served.listener != nullptr) served.listener->close(ignored);
    if (served.acceptPause != nullptr) served.acceptPause->cancel();
}

// Waits for every connection to end, for `limit` at most, or for another stop signal.
// Returns 0 when they have all ended, 1 at the limit, 2 on the signal (its number in signo).
Awaitable<int> awaitDrained(Served& served, asio::signal_set& signals, std::chrono::seconds limit,
                            int& signo) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (served.count == 0) co_return 0;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer drained(executor, asio::steady_timer::time_point::max());
    Published<asio::steady_timer> published(served.drained, &drained);
    asio::steady_timer deadline(executor);
    deadline.expires_after(limit);
    auto first = co_await (drained.async_wait(useTuple) || deadline.async_wait(useTuple) ||
                           signals.async_wait(useTuple));
    if (first.index() == 0) co_return 0;
    if (first.index() == 1) co_return served.count == 0 ? 0 : 1;
    auto [ec, n] = std::get<2>(first);
    signo = n;
    co_return 2;
}

// The first SIGTERM or SIGINT stops the service: what is in flight gets a grace period, well
// inside the time a service manager waits before it kills (launchd: 20 s), then is ended as
// a client that left would end it, so that a write cut short leaves its target as it was and
// no temporary file. A second signal ends the process at once.
Awaitable<void> stopOnSignal(asio::io_context& ioc, Served& served, asio::signal_set& signals) {
    auto [ec, signo] = co_await signals.async_wait(useTuple);
    if (ec) co_return;
    beginStop(served, signo);
    int again = 0;
    int outcome = co_await awaitDrained(served, signals, stopGrace, again);
    if (outcome == 1) {
        for (Connection* c = served.first; c != nullptr; c = c->next()) c->abort();
        // What was ended still cleans up: a write removes its temporary file, on the pool.
        outcome = co_await awaitDrained(served, signals, stopCleanup, again);
        if (outcome == 1)
            fatal("stop: " + requestCount(served.count) + " still unfinished " +
                  std::to_string((stopGrace + stopCleanup).count()) + "s after " +
                  std::string(signalName(signo)));
    }
    if (outcome == 2)
        fatal("stop: " + std::string(signalName(again)) + " during the stop: ending at once with " +
              requestCount(served.count) + " unfinished");
    ioc.stop();
}

// Runs a loop whose log lines are written once per turn: the flush is posted behind the
// handlers already ready, so every request answered in the turn shares one write.
void runLoop(asio::io_context& ioc) {
    LogDeferral deferral(
        [](void* context) {
            asio::post(*static_cast<asio::io_context*>(context), [] { flushLog(); });
        },
        &ioc);
    ioc.run();
}

}  // namespace

// One thread answers every connection; only blocking file-system work leaves it, for the
// pool. The client runs on the same machine and shares its cores: a loop thread per core
// took from a busy client the turns that a single loop leaves it, and lost more throughput
// that way than the second loop added.
MaybeError serve(const Listener& listener, const Handler& handler) {
    // Declared before the loop: connections still open when it is torn down leave this list
    // as their frames are destroyed.
    Served served;
    std::optional<Error> failure;
    try {
        asio::io_context ioc(1);
        asio::signal_set signals(ioc);
        boost::system::error_code ec;
        signals.add(SIGTERM, ec);
        if (!ec) signals.add(SIGINT, ec);
        if (ec) return Error{"signals: " + errnoReason(ec.value())};
        asio::co_spawn(ioc, stopOnSignal(ioc, served, signals), asio::detached);
        asio::co_spawn(ioc, acceptLoop(ioc, listener, handler, served, failure), asio::detached);
        runLoop(ioc);
    } catch (const std::exception& e) {
        // The loop itself could not be set up (no descriptors or memory left for it).
        return Error{e.what()};
    }
    return failure;
}

void serveOneConnection(int fd, const Handler& handler) {
    Served served;
    asio::io_context ioc(1);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int family = AF_UNIX;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
    adopt(ioc, fd, family, handler, served);
    runLoop(ioc);
}

}  // namespace qh
