#pragma once
// How a stop is asked for, and how long it may take, watched from outside the event loop. The
// loop carries a stop out; but a loop held by a call that does not return (a read from a disk
// that hangs, a network volume gone) could neither begin a stop nor end one, and a supervisor
// would kill the process with no line. A thread of its own therefore takes the stop signals,
// hands each on to the loop through a pipe, and ends the process itself, with the loop's own
// line and status, once the stop's time is up.
#include <chrono>
#include <functional>
#include <string>

#include "sys/error.hpp"

namespace qh {

// The fatal line to end with when a stop's time is up, given the signal that began the stop
// and the one that cut it short (0 for none). Called on the watch's thread.
using OverdueLine = std::function<std::string(int first, int second)>;

struct StopLimits {
    // From the signal that begins a stop to the end of the process, at most.
    std::chrono::milliseconds whole;
    // From a SIGTERM or SIGINT during the stop, which ends it at once, at most.
    std::chrono::milliseconds cutShort;
};

// At start-up, before serving and before any other thread starts: installs the handler of the
// stop signals (SIGTERM, SIGINT, SIGHUP; not of one the launcher left ignored), makes the pipe
// the loop reads them from, and starts the watch's thread. A stop signal that arrives before
// openStopWatch waits for it. Returns the pipe's read end (non-blocking, close-on-exec), from
// which each signal arrives as one byte holding its number.
Result<int> startStopWatch();

// Serving runs: the watch takes stop signals from now on, and times each stop.
void openStopWatch(StopLimits limits, OverdueLine line);

// Serving has ended: the watch ends nothing from now on.
void closeStopWatch();

}  // namespace qh
