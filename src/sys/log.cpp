#include "sys/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "sys/thread.hpp"
#include "sys/utf8.hpp"

namespace qh {

namespace {

constexpr std::string_view kPrefix = "[helper] ";
constexpr char kHex[] = "0123456789abcdef";

std::atomic<bool> g_configured{false};

// Writes all of it, waiting where standard error is non-blocking and full. Returns how much
// was written when a write fails for good (a full disk, a file-size limit, a reader gone).
std::size_t writeAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return done;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Lines go to one shared batch in the order they are logged, and batches go out in the order
// they were taken: a line logged before a reply was sent is in the file before any line the
// reply led to, whichever thread logs them. Appending only copies bytes under appendMutex;
// the write happens under writeMutex, which also orders the taking of batches. Once the
// writer thread runs, it alone writes: a standard error that takes nothing (a pipe nobody
// reads, a paused terminal, a slow disk) then holds up the writer and no one else.
std::mutex g_appendMutex;
std::mutex g_writeMutex;
std::string g_pending;  // under g_appendMutex
std::string g_spare;    // under g_writeMutex: an emptied batch kept for its capacity
constexpr std::size_t kBatchLimit = std::size_t{64} * 1024;
// What waits for a writer that is behind. Past it lines are dropped, and counted, until the
// writer takes the batch: then one line says how many, in the place where they were lost.
constexpr std::size_t kPendingLimit = std::size_t{1} << 20;

// Under g_appendMutex.
std::uint64_t g_logged = 0;   // bytes ever added to g_pending
std::uint64_t g_handled = 0;  // of those, bytes the writing has dealt with (written or lost)
std::uint64_t g_dropped = 0;  // lines refused since the last batch was taken
bool g_refusing = false;      // a line was refused: so is every line until the next batch
bool g_stopWriter = false;
bool g_writerRunning = false;
bool g_urgent = false;  // someone waits for what is pending to be written
std::condition_variable g_wake;      // the idle writer: a batch waits, or it is to stop
std::condition_variable g_hurry;     // the gathering writer: the batch is due now
std::condition_variable g_progress;  // g_handled moved, or the writer ended

std::atomic<bool> g_threaded{false};  // the writer thread takes the batches
std::atomic<bool> g_writerIdle{false};  // it waits for a line, not for a batch to gather

// Under g_writeMutex.
bool g_midLine = false;           // the last write ended inside a line
std::uint64_t g_lostInWrites = 0;  // lines that failed writes lost, not yet reported

constexpr auto kLogWaitLimit = std::chrono::seconds(2);
// How long the writer lets a batch gather once a line waits. Woken for every loop turn, it
// would cost a busy service a thread wake-up per reply; this way it costs one a millisecond.
constexpr auto kGather = std::chrono::milliseconds(1);
constexpr std::size_t kWriterStack = std::size_t{256} * 1024;

// How a loop thread that defers asks for a flush at the end of its turn; no schedule on a
// thread that writes at once.
struct Deferred {
    void (*schedule)(void*) = nullptr;
    void* context = nullptr;
    bool scheduled = false;
};
thread_local Deferred t_deferred;

std::string lostLine(std::uint64_t lines);

std::size_t countLines(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Writes a batch of whole lines. A write that fails part-way (a full disk, a file-size limit)
// leaves a line cut short: the next write that gets through starts by ending it, so that no
// later line is glued to its head, and then says how many lines were lost.
void writeBatchLocked(std::string& batch, std::uint64_t dropped) {
    std::string head;
    if (g_midLine) head += '\n';
    const std::uint64_t lostBefore = g_lostInWrites;
    if (lostBefore > 0) head += lostLine(lostBefore);
    const std::size_t eventsBegin = head.size();
    if (!head.empty()) batch.insert(0, head);
    const std::size_t eventsEnd = batch.size();
    if (dropped > 0) batch += lostLine(dropped);

    const std::size_t done = writeAll(STDERR_FILENO, batch.data(), batch.size());
    if (done == batch.size()) {
        g_midLine = false;
        g_lostInWrites = 0;
        return;
    }
    if (done > 0) g_midLine = batch[done - 1] != '\n';
    std::uint64_t lost = done < eventsBegin ? lostBefore : 0;
    const std::size_t eventsLeft = std::min(std::max(done, eventsBegin), eventsEnd);
    lost += countLines(std::string_view(batch).substr(eventsLeft, eventsEnd - eventsLeft));
    lost += dropped;  // its line, last in the batch, did not get out whole
    g_lostInWrites = lost;
}

// Writes whatever is pending, with writeMutex held.
void writePendingLocked() {
    std::uint64_t covered = 0;
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> append(g_appendMutex);
        if (g_pending.empty()) return;
        g_pending.swap(g_spare);
        covered = g_logged;
        dropped = g_dropped;
        g_dropped = 0;
        g_refusing = false;
    }
    writeBatchLocked(g_spare, dropped);
    // Keep the capacity of an ordinary batch; give back what a burst grew.
    if (g_spare.capacity() > kBatchLimit * 2) {
        std::string().swap(g_spare);
    } else {
        g_spare.clear();
    }
    {
        std::lock_guard<std::mutex> append(g_appendMutex);
        g_handled = covered;
    }
    g_progress.notify_all();
}

// While lines keep coming, the writer takes them a gathering period at a time and no one
// needs to wake it; it waits to be woken only after a period that brought none.
void writerLoop() {
    std::unique_lock<std::mutex> lock(g_appendMutex);
    while (true) {
        g_writerIdle.store(true, std::memory_order_relaxed);
        g_wake.wait(lock, [] { return !g_pending.empty() || g_stopWriter; });
        g_writerIdle.store(false, std::memory_order_relaxed);
        if (g_pending.empty()) break;
        while (!g_pending.empty()) {
            g_hurry.wait_for(lock, kGather, [] {
                return g_urgent || g_stopWriter || g_pending.size() >= kBatchLimit;
            });
            g_urgent = false;
            lock.unlock();
            {
                std::lock_guard<std::mutex> write(g_writeMutex);
                writePendingLocked();
            }
            lock.lock();
            if (g_pending.empty() && !g_stopWriter) {
                g_hurry.wait_for(lock, kGather, [] { return !g_pending.empty() || g_urgent || g_stopWriter; });
            }
        }
    }
    g_writerRunning = false;
    g_progress.notify_all();
}

// Waits until everything logged so far is written, for kLogWaitLimit at most.
bool awaitWritten() {
    std::unique_lock<std::mutex> lock(g_appendMutex);
    const std::uint64_t target = g_logged;
    g_urgent = true;
    g_wake.notify_one();
    g_hurry.notify_one();
    return g_progress.wait_for(lock, kLogWaitLimit,
                               [target] { return g_handled >= target || !g_writerRunning; }) &&
           g_handled >= target;
}

struct SecondsText {
    std::time_t second = 0;
    bool valid = false;
    char text[64];
    std::size_t length = 0;
};

// "YYYY/MM/DD HH:MM:SS" in local time.
void renderSeconds(SecondsText& st, std::time_t second) {
    std::tm tm{};
    localtime_r(&second, &tm);
    int n = std::snprintf(st.text, sizeof st.text, "%04d/%02d/%02d %02d:%02d:%02d",
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    st.length = n > 0 ? static_cast<std::size_t>(n) : 0;
    st.second = second;
    st.valid = true;
}

struct SplitTime {
    std::time_t second;
    long micros;
};

SplitTime splitTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(t.time_since_epoch()).count();
    auto sec = us / 1000000;
    auto frac = us % 1000000;
    if (frac < 0) {  // floor towards the past for instants before the epoch
        frac += 1000000;
        sec -= 1;
    }
    return {static_cast<std::time_t>(sec), static_cast<long>(frac)};
}

void appendLine(std::string& line, std::string_view seconds, long micros, bool configured,
                std::string_view message) {
    line.reserve(line.size() + kPrefix.size() + seconds.size() + 8 + message.size() + 1);
    if (configured) line += kPrefix;
    line += seconds;
    if (configured) {
        char frac[7];
        frac[0] = '.';
        for (int i = 6; i >= 1; --i) {
            frac[i] = static_cast<char>('0' + micros % 10);
            micros /= 10;
        }
        line.append(frac, sizeof frac);
    }
    line += ' ';
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
}

std::string assembleLine(std::string_view seconds, long micros, bool configured,
                         std::string_view message) {
    std::string line;
    appendLine(line, seconds, micros, configured, message);
    return line;
}

void appendHexByte(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

// The escape for a byte below 0x20 or 0x7F, shared by quote and escapeControls.
void appendControl(std::string& out, unsigned char b) {
    switch (b) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: appendHexByte(out, b); break;
    }
}

bool isControlByte(unsigned char b) { return b < 0x20 || b == 0x7F; }

// Characters above ASCII that would be invisible or reshape the line in a terminal: controls,
// spaces other than U+0020, format characters, private use and noncharacters. Unassigned code
// points are treated as printable; telling them apart would need the full character tables.
bool isPrintableNonAscii(char32_t c) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range hidden[] = {
        {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
        {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
    for (const Range& r : hidden) {
        if (c < r.lo) return true;
        if (c <= r.hi) return false;
    }
    return true;
}

void appendCodePointEscape(std::string& out, char32_t c) {
    int digits = c > 0xFFFF ? 8 : 4;
    out += c > 0xFFFF ? "\\U" : "\\u";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

}  // namespace

std::string formatLogLine(std::string_view message, bool configured,
                          std::chrono::system_clock::time_point t) {
    const SplitTime st = splitTime(t);
    SecondsText text;
    renderSeconds(text, st.second);
    return assembleLine(std::string_view(text.text, text.length), st.micros, configured, message);
}

namespace {

std::string lostLine(std::uint64_t lines) {
    return formatLogLine("log: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " lost",
                         g_configured.load(std::memory_order_relaxed), std::chrono::system_clock::now());
}

}  // namespace

namespace {

// `always`: a start-up, stop or fatal line, which is never dropped. Lines dropped before it
// are counted in a line placed just ahead of it.
void addLine(std::string_view message, bool always) {
    // localtime_r takes a process-wide lock in the C library; redoing it only when the second
    // changes keeps busy request threads from queueing on it.
    thread_local SecondsText cache;
    const SplitTime st = splitTime(std::chrono::system_clock::now());
    if (!cache.valid || cache.second != st.second) renderSeconds(cache, st.second);
    const std::string_view seconds(cache.text, cache.length);
    const bool configured = g_configured.load(std::memory_order_relaxed);

    thread_local std::string line;
    line.clear();
    appendLine(line, seconds, st.micros, configured, message);
    if (line.capacity() > kBatchLimit) line.shrink_to_fit();

    bool full = false;
    {
        std::lock_guard<std::mutex> append(g_appendMutex);
        // A line longer than the whole buffer still gets its turn when nothing else waits.
        if (!always &&
            (g_refusing || (!g_pending.empty() && g_pending.size() + line.size() > kPendingLimit))) {
            g_refusing = true;
            ++g_dropped;
            return;
        }
        if (always && g_dropped > 0) {
            const std::string lost = lostLine(g_dropped);
            g_pending += lost;
            g_logged += lost.size();
            g_dropped = 0;
        }
        g_pending += line;
        g_logged += line.size();
        full = g_pending.size() >= kBatchLimit;
    }
    // A busy loop thread would otherwise pay a write (or a wake-up of the writer), and often a
    // wait for the other thread's write, for every line; batched, one covers all the requests
    // of a loop turn.
    if (t_deferred.schedule != nullptr && !full) {
        if (!t_deferred.scheduled) {
            t_deferred.scheduled = true;
            t_deferred.schedule(t_deferred.context);
        }
        return;
    }
    if (full) g_hurry.notify_one();
    flushLog();
}

}  // namespace

void logLine(std::string_view message) { addLine(message, false); }

void flushLog() {
    t_deferred.scheduled = false;
    if (g_threaded.load(std::memory_order_acquire)) {
        // A writer busy with earlier lines takes these with the next batch: waking it would
        // cost a system call per loop turn. One that waits for a line has seen none of these
        // (they were added under the lock it checks), so it is woken.
        if (g_writerIdle.load(std::memory_order_relaxed)) g_wake.notify_one();
        return;
    }
    std::lock_guard<std::mutex> lock(g_writeMutex);
    writePendingLocked();
}

MaybeError startLogWriter() {
    {
        std::lock_guard<std::mutex> append(g_appendMutex);
        if (g_writerRunning) return std::nullopt;
        g_stopWriter = false;
        g_writerRunning = true;
    }
    if (auto err = startThread(writerLoop, kWriterStack)) {
        std::lock_guard<std::mutex> append(g_appendMutex);
        g_writerRunning = false;
        return err;
    }
    g_threaded.store(true, std::memory_order_release);
    return std::nullopt;
}

bool stopLogWriter() {
    if (!g_threaded.load(std::memory_order_acquire)) {
        flushLog();
        return true;
    }
    std::unique_lock<std::mutex> lock(g_appendMutex);
    const std::uint64_t target = g_logged;
    g_stopWriter = true;
    g_wake.notify_one();
    g_hurry.notify_one();
    const bool ended = g_progress.wait_for(lock, kLogWaitLimit, [] { return !g_writerRunning; });
    if (ended) g_threaded.store(false, std::memory_order_release);
    return ended && g_handled >= target;
}

void logLineAndWait(std::string_view message) {
    addLine(message, true);
    if (g_threaded.load(std::memory_order_acquire)) {
        awaitWritten();
    } else {
        flushLog();
    }
}

LogDeferral::LogDeferral(void (*schedule)(void*), void* context) {
    flushLog();
    t_deferred = Deferred{schedule, context, false};
}

LogDeferral::~LogDeferral() {
    flushLog();
    t_deferred = Deferred{};
}

void configureLog() {
    tzset();
    g_configured.store(true, std::memory_order_relaxed);
}

void fatal(std::string_view message) {
    logLineAndWait(message);
    // At once: other threads may still be serving, and static destructors must not run
    // underneath them.
    std::_Exit(1);
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b == '"' || b == '\\') {
                out += '\\';
                out += static_cast<char>(b);
            } else if (isControlByte(b)) {
                appendControl(out, b);
            } else {
                out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        const Utf8Char ch = decodeUtf8(text, i);
        if (ch.length == 0) {
            appendHexByte(out, b);
            ++i;
            continue;
        }
        if (isPrintableNonAscii(ch.codePoint))
            out.append(text.substr(i, ch.length));
        else
            appendCodePointEscape(out, ch.codePoint);
        i += ch.length;
    }
    out += '"';
    return out;
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (isControlByte(b)) {
            appendControl(out, b);
            continue;
        }
        // Readers that honour Unicode line breaks end a line at NEL (a C1 control) and at
        // U+2028 and U+2029 too; the rest of C1 is as invisible as C0.
        if (b == 0xC2 || b == 0xE2) {
            const Utf8Char ch = decodeUtf8(text, i);
            if ((ch.codePoint >= 0x80 && ch.codePoint <= 0x9F) || ch.codePoint == 0x2028 ||
                ch.codePoint == 0x2029) {
                appendCodePointEscape(out, ch.codePoint);
                i += ch.length - 1;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string hexBytes(std::string_view bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kHex[b >> 4];
        out[2 * i + 1] = kHex[b & 0x0F];
    }
    return out;
}

}  // namespace qh
