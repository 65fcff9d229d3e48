#include "cache/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

#include "cache/endpoints.hpp"
#include "sys/fs.hpp"

namespace qh {

namespace {

constexpr std::uint64_t flushBehindEvery = std::uint64_t{32} << 20;  // 32 MiB

}  // namespace

int FlushBehind::startIfDue(const boost::asio::any_io_executor& ex, int fd, std::uint64_t stored) {
    if (int err = collect(); err != 0) return err;
    if (running_ || stored - startedAt_ < flushBehindEvery) return 0;
    const int copy = duplicateFile(fd);
    if (copy < 0) return 0;  // the final flush still covers everything
    if (!done_) done_ = std::make_shared<Channel>(ex, 1);
    running_ = true;
    startedAt_ = stored;
    boost::asio::post(blockingPool(), [copy, done = done_] {
        const int err = syncFile(copy);
        closeFile(copy);
        done->try_send(boost::system::error_code{}, err);
    });
    return 0;
}

Awaitable<int> FlushBehind::finish() {
    if (!running_) co_return 0;
    running_ = false;
    auto [ec, err] = co_await done_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec ? EIO : err;
}

int FlushBehind::collect() {
    int result = 0;
    if (running_ && done_->try_receive([&result](boost::system::error_code, int err) { result = err; }))
        running_ = false;
    return result;
}

AtomicFile::AtomicFile(FilePlace place, std::string shown, mode_t mode)
    : place_(std::move(place)),
      shown_(std::move(shown)),
      shownTemp_(shown_ + std::string(tempSuffix)),
      mode_(mode) {}

MaybeError AtomicFile::open() {
    Result<Fd> dir = makeDirsBeneath(place_.root, place_.dir, newDirMode);
    if (!dir) return dir.err;
    dir_ = std::move(dir.value);
    Result<Fd> file = openOwnFile(dir_.get(), tempName(), O_RDWR, mode_);
    if (!file) return sysError("open", shownTemp_, file.err->code);
    file_ = std::move(file.value);
    return std::nullopt;
}

MaybeError AtomicFile::setMode(mode_t mode) {
    if (const int err = changeMode(file_.get(), mode); err != 0) return sysError("chmod", shownTemp_, err);
    return std::nullopt;
}

MaybeError AtomicFile::append(const char* data, std::size_t n) {
    if (int err = writeFully(file_.get(), data, n).err; err != 0) return sysError("write", shownTemp_, err);
    lastAppendAt_ = stored_;
    lastAppend_ = n;
    stored_ += n;
    return std::nullopt;
}

void AtomicFile::startWriteback() { qh::startWriteback(file_.get(), lastAppendAt_, lastAppend_); }

// A failed flush is reported before a failed close.
MaybeError AtomicFile::syncAndClose() {
    MaybeError failure;
    if (int err = syncFile(file_.get()); err != 0) failure = sysError("sync", shownTemp_, err);
    if (const int err = closeFile(file_.release()); err != 0 && !failure) failure = sysError("close", shownTemp_, err);
    return failure;
}

MaybeError AtomicFile::publish() {
    // Renaming a file onto a directory must never be attempted, even where the system allows it.
    MaybeError failure;
    if (const Result<struct stat> there = lstatIn(dir_.get(), place_.name); there && S_ISDIR(there.value.st_mode))
        failure = renameError(shownTemp_, shown_, EEXIST);
    // The directory has been held since the open, while the body arrived; meanwhile another
    // program may have moved it, or given its name to another directory or a link. Renaming
    // in it then would store the file somewhere other than the place approved, and answer as
    // though it were there.
    if (!failure) failure = stillReachedAt(dir_.get(), place_.dir);
    if (!failure) failure = renameIn(dir_.get(), tempName(), place_.name);
    if (!failure) return std::nullopt;
    removeIn(dir_.get(), tempName());
    return renameError(shownTemp_, shown_, failure->code);
}

MaybeError AtomicFile::commit() {
    // The rename only promises old-or-new content if the new content is on stable storage
    // before the name points at it; without the flush a crash after our 200 can leave the
    // target empty.
    if (MaybeError err = syncAndClose()) {
        removeIn(dir_.get(), tempName());
        return err;
    }
    return publish();
}

void AtomicFile::abandon() {
    if (file_) closeFile(file_.release());
    if (dir_) removeIn(dir_.get(), tempName());
}

MaybeError AtomicFile::flushBehindIfDue(const boost::asio::any_io_executor& ex) {
    if (int err = behind_.startIfDue(ex, file_.get(), stored_); err != 0) return sysError("sync", shownTemp_, err);
    return std::nullopt;
}

Awaitable<MaybeError> AtomicFile::settleFlushBehind() {
    if (int err = co_await behind_.finish(); err != 0) co_return sysError("sync", shownTemp_, err);
    co_return std::nullopt;
}

}  // namespace qh
