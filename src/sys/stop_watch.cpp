#include "sys/stop_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/signals.hpp"
#include "sys/thread.hpp"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

// What the signal handler writes to: the loop's pipe and the watch's own.
int loopPipe[2] = {-1, -1};
int watchPipe[2] = {-1, -1};

struct Watch {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    bool closed = false;
    StopLimits limits{};
    OverdueLine line;
};

// Detached threads use it until the process ends: never destroyed.
Watch& watch() {
    static auto* const w = new Watch;
    return *w;
}

extern "C" void onStopSignal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    // Non-blocking: a pipe full of signals already says everything this one would.
    [[maybe_unused]] ssize_t a = ::write(loopPipe[1], &byte, 1);
    [[maybe_unused]] ssize_t b = ::write(watchPipe[1], &byte, 1);
    errno = saved;
}

// Descriptors 0 to 3 are left alone: descriptor 3 may be a socket a supervisor hands over,
// or a free number that start-up has yet to look at and must not find a pipe of ours on.
bool makePipe(int fds[2], bool readNonBlocking) {
    int made[2];
    if (::pipe(made) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        fds[i] = ::fcntl(made[i], F_DUPFD_CLOEXEC, 4);
        ::close(made[i]);
        if (fds[i] < 0)
            return false;
        if (i == 1 || readNonBlocking)
            ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    }
    return true;
}

int msUntil(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
}

// The stop in progress, as the watch has seen it.
struct Seen {
    int first = 0;
    int second = 0;
    std::optional<Clock::time_point> deadline;

    void take(int signo, const StopLimits& limits) {
        if (first == 0) {
            first = signo;
            deadline = Clock::now() + limits.whole;
        } else if (second == 0 && signo != SIGHUP) {
            // A further SIGHUP changes nothing, as on the loop: a closing terminal sends two.
            second = signo;
            deadline = std::min(*deadline, Clock::now() + limits.cutShort);
        }
    }
};

void endIfOverdue(const Seen& seen) {
    if (!seen.deadline || Clock::now() < *seen.deadline)
        return;
    Watch& w = watch();
    std::unique_lock<std::mutex> lock(w.mutex);
    if (w.closed)
        return;
    std::string line = w.line(seen.first, seen.second);
    fatal(line);
}

[[noreturn]] void watchThread() {
    Watch& w = watch();
    {
        std::unique_lock<std::mutex> lock(w.mutex);
        w.opened.wait(lock, [&w] { return w.open; });
    }
    // The one thread that takes the stop signals: it never waits on a disk.
    sigset_t set;
    sigemptyset(&set);
    for (int signo : stopSignals)
        sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    Seen seen;
    for (;;) {
        pollfd p{watchPipe[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, seen.deadline ? msUntil(*seen.deadline) : -1);
        if (ready > 0) {
            unsigned char bytes[16];
            const ssize_t n = ::read(watchPipe[0], bytes, sizeof bytes);
            for (ssize_t i = 0; i < n; ++i)
                seen.take(bytes[i], w.limits);
        }
        endIfOverdue(seen);
    }
}

}  // namespace

Result<int> startStopWatch() {
    if (!makePipe(loopPipe, true) || !makePipe(watchPipe, false))
        return Result<int>::fail(Error{"stop signals: pipe: " + errnoReason(errno)});
    for (int signo : stopSignals) {
        if (stopSignalIgnoredByLauncher(signo))
            continue;
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(signo, &sa, nullptr) != 0)
            return Result<int>::fail(Error{"stop signals: sigaction: " + errnoReason(errno)});
    }
    // Its stack holds one poll and the composing of one line.
    if (MaybeError err = startThread(watchThread, std::size_t{256} * 1024))
        return Result<int>::fail(std::move(*err));
    return Result<int>::ok(loopPipe[0]);
}

void openStopWatch(StopLimits limits, OverdueLine line) {
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.limits = limits;
    w.line = std::move(line);
    w.open = true;
    w.opened.notify_one();
}

void closeStopWatch() {
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.closed = true;
    w.line = nullptr;
}

}  // namespace qh
