/*
 * Builds the text of one log line: an instant is split into seconds and microseconds, the seconds
 * are rendered in local time, and both are joined with the message. formatLogLine runs the three
 * steps with a fresh SecondsText; a caller that keeps one can run them itself and skip
 * renderSeconds while the second is unchanged.
 */
#include "text/log_line.hpp"

#include <cstdio>

namespace qh {

namespace {

constexpr std::string_view linePrefix = "[helper] ";

}  // namespace

void renderSeconds(SecondsText& st, std::time_t second) {
    std::tm tm{};
    localtime_r(&second, &tm);
    int n =
        std::snprintf(st.text, sizeof st.text, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    st.length = n > 0 ? static_cast<std::size_t>(n) : 0;
    st.second = second;
    st.valid = true;
}

SplitTime splitTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(t.time_since_epoch()).count();
    auto sec = us / 1000000;
    auto frac = us % 1000000;
    // A quarter second before the epoch, us is -250000: sec 0 and frac -250000 become -1 and
    // 750000.
    if (frac < 0) {  // floor towards the past for instants before the epoch
        frac += 1000000;
        sec -= 1;
    }
    return {static_cast<std::time_t>(sec), static_cast<long>(frac)};
}

void appendLine(std::string& line, std::string_view seconds, long micros, bool configured,
                std::string_view message) {
    // The 8 is the seven-byte fraction and the space; the 1 is the newline.
    line.reserve(line.size() + linePrefix.size() + seconds.size() + 8 + message.size() + 1);
    if (configured)
        line += linePrefix;
    line += seconds;
    if (configured) {
        char frac[7];
        frac[0] = '.';
        // Filled from the right so that leading zeros stay: 1234 gives ".001234".
        for (int i = 6; i >= 1; --i) {
            frac[i] = static_cast<char>('0' + micros % 10);
            micros /= 10;
        }
        line.append(frac, sizeof frac);
    }
    line += ' ';
    line += message;
    if (message.empty() || message.back() != '\n')
        line += '\n';
}

std::string formatLogLine(std::string_view message, bool configured,
                          std::chrono::system_clock::time_point t) {
    const SplitTime st = splitTime(t);
    SecondsText text;
    renderSeconds(text, st.second);
    std::string line;
    appendLine(line, std::string_view(text.text, text.length), st.micros, configured, message);
    return line;
}

}  // namespace qh
