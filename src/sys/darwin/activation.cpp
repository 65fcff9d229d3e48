// launchd hands over the job's sockets (the job description's Sockets key) through its API
// rather than on a fixed descriptor.
#include <launch.h>

#include <cstdlib>

#include "sys/platform.hpp"

namespace qh {

// None when the process was not started by launchd (ESRCH) or the job declares no socket
// under the name (ENOENT).
std::vector<int> supervisorSockets() {
    std::vector<int> fds;
    int* list = nullptr;
    std::size_t count = 0;
    if (launch_activate_socket("Listeners", &list, &count) == 0) {
        fds.assign(list, list + count);
        std::free(list);
    }
    return fds;
}

}  // namespace qh
