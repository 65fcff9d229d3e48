#pragma once
// One client connection: reads its requests, has each answered, and settles the connection
// after every reply (keeps it, drains what the handler left unread, or closes it).
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "concurrency/awaitable.hpp"
#include "concurrency/pool_lanes.hpp"
#include "http/exchange.hpp"
#include "http/reply.hpp"
#include "http/request_parser.hpp"
#include "http/served.hpp"
#include "http/server.hpp"

namespace qh {

namespace tls {
class ServerContext;
class Stream;
}  // namespace tls

struct IdleWatch;

class Connection final : public ExchangeIo {
public:
    // Where the connection is in its life; a stop treats each phase its own way.
    enum class Phase : std::uint8_t {
        waiting,    // for a request: no byte of one in hand (a stop closes it at once)
        reading,    // a request's header has begun to arrive
        answering,  // the header is in, and none of the reply is composed yet
        replying,   // some of the reply is composed or sent
        closing,    // takes no further request: its last reply is out, the close lingers
    };

    Connection(Socket& sock, boost::beast::flat_buffer& buf, Served& served);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Answers the connection's requests until it ends, then closes it. With a TLS context, a
    // connection whose first byte opens a TLS handshake is served over TLS.
    static Awaitable<void> serve(Socket sock, const Handler& handler, Served& served,
                                 std::shared_ptr<PoolLane> lane, tls::ServerContext* tlsContext);
    Phase phase() const { return phase_; }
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
    bool bodyBytesWaiting() const override;
    bool checkClientGone() override;
    Awaitable<void> untilClientGone() override;
    Awaitable<bool> sendFile(ResponseWriter& w, int fd, std::uint64_t offset,
                             std::uint64_t length) override;
    Awaitable<bool> flush(ResponseWriter& w) override { co_return co_await finish(w); }

private:
    // What the request in hand says of itself, and what has been decided for it so far. Made
    // anew for each request, so that nothing of one carries over to the next.
    struct RequestFacts {
        bool head = false;
        bool http10 = false;
        // The connection survives this request's reply.
        bool keepAlive = true;
        // The client waits for "100 Continue" before it sends the body.
        bool continuePending = false;
        // The trailer section outgrew its budget: the request is answered as one whose header
        // block did.
        bool trailersTooLarge = false;
        // Why the body cannot be read any further, once it cannot.
        std::optional<std::string> bodyFailure;
    };

    // The client has left, or the connection failed: nothing sent reaches anyone, nothing
    // more arrives, and the connection ends after the request in hand.
    void noteClientGone();

    // Reads the connection's first bytes, within the idle limit, and when they open a TLS
    // handshake and a context is given, completes it within the same limit. False when the
    // connection ends there.
    Awaitable<bool> beginConnection(tls::ServerContext* tlsContext);
    // Reads some bytes of the request, over TLS or straight from the socket.
    Awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
        boost::asio::mutable_buffer buf);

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
    // Bytes the socket holds that no read has taken yet (FIONREAD).
    bool bytesOnSocket() const;

    // Sending the reply (connection_io.cpp).
    Awaitable<bool> writeAll(std::string_view a, std::string_view b = {});
    bool sendNow(std::string_view& a, std::string_view& b, int flags);
    Awaitable<bool> finish(ResponseWriter& w);
    Awaitable<bool> sendRefusal(int status, std::string_view body);
    Awaitable<bool> sendFileEncrypted(ResponseWriter& w, std::string_view head, int fd,
                                      std::uint64_t offset, std::uint64_t length);
    Awaitable<bool> refuseHeaderTooLarge();
    Awaitable<bool> refuseOversizedTrailers(ResponseWriter& w);

    // The request's way through (connection.cpp).
    Awaitable<bool> answerRequest(const Handler& handler);
    bool answeredByLayer(ResponseWriter& w, Request& req);
    ReplyHead settleAndPlan(ResponseWriter& w, std::optional<std::size_t> bufferedLen);
    void settleConnection(ResponseWriter& w);
    Awaitable<bool> drainBody();

    Socket& sock_;
    // Set once the connection has completed a TLS handshake; every read and send then goes
    // through it.
    std::unique_ptr<tls::Stream> tls_;
    boost::beast::flat_buffer& buf_;
    RequestStore store_;
    std::optional<RequestParser> parser_;
    Phase phase_ = Phase::waiting;
    RequestFacts request_;
    bool clientGone_ = false;
    std::uint64_t parsedBytes_ = 0;  // request bytes the parser has consumed on this connection
    // Made at the first timed read, and shared with the timer's pending wait, which may run
    // after the connection has ended.
    std::shared_ptr<IdleWatch> idle_;
    Served::Listed listed_;
};

// The request itself is at fault (the parser refused it), not the connection or its end.
bool isParseError(const boost::system::error_code& ec);

// The stream protocol of a socket of this address family.
boost::asio::generic::stream_protocol protocolFor(int family);

// Adopts an accepted socket and serves it on its own coroutine. A connection that cannot get
// the memory to be served is closed; the others go on.
void adopt(boost::asio::io_context& ioc, int fd, int family, const Handler& handler, Served& served,
           tls::ServerContext* tlsContext = nullptr);

}  // namespace qh
