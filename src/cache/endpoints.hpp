/*
 * Coroutines that answer requests by reference: the writer, request and query must outlive each
 * one until it finishes.
 */
#pragma once
#include "cache/limits.hpp"
#include "http/exchange.hpp"
#include "http/query.hpp"

namespace qh {

Awaitable<void> handleFile(ResponseWriter& w, Request& req, const Query& query);
Awaitable<void> handleWrite(ResponseWriter& w, Request& req, const Query& query);
// Reads only the query, never the request; success replies with the directory's physical path.
Awaitable<void> handleEnsureDir(ResponseWriter& w, Request& req, const Query& query);
Awaitable<void> handleReflect(ResponseWriter& w, Request& req);

}  // namespace qh
