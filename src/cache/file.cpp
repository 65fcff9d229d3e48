#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cache/endpoints.hpp"
#include "cache/whitelist.hpp"
#include "requests/respond.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"

namespace qh {

namespace {

constexpr std::array<unsigned char, 8> pngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<unsigned char, 12> iendTrailer{0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
                                                    0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

// Reads exactly n bytes at off; false with errno set on failure, false with errno 0 when
// the file is shorter than that now.
bool readAt(int fd, void* buf, std::size_t n, off_t off) {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, p + done, n - done, off + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            errno = 0;
            return false;
        }
        done += static_cast<std::size_t>(r);
    }
    return true;
}

void refuseNotAFile(ResponseWriter& w, std::string_view path) {
    logLine("404 not a file: " + quote(path));
    textError(w, "not a file", 404);
}

void refuseReadError(ResponseWriter& w, std::string_view path, const Error& err) {
    logLine("500 read error " + quote(path) + ": " + escapeControls(err.message));
    textError(w, err.message, 500);
}

}  // namespace

Awaitable<void> handleFile(ResponseWriter& w, Request&, const Query& query) {
    std::string_view path = firstValue(query, "path");
    if (path.empty()) {
        textError(w, "missing path", 400);
        co_return;
    }
    if (!isAllowed(path)) {
        logLine("403 file not in whitelist: " + quote(path));
        textError(w, "path not in whitelist", 403);
        co_return;
    }
    // Only regular files are served: a directory has no content, and a pipe or device could
    // block the request forever or never end.
    struct stat st {};
    if (statPath(path, st) != 0 || !S_ISREG(st.st_mode)) {
        refuseNotAFile(w, path);
        co_return;
    }
    int fd = -1;
    if (int err = openPath(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, fd); err != 0) {
        refuseReadError(w, path, sysError("open", path, err));
        co_return;
    }
    FileCloser closer(fd);
    // The path may have been swapped for something else since the look above.
    if (::fstat(fd, &st) != 0) {
        refuseReadError(w, path, sysError("read", path, errno));
        co_return;
    }
    if (!S_ISREG(st.st_mode)) {
        refuseNotAFile(w, path);
        co_return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // A PNG whose writer has not yet appended the closing chunk is withheld, judged from
    // its first 8 and last 12 bytes alone.
    std::array<unsigned char, 12> buf{};
    bool isPng = false;
    if (size >= pngSignature.size()) {
        if (!readAt(fd, buf.data(), pngSignature.size(), 0)) {
            if (errno != 0) {
                refuseReadError(w, path, sysError("read", path, errno));
                co_return;
            }
        } else {
            isPng = std::memcmp(buf.data(), pngSignature.data(), pngSignature.size()) == 0;
        }
    }
    if (isPng) {
        bool complete = false;
        if (size >= iendTrailer.size()) {
            if (readAt(fd, buf.data(), iendTrailer.size(), static_cast<off_t>(size - iendTrailer.size()))) {
                complete = std::memcmp(buf.data(), iendTrailer.data(), iendTrailer.size()) == 0;
            } else if (errno != 0) {
                refuseReadError(w, path, sysError("read", path, errno));
                co_return;
            }
        }
        if (!complete) {
            logLine("503 PNG truncated (" + std::to_string(size) + " bytes, no IEND yet)");
            textError(w, "png write in progress", 503);
            co_return;
        }
    }

    setCORS(w);
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(size));
    w.writeHeader(200);
    co_await w.sendFile(fd, 0, size);
    logLine("200 served " + std::to_string(size) + " bytes from " + escapeControls(path));
}

}  // namespace qh
