#pragma once
// The process-wide logger on standard error, and the text formatters its messages use.
#include <chrono>
#include <string>
#include <string_view>

namespace qh {

// Writes one line to descriptor 2 with a single write under the logger's lock, so lines from
// concurrent requests never interleave. A newline is added unless the message ends with one.
// On a thread that defers its log writes (below), the line joins that thread's batch instead.
void logLine(std::string_view message);

// Makes the calling thread collect its log lines and write them together: the first line of a
// batch calls schedule(context), which must arrange for flushLog() to run on this thread soon
// (an event loop posts it behind the work it already has ready). Lines stay whole and in order;
// a batch past 64 KiB is written at once. The destructor writes what is left and ends the
// deferral.
class LogDeferral {
public:
    LogDeferral(void (*schedule)(void*), void* context);
    ~LogDeferral();
    LogDeferral(const LogDeferral&) = delete;
    LogDeferral& operator=(const LogDeferral&) = delete;
};

// Writes the calling thread's deferred lines, if any.
void flushLog();

// Switches from the start-up layout ("YYYY/MM/DD HH:MM:SS msg") to the serving layout
// ("[helper] YYYY/MM/DD HH:MM:SS.uuuuuu msg"). Called once, before serving.
void configureLog();

// Logs the message, then ends the process with status 1 without running any clean-up.
[[noreturn]] void fatal(std::string_view message);

// The complete line (newline included) that logLine would write for `message` at time `t`,
// in local time.
std::string formatLogLine(std::string_view message, bool configured,
                          std::chrono::system_clock::time_point t);

// The "%q" form: double-quoted, with backslash escapes for quotes, backslashes, control bytes,
// bytes outside well-formed UTF-8 (\xNN) and non-printable characters (\uXXXX, \UXXXXXXXX).
std::string quote(std::string_view text);

// Client text placed in a log line unquoted: control bytes get the escapes `quote` uses, so a
// client cannot start a forged line; every other byte is left exactly as it is.
std::string escapeControls(std::string_view text);

// The "%x" form: lowercase hexadecimal pairs, no separators.
std::string hexBytes(std::string_view bytes);

}  // namespace qh
