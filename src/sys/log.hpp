#pragma once
// The process-wide logger on standard error. The forms in which outside text enters its
// lines (quote, escapeControls, hexBytes) come with it, from text/escape.hpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "sys/error.hpp"
#include "text/escape.hpp"

namespace qh {

// Logs one line on descriptor 2. A newline is added unless the message ends with one. Lines
// join one shared batch in the order they are logged and go out whole, a batch in one write
// under the logger's lock, so lines of concurrent requests never interleave and a line logged
// before a reply was sent precedes whatever that reply led to. On a thread that defers (below)
// the write waits for the end of the thread's loop turn; elsewhere it happens at once.
void logLine(std::string_view message);

// Makes the calling thread defer its log writes: the first line it logs after a write calls
// schedule(), which must arrange for flushLog() to run on this thread soon (an event loop
// posts it behind the work it already has ready). A batch past 256 KiB is written at once.
// The destructor writes what is pending and ends the deferral.
class LogDeferral {
public:
    explicit LogDeferral(std::function<void()> schedule);
    ~LogDeferral();
    LogDeferral(const LogDeferral&) = delete;
    LogDeferral& operator=(const LogDeferral&) = delete;
};

// Writes every line logged so far and not yet written; with the writer thread running, hands
// them to it.
void flushLog();

// What waits for a writer that is behind. Past it lines are dropped, and counted, until the
// writer takes the batch: then one line says how many, in the place where they were lost.
inline constexpr std::size_t logBufferLimit = std::size_t{1} << 20;

// Starts the thread that writes the log from then on, so that no thread that logs ever waits
// for standard error. Lines wait for it in a buffer of logBufferLimit (1 MiB); past that they
// are dropped until it catches up, and then one line says how many were lost
// ("log: N lines lost").
// Until it runs (and without it, as in tests), logLine writes on the calling thread.
MaybeError startLogWriter();

// Writes what is pending and ends the writer thread; waits 2 s at most. False when not all
// of it could be written in that time.
bool stopLogWriter();

// Logs the message, never dropped, and waits until it is written, 2 s at most: a start-up
// line goes out before the service acts on it, yet a standard error that takes nothing (a
// pipe nobody reads, a paused terminal) cannot keep the service from starting or from ending.
void logLineAndWait(std::string_view message);

// Creates the calling thread's state of the log (its line buffer, its deferral), so that
// logging never creates it in the middle of a request (see prepareThreadState).
void prepareLogThread();

// Switches from the start-up layout ("YYYY/MM/DD HH:MM:SS msg") to the serving layout
// ("[helper] YYYY/MM/DD HH:MM:SS.uuuuuu msg"). Called once, before serving.
void configureLog();

// Logs the message (as logLineAndWait), then ends the process with status 1 without running
// any clean-up.
[[noreturn]] void fatal(std::string_view message);

}  // namespace qh
