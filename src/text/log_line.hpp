#pragma once
// The layout of a log line, apart from the logger that batches and writes the lines, so that
// the logger's hot path and formatLogLine build a line the same way.
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace qh {

// "YYYY/MM/DD HH:MM:SS" of one second in local time, kept so that a thread renders it once a
// second rather than once a line.
struct SecondsText {
    std::time_t second = 0;
    bool valid = false;
    char text[64];
    std::size_t length = 0;
};

void renderSeconds(SecondsText& st, std::time_t second);

// An instant as whole seconds and the microseconds past them, floored towards the past.
struct SplitTime {
    std::time_t second;
    long micros;
};

SplitTime splitTime(std::chrono::system_clock::time_point t);

// Appends the complete line (newline included) for `message`: the serving layout when
// `configured`, the start-up layout otherwise.
void appendLine(std::string& line, std::string_view seconds, long micros, bool configured,
                std::string_view message);

// The complete line (newline included) that logLine would write for `message` at time `t`,
// in local time.
std::string formatLogLine(std::string_view message, bool configured,
                          std::chrono::system_clock::time_point t);

}  // namespace qh
