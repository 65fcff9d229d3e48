#pragma once
// A file replaced in one step. The new content goes into a file of its own beside the target
// as it arrives (a nameless one where the system has them, else one under a unique name),
// reaches stable storage, and only then takes the target's name in one rename: a reader, or
// the disk after a crash, finds the old content or the new, never a mix and never a part. Two
// writers, in one process or in two sharing the directory, each fill a file of their own, so
// their bodies never mix; only the naming takes turns.
//
// Messages name the file being filled as the target's name with ".tmp" appended, the name
// clients have always known it by, whatever name (if any) it really has: it is where a
// nameless file is linked for the instant before its rename, and what an earlier process
// that ended mid-write may have left, which the next commit of the same target removes.
//
// open, append, startWriteback, flush, publish, commit and abandon wait for the disk: callers
// run them on the blocking pool (see runBlocking). flushBehindIfDue and settleFlushBehind run
// on the event loop; the flushes they start run on the pool.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <optional>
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
    // ".tmp" appended for the file being filled, or `bodyShown` where given. A file made new
    // gets `mode`, less the umask.
    AtomicFile(FilePlace place, std::string shown, mode_t mode = 0666,
               std::optional<std::string> bodyShown = std::nullopt);
    // A file neither published nor abandoned (its request ended by an exception, or cut short
    // by a stop) is removed here, as is a name whose removal failed before: whatever ends the
    // request, it leaves no name of its own behind.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the directory's missing elements below the root, then opens a new file in it
    // (openIn). Needs no turn: the file is this write's alone.
    MaybeError open();
    // Opens a new file in `dir`, the directory the place names, opened with no link followed.
    // Fails as an open of the temporary name would where that name cannot be (too long for
    // the volume, or a directory stands there).
    MaybeError openIn(Fd dir);
    bool isOpen() const { return static_cast<bool>(file_); }
    // The directory the file lands in, once open.
    int dir() const { return dir_.get(); }
    // Gives the new content exactly these permission bits (no umask applied).
    MaybeError setMode(mode_t mode);
    // Writes n bytes after what is stored.
    MaybeError append(const char* data, std::size_t n);
    // Asks the system to start writing back what the last append stored, without waiting.
    void startWriteback();
    // Brings what is stored to stable storage. It is this file's own, so it needs no turn: the
    // turn of the target's name covers only publish.
    MaybeError flush();
    // Closes the flushed file and gives it the target's name, provided the directory opened
    // is still the one its place names, reached with no link; otherwise the rename fails with
    // that walk's errno (ENOENT where the name now holds another directory). Whatever stands
    // at the temporary name is removed, never written through. On failure the file is removed
    // and the target is left as it was. Callers hold the name's turn.
    MaybeError publish();
    // flush, then publish.
    MaybeError commit();
    // Closes and removes the file; the target is left as it was. A name that cannot be
    // removed now is tried again when this object goes.
    void abandon();

    // See FlushBehind; messages name the temporary file.
    MaybeError flushBehindIfDue(const boost::asio::any_io_executor& ex);
    Awaitable<MaybeError> settleFlushBehind();

    // Bytes stored so far.
    std::uint64_t size() const { return stored_; }

private:
    std::string tempName() const { return place_.name + std::string(tempSuffix); }
    MaybeError nameAndRename();
    void removeBody();

    FilePlace place_;
    std::string shown_;
    std::string shownTemp_;  // the temporary name in rename messages
    std::string shownBody_;  // the file being filled, in open, write, sync and close messages
    mode_t mode_;
    Fd dir_;
    Fd file_;
    std::string bodyName_;  // empty while the file has no name
    std::uint64_t stored_ = 0;
    std::uint64_t lastAppendAt_ = 0;
    std::size_t lastAppend_ = 0;
    FlushBehind behind_;
};

}  // namespace qh
