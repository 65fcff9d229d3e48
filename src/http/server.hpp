#pragma once
#include <functional>
#include <span>

#include "concurrency/awaitable.hpp"
#include "http/exchange.hpp"
#include "sys/error.hpp"
#include "sys/net.hpp"

namespace qh {

namespace tls {
class ServerContext;
}  // namespace tls

// Called once per request that the layer does not answer itself; it must complete the
// response through the writer.
using Handler = std::function<Awaitable<void>(ResponseWriter&, Request&)>;

// Creates the calling thread's per-thread state for serving (see prepareThreadState), which
// the thread that will run the loop calls before start-up is complete; serving calls it too.
void prepareLoopThread();

// Serves HTTP on the listeners, all on one loop, until accepting on any of them fails for good,
// and returns that failure, or until a stop signal, read from stopSignalsFd as the stop watch
// hands it on (sys/stop_watch.hpp), stops it cleanly (every listener closed at once), and
// returns none: see stopOnSignal. With a TLS context, every listener serves HTTPS beside plain
// HTTP, told apart by each connection's first byte; without one, plain HTTP only.
MaybeError serve(std::span<const Listener> listeners, const Handler& handler, int stopSignalsFd,
                 tls::ServerContext* tls);

// Serves one already-connected stream socket until the peer leaves or the connection must
// close; owns and closes fd. Runs on the calling thread's io loop (used by tests and fuzzing).
void serveOneConnection(int fd, const Handler& handler);

}  // namespace qh
