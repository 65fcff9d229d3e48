#pragma once
// The memory allocator's settings for a service that allocates and frees a reply's buffer per
// request on long-lived threads.

namespace qh {

// Called once at start-up, before any thread starts.
void tuneAllocator();

}  // namespace qh
