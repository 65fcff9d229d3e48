#pragma once
// The forms in which text from outside (paths, client bytes, option values) enters a log line
// or a message, so that it can neither forge a line nor hide in one.
#include <string>
#include <string_view>

namespace qh {

// The "%q" form: double-quoted, with backslash escapes for quotes, backslashes, control bytes,
// bytes outside well-formed UTF-8 (\xNN) and non-printable characters (\uXXXX, \UXXXXXXXX).
std::string quote(std::string_view text);

// Client text placed in a log line unquoted: control bytes, the C1 controls, the Unicode
// line and paragraph separators and bytes outside well-formed UTF-8 get the escapes `quote`
// uses, so a client cannot start a forged line and the log stays text; every other byte is
// left exactly as it is.
std::string escapeControls(std::string_view text);

// The "%x" form: lowercase hexadecimal pairs, no separators.
std::string hexBytes(std::string_view bytes);

}  // namespace qh
