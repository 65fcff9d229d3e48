#pragma once
// Beast's strict request-line and header parser, with our own storage: Beast's field
// container cannot hold a target or a field value over 64 KiB, while clients may send a
// header block of up to a mebibyte. Body bytes go straight into the reader's buffer.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace qh {

// A request's header fields, packed one after another in a single buffer, each name and value
// after its length. A header block of a mebibyte then costs about a mebibyte however many
// fields it holds: a container entry per field (two strings each) cost more than ten times
// what a client sent in short fields, and a client can hold its request open with them.
class FieldStore {
public:
    std::size_t size() const { return count_; }
    void clear() {
        bytes_.clear();
        count_ = 0;
    }
    void add(std::string_view name, std::string_view value) {
        putLength(name.size());
        bytes_.append(name);
        putLength(value.size());
        bytes_.append(value);
        ++count_;
    }
    // Calls f(name, value) for each field in the order they came, until f returns true.
    template <class F>
    bool any(F&& f) const {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const std::string_view name = takeText(at);
            const std::string_view value = takeText(at);
            if (f(name, value))
                return true;
        }
        return false;
    }
    // Gives back what an unusually large block grew, so that an idle connection holds little.
    void trim(std::size_t keepBytes) {
        if (bytes_.capacity() > keepBytes)
            std::string().swap(bytes_);
        count_ = 0;
    }

private:
    // Seven bits a byte, low bits first; the top bit says that more follow.
    void putLength(std::size_t n) {
        while (n >= 0x80) {
            bytes_.push_back(static_cast<char>((n & 0x7f) | 0x80));
            n >>= 7;
        }
        bytes_.push_back(static_cast<char>(n));
    }
    std::string_view takeText(std::size_t& at) const {
        std::size_t n = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(bytes_[at++]);
            n |= static_cast<std::size_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        const std::string_view text(bytes_.data() + at, n);
        at += n;
        return text;
    }

    std::string bytes_;
    std::size_t count_ = 0;
};

// Where a connection's requests keep their request line and fields. It outlives each
// request's parser, so a keep-alive connection reuses its capacity instead of allocating
// anew for every request; what an unusually large request grew is given back before the
// next one, since an idle connection should hold little.
struct RequestStore {
    std::string method;
    std::string target;
    FieldStore fields;

    void trim() {
        constexpr std::size_t keepBytes = 4096;
        fields.trim(keepBytes);
        trimText(method, keepBytes);
        trimText(target, keepBytes);
    }

private:
    static void trimText(std::string& s, std::size_t keepBytes) {
        if (s.capacity() > keepBytes)
            std::string().swap(s);
    }
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    using error_code = boost::beast::error_code;

    explicit RequestParser(RequestStore& store) : store_(store) {
        store_.trim();
        store_.fields.clear();
    }

    const std::string& method() const { return store_.method; }
    const std::string& target() const { return store_.target; }
    int version() const { return version_; }

    // First value of a field, matched without regard to case; empty when absent.
    std::string_view field(std::string_view name) const {
        std::string_view found;
        store_.fields.any([&](std::string_view n, std::string_view v) {
            if (!equalsNoCase(n, name))
                return false;
            found = v;
            return true;
        });
        return found;
    }
    // The transfer codings that the Transfer-Encoding fields name, all of them in order, are
    // exactly one: chunked.
    bool chunkedAlone() const {
        std::size_t codings = 0;
        bool chunked = false;
        store_.fields.any([&](std::string_view name, std::string_view list) {
            if (!equalsNoCase(name, "Transfer-Encoding"))
                return false;
            while (!list.empty()) {
                const std::size_t comma = list.find(',');
                std::string_view coding = list.substr(0, comma);
                list =
                    comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
                while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
                    coding.remove_prefix(1);
                while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
                    coding.remove_suffix(1);
                if (coding.empty())
                    continue;  // an empty list element names nothing
                ++codings;
                chunked = equalsNoCase(coding, "chunked");
            }
            return false;
        });
        return codings == 1 && chunked;
    }
    bool hasField(std::string_view name) const {
        return store_.fields.any(
            [&](std::string_view n, std::string_view) { return equalsNoCase(n, name); });
    }

    // Where the next body bytes go; afterwards, how many were placed there.
    void setSink(std::span<char> sink) {
        sink_ = sink;
        placed_ = 0;
    }
    std::size_t placed() const { return placed_; }

    // A chunked body whose next bytes are a chunk-size line or, after the last chunk, the
    // trailer section: framing that is buffered whole before it is parsed.
    bool betweenChunks() const { return chunked() && !is_done() && chunkLeft_ == 0; }

private:
    static bool equalsNoCase(std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z')
                x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z')
                y = static_cast<char>(y - 'A' + 'a');
            if (x != y)
                return false;
        }
        return true;
    }

    std::size_t take(std::string_view body, error_code& ec) {
        std::size_t room = sink_.size() - placed_;
        std::size_t n = body.size() < room ? body.size() : room;
        if (n > 0)
            std::memcpy(sink_.data() + placed_, body.data(), n);
        placed_ += n;
        if (n < body.size())
            ec = boost::beast::http::error::need_buffer;
        return n;
    }

    void on_request_impl(boost::beast::http::verb, boost::beast::string_view methodStr,
                         boost::beast::string_view target, int version, error_code&) override {
        store_.method.assign(methodStr.data(), methodStr.size());
        store_.target.assign(target.data(), target.size());
        version_ = version;
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
        ec = boost::beast::http::error::bad_method;
    }
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                       boost::beast::string_view value, error_code&) override {
        // Fields after the header block are a chunked body's trailers: not request headers,
        // and nothing here uses them.
        if (is_header_done())
            return;
        store_.fields.add({name.data(), name.size()}, {value.data(), value.size()});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
        return take({body.data(), body.size()}, ec);
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code&) override {
        chunkLeft_ = size;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   error_code& ec) override {
        const std::size_t n = take({body.data(), body.size()}, ec);
        chunkLeft_ -= n;
        return n;
    }
    void on_finish_impl(error_code&) override {}

    RequestStore& store_;
    int version_ = 11;
    std::span<char> sink_;
    std::size_t placed_ = 0;
    std::uint64_t chunkLeft_ = 0;
};

}  // namespace qh
