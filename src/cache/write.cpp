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
#include "concurrency/blocking_pool.hpp"
#include "concurrency/keyed_lock.hpp"
#include "requests/respond.hpp"
#include "sys/beneath.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"

namespace qh {

namespace {

constexpr std::size_t copyPiece = std::size_t{32} * 1024;
constexpr std::size_t writeBatch = 32 * copyPiece;
constexpr std::uint64_t flushBehindEvery = std::uint64_t{32} << 20;
constexpr std::string_view tmpSuffix = ".tmp";
constexpr std::string_view clientGoneMessage = "http: client went away before its write's turn";

// Where a write lands: a directory that is the root or lies below it, in physical form, and
// the target's name in it. The temporary file is the name with ".tmp" appended, beside it.
struct Place {
    std::string root;
    std::string dir;
    std::string name;
    std::string tmpName() const { return name + std::string(tmpSuffix); }
};

// Writes take turns when their targets or temporary files could be one file: "x" writes
// through "x.tmp", which is also a name a client may write. So the turn is keyed by the name
// with every trailing ".tmp" removed, in the approved directory, and with ASCII letters folded,
// since volumes that ignore case give two spellings one file.
KeyedLock& writeTurns() {
    static KeyedLock turns;
    return turns;
}

std::string turnKey(const Place& place) {
    std::string_view name = place.name;
    while (name.size() > tmpSuffix.size() && name.ends_with(tmpSuffix)) name.remove_suffix(tmpSuffix.size());
    std::string key = place.dir + "/" + std::string(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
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

// The texts that messages quote: the client's path, and it with ".tmp" appended.
struct Spelling {
    std::string path;
    std::string tmp;
};

// The temporary file, opened in its approved directory and ours alone to fill.
struct TempFile {
    Fd dir;
    int fd = -1;
    MaybeError err;
};

// Creates the directory's missing elements below the root and opens the temporary file in
// it. Whatever stands at the temporary name and is not a plain file of ours is replaced,
// never written through.
TempFile openTemp(const Place& place, const Spelling& s) {
    TempFile t;
    if ((t.err = makeDirsBeneath(place.root, place.dir, 0755, t.dir))) return t;
    if (int err = openOwnFile(t.dir.get(), place.tmpName(), O_RDWR, 0666, t.fd); err != 0)
        t.err = sysError("open", s.tmp, err);
    return t;
}

// Flushes and closes; a failed flush is reported before a failed close.
MaybeError syncAndClose(int fd, std::string_view tmp) {
    MaybeError failure;
    if (int err = syncFile(fd); err != 0) failure = sysError("sync", tmp, err);
    if (::close(fd) != 0 && !failure) failure = sysError("close", tmp, errno);
    return failure;
}

MaybeError publish(int dir, const Place& place, const Spelling& s) {
    // Renaming a file onto a directory must never be attempted, even where the system allows it.
    struct stat st {};
    int err = lstatIn(dir, place.name, st) == 0 && S_ISDIR(st.st_mode)
                  ? EEXIST
                  : renameIn(dir, place.tmpName(), place.name);
    if (err == 0) return std::nullopt;
    removeIn(dir, place.tmpName());
    return renameError(s.tmp, s.path, err);
}

// Writes what is left of the body, flushes, closes and publishes; on any failure the
// temporary file is closed and removed.
MaybeError finishWrite(TempFile& t, const char* data, std::size_t n, const Place& place,
                       const Spelling& s) {
    MaybeError err = writeAll(t.fd, data, n, s.tmp);
    if (err) {
        ::close(t.fd);
    } else {
        // The rename only promises old-or-new content if the new content is on stable storage
        // before the name points at it; without the flush a crash after our 200 can leave the
        // target empty.
        err = syncAndClose(t.fd, s.tmp);
    }
    t.fd = -1;
    if (err) {
        removeIn(t.dir.get(), place.tmpName());
        return err;
    }
    return publish(t.dir.get(), place, s);
}

void abandon(TempFile& t, const Place& place) {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    if (t.dir) removeIn(t.dir.get(), place.tmpName());
}

// Where the approved path lands. Its directory must itself lie inside the root, since that
// is where the temporary file and the rename happen: a link outside the root that leads in
// is refused here, as replacing it would change something outside. A target that is the root
// itself, or a text that can only name a directory, gets the failure the rename would meet.
enum class Landing { Place, Refused, Directory, Root };

Landing placeOf(std::string_view path, const Approval& a, Place& place) {
    if (endsAsDirectory(path)) return Landing::Directory;
    const std::size_t slash = path.rfind('/');
    place.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    place.root = a.root;
    // When the name itself is not a link, its approved form already ends in it.
    if (a.linkFree || !a.exists) {
        if (a.physical == a.root) return Landing::Root;
        place.dir = dirOf(a.physical);
        return Landing::Place;
    }
    const Approval dir = approve(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
    if (!dir.allowed || dir.root != a.root) return a.physical == a.root ? Landing::Root : Landing::Refused;
    place.dir = dir.physical;
    return Landing::Place;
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
    const Spelling spelling{path, path + std::string(tmpSuffix)};
    Place place;
    const Approval approved = approve(path);
    const Landing landing = approved.allowed ? placeOf(path, approved, place) : Landing::Refused;
    if (landing == Landing::Refused) {
        logLine("403 write not in whitelist: " + quote(path));
        sendJSONError(w, 403, "path not in whitelist");
        co_return;
    }
    if (landing != Landing::Place) {
        // Nothing is created beside the root, nor a file inside a directory the text names;
        // the directory a trailing "/" names is made, as it would be as a parent.
        MaybeError err;
        if (landing == Landing::Directory) {
            err = co_await runBlocking([&approved] {
                Fd dir;
                return makeDirsBeneath(approved.root, approved.physical, 0755, dir);
            });
        }
        sendJSONError(w, 500, err ? err->message : renameError(spelling.tmp, path, EEXIST).message);
        co_return;
    }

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
    // A body announced to fit one batch is read before the file is touched, so that its turn
    // is short and opening, writing, flushing and renaming share a single hand-off: every
    // hand-off waits behind the flushes of other writes on the pool, and that wait, not the
    // disk, was what held concurrent small writes back. Longer bodies take their turn and
    // open the file first, then stream.
    const bool wholeBodyFirst = announced && *announced <= writeBatch;
    const std::string turnName = turnKey(place);
    KeyedLock::Guard turn;
    TempFile temp;
    if (!wholeBodyFirst) {
        turn = co_await writeTurns().lock(turnName);
        temp = co_await runBlocking([&place, &spelling] { return openTemp(place, spelling); });
        if (temp.err) {
            sendJSONError(w, 500, temp.err->message);
            co_return;
        }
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
        const int fd = temp.fd;
        auto [failedWrite, next] = co_await (runBlocking([fd, data, n, offset, &spelling]() -> MaybeError {
            if (auto e = writeAll(fd, data, n, spelling.tmp)) return e;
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
        if (int err = behind.startIfDue(ex, temp.fd, static_cast<std::uint64_t>(stored)); err != 0) {
            filled.err = sysError("sync", spelling.tmp, err);
            break;
        }
    }
    if (!filled.err) {
        if (int err = co_await behind.finish(); err != 0) filled.err = sysError("sync", spelling.tmp, err);
    }
    if (MaybeError failure = std::move(filled.err)) {
        if (temp.fd >= 0) co_await runBlocking([&temp, &place] { abandon(temp, place); });
        sendJSONError(w, 500, failure->message);
        co_return;
    }

    const char* data = batch.data();
    const std::size_t n = filled.n;
    if (wholeBodyFirst) {
        turn = co_await writeTurns().lock(turnName);
        // A client that gave up while its write waited for the turn is not answered by
        // storing its body after all.
        if (req.clientGone()) {
            turn.release();
            w.closeAfterReply();
            sendJSONError(w, 500, clientGoneMessage);
            co_return;
        }
    }
    MaybeError failure = co_await runBlocking([&temp, &place, &spelling, data, n]() -> MaybeError {
        if (temp.fd < 0) {
            temp = openTemp(place, spelling);
            if (temp.err) return temp.err;
        }
        return finishWrite(temp, data, n, place, spelling);
    });
    turn.release();
    if (failure) {
        sendJSONError(w, 500, failure->message);
        co_return;
    }
    stored += static_cast<std::int64_t>(n);
    logLine("write ok: " + escapeControls(path) + " (" + std::to_string(stored) + " bytes)");
    sendJSON(w, 200, JsonObject{{"bytes", stored}, {"path", path}});
}

}  // namespace qh
