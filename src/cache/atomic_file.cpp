#include "cache/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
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

AtomicFile::AtomicFile(FilePlace place, std::string shown, mode_t mode,
                       std::optional<std::string> bodyShown)
    : place_(std::move(place)),
      shown_(std::move(shown)),
      shownTemp_(shown_ + std::string(tempSuffix)),
      shownBody_(bodyShown ? std::move(*bodyShown) : shownTemp_),
      mode_(mode) {}

MaybeError AtomicFile::open() {
    Result<Fd> dir = makeDirsBeneath(place_.root, place_.dir, newDirMode);
    if (!dir)
        return dir.err;
    return openIn(std::move(dir.value));
}

namespace {

// A name for a file of this process alone where the system cannot make one without a name:
// short, so that it fits wherever the target's own name does, and hidden.
std::string uniqueName() {
    static std::atomic<unsigned> serial{0};
    // Built in place: GCC 12 takes an inlined "." + string for an overlapping copy.
    std::string name = ".";
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(serial.fetch_add(1));
    name += ".tmp";
    return name;
}

Result<Fd> openUniquelyNamed(int dir, mode_t mode, std::string& name) {
    for (int attempt = 0;; ++attempt) {
        name = uniqueName();
        Result<Fd> f = openExclusiveIn(dir, name, mode);
        if (f || f.err->code != EEXIST || attempt == 100)
            return f;
    }
}

}  // namespace

MaybeError AtomicFile::openIn(Fd dir) {
    dir_ = std::move(dir);
    // The temporary name is where the file is named for an instant before its rename: a name
    // the volume cannot hold, or a directory standing there, fails the write now, as the open
    // of that name always has, rather than after the whole body has arrived.
    const Result<struct stat> there = lstatIn(dir_.get(), tempName());
    if (!there && there.err->code != ENOENT)
        return sysError("open", shownBody_, there.err->code);
    if (there && S_ISDIR(there.value.st_mode))
        return sysError("open", shownBody_, EISDIR);
    Result<Fd> file = openLinkableNameless(dir_.get(), mode_);
    if (!file && file.err->code == ENOSYS)
        file = openUniquelyNamed(dir_.get(), mode_, bodyName_);
    if (!file) {
        bodyName_.clear();
        return sysError("open", shownBody_, file.err->code);
    }
    file_ = std::move(file.value);
    return std::nullopt;
}

MaybeError AtomicFile::setMode(mode_t mode) {
    return changeMode(file_.get(), mode, shownBody_);
}

MaybeError AtomicFile::append(const char* data, std::size_t n) {
    if (MaybeError err = writeFully(file_.get(), std::string_view(data, n), shownBody_))
        return err;
    lastAppendAt_ = stored_;
    lastAppend_ = n;
    stored_ += n;
    return std::nullopt;
}

void AtomicFile::startWriteback() {
    qh::startWriteback(file_.get(), lastAppendAt_, lastAppend_);
}

MaybeError AtomicFile::flush() {
    return syncFile(file_.get(), shownBody_);
}

AtomicFile::~AtomicFile() {
    removeBody();
}

void AtomicFile::removeBody() {
    if (file_)
        closeFile(file_.release(), shownBody_);
    // The name is forgotten only once it is gone: one that cannot be removed now (a busy or
    // failing volume) is tried again at the end, so that a spool name is never simply left.
    if (!bodyName_.empty() && dir_) {
        if (MaybeError err = removeIn(dir_.get(), bodyName_); err && err->code != ENOENT)
            return;
    }
    bodyName_.clear();
}

// Gives the file a name and then the target's: a nameless file is linked at the temporary
// name, which the rename takes away at once; a named one is renamed as it is. Failures carry
// their errno; a failed close is returned as it is, the rest become the rename's.
MaybeError AtomicFile::nameAndRename() {
    // Processes serving one root take turns here as this one's writes take the name's turn:
    // between them nothing else stops one from linking at the temporary name while another
    // renames from it. The lock is held for a few calls that touch no data. A directory this
    // process may not read cannot be locked; a name of this write's own then serves.
    Fd lock;
    if (Result<Fd> held = lockDirectory(dir_.get()))
        lock = std::move(held.value);
    // Whatever stands at the temporary name (left by a process that ended mid-write, or put
    // there by someone else) is removed, never written through nor lent to the new file.
    if (lock)
        removeIn(dir_.get(), tempName());
    if (bodyName_.empty()) {
        const std::string name = lock ? tempName() : uniqueName();
        if (MaybeError err = linkNamelessIn(file_.get(), dir_.get(), name))
            return err;
        bodyName_ = name;
    }
    if (MaybeError closed = closeFile(file_.release(), shownBody_))
        return closed;
    return renameIn(dir_.get(), bodyName_, place_.name);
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
        failure = nameAndRename();
    if (!failure) {
        bodyName_.clear();
        return std::nullopt;
    }
    removeBody();
    if (failure->op == "close")
        return failure;
    return renameError(shownTemp_, shown_, failure->code);
}

MaybeError AtomicFile::commit() {
    // The rename only promises old-or-new content if the new content is on stable storage
    // before the name points at it; without the flush a crash after our 200 can leave the
    // target empty.
    if (MaybeError err = flush()) {
        abandon();
        return err;
    }
    return publish();
}

void AtomicFile::abandon() {
    removeBody();
}

MaybeError AtomicFile::flushBehindIfDue(const boost::asio::any_io_executor& ex) {
    return behind_.startIfDue(ex, file_.get(), stored_, shownBody_);
}

Awaitable<MaybeError> AtomicFile::settleFlushBehind() {
    return behind_.finish(shownBody_);
}

}  // namespace qh
