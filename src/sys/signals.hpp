#pragma once
// How the process treats the signals that its own system calls can bring on.

namespace qh {

// Signals whose default action would end (or stop) the whole process for what is the failure
// of one write are ignored, so that the write fails with an error value instead: SIGPIPE (a
// peer, or the reader of a log pipe, has gone: EPIPE), SIGXFSZ (a file-size limit reached by
// an upload or by the log: EFBIG), and SIGTTOU (a log line to a terminal that stops the
// output of background jobs: the write goes ahead).
void ignoreSignalsOfFailedWrites();

}  // namespace qh
