#pragma once
// Threads that live as long as the process: started once, at start-up, where a failure can
// still end the process with a fatal line instead of leaving it half able to serve.
#include <cstddef>
#include <functional>

#include "sys/error.hpp"

namespace qh {

// Runs body on a new detached thread whose stack reserves stackBytes of address space.
// Fails with "start thread: <reason>" when the system refuses the thread (a process limit,
// no address space left).
MaybeError startThread(std::function<void()> body, std::size_t stackBytes);

}  // namespace qh
