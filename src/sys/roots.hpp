#pragma once
#include <string>
#include <vector>

namespace qh {

// Written once by start-up before the first connection is accepted, read-only afterwards,
// which is why readers take no lock.
extern std::vector<std::string> allowedRoots;

}  // namespace qh
