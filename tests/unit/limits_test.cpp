// The limits that show from outside, in replies or in the log, each held here to the number
// docs/API.md gives (or, where it lists none, the header that defines the limit). The tests
// that probe a limit take it from the service's own constant, so that they probe where the
// code draws the line; these lines keep that line where the contract puts it. A change here
// is a change of the contract.
#include <chrono>
#include <cstddef>

#include "cache/limits.hpp"
#include "cache/turn_key.hpp"
#include "http/limits.hpp"
#include "http/query.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"

static_assert(qh::headerLimit == 1048576 + 4096, "request line and header block: 1 MiB + 4 KiB");
static_assert(qh::chunkLineLimit == 4096, "chunk-size line with its extensions: 4096 bytes");
static_assert(qh::drainLimit == 256 * 1024, "unread body drained after a reply: 256 KiB");
static_assert(qh::requestIdleLimit == std::chrono::seconds(60), "a stalled header or body: 60 s");
static_assert(qh::smallBodyLimit == 2048, "replies up to 2,048 bytes carry a Content-Length");
static_assert(qh::maxBodySize == 209715200, "/write and /reflect bodies: 200 MiB");
static_assert(qh::maxQueryPieces == 10000, "a query of more than 10000 pieces is ignored");
static_assert(qh::maxLinksFollowed == 255, "a path through more links fails");
static_assert(qh::longestNameBytes == 1024, "a longer name is keyed by its bytes, not folded");
static_assert(qh::logBufferLimit == std::size_t{1} << 20, "lines waiting for the log: 1 MiB");
