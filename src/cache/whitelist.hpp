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

}  // namespace qh
