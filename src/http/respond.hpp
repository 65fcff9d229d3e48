#pragma once
// The replies the routing and every endpoint share; the layer itself answers in plain text.
#include "http/exchange.hpp"
#include "http/json.hpp"

namespace qh {

void setCORS(ResponseWriter& w);
// Completes the response with the value as compact JSON; the caller writes nothing after it.
void sendJSON(ResponseWriter& w, int status, const JsonObject& value);
// The JSON error body {"error": message}.
void sendJSONError(ResponseWriter& w, int status, std::string_view message);

}  // namespace qh
