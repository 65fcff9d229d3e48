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
#include <utility>
#include <vector>

namespace qh {

// Where a connection's requests keep their request line and fields. It outlives each
// request's parser, so a keep-alive connection reuses its capacity instead of allocating
// anew for every request; what an unusually large request grew is given back before the
// next one, since an idle connection should hold little.
struct RequestStore {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t count = 0;

    void trim() {
        constexpr std::size_t keepFields = 32;
        if (fields.size() > keepFields) {
            fields.resize(keepFields);
            fields.shrink_to_fit();
        }
        for (auto& f : fields) {
            trimText(f.first);
            trimText(f.second);
        }
        trimText(method);
        trimText(target);
    }

private:
    static void trimText(std::string& s) {
        constexpr std::size_t keepBytes = 1024;
        if (s.capacity() > keepBytes) std::string().swap(s);
    }
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    using error_code = boost::beast::error_code;

    explicit RequestParser(RequestStore& store) : store_(store) {
        store_.trim();
        store_.count = 0;
    }

    const std::string& method() const { return store_.method; }
    const std::string& target() const { return store_.target; }
    int version() const { return version_; }

    // First value of a field, matched without regard to case; empty when absent.
    std::string_view field(std::string_view name) const {
        for (std::size_t i = 0; i < store_.count; ++i)
            if (equalsNoCase(store_.fields[i].first, name)) return store_.fields[i].second;
        return {};
    }
    // The transfer codings that the Transfer-Encoding fields name, all of them in order, are
    // exactly one: chunked.
    bool chunkedAlone() const {
        std::size_t codings = 0;
        bool chunked = false;
        for (std::size_t i = 0; i < store_.count; ++i) {
            if (!equalsNoCase(store_.fields[i].first, "Transfer-Encoding")) continue;
            std::string_view list = store_.fields[i].second;
            while (!list.empty()) {
                const std::size_t comma = list.find(',');
                std::string_view coding = list.substr(0, comma);
                list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
                while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
                while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
                if (coding.empty()) continue;  // an empty list element names nothing
                ++codings;
                chunked = equalsNoCase(coding, "chunked");
            }
        }
        return codings == 1 && chunked;
    }
    bool hasField(std::string_view name) const {
        for (std::size_t i = 0; i < store_.count; ++i)
            if (equalsNoCase(store_.fields[i].first, name)) return true;
        return false;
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
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    }

    std::size_t take(std::string_view body, error_code& ec) {
        std::size_t room = sink_.size() - placed_;
        std::size_t n = body.size() < room ? body.size() : room;
        if (n > 0) std::memcpy(sink_.data() + placed_, body.data(), n);
        placed_ += n;
        if (n < body.size()) ec = boost::beast::http::error::need_buffer;
        return n;
    }

    void on_request_impl(boost::beast::http::verb, boost::beast::string_view methodStr, boost::beast::string_view target,
                         int version, error_code&) override {
        store_.method.assign(methodStr.data(), methodStr.size());
        store_.target.assign(target.data(), target.size());
        version_ = version;
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
        ec = boost::beast::http::error::bad_method;
    }
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code&) override {
        // Fields after the header block are a chunked body's trailers: not request headers,
        // and nothing here uses them.
        if (is_header_done()) return;
        if (store_.count == store_.fields.size()) store_.fields.emplace_back();
        auto& f = store_.fields[store_.count++];
        f.first.assign(name.data(), name.size());
        f.second.assign(value.data(), value.size());
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take({body.data(), body.size()}, ec); }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code&) override {
        chunkLeft_ = size;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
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
