#pragma once
// What an endpoint sees of one HTTP exchange: the request, a response writer and a capped
// body reader. Nothing here exposes the HTTP library underneath.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "concurrency/awaitable.hpp"
#include "http/headers.hpp"
#include "http/limits.hpp"
#include "sys/error.hpp"

namespace qh {

// One step of reading a request body: n bytes were placed in the caller's buffer; eof means
// the body ended before anything was placed; err means the body cannot be read further
// (the n bytes before it are still valid).
struct BodyChunk {
    std::size_t n = 0;
    bool eof = false;
    MaybeError err;
};

class ResponseWriter;

// The connection side of an exchange, implemented by the HTTP layer. Endpoints never hold
// one: they see the exchange through Request and ResponseWriter.
class ExchangeIo {
public:
    virtual ~ExchangeIo() = default;
    virtual std::string_view requestHeader(std::string_view name) const = 0;
    // Body length announced by Content-Length, if any, minus what has been read already.
    virtual std::optional<std::uint64_t> bodyRemaining() const = 0;
    virtual Awaitable<BodyChunk> readBody(std::span<char> buf) = 0;
    // Whether body bytes have arrived that no read has taken yet, so that the next read may
    // well not wait; asked without waiting. False says the client has nothing more on its way
    // right now, and a reader that buffers may put down what it holds.
    virtual bool bodyBytesWaiting() const = 0;
    // Looks at the connection, without waiting and without taking any byte, for a client
    // that has reset it or ended its input before its request was whole: nobody then waits
    // for the reply. Finding one marks the connection so: its body reads and sends fail from
    // then on, and it closes after the request. A client that half-closed after a whole
    // request is still there to read its reply.
    virtual bool checkClientGone() = 0;
    // Completes when the client is gone in that sense, for a request that waits on something
    // else meanwhile; cancelled, it completes at once.
    virtual Awaitable<void> untilClientGone() = 0;
    // Sends the status line and headers now, then `length` bytes of fd from `offset`.
    // False when the connection failed or the file ended early; the connection is then closed.
    virtual Awaitable<bool> sendFile(ResponseWriter& w, int fd, std::uint64_t offset,
                                     std::uint64_t length) = 0;
    // Sends the status line, headers and buffered body now; the reply is complete after it.
    // False when the connection failed.
    virtual Awaitable<bool> flush(ResponseWriter& w) = 0;

protected:
    // What only the connection reads of a reply, or changes in it, as it sends it.
    static std::string& bufferedBody(ResponseWriter& w);
    static bool headerSent(const ResponseWriter& w);
    static void markHeaderSent(ResponseWriter& w);
    // Headers as they stood at the status write (the live map before it).
    static const Headers& sentHeaders(const ResponseWriter& w);
    // Records that a body being sent stopped after `sent` of its bytes, and why.
    static void noteShortfall(ResponseWriter& w, std::uint64_t sent, std::string reason);
};

class Request {
public:
    explicit Request(ExchangeIo& io) : io_(&io) {}

    std::string_view method;
    std::string_view target;
    std::string path;  // decoded
    std::string_view rawQuery;

    // First value of a request header, matched without regard to case; empty when absent.
    std::string_view header(std::string_view name) const { return io_->requestHeader(name); }
    // What Content-Length announced of the body and is still unread; none for a body
    // without an announced length.
    std::optional<std::uint64_t> announcedBodyLeft() const { return io_->bodyRemaining(); }
    // See ExchangeIo::bodyBytesWaiting.
    bool bodyBytesWaiting() const { return io_->bodyBytesWaiting(); }
    // See ExchangeIo::checkClientGone: it may change the connection's state.
    bool checkClientGone() { return io_->checkClientGone(); }
    Awaitable<void> untilClientGone() { return io_->untilClientGone(); }

private:
    friend class CappedBody;
    ExchangeIo* io_;
};

class ResponseWriter {
public:
    explicit ResponseWriter(ExchangeIo& io) : io_(&io) {}

    Headers& header() { return headers_; }
    const Headers& header() const { return headers_; }

    // The first call fixes the status and the headers sent with it; later calls do nothing.
    void writeHeader(int status);
    // Appends to the body; the status becomes 200 if none was written.
    void write(std::string_view bytes);
    // For a body read straight into the reply's own buffer, its one copy in memory: makes room
    // for n more bytes at the body's end and returns it. keepRoom settles it.
    std::span<char> bodyRoom(std::size_t n);
    // Keeps the first n bytes of the room bodyRoom last made, and drops the rest of it.
    void keepRoom(std::size_t n);
    // Streams a file region as the body (nothing is sent for HEAD).
    Awaitable<bool> sendFile(int fd, std::uint64_t offset, std::uint64_t length);
    // Sends the reply as it stands, for a handler with more to do once the client has it;
    // nothing can be added afterwards.
    Awaitable<bool> flush();
    // The connection is closed after this reply; says so in the reply when still possible.
    void closeAfterReply();

    int status() const { return status_; }
    bool closeRequested() const { return close_; }
    // Whether any of the reply has gone out; until then the handler may still start it over,
    // dropping the status, headers and body composed so far.
    bool replyStarted() const { return headerSent_; }
    void startOver() { *this = ResponseWriter(*io_); }

    // How far a body streamed by sendFile got when it did not go out whole (the file ended
    // early, the client reset the connection, the disk failed), and why; none otherwise.
    struct Shortfall {
        std::uint64_t sent = 0;
        std::string reason;
    };
    const std::optional<Shortfall>& shortfall() const { return shortfall_; }

private:
    friend class ExchangeIo;

    ExchangeIo* io_;
    Headers headers_;
    int status_ = 200;
    bool statusWritten_ = false;
    bool close_ = false;
    bool headerSent_ = false;
    std::string body_;
    std::size_t roomAt_ = 0;  // where the room bodyRoom last made begins
    std::optional<Shortfall> shortfall_;
};

inline std::string& ExchangeIo::bufferedBody(ResponseWriter& w) {
    return w.body_;
}
inline bool ExchangeIo::headerSent(const ResponseWriter& w) {
    return w.headerSent_;
}
inline void ExchangeIo::markHeaderSent(ResponseWriter& w) {
    w.headerSent_ = true;
}
inline const Headers& ExchangeIo::sentHeaders(const ResponseWriter& w) {
    return w.headers_;
}
inline void ExchangeIo::noteShortfall(ResponseWriter& w, std::uint64_t sent, std::string reason) {
    w.shortfall_ = ResponseWriter::Shortfall{sent, std::move(reason)};
}

// The plain-text error reply, a body of message plus newline. It adds no cross-origin header of
// its own: the routing sets one on every reply it makes. Its arguments come in the order of
// sendJSONError's.
void textError(ResponseWriter& w, int status, std::string_view message);

// Caps what a handler can read of a request body. The limit itself passes; a longer body
// yields the bytes up to the limit, then fails for good and marks the reply to close the
// connection, since the rest of the body is never read.
class CappedBody {
public:
    CappedBody(Request& req, ResponseWriter& w, std::int64_t limit)
        : io_(req.io_), w_(&w), remaining_(limit) {}
    Awaitable<BodyChunk> read(std::span<char> buf);

private:
    ExchangeIo* io_;
    ResponseWriter* w_;
    std::int64_t remaining_;
    bool failed_ = false;
};

inline constexpr std::string_view bodyTooLargeMessage = "http: request body too large";
// The failure of a body that stopped arriving for the idle limit.
inline constexpr std::string_view bodyTimeoutMessage =
    "http: request body timeout: nothing received for 60s";
static_assert(requestIdleLimit == std::chrono::seconds(60), "bodyTimeoutMessage names the limit");

}  // namespace qh
