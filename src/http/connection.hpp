#pragma once
// One client connection: reads its requests, has each answered, and settles the connection
// after every reply (keeps it, drains what the handler left unread, or closes it).
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/awaitable.hpp"
#include "http/exchange.hpp"
#include "http/reply.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"

namespace qh {

using Socket = boost::asio::generic::stream_protocol::socket;

class Connection;
struct IdleWatch;

// An accept loop's listener and its pause after a failure, for as long as the loop runs.
struct Accepting {
    Socket* listener = nullptr;
    boost::asio::steady_timer* pause = nullptr;
};

// What serving holds, so that a stop can reach it: the listeners while their accept loops run,
// and every connection being served.
struct Served {
    std::vector<Accepting*> accepting;
    Connection* first = nullptr;
    std::size_t count = 0;
    bool stopping = false;
    // While a stop waits for connections to end: cancelled when the last one has.
    boost::asio::steady_timer* drained = nullptr;
};

class Connection final : public ExchangeIo {
public:
    Connection(Socket& sock, boost::beast::flat_buffer& buf, Served& served);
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
    std::optional<std::uint64_t> bodyRemaining() const override;
    Awaitable<BodyChunk> readBody(std::span<char> buf) override;
    bool clientGone() override;
    Awaitable<void> untilClientGone() override;
    Awaitable<bool> sendFile(ResponseWriter& w, int fd, std::uint64_t offset,
                             std::uint64_t length) override;
    Awaitable<bool> flush(ResponseWriter& w) override { co_return co_await finish(w); }

private:
    // Reading the request (connection_io.cpp).
    void prepareForRequest();
    // Gives back the request's parser, fields and read buffer; no request follows.
    void releaseRequest() noexcept;
    boost::system::error_code parseBuffered();
    void releaseHeaderRoom();
    std::optional<std::string> chunkFramingFailure();
    std::size_t readRoom() const;
    boost::system::error_code headerReadFailure(const boost::system::error_code& ec);
    void failBody(std::optional<std::string> framing, const boost::system::error_code& ec);
    // A read of request bytes (a header block begun, a body) is timed: it fails with
    // timed_out when nothing arrives for the idle limit. Arm before the read, and pass its
    // outcome through afterTimedRead.
    void armIdle();
    boost::system::error_code afterTimedRead(const boost::system::error_code& ec);
    void endIdleWatch();
    bool requestWhole(std::size_t unread) const;

    // Sending the reply (connection_io.cpp).
    Awaitable<bool> writeAll(std::string_view a, std::string_view b = {});
    bool sendNow(std::string_view& a, std::string_view& b, int flags);
    Awaitable<bool> finish(ResponseWriter& w);
    Awaitable<bool> sendRefusal(int status, std::string_view body);
    Awaitable<bool> refuseOversizedTrailers(ResponseWriter& w);

    // The request's way through (connection.cpp).
    Awaitable<bool> answerRequest(const Handler& handler);
    bool answeredByLayer(ResponseWriter& w, Request& req);
    ReplyHead settleAndPlan(ResponseWriter& w, std::optional<std::size_t> bufferedLen);
    void settleConnection(ResponseWriter& w);
    Awaitable<bool> drainBody();

    Socket& sock_;
    boost::beast::flat_buffer& buf_;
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
    // Made at the first timed read, and shared with the timer's pending wait, which may run
    // after the connection has ended.
    std::shared_ptr<IdleWatch> idle_;
    Served& served_;
    Connection* prev_ = nullptr;
    Connection* next_ = nullptr;
};

// The request itself is at fault (the parser refused it), not the connection or its end.
bool isParseError(const boost::system::error_code& ec);

// The stream protocol of a socket of this address family.
boost::asio::generic::stream_protocol protocolFor(int family);

// Adopts an accepted socket and serves it on its own coroutine. A connection that cannot get
// the memory to be served is closed; the others go on.
void adopt(boost::asio::io_context& ioc, int fd, int family, const Handler& handler,
           Served& served);

}  // namespace qh
