#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cache/endpoints.hpp"
#include "http/keyed_lock.hpp"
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

// The file is reached through the root with no link followed anywhere, like every other
// name: a root that has become a link fails here instead of leading the write elsewhere, and
// whatever stands at the name and is not a plain file of ours is replaced, never written
// through.
MaybeError storeWhole(const std::string& root, const std::string& file, const std::string& body) {
    int fd = -1;
    if (int err = openDirNoLinks(root, fd); err != 0) return sysError("open", file, err);
    const Fd dir(fd);
    if (int err = openOwnFile(dir.get(), std::string(reflectName), O_WRONLY, 0644, fd); err != 0)
        return sysError("open", file, err);
    const char* p = body.data();
    std::size_t n = body.size();
    MaybeError failure;
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            failure = sysError("write", file, errno);
            break;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0 && !failure) failure = sysError("close", file, errno);
    return failure;
}

}  // namespace

Awaitable<void> handleReflect(ResponseWriter& w, Request& req) {
    const std::string contentType(req.header("Content-Type"));

    std::string body;
    // Trust an announced length only so far: a client that announces much and sends little
    // must not pin that much memory.
    constexpr std::uint64_t maxReserve = 8u << 20;
    if (auto announced = req.io->bodyRemaining(); announced && *announced <= maxReserve)
        body.reserve(static_cast<std::size_t>(*announced));
    CappedBody reader(req, w, maxBodySize);
    std::vector<char> buf(std::size_t{64} * 1024);
    while (true) {
        BodyChunk c = co_await reader.read(std::span<char>(buf.data(), buf.size()));
        body.append(buf.data(), c.n);
        if (c.err) {
            sendJSONError(w, 500, c.err->message);
            co_return;
        }
        if (c.eof) break;
    }

    const std::string& root = allowedRoots.front();
    const std::string file = cleanPath(root + "/" + std::string(reflectName));
    {
        auto turn = co_await reflectLock().lock(file);
        MaybeError err = co_await runBlocking([&] { return storeWhole(root, file, body); });
        if (err) {
            sendJSONError(w, 500, err->message);
            co_return;
        }
    }
    logLine("/reflect content-type=" + quote(contentType) + " bytes=" + std::to_string(body.size()) +
            " head=" + hexBytes(std::string_view(body).substr(0, 64)));
    sendJSON(w, 200, JsonObject{{"ok", true}});
}

}  // namespace qh
