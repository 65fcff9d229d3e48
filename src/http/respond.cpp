/*
 * Sends JSON replies through a ResponseWriter; the body is encoded first, so that its exact size
 * can go into Content-Length before writeHeader and write are called.
 */
#include "http/respond.hpp"

#include <string>

namespace qh {

void setCORS(ResponseWriter& w) {
    w.header().set("Access-Control-Allow-Origin", "*");
}

void sendJSON(ResponseWriter& w, int status, const JsonObject& value) {
    std::string body = encodeJSON(value);
    setCORS(w);
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    w.write(body);
}

void sendJSONError(ResponseWriter& w, int status, std::string_view message) {
    sendJSON(w, status, JsonObject{{"error", std::string(message)}});
}

}  // namespace qh
