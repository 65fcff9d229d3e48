#include "sys/signals.hpp"

#include <signal.h>

namespace qh {

void ignoreSignalsOfFailedWrites() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
}

}  // namespace qh
