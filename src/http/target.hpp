#pragma once
// What the layer makes of a request target before any handler sees it: the few targets it
// answers itself, and for the rest the decoded path and raw query the handler is given.
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace qh {

enum class TargetKind {
    handle,           // the handler gets the request: `path` is decoded, `rawQuery` set
    asteriskOptions,  // OPTIONS *: an empty 200
    asterisk,         // "*" with any other method: 400, and the connection closes
    connectToHost,    // CONNECT to a bare host and port: 404
    malformed,        // no usable path (bad absolute form, bad percent escape): 400, closes
    redirect,         // a path not in clean form: 307 to `path`, the clean form with the query
};

struct TargetClass {
    TargetKind kind = TargetKind::handle;
    std::string path;
    std::string_view rawQuery;  // a view into the target
};

// Judges a request target as received, in origin form ("/p?q"), absolute form
// ("http://host/p?q"), authority form (CONNECT's "host:port") or "*".
TargetClass classifyTarget(std::string_view method, std::string_view target);

// Writes the layer's own reply for every kind but `handle`.
void answerTarget(ResponseWriter& w, std::string_view method, const TargetClass& t);

// The layer's refusal of a request it cannot make sense of; the connection closes after it.
void refuseMalformed(ResponseWriter& w);

// The 404 of a target nothing here serves, whether the layer or the routing finds it so.
void refuseNotFound(ResponseWriter& w);

}  // namespace qh
