#pragma once
// Memory kept back for the moment the process runs out. A request that finds no memory fails
// alone; but some steps of cleaning up after it cannot fail in turn without ending the
// process: Asio destroys an abandoned coroutine by posting its unwinding, an allocation made
// inside a destructor, where a failure is std::terminate. The reserve set aside at start-up is
// given back when an allocation first fails, so that such steps, which follow a failure, find
// memory while requests are being refused; it is set aside again once memory is there.

namespace qh {

// At start-up: sets the reserve aside and has the first failed allocation (operator new) give
// it back. Also makes a std::terminate end the process with a
// fatal line, so that a supervisor reading the log learns why it restarted the service.
void keepMemoryReserve();

// Sets the reserve aside again if it has been given back and memory is there now. Cheap when
// it is in place: called wherever the loop is about to take on more work.
void restoreMemoryReserve();

}  // namespace qh
