#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>

#include "cache/atomic_file.hpp"
#include "cache/endpoints.hpp"
#include "cache/refusals.hpp"
#include "cache/whitelist.hpp"
#include "cache/write_turns.hpp"
#include "concurrency/blocking_pool.hpp"
#include "concurrency/keyed_lock.hpp"
#include "http/respond.hpp"
#include "sys/beneath.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"

namespace qh {

namespace {

constexpr std::size_t copyPiece = std::size_t{32} * 1024;
constexpr std::string_view clientGoneMessage = "http: client went away before its write's turn";

// Waits for the name's turn, or for the client to leave first: a client that reset the
// connection, or ended it before its request was whole, holds no place in the queue (nor a
// descriptor) while the turn it waits for may be long in coming. Empty when it left.
Awaitable<KeyedLock::Guard> turnWhileClientStays(Request& req, const std::string& key) {
    using namespace boost::asio::experimental::awaitable_operators;
    KeyedLock::Guard turn = writeTurns().tryLock(key);
    if (turn.held())
        co_return turn;
    auto outcome = co_await (writeTurns().lock(key) || req.untilClientGone());
    if (outcome.index() == 0)
        turn = std::move(std::get<0>(outcome));
    co_return turn;
}

// A body that stopped arriving is the one failure of a write that the log tells: nothing else
// shows that a client holds a name's turn and then sends nothing.
void logIfStalled(const std::string& path, const Error& err) {
    if (err.message == bodyTimeoutMessage)
        logLine("500 write error " + quote(path) + ": " + err.message);
}

// Where the approved path lands. Its directory must itself lie inside the root, since that
// is where the temporary file and the rename happen: a link outside the root that leads in
// is refused here, as replacing it would change something outside. A target that is the root
// itself, or a text that can only name a directory, gets the failure the rename would meet.
enum class Landing { Place, Refused, Directory, Root };

bool isLink(std::string_view path) {
    const Result<struct stat> st = lstatPath(path);
    return st && S_ISLNK(st.value.st_mode);
}

Landing placeOf(std::string_view path, const Approval& a, FilePlace& place, WalkBudget& budget) {
    if (endsAsDirectory(path))
        return Landing::Directory;
    const std::size_t slash = path.rfind('/');
    place.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    place.root = a.root;
    // When the name itself is not a link, its approved form already ends in it. A name not
    // found whole may still be a link to something missing: the approved form then ends
    // where that link leads, and the write replaces the link instead, as it would any other.
    if (a.linkFree || (!a.exists && !isLink(path))) {
        if (a.physical == a.root)
            return Landing::Root;
        place.dir = dirOf(a.physical);
        return Landing::Place;
    }
    const Approval dir = approve(
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1), &budget);
    if (!dir.allowed || dir.root != a.root)
        return a.physical == a.root ? Landing::Root : Landing::Refused;
    place.dir = dir.physical;
    return Landing::Place;
}

// A target that is the root itself, or a text that can only name a directory, is never
// renamed onto; it fails as that rename would, so a client sees the one failure either way.
Error renameOntoDirectoryError(const std::string& path) {
    return renameError(path + std::string(tempSuffix), path, EEXIST);
}

// Finds where the path lands, or answers the request when it lands nowhere a file can be
// written: outside the whitelist, on the root itself, or on a text that can only name a
// directory. Nothing is created beside the root, nor a file inside a directory the text
// names; the directory a trailing "/" names is made, as it would be as a parent.
Awaitable<Step> placeOrRefuse(ResponseWriter& w, const std::string& path, FilePlace& place) {
    std::pair<Approval, Landing> judged;
    if (co_await judgeOrRefuse(
            w, writeEndpoint, path,
            [&path, &place](WalkBudget& budget) {
                Approval a = approve(path, &budget);
                const Landing landing =
                    a.allowed ? placeOf(path, a, place, budget) : Landing::Refused;
                return std::pair(std::move(a), landing);
            },
            judged) == Step::answered)
        co_return Step::answered;
    const Approval& approved = judged.first;
    switch (judged.second) {
        case Landing::Place:
            co_return Step::goOn;
        case Landing::Refused:
            refuseNotInWhitelist(w, writeEndpoint, path);
            co_return Step::answered;
        case Landing::Root:
            sendJSONError(w, 500, renameOntoDirectoryError(path).message);
            co_return Step::answered;
        case Landing::Directory:
            break;
    }
    MaybeError err = co_await runBlocking(
        [&approved] { return makeDirsBeneath(approved.root, approved.physical, newDirMode).err; });
    sendJSONError(w, 500, err ? err->message : renameOntoDirectoryError(path).message);
    co_return Step::answered;
}

// Answers a write whose client left while it waited for its turn. Nobody reads the reply; it
// is written so that the connection settles as after any other failure.
void refuseClientGone(ResponseWriter& w) {
    w.closeAfterReply();
    sendJSONError(w, 500, clientGoneMessage);
}

// What fillBatch read: the batch is full, or the body ended (or failed) first.
struct Filled {
    std::size_t n = 0;
    bool ended = false;
    MaybeError err;
};

Awaitable<Filled> fillBatch(CappedBody& body, const Request& req, std::span<char> batch) {
    Filled f;
    while (!f.ended && f.n < batch.size()) {
        BodyChunk c =
            co_await body.read(batch.subspan(f.n, std::min(copyPiece, batch.size() - f.n)));
        f.n += c.n;
        if (c.err) {
            f.err = std::move(c.err);
            break;
        }
        // A full batch that holds the rest of an announced body is the last one: it goes with
        // the flush.
        f.ended = c.eof || (f.n == batch.size() &&
                            req.announcedBodyLeft() == std::optional<std::uint64_t>(0));
    }
    co_return f;
}

// One write's body on its way into the file. The body is read 32 KiB at a time into a fixed
// batch, and each full batch goes to the file in one hand-off to the blocking pool (a
// hand-off per piece would cost more than the write itself) while the next batch arrives in
// a second buffer. Write-back of what is stored starts at once, so that the flush at the end
// has little left to wait for. The last batch, the flush, the close and the rename share one
// hand-off.
class Upload {
public:
    // The batch is no bigger than the announced body needs, and not zero-filled: a 64 KiB
    // upload should not pay for clearing (and mapping) a 1 MiB buffer.
    Upload(Request& req, ResponseWriter& w, AtomicFile file, std::optional<std::uint64_t> announced)
        : req_(req),
          body_(req, w, maxBodySize),
          size_(announced && *announced < writeBatch
                    ? std::max(copyPiece, static_cast<std::size_t>(*announced))
                    : writeBatch),
          file_(std::move(file)) {}

    AtomicFile& file() { return file_; }

    // Stores every batch but the last, each while the next arrives, and fills the last. The
    // buffers are taken here, not while the write waits for its turn.
    Awaitable<Filled> streamAllButLast();
    // On the pool: the last batch, then the flush, the close and the rename; the file is
    // opened first if it is not yet.
    MaybeError storeLast(std::size_t n);

private:
    Request& req_;
    CappedBody body_;
    std::size_t size_;
    std::unique_ptr<char[]> batchMemory_;
    std::unique_ptr<char[]> spareMemory_;  // only for a body longer than one batch
    std::span<char> batch_;
    std::span<char> spare_;
    AtomicFile file_;
};

Awaitable<Filled> Upload::streamAllButLast() {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto ex = co_await boost::asio::this_coro::executor;
    batchMemory_.reset(new char[size_]);
    batch_ = std::span<char>(batchMemory_.get(), size_);
    Filled filled = co_await fillBatch(body_, req_, batch_);
    while (!filled.err && !filled.ended) {
        if (!spareMemory_) {
            spareMemory_.reset(new char[size_]);
            spare_ = std::span<char>(spareMemory_.get(), size_);
        }
        const char* data = batch_.data();
        const std::size_t n = filled.n;
        auto [failedWrite, next] = co_await (runBlocking([this, data, n]() -> MaybeError {
                                                 if (auto e = file_.append(data, n))
                                                     return e;
                                                 file_.startWriteback();
                                                 return std::nullopt;
                                             }) &&
                                             fillBatch(body_, req_, spare_));
        if (failedWrite) {
            filled.err = std::move(failedWrite);
            break;
        }
        std::swap(batch_, spare_);
        filled = std::move(next);
        if (MaybeError err = file_.flushBehindIfDue(ex)) {
            filled.err = std::move(err);
            break;
        }
    }
    if (!filled.err)
        filled.err = co_await file_.settleFlushBehind();
    co_return filled;
}

MaybeError Upload::storeLast(std::size_t n) {
    if (!file_.isOpen()) {
        if (MaybeError err = file_.open())
            return err;
    }
    if (MaybeError err = file_.append(batch_.data(), n)) {
        file_.abandon();
        return err;
    }
    return file_.commit();
}

}  // namespace

Awaitable<void> handleWrite(ResponseWriter& w, Request& req, const Query& query) {
    std::string_view named;
    if (requirePath(w, writeEndpoint, query, named) == Step::answered)
        co_return;
    const std::string path(named);
    FilePlace place;
    if (co_await placeOrRefuse(w, path, place) == Step::answered)
        co_return;
    const std::string turnName = turnKey(place);
    const std::optional<std::uint64_t> announced = req.announcedBodyLeft();
    Upload upload(req, w, AtomicFile(std::move(place), path), announced);

    // A body announced to fit one batch is read before the file is touched, so that its turn
    // is short and opening, writing, flushing and renaming share a single hand-off: every
    // hand-off waits behind the flushes of other writes on the pool, and that wait, not the
    // disk, was what held concurrent small writes back. Longer bodies take their turn and
    // open the file first, then stream.
    const bool wholeBodyFirst = announced && *announced <= writeBatch;
    KeyedLock::Guard turn;
    if (!wholeBodyFirst) {
        turn = co_await turnWhileClientStays(req, turnName);
        if (!turn.held()) {
            refuseClientGone(w);
            co_return;
        }
        if (MaybeError err = co_await runBlocking([&upload] { return upload.file().open(); })) {
            sendJSONError(w, 500, err->message);
            co_return;
        }
    }
    Filled last = co_await upload.streamAllButLast();
    if (last.err) {
        if (upload.file().isOpen())
            co_await runBlocking([&upload] { upload.file().abandon(); });
        logIfStalled(path, *last.err);
        sendJSONError(w, 500, last.err->message);
        co_return;
    }
    if (wholeBodyFirst) {
        turn = co_await turnWhileClientStays(req, turnName);
        // A client that gave up while its write waited for the turn is not answered by
        // storing its body after all.
        if (!turn.held() || req.checkClientGone()) {
            turn.release();
            refuseClientGone(w);
            co_return;
        }
    }
    MaybeError failure =
        co_await runBlocking([&upload, n = last.n] { return upload.storeLast(n); });
    turn.release();
    if (failure) {
        sendJSONError(w, 500, failure->message);
        co_return;
    }
    const auto stored = static_cast<std::int64_t>(upload.file().size());
    logLine("write ok: " + escapeControls(path) + " (" + std::to_string(stored) + " bytes)");
    sendJSON(w, 200, JsonObject{{"bytes", stored}, {"path", path}});
}

}  // namespace qh
