// Serving: the accept loop with its back-off, and the clean stop that ends it.
#include "http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <new>
#include <thread>

#include "concurrency/blocking_pool.hpp"
#include "http/connection.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/memory_reserve.hpp"
#include "sys/signals.hpp"
#include "sys/stop_watch.hpp"

namespace qh {

namespace asio = boost::asio;

namespace {

std::string formatDelay(int ms) {
    if (ms >= 1000 && ms % 1000 == 0)
        return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

// A temporary accept failure is retried after a pause that starts here, doubles with each
// further failure in a row, and stops growing at the cap.
constexpr int acceptBackoffFirstMs = 5;
constexpr int acceptBackoffCapMs = 1000;
// How long a stop waits for the requests in flight, and then for those it ended to clean up.
constexpr std::chrono::seconds stopGrace{10};
constexpr std::chrono::seconds stopCleanup{3};
// What the stop watch adds to the stop's own time before it ends the process itself, so that
// a loop that is not held always ends its stop first; and how long it gives a loop that a
// SIGTERM or SIGINT during the stop should have ended at once.
constexpr std::chrono::milliseconds stopWatchMargin{500};

int nextBackoff(int delayMs) {
    return delayMs == 0 ? acceptBackoffFirstMs : std::min(delayMs * 2, acceptBackoffCapMs);
}

// Room for the one wait an acceptor has pending at any time (for a connection, or the pause
// after a failure), so that arming it allocates nothing. A memory shortage may then cost
// connections, but never the wait that accepts the next one: Asio frees a wait's memory before
// it runs the wait's handler, so the room is free again whenever the handler arms the next.
class WaitRoom {
public:
    void* take(std::size_t n) {
        if (!used_ && n <= sizeof bytes_) {
            used_ = true;
            return bytes_;
        }
        return ::operator new(n);
    }
    void give(void* p) {
        if (p == bytes_)
            used_ = false;
        else
            ::operator delete(p);
    }

private:
    alignas(std::max_align_t) unsigned char bytes_[1024];
    bool used_ = false;
};

template <class T>
struct RoomAllocator {
    using value_type = T;
    explicit RoomAllocator(WaitRoom& r) : room(&r) {}
    template <class U>
    RoomAllocator(const RoomAllocator<U>& o) : room(o.room) {}  // NOLINT: rebinding is implicit
    T* allocate(std::size_t n) { return static_cast<T*>(room->take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) { room->give(p); }
    template <class U>
    bool operator==(const RoomAllocator<U>& o) const {
        return room == o.room;
    }
    WaitRoom* room;
};

// One listener's accept loop. Its waits are plain handlers whose memory is its own, not a
// coroutine's: Asio's bookkeeping between a coroutine's steps allocates, and a coroutine whose
// bookkeeping found no memory is lost with everything it would have done next; for the accept
// loop that would leave the service alive and deaf. Connections that hold all the memory there
// is make it pause as for a temporary accept failure, and go on as they give memory back.
class Acceptor {
public:
    // `room` outlives the loop: a wait still queued when the loop is torn down is freed into
    // it then, after the acceptor itself is gone.
    Acceptor(asio::io_context& ioc, const Listener& l, const Handler& handler, Served& served,
             std::optional<Error>& failure, WaitRoom& room, tls::ServerContext* tls)
        : ioc_(ioc),
          listener_(l),
          handler_(handler),
          served_(served),
          failure_(failure),
          socket_(ioc, protocolFor(l.family), l.fd),
          pause_(ioc),
          accepting_(served, socket_, pause_),
          room_(room),
          tls_(tls) {}

    void start() { acceptAll(); }

private:
    void waitForConnection() {
        try {
            // Whatever the wait's outcome, the next accept tells: a closed listener is a stop,
            // which acceptAll sees first.
            socket_.async_wait(
                asio::socket_base::wait_read,
                asio::bind_allocator(RoomAllocator<void>(room_),
                                     [this](boost::system::error_code) { acceptAll(); }));
        } catch (const std::bad_alloc&) {
            delayMs_ = nextBackoff(delayMs_);
            pauseThenAccept();
        }
    }

    // Waits delayMs_ and accepts again; blocks the thread for that moment instead when even
    // the wait cannot be armed.
    void pauseThenAccept() {
        for (;;) {
            try {
                pause_.expires_after(std::chrono::milliseconds(delayMs_));
                pause_.async_wait(asio::bind_allocator(RoomAllocator<void>(room_),
                                                       [this](boost::system::error_code) {
                                                           if (!served_.stopping())
                                                               acceptAll();
                                                       }));
                return;
            } catch (const std::bad_alloc&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
                if (served_.stopping())
                    return;
            }
        }
    }

    void acceptAll() {
        restoreMemoryReserve();
        while (!served_.stopping()) {
            const Result<int> a = acceptConnection(listener_.fd);
            if (a && a.value >= 0) {
                delayMs_ = 0;
                try {
                    adopt(ioc_, a.value, listener_.family, handler_, served_, tls_);
                    continue;
                } catch (const std::bad_alloc&) {
                }
                delayMs_ = nextBackoff(delayMs_);
                pauseThenAccept();
                return;
            }
            if (a) {
                waitForConnection();
                return;
            }
            if (acceptIsTemporary(a.err->code)) {
                delayMs_ = nextBackoff(delayMs_);
                logFailure(*a.err, "; retrying in " + formatDelay(delayMs_));
                pauseThenAccept();
                return;
            }
            logFailure(*a.err, "");
            return;
        }
    }

    // A temporary failure is logged and retried; any other ends serving with it.
    void logFailure(const Error& err, const std::string& retrying) {
        try {
            std::string what = "accept " + listener_.network + " " +
                               escapeControls(listener_.addrText) + ": " + err.message;
            if (!retrying.empty()) {
                logLine("http: Accept error: " + what + retrying);
                return;
            }
            if (!failure_)
                failure_ = Error{std::move(what)};
        } catch (const std::bad_alloc&) {
            if (!retrying.empty())
                return;
            if (!failure_)
                failure_ = Error{std::string()};
        }
        ioc_.stop();
    }

    asio::io_context& ioc_;
    const Listener& listener_;
    const Handler& handler_;
    Served& served_;
    std::optional<Error>& failure_;
    asio::generic::stream_protocol::socket socket_;
    asio::steady_timer pause_;
    Served::Accepting accepting_;
    WaitRoom& room_;
    tls::ServerContext* tls_;
    int delayMs_ = 0;
};

std::string_view signalName(int signo) {
    switch (signo) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

std::string requestCount(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " request" : " requests");
}

// The stop signals as the watch hands them on: one byte each, holding the signal's number.
class StopRequests {
public:
    StopRequests(asio::io_context& ioc, int fd) : pipe_(ioc, fd) {}

    // The next stop signal's number, or 0 when none can come. The wait takes nothing from the
    // pipe: a signal that arrives as another wait wins is read by the next call.
    Awaitable<int> next() {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(pipe_.native_handle(), &byte, 1);
            if (n == 1)
                co_return byte;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                co_return 0;
            auto [ec] =
                co_await pipe_.async_wait(asio::posix::stream_descriptor::wait_read, useTuple);
            if (ec)
                co_return 0;
        }
    }

private:
    asio::posix::stream_descriptor pipe_;
};

// The lines a stop ends the process with when it cannot finish cleanly, written by the loop or,
// when the loop is held, by the watch.
std::string unfinishedLine(std::size_t unfinished, int signo) {
    return "stop: " + requestCount(unfinished) + " still unfinished " +
           std::to_string((stopGrace + stopCleanup).count()) + "s after " +
           std::string(signalName(signo));
}

std::string cutShortLine(std::size_t unfinished, int signo) {
    return "stop: " + std::string(signalName(signo)) + " during the stop: ending at once with " +
           requestCount(unfinished) + " unfinished";
}

// How a wait for the connections to end came out, and the signal that cut it short, if one did.
struct Drained {
    enum Outcome { all, timedOut, signalled } outcome;
    int signo = 0;
};

// Waits for every connection to end, for `limit` at most, or for another SIGTERM or SIGINT.
// A further SIGHUP changes nothing: a terminal that closes may send it twice, once from the
// system and once passed on by the shell, and a closed terminal is no request to hurry.
Awaitable<Drained> awaitDrained(Served& served, StopRequests& requests,
                                std::chrono::seconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (served.connections() == 0)
        co_return Drained{Drained::all};
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer drained(executor, asio::steady_timer::time_point::max());
    Served::DrainWatch watch(served, drained);
    asio::steady_timer deadline(executor);
    deadline.expires_after(limit);
    while (true) {
        auto first = co_await (drained.async_wait(useTuple) || deadline.async_wait(useTuple) ||
                               requests.next());
        if (first.index() == 0)
            co_return Drained{Drained::all};
        if (first.index() == 1)
            co_return Drained{served.connections() == 0 ? Drained::all : Drained::timedOut};
        const int n = std::get<2>(first);
        if (n == 0) {
            // No signal can come any more: only the connections and the time are left.
            co_await (drained.async_wait(useTuple) || deadline.async_wait(useTuple));
            co_return Drained{served.connections() == 0 ? Drained::all : Drained::timedOut};
        }
        if (n == SIGHUP) {
            if (served.connections() == 0)
                co_return Drained{Drained::all};
            continue;
        }
        co_return Drained{Drained::signalled, n};
    }
}

// The first SIGTERM, SIGINT or SIGHUP stops the service: what is in flight gets a grace
// period, well inside the time a service manager waits before it kills (launchd: 20 s), then
// is ended as a client that left would end it, so that a write cut short leaves its target as
// it was and no temporary file. A SIGTERM or SIGINT during the stop ends the process at once.
// The watch (sys/stop_watch.hpp) ends it with the same lines when the loop itself is held.
Awaitable<void> stopOnSignal(asio::io_context& ioc, Served& served, StopRequests& requests) {
    const int signo = co_await requests.next();
    if (signo == 0)
        co_return;
    const std::size_t inFlight = served.beginStop();
    logLine("stopping on " + std::string(signalName(signo)) + ": " + requestCount(inFlight) +
            " in flight, given " + std::to_string(stopGrace.count()) + "s to finish");
    Drained drained = co_await awaitDrained(served, requests, stopGrace);
    if (drained.outcome == Drained::timedOut) {
        served.abortAll();
        abandonPoolWork();
        // What was ended still cleans up: a write removes its temporary file, on the pool.
        drained = co_await awaitDrained(served, requests, stopCleanup);
        if (drained.outcome == Drained::timedOut)
            fatal(unfinishedLine(served.connections(), signo));
    }
    if (drained.outcome == Drained::signalled)
        fatal(cutShortLine(served.connections(), drained.signo));
    ioc.stop();
}

// Runs a loop whose log lines are written once per turn: the flush is posted behind the
// handlers already ready, so every request answered in the turn shares one write.
//
// Every connection catches what its own steps throw. What is left is Asio's bookkeeping
// between the steps: a coroutine's completion and the unwinding of one whose wait was
// abandoned allocate outside any frame of ours, and when that finds no memory the exception
// leaves run(). One coroutine's bookkeeping is lost then, not the loop: run() is entered
// again and every other connection goes on.
void runLoop(asio::io_context& ioc) {
    prepareLoopThread();
    LogDeferral deferral([&ioc] { asio::post(ioc, [] { flushLog(); }); });
    for (;;) {
        // The line needs memory too; without it the loop goes on all the same.
        try {
            try {
                ioc.run();
                return;
            } catch (const std::bad_alloc&) {
                logLine("http: loop error: std::bad_alloc");
            } catch (const asio::multiple_exceptions&) {
                // More than one handler of the turn met the shortage: Asio keeps the first
                // and reports them together.
                logLine("http: loop error: std::bad_alloc (more than once)");
            } catch (const boost::system::system_error& e) {
                // A call that Asio makes for a step of a connection (registering its socket,
                // say) refused for want of memory: that connection's step is lost, as above.
                logLine(std::string("http: loop error: ") + e.what());
            }
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace

// One thread answers every connection; only blocking file-system work leaves it, for the
// pool. The client runs on the same machine and shares its cores: a loop thread per core
// took from a busy client the turns that a single loop leaves it, and lost more throughput
// that way than the second loop added.
MaybeError serve(std::span<const Listener> listeners, const Handler& handler, int stopSignalsFd,
                 tls::ServerContext* tls) {
    // Declared before the loop: connections still open when it is torn down leave this list
    // as their frames are destroyed.
    Served served;
    std::optional<Error> failure;
    std::vector<std::unique_ptr<WaitRoom>> rooms;
    try {
        asio::io_context ioc(1);
        StopRequests requests(ioc, stopSignalsFd);
        asio::co_spawn(ioc, stopOnSignal(ioc, served, requests), asio::detached);
        std::vector<std::unique_ptr<Acceptor>> acceptors;
        for (const Listener& l : listeners) {
            rooms.push_back(std::make_unique<WaitRoom>());
            acceptors.push_back(
                std::make_unique<Acceptor>(ioc, l, handler, served, failure, *rooms.back(), tls));
            acceptors.back()->start();
        }
        // A stop asked for during start-up was held until now: it is carried out as soon as
        // the loop runs. The watch gives the stop its whole time and a little more, so that
        // the loop, when it is not held, always ends the stop first.
        openStopWatch(StopLimits{stopGrace + stopCleanup + stopWatchMargin, stopWatchMargin},
                      [&served](int first, int second) {
                          return second == 0 ? unfinishedLine(served.connections(), first)
                                             : cutShortLine(served.connections(), second);
                      });
        runLoop(ioc);
        closeStopWatch();
    } catch (const std::exception& e) {
        closeStopWatch();
        // The loop itself could not be set up (no descriptors or memory left for it).
        return Error{e.what()};
    }
    return failure;
}

void serveOneConnection(int fd, const Handler& handler) {
    Served served;
    asio::io_context ioc(1);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int family = AF_UNIX;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        family = ss.ss_family;
    adopt(ioc, fd, family, handler, served);
    runLoop(ioc);
}

}  // namespace qh
