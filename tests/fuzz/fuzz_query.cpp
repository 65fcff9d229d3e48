// Query parsing must never crash, and whatever it yields must be what the pieces say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    qh::Query q = qh::parseQuery(raw);
    std::size_t values = 0;
    for (const auto& [key, list] : q) {
        if (list.empty())
            std::abort();  // a key only exists because a value was appended
        values += list.size();
        for (const auto& v : list) {
            // Decoding only shrinks text ("%xx" -> 1 byte, "+" -> 1 byte).
            if (v.size() > raw.size() || key.size() > raw.size())
                std::abort();
        }
    }
    std::size_t pieces = 1;
    for (char c : raw)
        pieces += c == '&';
    if (values > pieces)
        std::abort();
    if (pieces > qh::maxQueryPieces && !q.empty())
        std::abort();
    if (!q.empty() && qh::firstValue(q, q.begin()->first) != q.begin()->second.front())
        std::abort();
    (void)qh::decodePath(raw);
    return 0;
}
