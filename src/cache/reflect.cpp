#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>

#include "cache/atomic_file.hpp"
#include "cache/endpoints.hpp"
#include "cache/upload.hpp"
#include "cache/write_turns.hpp"
#include "concurrency/blocking_pool.hpp"
#include "http/respond.hpp"
#include "sys/beneath.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"
#include "sys/roots.hpp"

namespace qh {

namespace {

constexpr std::string_view reflectName = "_reflect.bin";
constexpr mode_t reflectMode = 0644;
constexpr std::size_t headBytes = 64;  // of the body, shown in the log line
constexpr std::size_t drainPiece = std::size_t{16} * 1024;

// The mode the diagnostic file keeps: that of the file it replaces, when that is a plain file
// of ours (a single name); none when the new file is to have the mode it is created with.
std::optional<mode_t> modeToKeep(int dir) {
    const Result<struct stat> st = lstatIn(dir, std::string(reflectName));
    if (!st || !S_ISREG(st.value.st_mode) || st.value.st_nlink != 1)
        return std::nullopt;
    return st.value.st_mode & 07777;
}

// An upload goes into a file of its own in the root as it arrives (nameless where the system
// allows), never whole into memory, and that file becomes the diagnostic file by a rename
// once it is whole and flushed: nothing is copied, a reader sees the previous upload or this
// one whole, and a failure (a full disk) or a kill on the way leaves the previous one. The
// root is reached with no link followed: a root that has become a link fails here instead of
// leading the write elsewhere. Messages name the diagnostic file.
MaybeError openUpload(AtomicFile& upload, const std::string& root, const std::string& file) {
    Result<Fd> dir = openDirNoLinks(root);
    if (!dir)
        return sysError("open", file, dir.err->code);
    return upload.openIn(std::move(dir.value));
}

// Reads what the client sends and drops it, for an upload with nowhere to go: a body too large
// is still what the client hears first. The failure to read it, if any.
Awaitable<MaybeError> dropBody(ResponseWriter& w, Request& req) {
    CappedBody reader(req, w, maxBodySize);
    std::unique_ptr<char[]> piece(new char[drainPiece]);
    for (;;) {
        BodyChunk c = co_await reader.read(std::span<char>(piece.get(), drainPiece));
        if (c.err)
            co_return std::move(c.err);
        if (c.eof)
            co_return std::nullopt;
    }
}

// Nothing else shows that a client began an upload and then sent nothing.
void answerBodyFailure(ResponseWriter& w, const Error& err) {
    if (err.message == bodyTimeoutMessage)
        logLine("500 reflect error: " + err.message);
    sendJSONError(w, 500, err.message);
}

Awaitable<void> reflectInto(ResponseWriter& w, Request& req, AtomicFile& target,
                            const std::string& root) {
    const std::string contentType(req.header("Content-Type"));
    Upload upload(req, w, target, req.announcedBodyLeft(), headBytes);
    Filled last = co_await upload.receiveAllButLast();
    if (last.err) {
        // The rest of a body that cannot be stored is not wanted: the connection ends with
        // the reply.
        if (last.storing)
            w.closeAfterReply();
        answerBodyFailure(w, *last.err);
        co_return;
    }
    MaybeError err = co_await runBlocking([&upload, &target, n = last.n]() -> MaybeError {
        if (MaybeError stored = upload.storeLast(n))
            return stored;
        return target.flush();
    });
    if (err) {
        sendJSONError(w, 500, err->message);
        co_return;
    }
    {
        // The turn of every replacement of the file, /write's to the same name included: only
        // the naming takes it. (The key is made before the co_await: GCC 12 mishandles a
        // temporary with a destructor inside a co_await expression.)
        const std::string key = turnKey(FilePlace{root, root, std::string(reflectName)});
        auto turn = co_await writeTurns().lock(key);
        err = co_await runBlocking([&target]() -> MaybeError {
            if (const std::optional<mode_t> keep = modeToKeep(target.dir())) {
                if (MaybeError failed = target.setMode(*keep)) {
                    target.abandon();
                    return failed;
                }
            }
            return target.publish();
        });
    }
    if (err) {
        sendJSONError(w, 500, err->message);
        co_return;
    }
    logLine("/reflect content-type=" + quote(contentType) +
            " bytes=" + std::to_string(upload.received()) + " head=" + hexBytes(upload.head()));
    sendJSON(w, 200, JsonObject{{"ok", true}});
}

}  // namespace

Awaitable<void> handleReflect(ResponseWriter& w, Request& req) {
    const std::string& root = allowedRoots.front();
    const std::string file = cleanPath(root + "/" + std::string(reflectName));
    AtomicFile target(FilePlace{root, root, std::string(reflectName)}, file, reflectMode, file);
    MaybeError opened =
        co_await runBlocking([&target, &root, &file] { return openUpload(target, root, file); });
    if (opened) {
        // Reported once the body has been read, so that a body too large is still what the
        // client hears first, as when the file itself cannot be opened.
        if (MaybeError err = co_await dropBody(w, req)) {
            answerBodyFailure(w, *err);
            co_return;
        }
        sendJSONError(w, 500, opened->message);
        co_return;
    }
    co_await reflectInto(w, req, target, root);
    // What is left of an upload that failed is given back on the pool: the last close of a
    // file frees every block it holds, up to a whole body's worth.
    if (target.isOpen())
        co_await runBlocking([&target] { target.abandon(); });
}

}  // namespace qh
