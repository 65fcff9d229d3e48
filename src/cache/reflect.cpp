#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>

#include "cache/atomic_file.hpp"
#include "cache/endpoints.hpp"
#include "cache/step.hpp"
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
constexpr std::size_t spoolBatch = std::size_t{1} << 20;
constexpr std::size_t copyPiece = std::size_t{1} << 20;  // spool to file, a piece at a time

// An upload is held in a nameless file in the root while it arrives, never in memory: six
// clients sending 200 MiB each cost six small buffers, and only the replacement of the
// diagnostic file takes turns, so a client that stalls mid-upload holds up nobody.
struct Spool {
    Fd dir;          // the root, reached with no link followed
    Fd file;         // the nameless file
    MaybeError err;  // why there is none, as an open of the diagnostic file (`shown`)
};

Spool openSpool(const std::string& root, const std::string& shown) {
    Spool s;
    Result<Fd> dir = openDirNoLinks(root);
    if (!dir) {
        s.err = sysError("open", shown, dir.err->code);
        return s;
    }
    s.dir = std::move(dir.value);
    Result<Fd> file = openNamelessFile(s.dir.get(), reflectName);
    if (file)
        s.file = std::move(file.value);
    else
        s.err = sysError("open", shown, file.err->code);
    return s;
}

// The mode the diagnostic file keeps: that of the file it replaces, when that is a plain file
// of ours (a single name); none when the new file is to have the mode it is created with.
std::optional<mode_t> modeToKeep(int dir) {
    const Result<struct stat> st = lstatIn(dir, std::string(reflectName));
    if (!st || !S_ISREG(st.value.st_mode) || st.value.st_nlink != 1)
        return std::nullopt;
    return st.value.st_mode & 07777;
}

// Replaces the diagnostic file with the spooled body as /write replaces a file: through a
// temporary file beside it, flushed, then renamed over it. A reader of the file sees the
// previous upload or this one, whole; a failure (a full disk) or a kill on the way leaves the
// previous one. The file and its temporary file are reached through the root with no link
// followed anywhere: a root that has become a link fails here instead of leading the write
// elsewhere. Runs on the pool, in the turn of every replacement of the file.
MaybeError storeFromSpool(const Spool& spool, const std::string& root, const std::string& file,
                          std::uint64_t length) {
    const std::optional<mode_t> keep = modeToKeep(spool.dir.get());
    // A temporary file left by a process that was killed mid-copy would lend the new file its
    // mode: it goes, and the new one is made with the diagnostic file's own.
    removeIn(spool.dir.get(), std::string(reflectName) + std::string(tempSuffix));
    AtomicFile target(FilePlace{root, root, std::string(reflectName)}, file, reflectMode);
    if (MaybeError err = target.open())
        return err;
    MaybeError failure = keep ? target.setMode(*keep) : std::nullopt;
    std::unique_ptr<char[]> buffer(new char[copyPiece]);
    for (std::uint64_t done = 0; !failure && done < length;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(copyPiece, length - done));
        const Result<std::size_t> got = readAt(spool.file.get(), buffer.get(), want, done, file);
        if (!got || got.value == 0) {
            failure = got ? sysError("read", file, EIO) : *got.err;
            break;
        }
        failure = target.append(buffer.get(), got.value);
        target.startWriteback();
        done += got.value;
    }
    if (failure) {
        target.abandon();
        return failure;
    }
    return target.commit();
}

// What arrived of the body: its length and its first bytes, for the log.
struct Received {
    std::string head;
    std::uint64_t length = 0;
};

// Reads the body into the spool, a batch per hand-off to the pool, or answers the request
// when the body cannot be read or stored.
Awaitable<Step> spoolBody(ResponseWriter& w, Request& req, const Spool& spool,
                          const std::string& file, Received& r) {
    CappedBody reader(req, w, maxBodySize);
    std::unique_ptr<char[]> batch(new char[spoolBatch]);
    std::size_t filled = 0;
    for (bool ended = false; !ended;) {
        BodyChunk c =
            co_await reader.read(std::span<char>(batch.get() + filled, spoolBatch - filled));
        if (r.head.size() < headBytes)
            r.head.append(batch.get() + filled, std::min(c.n, headBytes - r.head.size()));
        filled += c.n;
        r.length += c.n;
        if (c.err) {
            // Nothing else shows that a client began an upload and then sent nothing.
            if (c.err->message == bodyTimeoutMessage)
                logLine("500 reflect error: " + c.err->message);
            sendJSONError(w, 500, c.err->message);
            co_return Step::answered;
        }
        ended = c.eof;
        if (!spool.err && filled > 0 && (ended || filled == spoolBatch)) {
            const std::string_view data(batch.get(), filled);
            const int fd = spool.file.get();
            const MaybeError err =
                co_await runBlocking([fd, data, &file] { return writeFully(fd, data, file); });
            if (err) {
                // The rest of the body is not wanted: the connection ends with the reply.
                w.closeAfterReply();
                sendJSONError(w, 500, err->message);
                co_return Step::answered;
            }
        }
        if (spool.err || filled == spoolBatch)
            filled = 0;
    }
    co_return Step::goOn;
}

Awaitable<void> reflectThroughSpool(ResponseWriter& w, Request& req, const Spool& spool,
                                    const std::string& root, const std::string& file) {
    const std::string contentType(req.header("Content-Type"));
    Received received;
    if (co_await spoolBody(w, req, spool, file, received) == Step::answered)
        co_return;
    if (spool.err) {
        sendJSONError(w, 500, spool.err->message);
        co_return;
    }
    {
        // The turn of every replacement of the file, /write's to the same name included: they
        // share its temporary file. (The key is made before the co_await: GCC 12 mishandles a
        // temporary with a destructor inside a co_await expression.)
        const std::string key = turnKey(FilePlace{root, root, std::string(reflectName)});
        auto turn = co_await writeTurns().lock(key);
        MaybeError err = co_await runBlocking(
            [&] { return storeFromSpool(spool, root, file, received.length); });
        if (err) {
            sendJSONError(w, 500, err->message);
            co_return;
        }
    }
    logLine("/reflect content-type=" + quote(contentType) +
            " bytes=" + std::to_string(received.length) + " head=" + hexBytes(received.head));
    sendJSON(w, 200, JsonObject{{"ok", true}});
}

}  // namespace

Awaitable<void> handleReflect(ResponseWriter& w, Request& req) {
    const std::string& root = allowedRoots.front();
    const std::string file = cleanPath(root + "/" + std::string(reflectName));
    // A spool that cannot be made is reported once the body has been read, so that a body
    // too large is still what the client hears first, as when the file itself cannot be
    // opened.
    Spool spool = co_await runBlocking([&root, &file] { return openSpool(root, file); });
    co_await reflectThroughSpool(w, req, spool, root, file);
    // The last close of the nameless file frees every block it holds, up to a whole body's
    // worth: a change to the file system, so it is made on the pool.
    if (spool.file)
        co_await runBlocking([&spool] { spool.file.reset(); });
}

}  // namespace qh
