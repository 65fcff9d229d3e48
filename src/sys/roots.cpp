/*
 * Defines the two root lists, empty until start-up fills them.
 */
#include "sys/roots.hpp"

namespace qh {
std::vector<std::string> allowedRoots;
std::vector<std::string> rootsAlsoNamed;
}  // namespace qh
