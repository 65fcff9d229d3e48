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

MaybeError FlushBehind::startIfDue(const boost::asio::any_io_executor& ex, int fd,
                                   std::uint64_t stored, const std::string& shown) {
    if (MaybeError err = collect())
        return err;
    if (running_ || stored - startedAt_ < flushBehindEvery)
        return std::nullopt;
    const Result<int> copy = duplicateFile(fd, shown);
    if (!copy)
        return std::nullopt;  // the final flush still covers everything
    if (!done_)
        done_ = std::make_shared<Channel>(ex, 1);
    running_ = true;
    startedAt_ = stored;
    boost::asio::post(blockingPool(), [copy = copy.value, shown, done = done_] {
        MaybeError err = syncFile(copy, shown);
        closeFile(copy, shown);
        done->try_send(boost::system::error_code{}, std::move(err));
    });
    return std::nullopt;
}

Awaitable<MaybeError> FlushBehind::finish(const std::string& shown) {
    if (!running_)
        co_return std::nullopt;
    running_ = false;
    auto [ec, err] =
        co_await done_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec)
        co_return sysError("sync", shown, EIO);
    co_return std::move(err);
}

MaybeError FlushBehind::collect() {
    MaybeError result;
    if (running_ && done_->try_receive([&result](boost::system::error_code, MaybeError err) {
            result = std::move(err);
        }))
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
    if (!dir)
        return dir.err;
    dir_ = std::move(dir.value);
    Result<Fd> file = openOwnFile(dir_.get(), tempName(), O_RDWR, mode_);
    if (!file)
        return sysError("open", shownTemp_, file.err->code);
    file_ = std::move(file.value);
    return std::nullopt;
}

MaybeError AtomicFile::setMode(mode_t mode) {
    return changeMode(file_.get(), mode, shownTemp_);
}

MaybeError AtomicFile::append(const char* data, std::size_t n) {
    if (MaybeError err = writeFully(file_.get(), std::string_view(data, n), shownTemp_))
        return err;
    lastAppendAt_ = stored_;
    lastAppend_ = n;
    stored_ += n;
    return std::nullopt;
}

void AtomicFile::startWriteback() {
    qh::startWriteback(file_.get(), lastAppendAt_, lastAppend_);
}

// A failed flush is reported before a failed close.
MaybeError AtomicFile::syncAndClose() {
    MaybeError failure = syncFile(file_.get(), shownTemp_);
    MaybeError closed = closeFile(file_.release(), shownTemp_);
    return failure ? failure : closed;
}

MaybeError AtomicFile::publish() {
    // Renaming a file onto a directory must never be attempted, even where the system allows it.
    MaybeError failure;
    if (const Result<struct stat> there = lstatIn(dir_.get(), place_.name);
        there && S_ISDIR(there.value.st_mode))
        failure = renameError(shownTemp_, shown_, EEXIST);
    // The directory has been held since the open, while the body arrived; meanwhile another
    // program may have moved it, or given its name to another directory or a link. Renaming
    // in it then would store the file somewhere other than the place approved, and answer as
    // though it were there.
    if (!failure)
        failure = stillReachedAt(dir_.get(), place_.dir);
    if (!failure)
        failure = renameIn(dir_.get(), tempName(), place_.name);
    if (!failure)
        return std::nullopt;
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
    if (file_)
        closeFile(file_.release(), shownTemp_);
    if (dir_)
        removeIn(dir_.get(), tempName());
}

MaybeError AtomicFile::flushBehindIfDue(const boost::asio::any_io_executor& ex) {
    return behind_.startIfDue(ex, file_.get(), stored_, shownTemp_);
}

Awaitable<MaybeError> AtomicFile::settleFlushBehind() {
    return behind_.finish(shownTemp_);
}

}  // namespace qh
