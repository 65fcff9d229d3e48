#include "sys/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>

#include "sys/fs.hpp"
#include "sys/platform.hpp"
#include "sys/thread.hpp"
#include "text/log_line.hpp"

namespace qh {

namespace {

std::size_t countLines(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Writes text to standard error, waiting while it is full: how much went before a failure. A
// failure of the log's own output has nowhere to be told, so only the count is kept.
std::size_t writeWaiting(std::string_view text) {
    std::string_view rest = text;
    writeAll(STDERR_FILENO, rest, WhenFull::wait);
    return text.size() - rest.size();
}

// A batch this large is written without waiting for the end of its gathering period (below)
// or of the loop turn.
constexpr std::size_t batchLimit = std::size_t{256} * 1024;
// A thread's line buffer is kept for the next line up to this size; one grown by a rare long
// line is given back.
constexpr std::size_t lineKeep = std::size_t{64} * 1024;
constexpr auto logWaitLimit = std::chrono::seconds(2);
// How long a busy writer lets lines gather before it takes them. Each wake-up of the writer
// competes with the loop thread for the batch's lock and for a core, so a busy service wakes
// it seldom: when a gathering period ends or a batch has grown large. A quiet service's line
// is not held back: a writer that waited for a line writes it at once, and gathers only while
// more keep coming.
constexpr auto gatherWait = std::chrono::milliseconds(10);
constexpr std::size_t writerStack = std::size_t{256} * 1024;

// Lines go to one shared batch in the order they are logged, and batches go out in the order
// they were taken: a line logged before a reply was sent is in the file before any line the
// reply led to, whichever thread logs them. Appending only copies bytes under appendMutex_;
// the write happens under writeMutex_, which also orders the taking of batches. Once the
// writer thread runs, it alone writes: a standard error that takes nothing (a pipe nobody
// reads, a paused terminal, a slow disk) then holds up the writer and no one else.
class Logger {
public:
    // `always`: a start-up, stop or fatal line, which is never dropped. Lines dropped before
    // it are counted in a line placed just ahead of it.
    void add(std::string_view message, bool always);
    void flush();
    void addAndWait(std::string_view message);
    MaybeError startWriter();
    bool stopWriter();
    void configure();
    void defer(std::function<void()> schedule);
    void endDeferral();
    static void prepareThread();

private:
    // How a loop thread that defers asks for a flush at the end of its turn; no schedule on
    // a thread that writes at once.
    struct Deferred {
        std::function<void()> schedule;
        bool scheduled = false;
    };
    static thread_local Deferred deferred_;

    std::string lostLine(std::uint64_t lines) const;
    void addLine(std::string_view message, bool always);
    void scheduleFlush();
    bool appendLocked(const std::string& line, bool always);
    void writeBatchLocked(std::string& batch, std::uint64_t dropped);
    void writeBareLocked(const std::string& batch, std::uint64_t dropped);
    void writePendingLocked();
    void writerLoop();
    void gatherAndWrite(std::unique_lock<std::mutex>& lock);
    bool awaitWritten();

    std::atomic<bool> configured_{false};
    std::atomic<bool> threaded_{false};    // the writer thread takes the batches
    std::atomic<bool> writerIdle_{false};  // it waits for a line, not for a batch to gather

    std::mutex appendMutex_;
    // Under appendMutex_.
    std::string pending_;
    std::uint64_t logged_ = 0;   // bytes ever added to pending_
    std::uint64_t handled_ = 0;  // of those, bytes the writing has dealt with (written or lost)
    std::uint64_t dropped_ = 0;  // lines refused since the last batch was taken
    bool refusing_ = false;      // a line was refused: so is every line until the next batch
    bool stopWriter_ = false;
    bool writerRunning_ = false;
    bool urgent_ = false;               // someone waits for what is pending to be written
    std::condition_variable wake_;      // the idle writer: a batch waits, or it is to stop
    std::condition_variable hurry_;     // the gathering writer: the batch is due now
    std::condition_variable progress_;  // handled_ moved, or the writer ended

    std::mutex writeMutex_;
    // Under writeMutex_.
    std::string spare_;               // an emptied batch kept for its capacity
    bool midLine_ = false;            // the last write ended inside a line
    std::uint64_t lostInWrites_ = 0;  // lines that failed writes lost, not yet reported
};

thread_local Logger::Deferred Logger::deferred_;

// The line a thread composes before it joins the batch, kept for the next line.
std::string& lineBuffer() {
    thread_local std::string line;
    return line;
}

void Logger::prepareThread() {
    deferred_.scheduled = false;
    lineBuffer().clear();
}

// Never destroyed: a line logged while the process exits, or a writer thread still running
// then, must not meet a destroyed mutex.
Logger& logger() {
    static Logger* const instance = new Logger;
    return *instance;
}

std::string Logger::lostLine(std::uint64_t lines) const {
    return formatLogLine(
        "log: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " lost",
        configured_.load(std::memory_order_relaxed), std::chrono::system_clock::now());
}

// Writes a batch of whole lines. A write that fails part-way (a full disk, a file-size limit)
// leaves a line cut short: the next write that gets through starts by ending it, so that no
// later line is glued to its head, and then says how many lines were lost.
void Logger::writeBatchLocked(std::string& batch, std::uint64_t dropped) {
    // Everything the lines around the batch need is allocated before the batch changes.
    std::string head;
    if (midLine_)
        head += '\n';
    const std::uint64_t lostBefore = lostInWrites_;
    if (lostBefore > 0)
        head += lostLine(lostBefore);
    const std::string tail = dropped > 0 ? lostLine(dropped) : std::string();
    batch.reserve(head.size() + batch.size() + tail.size());
    const std::size_t eventsBegin = head.size();
    if (!head.empty())
        batch.insert(0, head);
    const std::size_t eventsEnd = batch.size();
    batch += tail;

    // A standard error that is non-blocking and full is waited on; one that fails for good (a
    // full disk, a file-size limit, a reader gone) tells how far the batch got.
    const std::size_t done = writeWaiting(batch);
    if (done == batch.size()) {
        midLine_ = false;
        lostInWrites_ = 0;
        return;
    }
    if (done > 0)
        midLine_ = batch[done - 1] != '\n';
    std::uint64_t lost = done < eventsBegin ? lostBefore : 0;
    const std::size_t eventsLeft = std::min(std::max(done, eventsBegin), eventsEnd);
    lost += countLines(std::string_view(batch).substr(eventsLeft, eventsEnd - eventsLeft));
    lost += dropped;  // its line, last in the batch, did not get out whole
    lostInWrites_ = lost;
}

// A batch without its surrounding lines, when there was no memory for them: it still goes out,
// and what it cannot say is counted for the next batch that can.
void Logger::writeBareLocked(const std::string& batch, std::uint64_t dropped) {
    if (midLine_)
        midLine_ = writeWaiting("\n") != 1;
    lostInWrites_ += dropped;
    const std::size_t done = writeWaiting(batch);
    if (done == batch.size())
        return;
    if (done > 0)
        midLine_ = batch[done - 1] != '\n';
    lostInWrites_ += countLines(std::string_view(batch).substr(done));
}

// Writes whatever is pending, with writeMutex_ held.
void Logger::writePendingLocked() {
    std::uint64_t covered = 0;
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> append(appendMutex_);
        if (pending_.empty())
            return;
        pending_.swap(spare_);
        covered = logged_;
        dropped = dropped_;
        dropped_ = 0;
        refusing_ = false;
    }
    try {
        writeBatchLocked(spare_, dropped);
    } catch (const std::bad_alloc&) {
        writeBareLocked(spare_, dropped);
    }
    // Keep the capacity of an ordinary batch; give back what a burst grew.
    if (spare_.capacity() > batchLimit * 2) {
        std::string().swap(spare_);
    } else {
        spare_.clear();
    }
    {
        std::lock_guard<std::mutex> append(appendMutex_);
        handled_ = covered;
    }
    progress_.notify_all();
}

// While lines keep coming, the writer takes them a gathering period at a time and no one
// needs to wake it; it waits to be woken only after a period that brought none.
void Logger::writerLoop() {
    std::unique_lock<std::mutex> lock(appendMutex_);
    while (true) {
        writerIdle_.store(true, std::memory_order_relaxed);
        wake_.wait(lock, [this] { return !pending_.empty() || stopWriter_; });
        writerIdle_.store(false, std::memory_order_relaxed);
        if (pending_.empty())
            break;
        // Nothing that runs short of memory may end this thread: that would end the process.
        try {
            gatherAndWrite(lock);
        } catch (const std::exception&) {
            if (!lock.owns_lock())
                lock.lock();
        }
    }
    writerRunning_ = false;
    progress_.notify_all();
}

// With appendMutex_ held through `lock`: writes what waits, then a batch per gathering
// period until a period brings none.
void Logger::gatherAndWrite(std::unique_lock<std::mutex>& lock) {
    while (!pending_.empty()) {
        urgent_ = false;
        lock.unlock();
        {
            std::lock_guard<std::mutex> write(writeMutex_);
            writePendingLocked();
        }
        lock.lock();
        if (stopWriter_)
            continue;
        hurry_.wait_for(lock, gatherWait,
                        [this] { return urgent_ || stopWriter_ || pending_.size() >= batchLimit; });
    }
}

// Waits until everything logged so far is written, for logWaitLimit at most.
bool Logger::awaitWritten() {
    std::unique_lock<std::mutex> lock(appendMutex_);
    const std::uint64_t target = logged_;
    urgent_ = true;
    wake_.notify_one();
    hurry_.notify_one();
    return progress_.wait_for(lock, logWaitLimit, [this, target] {
        return handled_ >= target || !writerRunning_;
    }) && handled_ >= target;
}

// Adds the line to the batch, with appendMutex_ held. True when the batch is due now.
bool Logger::appendLocked(const std::string& line, bool always) {
    if (always && dropped_ > 0) {
        const std::string lost = lostLine(dropped_);
        pending_ += lost;
        logged_ += lost.size();
        dropped_ = 0;
    }
    pending_ += line;
    logged_ += line.size();
    return pending_.size() >= batchLimit;
}

// A line that cannot get the memory to be logged is lost, and counted as a line the writer
// could not keep up with: logging never fails the caller, which may be answering a request
// that itself ran out of memory.
void Logger::add(std::string_view message, bool always) {
    try {
        addLine(message, always);
    } catch (const std::bad_alloc&) {
        if (always) {
            // A start-up or fatal line is the one a supervisor reads to learn why the service
            // ended: without memory for its layout it goes out bare, rather than not at all.
            std::lock_guard<std::mutex> write(writeMutex_);
            std::string_view bare = message;
            std::string_view end = "\n";
            writeAll(STDERR_FILENO, bare, WhenFull::wait);
            writeAll(STDERR_FILENO, end, WhenFull::wait);
            return;
        }
        std::lock_guard<std::mutex> append(appendMutex_);
        ++dropped_;
    }
}

void Logger::addLine(std::string_view message, bool always) {
    // localtime_r takes a process-wide lock in the C library; redoing it only when the second
    // changes keeps busy request threads from queueing on it.
    thread_local SecondsText cache;
    const SplitTime st = splitTime(std::chrono::system_clock::now());
    if (!cache.valid || cache.second != st.second)
        renderSeconds(cache, st.second);
    const std::string_view seconds(cache.text, cache.length);

    std::string& line = lineBuffer();
    line.clear();
    appendLine(line, seconds, st.micros, configured_.load(std::memory_order_relaxed), message);
    if (line.capacity() > lineKeep)
        line.shrink_to_fit();

    bool full = false;
    {
        std::lock_guard<std::mutex> append(appendMutex_);
        // A line longer than the whole buffer still gets its turn when nothing else waits.
        if (!always &&
            (refusing_ || (!pending_.empty() && pending_.size() + line.size() > logBufferLimit))) {
            refusing_ = true;
            ++dropped_;
            return;
        }
        full = appendLocked(line, always);
    }
    // A busy loop thread would otherwise pay a write (or a wake-up of the writer), and often a
    // wait for the other thread's write, for every line; batched, one covers all the requests
    // of a loop turn.
    if (deferred_.schedule && !full) {
        scheduleFlush();
        return;
    }
    if (full)
        hurry_.notify_one();
    flush();
}

// The line is in the batch already; a loop that cannot take the flush for later (no memory
// to queue it) has it now.
void Logger::scheduleFlush() {
    if (deferred_.scheduled)
        return;
    deferred_.scheduled = true;
    try {
        deferred_.schedule();
    } catch (const std::bad_alloc&) {
        flush();
    }
}

void Logger::flush() {
    deferred_.scheduled = false;
    if (threaded_.load(std::memory_order_acquire)) {
        // A writer busy with earlier lines takes these with the next batch: waking it would
        // cost a system call per loop turn. One that waits for a line has seen none of these
        // (they were added under the lock it checks), so it is woken.
        if (writerIdle_.load(std::memory_order_relaxed))
            wake_.notify_one();
        return;
    }
    std::lock_guard<std::mutex> lock(writeMutex_);
    writePendingLocked();
}

void Logger::addAndWait(std::string_view message) {
    add(message, true);
    if (threaded_.load(std::memory_order_acquire)) {
        awaitWritten();
    } else {
        flush();
    }
}

MaybeError Logger::startWriter() {
    {
        std::lock_guard<std::mutex> append(appendMutex_);
        if (writerRunning_)
            return std::nullopt;
        stopWriter_ = false;
        writerRunning_ = true;
    }
    if (auto err = startThread([this] { writerLoop(); }, writerStack)) {
        std::lock_guard<std::mutex> append(appendMutex_);
        writerRunning_ = false;
        return err;
    }
    threaded_.store(true, std::memory_order_release);
    return std::nullopt;
}

bool Logger::stopWriter() {
    if (!threaded_.load(std::memory_order_acquire)) {
        flush();
        return true;
    }
    std::unique_lock<std::mutex> lock(appendMutex_);
    const std::uint64_t target = logged_;
    stopWriter_ = true;
    wake_.notify_one();
    hurry_.notify_one();
    const bool ended = progress_.wait_for(lock, logWaitLimit, [this] { return !writerRunning_; });
    if (ended)
        threaded_.store(false, std::memory_order_release);
    return ended && handled_ >= target;
}

void Logger::configure() {
    tzset();
    configured_.store(true, std::memory_order_relaxed);
}

void Logger::defer(std::function<void()> schedule) {
    flush();
    deferred_ = Deferred{std::move(schedule), false};
}

void Logger::endDeferral() {
    flush();
    deferred_ = Deferred{};
}

}  // namespace

void logLine(std::string_view message) {
    logger().add(message, false);
}

void flushLog() {
    logger().flush();
}

MaybeError startLogWriter() {
    return logger().startWriter();
}

bool stopLogWriter() {
    return logger().stopWriter();
}

void logLineAndWait(std::string_view message) {
    logger().addAndWait(message);
}

void configureLog() {
    logger().configure();
}

void prepareLogThread() {
    Logger::prepareThread();
}

void fatal(std::string_view message) {
    // One fatal line, whichever thread comes first (the loop, or the stop watch when the loop
    // is held): a second caller waits for the first to end the process.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;)
            pause();
    logLineAndWait(message);
    // At once: other threads may still be serving, and static destructors must not run
    // underneath them.
    std::_Exit(1);
}

LogDeferral::LogDeferral(std::function<void()> schedule) {
    logger().defer(std::move(schedule));
}

LogDeferral::~LogDeferral() {
    logger().endDeferral();
}

}  // namespace qh
