#pragma once
// How the process treats signals: those its own system calls can bring on, those that ask it
// to stop, and those nothing here uses.
#include <csignal>

namespace qh {

// Signals whose default action would end (or stop) the whole process for what is the failure
// of one write are ignored, so that the write fails with an error value instead: SIGPIPE (a
// peer, or the reader of a log pipe, has gone: EPIPE), SIGXFSZ (a file-size limit reached by
// an upload or by the log: EFBIG), and SIGTTOU (a log line to a terminal that stops the
// output of background jobs: the write goes ahead).
void ignoreSignalsOfFailedWrites();

// Signals that would end the process by default but mean nothing to this service (SIGUSR1,
// SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, and on Linux SIGPWR, SIGSTKFLT and the
// real-time signals) are ignored: sent by mistake, or meant for another process, they must
// not cut an upload short and leave its temporary file. One that something loaded into the
// process already handles (a profiler's SIGPROF) keeps its handler. SIGQUIT, SIGABRT and the
// signals of a fault keep their default action and their core dump.
void ignoreUnusedSignals();

// The signals that ask for the clean stop: SIGTERM, SIGINT and SIGHUP.
inline constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Whether the launcher left signo ignored (nohup leaves SIGHUP so, a shell's background job
// SIGINT): the service then keeps it ignored rather than stop on it. Read once, at start-up,
// before anything here changes a disposition; false for a signal not asked about then.
void noteInheritedStopSignals();
bool stopSignalIgnoredByLauncher(int signo);

// Blocks the stop signals in the calling thread, and so in every thread it starts from then
// on. Called at start-up before any thread starts: a stop asked for then waits until serving
// can carry it out, instead of ending the process with no line, and afterwards only the stop
// watch's thread takes them (sys/stop_watch.hpp).
void holdStopSignals();

}  // namespace qh
