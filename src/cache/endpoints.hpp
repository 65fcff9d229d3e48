#pragma once
#include <sys/types.h>

#include "cache/limits.hpp"
#include "http/exchange.hpp"
#include "http/query.hpp"

namespace qh {

// Directories the endpoints make, less the process's umask.
inline constexpr mode_t newDirMode = 0755;

Awaitable<void> handleFile(ResponseWriter& w, Request& req, const Query& query);
Awaitable<void> handleWrite(ResponseWriter& w, Request& req, const Query& query);
Awaitable<void> handleEnsureDir(ResponseWriter& w, Request& req, const Query& query);
Awaitable<void> handleReflect(ResponseWriter& w, Request& req);

}  // namespace qh
