#pragma once
// The process-wide logger on standard error, and the text formatters its messages use.
#include <chrono>
#include <string>
#include <string_view>

namespace qh {

// Writes one line to descriptor 2 with a single write under the logger's lock, so lines from
// concurrent requests never interleave. A newline is added unless the message ends with one.
void logLine(std::string_view message);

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
