#pragma once
// Whether a client's path lies inside an allowed root. The answer is a plain yes or no: the
// caller logs and replies, and the reason for a refusal is never disclosed.
#include <string>
#include <string_view>
#include <vector>

namespace qh {

// True when the path, made absolute, cleaned and with its links resolved (or, when they
// cannot be resolved, merely cleaned), equals a root or lies below one, AND the place the OS
// will actually reach with the text as given does too. Comparison is byte for byte.
bool isAllowedIn(std::string_view path, const std::vector<std::string>& roots);

// isAllowedIn against the service's allowedRoots.
bool isAllowed(std::string_view path);

// The common case in one call: opens path with flags when it is inside a root as text and
// the system reaches it without following any link, so that isAllowedIn would admit it and
// nothing can change between the look and the open. Otherwise -1, and err says why: the
// open's errno when the path is plain, and so admitted, but cannot be opened (a missing file,
// say), which is then the answer; 0 when this call cannot judge the path (a link or ".." on
// the way, outside every root as text, or no such open here), and the caller asks isAllowedIn
// and opens as usual. Never opens, or fails for, a path that isAllowedIn would refuse.
int openIfPlainlyAllowedIn(std::string_view path, int flags, const std::vector<std::string>& roots,
                           int& err);

// openIfPlainlyAllowedIn against the service's allowedRoots.
int openIfPlainlyAllowed(std::string_view path, int flags, int& err);

}  // namespace qh
