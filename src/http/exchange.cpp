#include "http/exchange.hpp"

#include <algorithm>

namespace qh {

void ResponseWriter::writeHeader(int status) {
    if (statusWritten_)
        return;
    status_ = status;
    statusWritten_ = true;
    headers_.freeze();
}

void ResponseWriter::write(std::string_view bytes) {
    if (!statusWritten_)
        writeHeader(200);
    body_.append(bytes);
}

std::span<char> ResponseWriter::bodyRoom(std::size_t n) {
    roomAt_ = body_.size();
    body_.resize(roomAt_ + n);
    return {body_.data() + roomAt_, n};
}

void ResponseWriter::keepRoom(std::size_t n) {
    body_.resize(std::min(body_.size(), roomAt_ + n));
}

Awaitable<bool> ResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    if (!statusWritten_)
        writeHeader(200);
    co_return co_await io_->sendFile(*this, fd, offset, length);
}

Awaitable<bool> ResponseWriter::flush() {
    if (!statusWritten_)
        writeHeader(200);
    co_return co_await io_->flush(*this);
}

void ResponseWriter::closeAfterReply() {
    close_ = true;
    if (!statusWritten_)
        headers_.set("Connection", "close");
}

void textError(ResponseWriter& w, int status, std::string_view message) {
    w.header().del("Content-Length");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(message);
    w.write("\n");
}

Awaitable<BodyChunk> CappedBody::read(std::span<char> buf) {
    if (failed_)
        co_return BodyChunk{0, false, Error{std::string(bodyTooLargeMessage)}};
    // A body announced longer than the cap is refused before any of it is read, so a client
    // waiting for "100 Continue" is not invited to send it.
    if (auto announced = io_->bodyRemaining();
        announced && *announced > static_cast<std::uint64_t>(remaining_)) {
        failed_ = true;
        w_->closeAfterReply();
        co_return BodyChunk{0, false, Error{std::string(bodyTooLargeMessage)}};
    }
    // Ask for one byte past the cap at most: enough to tell a body of exactly the cap from
    // a longer one.
    std::size_t ask =
        std::min<std::uint64_t>(buf.size(), static_cast<std::uint64_t>(remaining_) + 1);
    if (ask == 0)
        co_return BodyChunk{};
    BodyChunk c = co_await io_->readBody(buf.first(ask));
    if (c.err || c.eof)
        co_return c;
    if (c.n > static_cast<std::uint64_t>(remaining_)) {
        c.n = static_cast<std::size_t>(remaining_);
        remaining_ = 0;
        failed_ = true;
        w_->closeAfterReply();
        c.err = Error{std::string(bodyTooLargeMessage)};
        co_return c;
    }
    remaining_ -= static_cast<std::int64_t>(c.n);
    co_return c;
}

}  // namespace qh
