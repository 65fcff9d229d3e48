// Where the supervisor has no API of its own for the sockets it holds, it hands them over on
// descriptor 3 (systemd's way), which the general code looks at.
#include "sys/platform.hpp"

namespace qh {

std::vector<int> supervisorSockets() {
    return {};
}

}  // namespace qh
