#pragma once
#include <string>
#include <vector>

namespace qh {

// Written once by start-up before the first connection is accepted, read-only afterwards,
// which is why readers take no lock.
extern std::vector<std::string> allowedRoots;

// The paths the roots were formed as, where their links made them differ from allowedRoots':
// a client may name a root either way. Written with allowedRoots.
extern std::vector<std::string> rootsAlsoNamed;

}  // namespace qh
