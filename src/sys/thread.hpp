#pragma once
// Threads that live as long as the process: started once, at start-up, where a failure can
// still end the process with a fatal line instead of leaving it half able to serve.
#include <cstddef>
#include <functional>

#include "sys/error.hpp"

namespace qh {

// Creates the calling thread's state of this layer that lives per thread (the path buffer,
// the log's line buffer). A thread_local with a destructor registers it with the C library at
// its first use, and glibc aborts the process when that registration finds no memory: a
// thread makes them when it starts, so that no request's memory pressure can meet it. Every
// thread startThread starts does so before its body; a thread of another making calls it.
void prepareThreadState();

// Runs body on a new detached thread whose stack reserves stackBytes of address space.
// Fails with "start thread: <reason>" when the system refuses the thread (a process limit,
// no address space left).
MaybeError startThread(std::function<void()> body, std::size_t stackBytes);

}  // namespace qh
