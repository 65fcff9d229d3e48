#include "http/reply.hpp"

#include <charconv>
#include <ctime>
#include <utility>
#include <vector>

#include "http/limits.hpp"

namespace qh {

using namespace std::string_view_literals;

namespace {

void appendNumber(std::string& out, std::uint64_t n) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, r.ptr);
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += ": "sv;
    out += value;
    out += "\r\n"sv;
}

// The handler's fields that the layer writes itself, or leaves out for this status.
bool ownedByLayer(std::string_view key, int status) {
    if (key == "Connection" || key == "Transfer-Encoding") return true;
    return key == "Content-Length" && !statusAllowsBody(status);
}

}  // namespace

BodyPlan planBody(int status, bool hasLength, bool head, bool http10,
                  std::optional<std::size_t> length) {
    if (hasLength || !statusAllowsBody(status) || !length) return {};
    // HEAD is answered with GET's headers, so its length counts the body it omits.
    if (*length <= smallBodyLimit || head) return {BodyFraming::length, false};
    if (!http10) return {BodyFraming::chunked, false};
    // HTTP/1.0 has no chunks: the body ends where the connection does.
    return {BodyFraming::asGiven, true};
}

ConnectionField connectionField(bool keepAlive, bool http10) {
    if (!keepAlive) return http10 ? ConnectionField::none : ConnectionField::close;
    return http10 ? ConnectionField::keepAlive : ConnectionField::none;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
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

namespace {

// A reply has a handful of headers: an insertion sort into a buffer kept per thread allocates
// nothing.
std::vector<const HeaderField*>& sortedScratch() {
    thread_local std::vector<const HeaderField*> sorted;
    return sorted;
}

}  // namespace

void prepareReplyThreadState() { sortedScratch(); }

void appendReplyHead(std::string& out, const ReplyHead& head, const Headers& headers,
                     std::string_view date) {
    // By key, and a key's values in the order they were added.
    std::vector<const HeaderField*>& sorted = sortedScratch();
    sorted.clear();
    for (const auto& e : headers.entries()) {
        sorted.push_back(&e);
        for (std::size_t i = sorted.size() - 1; i > 0 && sorted[i]->key < sorted[i - 1]->key; --i)
            std::swap(sorted[i], sorted[i - 1]);
    }
    out += head.http10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
    appendNumber(out, static_cast<std::uint64_t>(head.status));
    out += ' ';
    out += reasonPhrase(head.status);
    out += "\r\n"sv;
    for (const HeaderField* e : sorted)
        if (!ownedByLayer(e->key, head.status)) appendField(out, e->key, e->value);
    if (head.framing == BodyFraming::length) {
        out += "Content-Length: "sv;
        appendNumber(out, head.contentLength);
        out += "\r\n"sv;
    }
    if (!headers.has("Date")) appendField(out, "Date", date);
    if (head.framing == BodyFraming::chunked) out += "Transfer-Encoding: chunked\r\n"sv;
    if (head.connection == ConnectionField::close) out += "Connection: close\r\n"sv;
    if (head.connection == ConnectionField::keepAlive) out += "Connection: keep-alive\r\n"sv;
    out += "\r\n"sv;
}

}  // namespace qh
