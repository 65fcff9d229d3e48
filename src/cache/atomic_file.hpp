#pragma once
// A file replaced in one step. The new content goes to a temporary file beside the target
// (the target's name with ".tmp" appended), reaches stable storage, and only then takes the
// target's name: a reader, or the disk after a crash, finds the old content or the new, never
// a mix and never a part.
//
// open, append, startWriteback, commit and abandon wait for the disk: callers run them on the
// blocking pool (see runBlocking). flushBehindIfDue and settleFlushBehind run on the event
// loop; the flushes they start run on the pool.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "concurrency/blocking_pool.hpp"
#include "sys/beneath.hpp"
#include "sys/error.hpp"

namespace qh {

inline constexpr std::string_view tempSuffix = ".tmp";

// Where a replaced file lands: a directory that is the root or lies below it, in physical
// form, and the file's name in it.
struct FilePlace {
    std::string root;
    std::string dir;
    std::string name;
};

// Flushes what a long upload has stored so far while the rest of it arrives. Starting the
// write-back is not enough: the drive's own cache is emptied only by a flush, and a single
// flush of a whole large body, after its last byte, outlasts all of its writes. Flushed in
// steps behind the transfer, that work overlaps it and the last flush finds little left.
// Each flush runs on a descriptor of its own, so it never outlives the one it was given.
class FlushBehind {
public:
    // Starts a flush when enough is stored since the last one and none is running. Returns
    // the failure of a flush that has failed, `shown` naming the file: the data it covered may
    // be lost, and a later flush of the same open file need not say so again.
    MaybeError startIfDue(const boost::asio::any_io_executor& ex, int fd, std::uint64_t stored,
                          const std::string& shown);
    // Waits for the flush still running, if any; returns its failure.
    Awaitable<MaybeError> finish(const std::string& shown);

private:
    using Channel =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, MaybeError)>;
    MaybeError collect();

    std::shared_ptr<Channel> done_;
    bool running_ = false;
    std::uint64_t startedAt_ = 0;  // bytes stored when the last flush started
};

class AtomicFile {
public:
    // `shown` is the target's path as the client wrote it: the text that messages quote, with
    // ".tmp" appended for the temporary file. A temporary file made new gets `mode`, less the
    // umask.
    AtomicFile(FilePlace place, std::string shown, mode_t mode = 0666);

    // Creates the directory's missing elements below the root and opens the temporary file in
    // it. Whatever stands at the temporary name and is not a plain file of ours is replaced,
    // never written through.
    MaybeError open();
    bool isOpen() const { return static_cast<bool>(file_); }
    // Gives the new content exactly these permission bits (no umask applied).
    MaybeError setMode(mode_t mode);
    // Writes n bytes after what is stored.
    MaybeError append(const char* data, std::size_t n);
    // Asks the system to start writing back what the last append stored, without waiting.
    void startWriteback();
    // Flushes, closes and gives the target's name the new content, provided the directory
    // opened is still the one its place names, reached with no link; otherwise the rename
    // fails with that walk's errno (ENOENT where the name now holds another directory). On
    // failure the temporary file is closed and removed, and the target is left as it was.
    MaybeError commit();
    // Closes and removes the temporary file; the target is left as it was.
    void abandon();

    // See FlushBehind; messages name the temporary file.
    MaybeError flushBehindIfDue(const boost::asio::any_io_executor& ex);
    Awaitable<MaybeError> settleFlushBehind();

    // Bytes stored so far.
    std::uint64_t size() const { return stored_; }

private:
    std::string tempName() const { return place_.name + std::string(tempSuffix); }
    MaybeError syncAndClose();
    MaybeError publish();

    FilePlace place_;
    std::string shown_;
    std::string shownTemp_;
    mode_t mode_;
    Fd dir_;
    Fd file_;
    std::uint64_t stored_ = 0;
    std::uint64_t lastAppendAt_ = 0;
    std::size_t lastAppend_ = 0;
    FlushBehind behind_;
};

}  // namespace qh
