/*
 * Moves a request body into a file through two buffers: while the pool writes one batch, fill
 * reads the next. receiveAllButLast must finish first, without an error; it leaves the final batch
 * in batch_, and storeLast writes it, given the n that came back. The buffers are swapped or freed
 * only once the write using them has returned.
 */
#include "cache/upload.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <span>

#include "cache/limits.hpp"
#include "concurrency/blocking_pool.hpp"

namespace qh {

namespace {

constexpr std::size_t copyPiece = std::size_t{32} * 1024;
// Where the first bytes after a pause land before a batch is taken for them.
constexpr std::size_t leadPiece = std::size_t{4} * 1024;

}  // namespace

// An announced 10 KiB gets a 32 KiB batch and 100 KiB gets exactly 100 KiB; 1 MiB, anything longer
// or an unannounced length gets 1 MiB.
Upload::Upload(Request& req, ResponseWriter& w, AtomicFile& file,
               std::optional<std::uint64_t> announced, std::size_t headWanted)
    : req_(req),
      body_(req, w, maxBodySize),
      file_(file),
      size_(announced && *announced < writeBatch
                ? std::max(copyPiece, static_cast<std::size_t>(*announced))
                : writeBatch),
      headWanted_(headWanted) {}

void Upload::keep(const char* data, std::size_t n) {
    received_ += n;
    if (head_.size() < headWanted_)
        head_.append(data, std::min(n, headWanted_ - head_.size()));
}

Awaitable<Filled> Upload::fill(std::unique_ptr<char[]>& memory) {
    Filled f;
    while (!memory && !f.ended && !f.err) {
        // The batch is taken once bytes are here, not while the client is silent.
        std::array<char, leadPiece> lead;
        BodyChunk c = co_await body_.read(std::span<char>(lead));
        if (c.n > 0) {
            // size_ is at least 32 KiB, so the 4 KiB lead always fits.
            memory.reset(new char[size_]);
            std::memcpy(memory.get(), lead.data(), c.n);
            keep(memory.get(), c.n);
        }
        f.n = c.n;
        f.err = std::move(c.err);
        f.ended = c.eof || req_.announcedBodyLeft() == std::optional<std::uint64_t>(0);
    }
    while (!f.ended && !f.err && f.n < size_) {
        // Pausing takes at least one byte in hand: an empty batch waits in read instead, so a
        // paused result always has something to store.
        if (f.n > 0 && !req_.bodyBytesWaiting()) {
            f.paused = true;
            break;
        }
        const std::span<char> room(memory.get() + f.n, std::min(copyPiece, size_ - f.n));
        BodyChunk c = co_await body_.read(room);
        keep(room.data(), c.n);
        f.n += c.n;
        f.err = std::move(c.err);
        // A batch that holds the rest of an announced body is the last one: it goes with the
        // flush.
        f.ended = c.eof || req_.announcedBodyLeft() == std::optional<std::uint64_t>(0);
    }
    co_return f;
}

MaybeError Upload::store(const char* data, std::size_t n) {
    if (!file_.isOpen()) {
        if (MaybeError err = file_.open())
            return err;
    }
    if (MaybeError err = file_.append(data, n))
        return err;
    file_.startWriteback();
    return std::nullopt;
}

Awaitable<Filled> Upload::receiveAllButLast() {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto ex = co_await boost::asio::this_coro::executor;
    Filled filled = co_await fill(batch_);
    while (!filled.err && !filled.ended) {
        const char* data = batch_.get();
        const std::size_t n = filled.n;
        MaybeError failedWrite;
        if (filled.paused) {
            // The client has nothing more on its way: what the batch holds goes to the file,
            // and the memory goes back until bytes arrive again.
            failedWrite = co_await runBlocking([this, data, n] { return store(data, n); });
            // Freed only now, since store reads through data. With batch_ null, the next fill
            // waits with just its 4 KiB lead.
            batch_.reset();
            spare_.reset();
            if (!failedWrite)
                filled = co_await fill(batch_);
        } else {
            // For 1.5 MiB arriving without a pause, the first 1 MiB is stored while the other 512
            // KiB lands in spare_; the swap then makes that the batch storeLast writes.
            auto [failed, next] =
                co_await (runBlocking([this, data, n] { return store(data, n); }) && fill(spare_));
            failedWrite = std::move(failed);
            std::swap(batch_, spare_);
            filled = std::move(next);
        }
        // A failed write replaces whatever error the fill beside it reported, and storing lets the
        // caller tell it from a failure of the body.
        if (failedWrite) {
            filled.err = std::move(failedWrite);
            filled.storing = true;
            break;
        }
        if (MaybeError err = file_.isOpen() ? file_.flushBehindIfDue(ex) : std::nullopt) {
            filled.err = std::move(err);
            filled.storing = true;
            break;
        }
    }
    if (!filled.err) {
        filled.err = co_await file_.settleFlushBehind();
        filled.storing = filled.err.has_value();
    }
    co_return filled;
}

// An empty body comes here with n 0 and no batch, and the file is still opened for it.
MaybeError Upload::storeLast(std::size_t n) {
    if (!file_.isOpen()) {
        if (MaybeError err = file_.open())
            return err;
    }
    return file_.append(batch_.get(), n);
}

}  // namespace qh
