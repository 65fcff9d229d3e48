#pragma once
// The one writer of a reply's status line and header block. Whether the connection survives
// the reply and how its body is framed are decided before it is called (see planBody); it
// only writes what it is given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace qh {

enum class BodyFraming {
    asGiven,  // the layer adds no framing: the handler's own Content-Length, or no body
    length,   // the layer adds a Content-Length of ReplyHead::contentLength
    chunked,  // the layer adds Transfer-Encoding: chunked
};

enum class ConnectionField { none, close, keepAlive };

struct ReplyHead {
    int status = 200;
    bool http10 = false;
    BodyFraming framing = BodyFraming::asGiven;
    std::uint64_t contentLength = 0;
    ConnectionField connection = ConnectionField::none;
};

// How a body buffered whole is framed, and whether framing it forces the connection closed.
struct BodyPlan {
    BodyFraming framing = BodyFraming::asGiven;
    bool closes = false;
};

// A buffered body of `length` bytes (none for a streamed file) under a reply that does or does
// not already carry a Content-Length of its own.
BodyPlan planBody(int status, bool hasLength, bool head, bool http10,
                  std::optional<std::size_t> length);

// The Connection field that says what happens to the connection after the reply.
ConnectionField connectionField(bool keepAlive, bool http10);

std::string_view reasonPhrase(int status);
bool statusAllowsBody(int status);
// The current time as a Date field's value.
std::string_view httpDate();

// Creates the calling thread's buffer for appendReplyHead, which a thread serving replies
// creates at its start (see prepareLoopThread).
void prepareReplyThreadState();

// Appends the status line and header block: the handler's headers sorted by key (a key's
// values in the order they were added) without the fields the layer owns, then the layer's
// framing, Date unless the handler set one, the Connection field and the empty line.
void appendReplyHead(std::string& out, const ReplyHead& head, const Headers& headers,
                     std::string_view date);

}  // namespace qh
