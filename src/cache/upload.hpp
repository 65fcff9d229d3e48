#pragma once
// A request body on its way into the file that will replace its target. The body is read in
// 32 KiB pieces into a batch, and each batch goes to the file in one hand-off to the blocking
// pool (a hand-off per piece would cost more than the write itself) while the next batch
// arrives in a second buffer. Nothing is held at the client's pace: when the client has
// nothing more on its way, what the batch holds goes to the file at once and its memory is
// given back until bytes arrive again, so a stalled upload costs a few KiB, not a batch.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cache/atomic_file.hpp"
#include "concurrency/awaitable.hpp"
#include "http/exchange.hpp"
#include "sys/error.hpp"

namespace qh {

// What a fill of the batch read: the batch is full, the body ended (or failed) first, or the
// client has nothing more on its way for now.
struct Filled {
    std::size_t n = 0;
    bool ended = false;
    bool paused = false;
    MaybeError err;
    bool storing = false;  // err is the file's, not the body's
};

class Upload {
public:
    // The batch is no bigger than the announced body needs, and not zero-filled: a 64 KiB
    // upload should not pay for clearing (and mapping) a 1 MiB buffer. `headWanted` of the
    // body's first bytes are kept aside for the caller.
    Upload(Request& req, ResponseWriter& w, AtomicFile& file,
           std::optional<std::uint64_t> announced, std::size_t headWanted = 0);

    // Reads the body, storing every batch but the last (the file is opened at the first
    // hand-off if it is not open yet); the last batch stays for storeLast. Its n is that
    // batch's length.
    Awaitable<Filled> receiveAllButLast();
    // On the pool: stores the last batch's n bytes, opening the file first if it is not yet.
    MaybeError storeLast(std::size_t n);
    const std::string& head() const { return head_; }
    std::uint64_t received() const { return received_; }

private:
    Awaitable<Filled> fill(std::unique_ptr<char[]>& memory);
    MaybeError store(const char* data, std::size_t n);
    void keep(const char* data, std::size_t n);

    Request& req_;
    CappedBody body_;
    AtomicFile& file_;
    std::size_t size_;
    std::size_t headWanted_;
    std::string head_;
    std::uint64_t received_ = 0;
    std::unique_ptr<char[]> batch_;
    std::unique_ptr<char[]> spare_;  // only for a body longer than one batch
};

}  // namespace qh
