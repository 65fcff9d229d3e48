#include "http/reply.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <utility>
#include <vector>

#include "http/limits.hpp"

namespace qh {

using namespace std::string_view_literals;

namespace {

// The handler's fields that the layer writes itself, or leaves out for this status.
bool ownedByLayer(std::string_view key, int status) {
    if (key == "Connection" || key == "Transfer-Encoding")
        return true;
    return key == "Content-Length" && !statusAllowsBody(status);
}

}  // namespace

BodyPlan planBody(int status, bool hasLength, bool head, bool http10,
                  std::optional<std::size_t> length) {
    if (hasLength || !statusAllowsBody(status) || !length)
        return {};
    // HEAD is answered with GET's headers, so its length counts the body it omits.
    if (*length <= smallBodyLimit || head)
        return {BodyFraming::length, false};
    if (!http10)
        return {BodyFraming::chunked, false};
    // HTTP/1.0 has no chunks: the body ends where the connection does.
    return {BodyFraming::asGiven, true};
}

ConnectionField connectionField(bool keepAlive, bool http10) {
    if (!keepAlive)
        return http10 ? ConnectionField::none : ConnectionField::close;
    return http10 ? ConnectionField::keepAlive : ConnectionField::none;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "";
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

namespace {

// A reply has a handful of headers: an insertion sort into a buffer kept per thread allocates
// nothing.
std::vector<HeaderField>& sortedScratch() {
    thread_local std::vector<HeaderField> sorted;
    return sorted;
}

}  // namespace

void prepareReplyThreadState() {
    sortedScratch();
}

namespace {

// Orders keys as strings do; most keys differ in their first few bytes, so this settles
// there without a library call.
bool keyBefore(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

// Writes into room already made, so that a reply's dozen fields cost one size check, not
// four per field.
struct HeadWriter {
    char* at;
    void put(std::string_view text) {
        text.copy(at, text.size());
        at += text.size();
    }
    void field(std::string_view key, std::string_view value) {
        put(key);
        put(": "sv);
        put(value);
        put("\r\n"sv);
    }
};

constexpr std::size_t fieldSize(std::string_view key, std::string_view value) {
    return key.size() + value.size() + 4;
}

}  // namespace

void appendReplyHead(std::string& out, const ReplyHead& head, const Headers& headers,
                     std::string_view date) {
    // By key, and a key's values in the order they were added.
    std::vector<HeaderField>& sorted = sortedScratch();
    sorted.clear();
    bool hasDate = false;
    std::size_t size = 0;
    for (const HeaderField e : headers.entries()) {
        if (ownedByLayer(e.key, head.status))
            continue;
        hasDate = hasDate || e.key == "Date"sv;
        size += fieldSize(e.key, e.value);
        sorted.push_back(e);
        for (std::size_t i = sorted.size() - 1;
             i > 0 && keyBefore(sorted[i].key, sorted[i - 1].key); --i)
            std::swap(sorted[i], sorted[i - 1]);
    }
    char number[24];
    const std::string_view status(
        number, static_cast<std::size_t>(
                    std::to_chars(number, number + sizeof number, head.status).ptr - number));
    char lengthDigits[24];
    const std::string_view length(
        lengthDigits,
        static_cast<std::size_t>(
            std::to_chars(lengthDigits, lengthDigits + sizeof lengthDigits, head.contentLength)
                .ptr -
            lengthDigits));
    std::string_view connection;
    if (head.connection == ConnectionField::close)
        connection = "close"sv;
    if (head.connection == ConnectionField::keepAlive)
        connection = "keep-alive"sv;

    size += "HTTP/1.1 "sv.size() + status.size() + 1 + reasonPhrase(head.status).size() + 2;
    if (head.framing == BodyFraming::length)
        size += fieldSize("Content-Length", length);
    if (!hasDate)
        size += fieldSize("Date", date);
    if (head.framing == BodyFraming::chunked)
        size += fieldSize("Transfer-Encoding", "chunked");
    if (!connection.empty())
        size += fieldSize("Connection", connection);
    size += 2;

    const std::size_t start = out.size();
    out.resize(start + size);
    HeadWriter w{out.data() + start};
    w.put(head.http10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
    w.put(status);
    w.put(" "sv);
    w.put(reasonPhrase(head.status));
    w.put("\r\n"sv);
    for (const HeaderField& e : sorted)
        w.field(e.key, e.value);
    if (head.framing == BodyFraming::length)
        w.field("Content-Length", length);
    if (!hasDate)
        w.field("Date", date);
    if (head.framing == BodyFraming::chunked)
        w.field("Transfer-Encoding", "chunked");
    if (!connection.empty())
        w.field("Connection", connection);
    w.put("\r\n"sv);
}

}  // namespace qh
