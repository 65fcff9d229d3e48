#include "http/target.hpp"

#include "http/query.hpp"
#include "sys/paths.hpp"

namespace qh {

namespace {

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The router's notion of a clean URL path: one leading "/", no empty, "." or ".." segments,
// and a trailing "/" kept when there was one.
std::string cleanUrlPath(std::string_view p) {
    if (p.empty())
        return "/";
    // Built in place: GCC 12 misreads "/" + std::string(p), once inlined here, as an
    // overlapping copy (-Wrestrict).
    std::string withSlash;
    withSlash.reserve(p.size() + 1);
    if (p.front() != '/')
        withSlash += '/';
    withSlash += p;
    std::string np = cleanPath(withSlash);
    if (withSlash.back() == '/' && np != "/")
        np += '/';
    return np;
}

// Absolute form: drops the scheme and authority, keeps the path and query. False when there
// is no scheme.
bool stripAuthority(std::string_view& rest) {
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return false;
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    return true;
}

bool readsAsGet(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

// A clean path as a redirect's Location. URL parsers (browsers, Node's URL) read a backslash
// as "/" in an http URL, so "/\evil.example" would be taken for "//evil.example": another
// host. Escaped, the backslash is a plain byte of the path again, and the client comes back
// to a path that decodes to the very text it asked for.
std::string redirectLocation(std::string_view clean) {
    std::string out;
    out.reserve(clean.size());
    for (char c : clean) {
        if (c == '\\')
            out += "%5C";
        else
            out += c;
    }
    return out;
}

}  // namespace

TargetClass classifyTarget(std::string_view method, std::string_view target) {
    if (target == "*")
        return {method == "OPTIONS" ? TargetKind::asteriskOptions : TargetKind::asterisk, {}, {}};
    const bool connect = method == "CONNECT";
    std::string_view rest = target;
    if (connect && !rest.starts_with('/'))
        return {TargetKind::connectToHost, {}, {}};
    if (!rest.starts_with('/') && !stripAuthority(rest))
        return {TargetKind::malformed, {}, {}};
    const auto q = rest.find('?');
    const std::string_view rawPath = rest.substr(0, q);
    const std::string_view rawQuery =
        q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
    auto decoded = decodePath(rawPath);
    if (!decoded)
        return {TargetKind::malformed, {}, {}};
    if (!connect) {
        std::string clean = cleanUrlPath(rawPath);
        if (clean != rawPath) {
            clean = redirectLocation(clean);
            if (!rawQuery.empty()) {
                clean += '?';
                clean += rawQuery;
            }
            return {TargetKind::redirect, std::move(clean), {}};
        }
    }
    return {TargetKind::handle, std::move(*decoded), rawQuery};
}

void refuseMalformed(ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.closeAfterReply();
    w.writeHeader(400);
    w.write("400 Bad Request");
}

void refuseNotFound(ResponseWriter& w) {
    textError(w, 404, "404 page not found");
}

void answerTarget(ResponseWriter& w, std::string_view method, const TargetClass& t) {
    switch (t.kind) {
        case TargetKind::handle:
            return;
        case TargetKind::asteriskOptions:
            w.header().set("Content-Length", "0");
            w.writeHeader(200);
            return;
        case TargetKind::asterisk:
            w.closeAfterReply();
            w.writeHeader(400);
            return;
        case TargetKind::connectToHost:
            refuseNotFound(w);
            return;
        case TargetKind::malformed:
            refuseMalformed(w);
            return;
        case TargetKind::redirect:
            w.header().set("Location", t.path);
            if (readsAsGet(method))
                w.header().set("Content-Type", "text/html; charset=utf-8");
            w.writeHeader(307);
            // HEAD is answered with GET's headers, so its length counts the body it omits.
            if (readsAsGet(method))
                w.write("<a href=\"" + htmlEscape(t.path) + "\">Temporary Redirect</a>.\n\n");
            return;
    }
}

}  // namespace qh
