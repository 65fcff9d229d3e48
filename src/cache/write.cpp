#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cache/endpoints.hpp"
#include "cache/whitelist.hpp"
#include "http/keyed_lock.hpp"
#include "requests/respond.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"

namespace qh {

namespace {

constexpr std::size_t copyPiece = std::size_t{32} * 1024;
constexpr std::size_t writeBatch = 32 * copyPiece;
constexpr std::uint64_t flushBehindEvery = std::uint64_t{32} << 20;

// Two writes to one target share its temporary file; they take turns, keyed by the file's
// identity (device and inode) rather than by its spelling. Every spelling of the same file
// ("a//b", a path through a linked directory or through "..", and on volumes that ignore case
// or normalise names, a differently written name) meets under one key, while unrelated targets
// proceed at once.
KeyedLock& tempFileLocks() {
    static KeyedLock locks;
    return locks;
}

std::string identityKey(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

MaybeError writeAll(int fd, const char* p, std::size_t n, std::string_view tmp) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return sysError("write", tmp, errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return std::nullopt;
}

// The temporary file as opened, before it is ours to truncate.
struct Opened {
    MaybeError parentFailure;  // the parent directories could not be made
    int err = 0;
    int fd = -1;
    struct stat st {};
};

Opened openUntruncated(const std::string& tmp) {
    Opened o;
    if ((o.err = openPath(tmp, O_RDWR | O_CREAT | O_CLOEXEC, 0666, o.fd)) != 0) return o;
    if (::fstat(o.fd, &o.st) != 0) {
        o.err = errno;
        ::close(o.fd);
        o.fd = -1;
    }
    return o;
}

// Whether the name still leads to the file we queued on; if so it is truncated for our body.
// Returns the errno of a failed truncation, or -1 when the name has moved on to another file.
int claimIfStillThere(const std::string& tmp, int fd, const struct stat& opened) {
    struct stat now {};
    if (statPath(tmp, now) != 0 || !sameFile(now, opened)) return -1;
    return ::ftruncate(fd, 0) == 0 ? 0 : errno;
}

// Flushes and closes; a failed flush is reported before a failed close.
MaybeError syncAndClose(int fd, const std::string& tmp) {
    MaybeError failure;
    if (int err = syncFile(fd); err != 0) failure = sysError("sync", tmp, err);
    if (::close(fd) != 0 && !failure) failure = sysError("close", tmp, errno);
    return failure;
}

MaybeError publish(const std::string& tmp, const std::string& path) {
    // Renaming a file onto a directory must never be attempted, even where the system allows it.
    struct stat st {};
    int err = lstatPath(path, st) == 0 && S_ISDIR(st.st_mode) ? EEXIST : renamePath(tmp, path);
    if (err == 0) return std::nullopt;
    removePath(tmp);
    return renameError(tmp, path, err);
}

// Writes what is left of the body, flushes, closes and publishes; on any failure the
// temporary file is closed and removed.
MaybeError finishWrite(int fd, const char* data, std::size_t n, const std::string& tmp,
                       const std::string& path) {
    MaybeError err = writeAll(fd, data, n, tmp);
    if (err) {
        ::close(fd);
    } else {
        // The rename only promises old-or-new content if the new content is on stable storage
        // before the name points at it; without the flush a crash after our 200 can leave the
        // target empty.
        err = syncAndClose(fd, tmp);
    }
    if (err) {
        removePath(tmp);
        return err;
    }
    return publish(tmp, path);
}

// The parents, the open and, when no other write holds the file, the claim: one hand-off.
struct Attempt {
    Opened opened;
    KeyedLock::Guard turn;  // held when the claim below was made
    // claimIfStillThere's answer, or notTried when another write held the file.
    int claim = notTried;
    static constexpr int notTried = -2;
};

Attempt openAndTryClaim(const std::string& parent, const std::string& tmp) {
    Attempt a;
    if ((a.opened.parentFailure = mkdirAll(parent, 0755))) return a;
    a.opened = openUntruncated(tmp);
    if (a.opened.err != 0) return a;
    if (auto turn = tempFileLocks().tryLock(identityKey(a.opened.st))) {
        a.claim = claimIfStillThere(tmp, a.opened.fd, a.opened.st);
        if (a.claim == 0) a.turn = std::move(*turn);
    }
    return a;
}

struct Claimed {
    int fd = -1;
    KeyedLock::Guard turn;
    bool replied = false;  // an error reply was sent instead
};

// Open without truncating to learn which file the name leads to, queue on that file, and only
// truncate once it is ours. While we queued, the writer ahead of us may have renamed that very
// file onto its target; it is then the published target and must not be touched, so we start
// over with whatever file the name leads to now. `first` is an attempt already made.
Awaitable<Claimed> claimTempFile(ResponseWriter& w, const std::string& parent,
                                 const std::string& tmp, std::optional<Attempt> first) {
    Claimed c;
    while (true) {
        Attempt a;
        if (first) {
            a = std::move(*first);
            first.reset();
        } else {
            a = co_await runBlocking([&parent, &tmp] { return openAndTryClaim(parent, tmp); });
        }
        if (a.opened.parentFailure) {
            sendJSONError(w, 500, a.opened.parentFailure->message);
            c.replied = true;
            co_return c;
        }
        if (a.opened.err != 0) {
            sendJSONError(w, 500, sysError("open", tmp, a.opened.err).message);
            c.replied = true;
            co_return c;
        }
        const int fd = a.opened.fd;
        int claim = a.claim;
        if (claim == Attempt::notTried) {
            a.turn = co_await tempFileLocks().lock(identityKey(a.opened.st));
            const struct stat st = a.opened.st;
            claim = co_await runBlocking([&tmp, fd, st] { return claimIfStillThere(tmp, fd, st); });
        }
        if (claim == 0) {
            c.fd = fd;
            c.turn = std::move(a.turn);
            co_return c;
        }
        co_await runBlocking([fd] { return ::close(fd); });
        if (claim > 0) {
            // The truncation belongs to opening the temporary file, so its failure reads as one.
            co_await runBlocking([&tmp] { return removePath(tmp); });
            sendJSONError(w, 500, sysError("open", tmp, claim).message);
            c.replied = true;
            co_return c;
        }
        a.turn.release();
    }
}

// Flushes what a long upload has stored so far while the rest of it arrives. Starting the
// write-back is not enough: the drive's own cache is emptied only by a flush, and one flush
// for a whole 200 MiB body took longer, after the last byte arrived, than all of the writes.
// Flushed in steps behind the transfer, that work overlaps it and the last flush finds little
// left. The flush runs on a descriptor of its own, so it never outlives the one it was given.
class FlushBehind {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

public:
    // Starts a flush when enough is stored since the last one and none is running. Returns
    // the errno of a flush that has failed: the data it covered may be lost, and a later flush
    // of the same open file need not say so again.
    int startIfDue(const boost::asio::any_io_executor& ex, int fd, std::uint64_t stored) {
        if (int err = collect(); err != 0) return err;
        if (running_ || stored - startedAt_ < flushBehindEvery) return 0;
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return 0;  // the final flush still covers everything
        if (!done_) done_ = std::make_shared<Channel>(ex, 1);
        running_ = true;
        startedAt_ = stored;
        boost::asio::post(blockingPool(), [copy, done = done_] {
            const int err = syncFile(copy);
            ::close(copy);
            done->try_send(boost::system::error_code{}, err);
        });
        return 0;
    }

    // Waits for the flush still running, if any; returns its errno.
    Awaitable<int> finish() {
        if (!running_) co_return 0;
        running_ = false;
        auto [ec, err] = co_await done_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return ec ? EIO : err;
    }

private:
    int collect() {
        int result = 0;
        if (running_ && done_->try_receive([&result](boost::system::error_code, int err) { result = err; }))
            running_ = false;
        return result;
    }

    std::shared_ptr<Channel> done_;
    bool running_ = false;
    std::uint64_t startedAt_ = 0;  // bytes stored when the last flush started
};

// What fillBatch read: the batch is full, or the body ended (or failed) first.
struct Filled {
    std::size_t n = 0;
    bool ended = false;
    MaybeError err;
};

Awaitable<Filled> fillBatch(CappedBody& body, ExchangeIo& io, std::span<char> batch) {
    Filled f;
    while (!f.ended && f.n < batch.size()) {
        BodyChunk c = co_await body.read(batch.subspan(f.n, std::min(copyPiece, batch.size() - f.n)));
        f.n += c.n;
        if (c.err) {
            f.err = std::move(c.err);
            break;
        }
        // A full batch that holds the rest of an announced body is the last one: it goes with
        // the flush.
        f.ended = c.eof || (f.n == batch.size() && io.bodyRemaining() == std::optional<std::uint64_t>(0));
    }
    co_return f;
}

}  // namespace

// Every file-system call below runs on the blocking pool: under write-back pressure the kernel
// makes even a write(), a close() or a metadata change wait for the disk, and on an event-loop
// thread that wait would stall every connection served there (/health included).
Awaitable<void> handleWrite(ResponseWriter& w, Request& req, const Query& query) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string path(firstValue(query, "path"));
    if (path.empty()) {
        sendJSONError(w, 400, "missing path");
        co_return;
    }
    if (!isAllowed(path)) {
        logLine("403 write not in whitelist: " + quote(path));
        sendJSONError(w, 403, "path not in whitelist");
        co_return;
    }
    const std::string parent = dirOf(path);
    const std::string tmp = path + ".tmp";

    // The body is read 32 KiB at a time into a fixed batch, and each full batch goes to the
    // file in one hand-off to the blocking pool (a hand-off per piece would cost more than the
    // write itself) while the next batch arrives in a second buffer. Write-back of what is
    // stored starts at once, so that the flush at the end has little left to wait for. The
    // last batch, the flush, the close and the rename share one hand-off.
    CappedBody body(req, w, maxBodySize);
    // No bigger than the announced body needs, and not zero-filled: a 64 KiB upload should not
    // pay for clearing (and mapping) a 1 MiB buffer.
    std::size_t batchSize = writeBatch;
    const std::optional<std::uint64_t> announced = req.io->bodyRemaining();
    if (announced && *announced < writeBatch)
        batchSize = std::max(copyPiece, static_cast<std::size_t>(*announced));
    // A body announced to fit one batch is read before the file is touched, so that opening,
    // claiming, writing, flushing and renaming share a single hand-off: every hand-off waits
    // behind the flushes of other writes on the pool, and that wait, not the disk, was what
    // held concurrent small writes back. Longer bodies claim the file first and stream.
    const bool wholeBodyFirst = announced && *announced <= writeBatch;
    int fd = -1;
    KeyedLock::Guard turn;
    if (!wholeBodyFirst) {
        Claimed c = co_await claimTempFile(w, parent, tmp, std::nullopt);
        if (c.replied) co_return;
        fd = c.fd;
        turn = std::move(c.turn);
    }

    std::unique_ptr<char[]> batchMemory(new char[batchSize]);
    std::span<char> batch(batchMemory.get(), batchSize);
    std::unique_ptr<char[]> spareMemory;  // only for a body longer than one batch
    std::span<char> spare;
    std::int64_t stored = 0;
    FlushBehind behind;
    const auto ex = co_await boost::asio::this_coro::executor;
    Filled filled = co_await fillBatch(body, *req.io, batch);
    while (!filled.err && !filled.ended) {
        if (!spareMemory) {
            spareMemory.reset(new char[batchSize]);
            spare = std::span<char>(spareMemory.get(), batchSize);
        }
        const char* data = batch.data();
        const std::size_t n = filled.n;
        const auto offset = static_cast<std::uint64_t>(stored);
        auto [failedWrite, next] = co_await (runBlocking([fd, data, n, offset, &tmp]() -> MaybeError {
            if (auto e = writeAll(fd, data, n, tmp)) return e;
            startWriteback(fd, offset, n);
            return std::nullopt;
        }) && fillBatch(body, *req.io, spare));
        if (failedWrite) {
            filled.err = std::move(failedWrite);
            break;
        }
        stored += static_cast<std::int64_t>(n);
        std::swap(batch, spare);
        filled = std::move(next);
        if (int err = behind.startIfDue(ex, fd, static_cast<std::uint64_t>(stored)); err != 0) {
            filled.err = sysError("sync", tmp, err);
            break;
        }
    }
    if (!filled.err) {
        if (int err = co_await behind.finish(); err != 0) filled.err = sysError("sync", tmp, err);
    }

    if (MaybeError failure = std::move(filled.err)) {
        if (fd >= 0) {
            co_await runBlocking([fd, &tmp] {
                ::close(fd);
                return removePath(tmp);
            });
        }
        sendJSONError(w, 500, failure->message);
        co_return;
    }
    const char* data = batch.data();
    const std::size_t n = filled.n;
    MaybeError failure;
    if (fd < 0) {
        struct OneHop {
            Attempt attempt;
            MaybeError failure;
        };
        OneHop h = co_await runBlocking([&parent, &tmp, &path, data, n] {
            OneHop r{openAndTryClaim(parent, tmp), std::nullopt};
            if (r.attempt.claim == 0) r.failure = finishWrite(r.attempt.opened.fd, data, n, tmp, path);
            return r;
        });
        if (h.attempt.claim == 0) {
            turn = std::move(h.attempt.turn);
            failure = std::move(h.failure);
        } else {
            // Another write holds the file, or the name moved on: queue as a streamed write would.
            Claimed c = co_await claimTempFile(w, parent, tmp, std::move(h.attempt));
            if (c.replied) co_return;
            turn = std::move(c.turn);
            fd = c.fd;
        }
    }
    if (fd >= 0) {
        failure = co_await runBlocking(
            [fd, data, n, &tmp, &path] { return finishWrite(fd, data, n, tmp, path); });
    }
    if (failure) {
        sendJSONError(w, 500, failure->message);
        co_return;
    }
    stored += static_cast<std::int64_t>(n);
    turn.release();
    logLine("write ok: " + escapeControls(path) + " (" + std::to_string(stored) + " bytes)");
    sendJSON(w, 200, JsonObject{{"bytes", stored}, {"path", path}});
}

}  // namespace qh
