#include "sys/roots.hpp"

namespace qh {
std::vector<std::string> allowedRoots;
}
