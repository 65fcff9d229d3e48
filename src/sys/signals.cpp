/*
 * Sets which signals the process ignores and which it holds blocked. What the launcher left
 * ignored is saved in one set, because the live dispositions may have changed by the time it is
 * asked about.
 */
#include "sys/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

#include "sys/platform.hpp"

namespace qh {

void ignoreIfDefault(int signo) {
    struct sigaction current {};
    // A null new action only queries; a signal already handled or ignored is left as it is.
    if (sigaction(signo, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
        return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(signo, &ignore, nullptr);
}

namespace {

sigset_t& ignoredAtStart() {
    static sigset_t set;
    return set;
}

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : stopSignals)
        sigaddset(&set, signo);
    return set;
}

}  // namespace

void noteInheritedStopSignals() {
    sigemptyset(&ignoredAtStart());
    for (int signo : stopSignals) {
        struct sigaction current {};
        if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            sigaddset(&ignoredAtStart(), signo);
    }
}

bool stopSignalIgnoredByLauncher(int signo) {
    // sigismember returns -1 for an invalid number, which the comparison with 1 turns into false.
    return sigismember(&ignoredAtStart(), signo) == 1;
}

void ignoreSignalsOfFailedWrites() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
}

void ignoreUnusedSignals() {
    for (int signo : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO})
        ignoreIfDefault(signo);
    ignoreOwnSignals();
}

void holdStopSignals() {
    const sigset_t set = stopSet();
    // SIG_BLOCK adds to the thread's mask, so signals blocked earlier stay blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace qh
