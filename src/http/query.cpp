/*
 * Decodes the query and the path of a URL. parseQuery and decodePath share unescape but differ in
 * whether a plus means a space and in what a bad escape costs: the query loses that piece, the
 * path fails whole. The query is split at & and = before decoding, so an escaped separator such as
 * %26 stays inside its key or value.
 */
#include "http/query.hpp"

#include <algorithm>

namespace qh {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Replaces what out held. On failure out keeps the part decoded so far, so callers use it only
// when this returns true.
bool unescape(std::string_view in, bool plusIsSpace, std::string& out) {
    out.clear();
    out.reserve(in.size());
    // Bytes that stand for themselves are copied a run at a time: every query and every path
    // passes through here.
    std::size_t i = 0;
    while (true) {
        std::size_t end = i;
        while (end < in.size() && in[end] != '%' && !(plusIsSpace && in[end] == '+'))
            ++end;
        out.append(in, i, end - i);
        if (end == in.size())
            return true;
        if (in[end] == '+') {
            out += ' ';
            i = end + 1;
            continue;
        }
        // An escape takes three bytes: a final "%4" has two and fails, while "%41" gives (4 << 4)
        // | 1 = 0x41, the letter A.
        if (in.size() - end < 3)
            return false;
        const int hi = hexDigit(in[end + 1]);
        const int lo = hexDigit(in[end + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>((hi << 4) | lo);
        i = end + 3;
    }
}

}  // namespace

Query parseQuery(std::string_view rawQuery) {
    Query query;
    // Empty pieces count too: "a&&b" is three.
    if (static_cast<std::size_t>(std::count(rawQuery.begin(), rawQuery.end(), '&')) + 1 >
        maxQueryPieces)
        return query;

    std::string key, value;
    while (true) {
        const std::size_t amp = rawQuery.find('&');
        const std::string_view piece = rawQuery.substr(0, amp);
        if (!piece.empty() && piece.find(';') == std::string_view::npos) {
            const std::size_t eq = piece.find('=');
            const std::string_view rawKey = piece.substr(0, eq);
            // "a" and "a=" both give an empty value, and "a=b=c" gives the value "b=c".
            const std::string_view rawValue =
                eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            if (unescape(rawKey, true, key) && unescape(rawValue, true, value)) {
                auto it = query.find(key);
                if (it == query.end())
                    it = query.emplace(key, std::vector<std::string>{}).first;
                it->second.push_back(value);
            }
        }
        if (amp == std::string_view::npos)
            break;
        rawQuery.remove_prefix(amp + 1);
    }
    return query;
}

// The result points into query, so it must not be used after that entry is changed or destroyed.
std::string_view firstValue(const Query& query, std::string_view key) {
    auto it = query.find(key);
    if (it == query.end() || it->second.empty())
        return {};
    return it->second.front();
}

std::optional<std::string> decodePath(std::string_view escapedPath) {
    std::string out;
    if (!unescape(escapedPath, false, out))
        return std::nullopt;
    return out;
}

}  // namespace qh
