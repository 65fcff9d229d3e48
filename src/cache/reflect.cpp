#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

#include "cache/endpoints.hpp"
#include "concurrency/blocking_pool.hpp"
#include "concurrency/keyed_lock.hpp"
#include "requests/respond.hpp"
#include "sys/beneath.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"
#include "sys/roots.hpp"

namespace qh {

namespace {

// Overlapping uploads take turns on the diagnostic file so it always holds one whole body.
KeyedLock& reflectLock() {
    static KeyedLock lock;
    return lock;
}

constexpr std::string_view reflectName = "_reflect.bin";
constexpr std::size_t headBytes = 64;
constexpr std::size_t spoolBatch = std::size_t{1} << 20;

// An upload is held in a nameless file in the root while it arrives, never in memory: six
// clients sending 200 MiB each cost six small buffers, and only the copy into the diagnostic
// file takes turns, so a client that stalls mid-upload holds up nobody.
struct Spool {
    Fd dir;   // the root, reached with no link followed
    Fd file;  // the nameless file
    int err = 0;
};

Spool openSpool(const std::string& root) {
    Spool s;
    int fd = -1;
    if ((s.err = openDirNoLinks(root, fd)) != 0) return s;
    s.dir.reset(fd);
    if ((s.err = openNamelessFile(s.dir.get(), reflectName, fd)) == 0) s.file.reset(fd);
    return s;
}

// The file is reached through the root with no link followed anywhere, like every other
// name: a root that has become a link fails here instead of leading the write elsewhere, and
// whatever stands at the name and is not a plain file of ours is replaced, never written
// through.
MaybeError storeFromSpool(const Spool& spool, const std::string& file, std::uint64_t length) {
    int fd = -1;
    if (int err = openOwnFile(spool.dir.get(), std::string(reflectName), O_WRONLY, 0644, fd); err != 0)
        return sysError("open", file, err);
    bool readFailed = false;
    MaybeError failure;
    if (int err = copyFileData(spool.file.get(), fd, length, readFailed); err != 0)
        failure = sysError(readFailed ? "read" : "write", file, err);
    if (::close(fd) != 0 && !failure) failure = sysError("close", file, errno);
    return failure;
}

MaybeError spoolWrite(int fd, const char* p, std::size_t n, const std::string& file) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return sysError("write", file, errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return std::nullopt;
}

}  // namespace

Awaitable<void> handleReflect(ResponseWriter& w, Request& req) {
    const std::string contentType(req.header("Content-Type"));
    const std::string& root = allowedRoots.front();
    const std::string file = cleanPath(root + "/" + std::string(reflectName));

    // A spool that cannot be made is reported once the body has been read, so that a body
    // too large is still what the client hears first, as when the file itself cannot be
    // opened.
    Spool spool = co_await runBlocking([&root] { return openSpool(root); });
    std::string head;
    std::uint64_t length = 0;
    CappedBody reader(req, w, maxBodySize);
    std::unique_ptr<char[]> batch(new char[spoolBatch]);
    std::size_t filled = 0;
    for (bool ended = false; !ended;) {
        BodyChunk c = co_await reader.read(std::span<char>(batch.get() + filled, spoolBatch - filled));
        if (head.size() < headBytes) head.append(batch.get() + filled, std::min(c.n, headBytes - head.size()));
        filled += c.n;
        length += c.n;
        if (c.err) {
            sendJSONError(w, 500, c.err->message);
            co_return;
        }
        ended = c.eof;
        if (spool.err == 0 && filled > 0 && (ended || filled == spoolBatch)) {
            const char* data = batch.get();
            const int fd = spool.file.get();
            MaybeError err = co_await runBlocking([fd, data, filled, &file] { return spoolWrite(fd, data, filled, file); });
            if (err) {
                // The rest of the body is not wanted: the connection ends with the reply.
                w.closeAfterReply();
                sendJSONError(w, 500, err->message);
                co_return;
            }
        }
        if (spool.err != 0 || filled == spoolBatch) filled = 0;
    }
    if (spool.err != 0) {
        sendJSONError(w, 500, sysError("open", file, spool.err).message);
        co_return;
    }

    {
        auto turn = co_await reflectLock().lock(file);
        MaybeError err = co_await runBlocking([&] { return storeFromSpool(spool, file, length); });
        if (err) {
            sendJSONError(w, 500, err->message);
            co_return;
        }
    }
    logLine("/reflect content-type=" + quote(contentType) + " bytes=" + std::to_string(length) +
            " head=" + hexBytes(head));
    sendJSON(w, 200, JsonObject{{"ok", true}});
}

}  // namespace qh
