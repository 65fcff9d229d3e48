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

// Two writes to one target share its temporary file; they take turns, keyed by where that
// file really is, so "a//b" and "a/b" (or a spelling through a linked directory) queue
// together while unrelated targets proceed at once.
KeyedLock& tempFileLocks() {
    static KeyedLock locks;
    return locks;
}

std::string tempFileKey(std::string_view parent, std::string_view tmp) {
    struct stat st {};
    std::string base(tmp.substr(tmp.rfind('/') == std::string_view::npos ? 0 : tmp.rfind('/') + 1));
    std::string key;
    if (statPath(parent, st) == 0) {
        key += std::to_string(st.st_dev);
        key += ':';
        key += std::to_string(st.st_ino);
        key += '/';
        key += base;
    } else {
        key += '?';
        key += tmp;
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
    KeyedLock::Guard turn = co_await tempFileLocks().lock(tempFileKey(parent, tmp));

    int fd = -1;
    if (int err = openPath(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, fd); err != 0) {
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
