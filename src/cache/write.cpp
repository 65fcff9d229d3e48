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
#include "cache/upload.hpp"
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

constexpr std::string_view clientGoneMessage = "http: client went away before its write's turn";

// Waits for the name's turn, or for the client to leave first: a client that reset the
// connection holds no place in the queue (nor a descriptor) while other writes name their
// files. Empty when it left.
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
// shows that a client began a write and then sent nothing.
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
    AtomicFile file(std::move(place), path);
    Upload upload(req, w, file, announced);

    // The body goes into a file of this write's own as it arrives, and the name's turn is
    // taken only to name it, so that no write ever waits for another client's bytes. A body
    // announced to fit one batch is read before the file is touched, so that opening,
    // writing, flushing and renaming share a single hand-off: every hand-off waits behind the
    // flushes of other writes on the pool, and that wait, not the disk, was what held
    // concurrent small writes back. A longer body opens its file first, so that a file that
    // cannot be made is answered before the body is read.
    if (!(announced && *announced <= writeBatch)) {
        if (MaybeError err = co_await runBlocking([&file] { return file.open(); })) {
            sendJSONError(w, 500, err->message);
            co_return;
        }
    }
    Filled last = co_await upload.receiveAllButLast();
    MaybeError failure = std::move(last.err);
    // A file already open holds more than one batch, or a body that paused: its last batch and
    // its flush, which may be long, come before the turn.
    const bool flushFirst = !failure && file.isOpen();
    if (flushFirst) {
        failure = co_await runBlocking([&upload, &file, n = last.n]() -> MaybeError {
            if (MaybeError err = upload.storeLast(n))
                return err;
            return file.flush();
        });
    }
    if (failure) {
        if (file.isOpen())
            co_await runBlocking([&file] { file.abandon(); });
        logIfStalled(path, *failure);
        sendJSONError(w, 500, failure->message);
        co_return;
    }
    KeyedLock::Guard turn = co_await turnWhileClientStays(req, turnName);
    // A client that gave up while its write waited for the turn is not answered by storing
    // its body after all.
    if (!turn.held() || req.checkClientGone()) {
        turn.release();
        if (file.isOpen())
            co_await runBlocking([&file] { file.abandon(); });
        refuseClientGone(w);
        co_return;
    }
    failure = co_await runBlocking([&upload, &file, flushFirst, n = last.n]() -> MaybeError {
        if (flushFirst)
            return file.publish();
        if (MaybeError err = upload.storeLast(n)) {
            file.abandon();
            return err;
        }
        return file.commit();
    });
    turn.release();
    if (failure) {
        sendJSONError(w, 500, failure->message);
        co_return;
    }
    const auto stored = static_cast<std::int64_t>(file.size());
    logLine("write ok: " + escapeControls(path) + " (" + std::to_string(stored) + " bytes)");
    sendJSON(w, 200, JsonObject{{"bytes", stored}, {"path", path}});
}

}  // namespace qh
