#include "sys/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace qh {

namespace {

void ignoreIfDefault(int signo) {
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(signo, &ignore, nullptr);
}

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : stopSignals) sigaddset(&set, signo);
    return set;
}

}  // namespace

void ignoreSignalsOfFailedWrites() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
}

void ignoreUnusedSignals() {
    for (int signo : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO}) ignoreIfDefault(signo);
#if defined(__linux__)
    ignoreIfDefault(SIGPWR);
#if defined(SIGSTKFLT)
    ignoreIfDefault(SIGSTKFLT);
#endif
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) ignoreIfDefault(signo);
#endif
}

void holdStopSignals() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void releaseStopSignals() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace qh
