#include "sys/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "sys/fs.hpp"
#include "sys/utf8.hpp"

namespace qh {

namespace {

constexpr std::string_view kPrefix = "[helper] ";
constexpr char kHex[] = "0123456789abcdef";

std::atomic<bool> g_configured{false};

// Lines go to one shared batch in the order they are logged, and batches go out in the order
// they were taken: a line logged before a reply was sent is in the file before any line the
// reply led to, whichever thread logs them. Appending only copies bytes under appendMutex;
// the write happens under writeMutex, which also orders the taking of batches.
std::mutex g_appendMutex;
std::mutex g_writeMutex;
std::string g_pending;  // under g_appendMutex
std::string g_spare;    // under g_writeMutex: an emptied batch kept for its capacity
constexpr std::size_t kBatchLimit = std::size_t{64} * 1024;

// How a loop thread that defers asks for a flush at the end of its turn; no schedule on a
// thread that writes at once.
struct Deferred {
    void (*schedule)(void*) = nullptr;
    void* context = nullptr;
    bool scheduled = false;
};
thread_local Deferred t_deferred;

// Writes whatever is pending, with writeMutex held.
void writePendingLocked() {
    {
        std::lock_guard<std::mutex> append(g_appendMutex);
        if (g_pending.empty()) return;
        g_pending.swap(g_spare);
    }
    // Nowhere is left to report a failing standard error.
    (void)writeFully(STDERR_FILENO, g_spare.data(), g_spare.size());
    // Keep the capacity of an ordinary batch; give back what a burst grew.
    if (g_spare.capacity() > kBatchLimit * 2) {
        std::string().swap(g_spare);
    } else {
        g_spare.clear();
    }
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

void logLine(std::string_view message) {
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
        g_pending += line;
        full = g_pending.size() >= kBatchLimit;
    }
    // A busy loop thread would otherwise pay a write, and often a wait for the other thread's
    // write, for every line; batched, one write covers all the requests of a loop turn.
    if (t_deferred.schedule != nullptr && !full) {
        if (!t_deferred.scheduled) {
            t_deferred.scheduled = true;
            t_deferred.schedule(t_deferred.context);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(g_writeMutex);
    writePendingLocked();
}

void flushLog() {
    t_deferred.scheduled = false;
    std::lock_guard<std::mutex> lock(g_writeMutex);
    writePendingLocked();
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
    logLine(message);
    flushLog();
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
