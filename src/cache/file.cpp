#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cache/endpoints.hpp"
#include "cache/refusals.hpp"
#include "cache/whitelist.hpp"
#include "http/conditional.hpp"
#include "http/respond.hpp"
#include "sys/beneath.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"
#include "sys/stamp.hpp"

namespace qh {

namespace {

constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8);
// A complete IEND chunk: length 0, the type and the CRC of the type.
constexpr std::string_view iendTrailer("\0\0\0\0IEND\xae\x42\x60\x82", 12);

// Content that begins like a PNG image but does not yet end with its closing chunk, judged
// from its first 8 and last 12 bytes (fewer when the content is shorter) and its length.
bool incompletePng(std::string_view head, std::string_view tail, std::uint64_t n) {
    if (n < pngSignature.size() || head != pngSignature)
        return false;
    return n < iendTrailer.size() || tail != iendTrailer;
}

void refusePngInProgress(ResponseWriter& w, std::uint64_t n) {
    logLine("503 PNG truncated (" + std::to_string(n) + " bytes, no IEND yet)");
    textError(w, 503, "png write in progress");
}

void refuseNotAFile(ResponseWriter& w, std::string_view path) {
    logLine("404 not a file: " + quote(path));
    textError(w, 404, "not a file");
}

// The line after the one that says what was served, when the body did not all go out: the
// served line tells what the reply announced, this one what the client cannot have had.
void logShortfall(const ResponseWriter& w, std::string_view path, std::uint64_t length) {
    const std::optional<ResponseWriter::Shortfall>& s = w.shortfall();
    if (!s)
        return;
    logLine("send failed after " + std::to_string(s->sent) + " of " + std::to_string(length) +
            " bytes: " + escapeControls(path) + ": " + escapeControls(s->reason));
}

void refuseReadError(ResponseWriter& w, std::string_view path, const Error& err) {
    logLine("500 read error " + quote(path) + ": " + escapeControls(err.message));
    textError(w, 500, err.message);
}

// What every reply that describes the file carries: the validators a browser revalidates its
// copy with, when the file has settled enough for them to vouch for it (validatorsFor), the
// word that it must revalidate every time (any client may replace the file at any moment, and
// Last-Modified alone would let a browser reuse a stale copy on a guess of its own), and the
// fields a page of another origin may read.
// (Set in the order they are sent, which spares the reply's writer sorting them.)
void describeFile(ResponseWriter& w, const FileValidators& file) {
    Headers& h = w.header();
    h.set("Accept-Ranges", "bytes");
    setCORS(w);
    h.set("Access-Control-Expose-Headers", "Accept-Ranges, Content-Range, ETag, Last-Modified");
    h.set("Cache-Control", "no-cache");
    if (!file.etag.empty())
        h.set("Etag", file.etag);
    if (file.lastModified)
        h.set("Last-Modified", formatHttpDate(*file.lastModified));
}

Timestamp wallClock() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto sec = std::chrono::floor<std::chrono::seconds>(since);
    return {sec.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec).count()};
}

// Reads a small file whole into the reply's body, the one copy of it the reply needs, and
// sets `length` to what the read returned, so that a file that shrank just now is still
// answered with a consistent length. Refuses an unfinished image, or a file it cannot read.
Step readWholeIntoReply(ResponseWriter& w, int fd, const FileValidators& file,
                        std::string_view path, std::uint64_t& length) {
    std::span<char> room = w.bodyRoom(static_cast<std::size_t>(file.size));
    const Result<std::size_t> got = readAt(fd, room.data(), room.size(), 0, path);
    if (!got) {
        w.keepRoom(0);
        refuseReadError(w, path, *got.err);
        return Step::answered;
    }
    const std::string_view c(room.data(), got.value);
    if (incompletePng(c.substr(0, pngSignature.size()),
                      c.substr(c.size() - std::min(c.size(), iendTrailer.size())), c.size())) {
        w.keepRoom(0);
        refusePngInProgress(w, c.size());
        return Step::answered;
    }
    w.keepRoom(c.size());
    length = c.size();
    return Step::goOn;
}

// The tags of settled files whose ends passed the PNG test, so that a repeated 304 or range
// of an unchanged file reads nothing. A tag names the file's content as well as a validator
// does: it holds the change time, which the system stamps on every write and no one can set
// by hand, and a file has one only once that change is older than the volume's resolution, so
// any later write gives it another. (Its modification time would not do: a writer may set it
// back.) Only the passing verdict is kept: an unfinished image is still being written. A few
// per thread, the files being revalidated at a time; no lock.
class FinishedFiles {
public:
    bool has(std::string_view etag) const {
        return !etag.empty() && std::find(tags_.begin(), tags_.end(), etag) != tags_.end();
    }
    void add(std::string_view etag) {
        if (etag.empty() || has(etag))
            return;
        tags_[next_].assign(etag);
        next_ = (next_ + 1) % tags_.size();
    }

private:
    std::array<std::string, 16> tags_;
    std::size_t next_ = 0;
};

thread_local FinishedFiles finishedFiles;

// The PNG test from the file's two ends, for a reply that does not read the file whole:
// refuses an unfinished image, or ends that cannot be read. A file whose tag passed it before
// is not read again.
Step refuseIfUnfinished(ResponseWriter& w, int fd, const FileValidators& file,
                        std::string_view path) {
    if (finishedFiles.has(file.etag))
        return Step::goOn;
    const std::uint64_t size = file.size;
    std::array<char, pngSignature.size()> head{};
    std::array<char, iendTrailer.size()> tail{};
    const Result<std::size_t> headLen = readAt(fd, head.data(), head.size(), 0, path);
    if (!headLen) {
        refuseReadError(w, path, *headLen.err);
        return Step::answered;
    }
    const std::string_view headText(head.data(), headLen.value);
    // Only an image has an end worth reading.
    if (headText != pngSignature) {
        finishedFiles.add(file.etag);
        return Step::goOn;
    }
    const Result<std::size_t> tailLen = readAt(
        fd, tail.data(), tail.size(), size - std::min<std::uint64_t>(size, tail.size()), path);
    if (!tailLen) {
        refuseReadError(w, path, *tailLen.err);
        return Step::answered;
    }
    if (incompletePng(headText, std::string_view(tail.data(), tailLen.value), size)) {
        refusePngInProgress(w, size);
        return Step::answered;
    }
    finishedFiles.add(file.etag);
    return Step::goOn;
}

// The 200 with the file whole. Up to wholeReadLimit the file is read into the reply, whose
// header and body then go in one write: one read and one write beat a header write followed
// by sendfile for small files (measured with bench/file_vs_nginx.sh). Larger files go from
// the descriptor to the socket, so memory stays flat whatever the size, and the PNG test
// reads only the two ends; a file that shrinks while it is sent is sent as far as it goes and
// the connection closed, since the announced length can no longer be met.
Awaitable<void> serveWhole(ResponseWriter& w, int fd, const FileValidators& file,
                           std::string_view path) {
    const bool inReply = file.size <= wholeReadLimit;
    std::uint64_t length = file.size;
    const Step read = inReply ? readWholeIntoReply(w, fd, file, path, length)
                              : refuseIfUnfinished(w, fd, file, path);
    if (read == Step::answered)
        co_return;
    describeFile(w, file);
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(length));
    w.writeHeader(200);
    if (inReply)
        co_await w.flush();
    else
        co_await w.sendFile(fd, 0, length);
    logLine("200 served " + std::to_string(length) + " bytes from " + escapeControls(path));
    logShortfall(w, path, length);
}

// What opening a path for reading came to: the file and its status, or why it is not served.
struct Opened {
    enum class Outcome { File, NotAllowed, NotAFile, ReadError };
    Outcome outcome = Outcome::NotAFile;
    Fd fd;
    FileStamp st;
    MaybeError err;  // for ReadError
};

Opened refusal(Opened::Outcome outcome, MaybeError err = std::nullopt) {
    Opened o;
    o.outcome = outcome;
    o.err = std::move(err);
    return o;
}

// Whether an open's errno says that nothing is at the name: a missing element, a file where a
// directory was needed on the way, a name no file can have (too long, or holding a NUL byte).
bool nothingAt(int code) {
    return code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG || code == EINVAL;
}

// The answer to an open that failed. 404 only when no regular file is there; otherwise the
// open's own failure, so that a client never takes a file it cannot have now (the descriptor
// limit reached, a directory the service may not search) for one that is gone. The status by
// name only tells a pipe, socket or device, whose open may fail for reasons of its own, from
// a file; when it cannot be read either, for the same reason as the open, the open's failure
// stands.
Opened refuseFailedOpen(const std::string& opened, std::string_view path, int code) {
    if (nothingAt(code))
        return refusal(Opened::Outcome::NotAFile);
    const Result<struct stat> named = statNoLinks(opened);
    if (named ? !S_ISREG(named.value.st_mode) : nothingAt(named.err->code))
        return refusal(Opened::Outcome::NotAFile);
    return refusal(Opened::Outcome::ReadError, sysError("open", path, code));
}

// The answer to a path whose look stopped before its end, by the errno it stopped with: 404
// where nothing is there (or a link loops), else the failure its open would meet.
Opened refuseUnlooked(std::string_view path, int code) {
    if (code == 0 || code == ELOOP || nothingAt(code))
        return refusal(Opened::Outcome::NotAFile);
    return refusal(Opened::Outcome::ReadError, sysError("open", path, code));
}

// Opens the regular file the path names for reading. It only looks, and may be run twice (see
// judgePath): the caller replies.
Opened openRegularFile(std::string_view path, WalkBudget& budget) {
    // A plain path (inside the root as written, no link on the way) is judged and opened in
    // one call; any other is judged by the whitelist's full look and then its approved
    // physical form is opened, again with no link followed, so that a link put in place
    // after the look makes the open fail rather than lead elsewhere. Only regular files are
    // served: a directory has no content, and a pipe or device could block the request
    // forever or never end. The file is opened first and then asked what it is (a pipe
    // opened without waiting cannot block the open).
    constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    std::optional<Result<Fd>> plain = openIfPlainlyAllowed(path, readFlags);
    Result<Fd> file;
    std::string opened;  // the physical path that failed to open, for its status
    if (plain) {
        file = std::move(*plain);
        if (!file) {
            if (auto abs = makeAbsolute(path))
                opened = std::move(abs.value);
        }
    } else {
        const Approval approved = approve(path, &budget);
        if (budget.exhausted())
            return {};
        if (!approved.allowed)
            return refusal(Opened::Outcome::NotAllowed);
        // A text that ends in "/", "." or ".." can only name a directory; a path that does not
        // exist all the way is not a file either. A look stopped by a directory it may not
        // search says nothing of what is there: that is answered as the open would be.
        if (endsAsDirectory(path))
            return refusal(Opened::Outcome::NotAFile);
        if (!approved.exists)
            return refuseUnlooked(path, approved.stoppedBy);
        opened = approved.physical;
        file = openNoLinks(opened, readFlags, 0);
    }
    if (!file) {
        if (endsAsDirectory(path))
            return refusal(Opened::Outcome::NotAFile);
        return refuseFailedOpen(opened, path, file.err->code);
    }
    const int fd = file.value.get();
    Opened o;
    o.fd = std::move(file.value);
    // Named as a read: to the client, the file could not be read.
    const Result<FileStamp> st = stampOpen(fd, path);
    if (!st)
        return refusal(Opened::Outcome::ReadError, sysError("read", path, st.err->code));
    if (!S_ISREG(st.value.mode))
        return refusal(Opened::Outcome::NotAFile);
    o.outcome = Opened::Outcome::File;
    o.st = st.value;
    return o;
}

// The reply for a path that is not served; the file itself goes on to be served.
Step refuseUnlessFile(ResponseWriter& w, std::string_view path, const Opened& o) {
    switch (o.outcome) {
        case Opened::Outcome::File:
            return Step::goOn;
        case Opened::Outcome::NotAllowed:
            refuseNotInWhitelist(w, fileEndpoint, path);
            break;
        case Opened::Outcome::NotAFile:
            refuseNotAFile(w, path);
            break;
        case Opened::Outcome::ReadError:
            refuseReadError(w, path, *o.err);
            break;
    }
    return Step::answered;
}

}  // namespace

Awaitable<void> handleFile(ResponseWriter& w, Request& req, const Query& query) {
    std::string_view path;
    if (requirePath(w, fileEndpoint, query, path) == Step::answered)
        co_return;
    Opened opened;
    if (co_await judgeOrRefuse(
            w, fileEndpoint, path,
            [path](WalkBudget& budget) { return openRegularFile(path, budget); },
            opened) == Step::answered)
        co_return;
    if (refuseUnlessFile(w, path, opened) == Step::answered)
        co_return;
    const Fd closer(std::move(opened.fd));
    const int fd = closer.get();
    const std::uint64_t size = opened.st.size;
    const Timestamp now = wallClock();
    const Validators validators = validatorsFor(opened.st, now);
    const FileValidators file{validators.etag, validators.lastModified, size, now.sec};
    const FilePlan plan =
        planFileReply({req.header("If-None-Match"), req.header("If-Modified-Since"),
                       req.header("Range"), req.header("If-Range")},
                      file);

    if (plan.answer == FilePlan::whole) {
        co_await serveWhole(w, fd, file, path);
        co_return;
    }

    // An unfinished image is refused whatever the request's conditions: a tag or date that
    // matches it, or a range of its finished part, would hand out what its writer has not done.
    if (refuseIfUnfinished(w, fd, file, path) == Step::answered)
        co_return;

    switch (plan.answer) {
        case FilePlan::notModified:
            describeFile(w, file);
            w.writeHeader(304);
            logLine("304 not modified: " + escapeControls(path));
            co_return;
        case FilePlan::unsatisfiable:
            describeFile(w, file);
            w.header().set("Content-Range", "bytes */" + std::to_string(size));
            logLine("416 range not satisfiable (" + std::to_string(size) +
                    " bytes): " + escapeControls(path));
            textError(w, 416, "range not satisfiable");
            co_return;
        case FilePlan::partial: {
            const std::string span = std::to_string(plan.first) + "-" +
                                     std::to_string(plan.first + plan.length - 1) + "/" +
                                     std::to_string(size);
            describeFile(w, file);
            w.header().set("Content-Type", "application/octet-stream");
            w.header().set("Content-Range", "bytes " + span);
            w.header().set("Content-Length", std::to_string(plan.length));
            w.writeHeader(206);
            co_await w.sendFile(fd, plan.first, plan.length);
            logLine("206 served bytes " + span + " from " + escapeControls(path));
            logShortfall(w, path, plan.length);
            co_return;
        }
        case FilePlan::whole:  // served above
            break;
    }
}

}  // namespace qh
