#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

constexpr std::size_t copyPiece = 32 * 1024;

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

}  // namespace

Awaitable<void> handleWrite(ResponseWriter& w, Request& req, const Query& query) {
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
    if (auto err = mkdirAll(parent, 0755)) {
        sendJSONError(w, 500, err->message);
        co_return;
    }
    const std::string tmp = path + ".tmp";

    // Open without truncating to learn which file the name leads to, queue on that file, and
    // only truncate once it is ours. While we queued, the writer ahead of us may have renamed
    // that very file onto its target; it is then the published target and must not be touched,
    // so we start over with whatever file the name leads to now.
    int fd = -1;
    KeyedLock::Guard turn;
    while (true) {
        if (int err = openPath(tmp, O_RDWR | O_CREAT | O_CLOEXEC, 0666, fd); err != 0) {
            sendJSONError(w, 500, sysError("open", tmp, err).message);
            co_return;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            int err = errno;
            ::close(fd);
            sendJSONError(w, 500, sysError("open", tmp, err).message);
            co_return;
        }
        turn = co_await tempFileLocks().lock(identityKey(opened));
        struct stat now {};
        if (statPath(tmp, now) == 0 && sameFile(now, opened)) break;
        ::close(fd);
        turn.release();
    }
    // The truncation belongs to opening the temporary file, so its failure reads as one.
    if (::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        removePath(tmp);
        sendJSONError(w, 500, sysError("open", tmp, err).message);
        co_return;
    }

    CappedBody body(req, w, maxBodySize);
    std::vector<char> buf(copyPiece);
    std::int64_t stored = 0;
    MaybeError failure;
    while (true) {
        BodyChunk c = co_await body.read(std::span<char>(buf.data(), buf.size()));
        if (c.n > 0) {
            if (auto err = writeAll(fd, buf.data(), c.n, tmp)) {
                failure = std::move(err);
                break;
            }
            stored += static_cast<std::int64_t>(c.n);
        }
        if (c.err) {
            failure = std::move(c.err);
            break;
        }
        if (c.eof) break;
    }

    // The rename only promises old-or-new content if the new content is on stable storage
    // before the name points at it; without this a crash after our 200 can leave it empty.
    if (!failure) {
        int syncErr = co_await runBlocking([fd] { return syncFile(fd); });
        if (syncErr != 0) failure = sysError("sync", tmp, syncErr);
    }
    if (::close(fd) != 0 && !failure) failure = sysError("close", tmp, errno);
    if (failure) {
        removePath(tmp);
        sendJSONError(w, 500, failure->message);
        co_return;
    }

    // Renaming a file onto a directory must never be attempted, even where the system allows it.
    struct stat st {};
    if (lstatPath(path, st) == 0 && S_ISDIR(st.st_mode)) {
        removePath(tmp);
        sendJSONError(w, 500, renameError(tmp, path, EEXIST).message);
        co_return;
    }
    if (int err = renamePath(tmp, path); err != 0) {
        removePath(tmp);
        sendJSONError(w, 500, renameError(tmp, path, err).message);
        co_return;
    }
    turn.release();
    logLine("write ok: " + escapeControls(path) + " (" + std::to_string(stored) + " bytes)");
    sendJSON(w, 200, JsonObject{{"bytes", stored}, {"path", path}});
}

}  // namespace qh
