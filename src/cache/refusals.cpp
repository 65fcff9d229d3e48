/*
 * Answers requests that go no further: each refusal passes its Endpoint to sendError, which alone
 * picks plain text or JSON. After any of them the request has its reply, so the caller must not
 * send another.
 */
#include "cache/refusals.hpp"

#include <string>

#include "http/respond.hpp"
#include "sys/log.hpp"

namespace qh {

void sendError(ResponseWriter& w, const Endpoint& e, int status, std::string_view message) {
    if (e.errors == ErrorBody::json)
        sendJSONError(w, status, message);
    else
        textError(w, status, message);
}

Step requirePath(ResponseWriter& w, const Endpoint& e, const Query& query, std::string_view& path) {
    // Assigned on both outcomes: after a 400 the caller's path is empty.
    path = firstValue(query, "path");
    if (!path.empty())
        return Step::goOn;
    sendError(w, e, 400, "missing path");
    return Step::answered;
}

void refuseNotInWhitelist(ResponseWriter& w, const Endpoint& e, std::string_view path) {
    std::string line = "403 ";
    line += e.name;
    line += " not in whitelist: ";
    line += quote(path);
    logLine(line);
    sendError(w, e, 403, "path not in whitelist");
}

void refuseStopping(ResponseWriter& w, const Endpoint& e) {
    // The client is not told to come back on this connection: the service is going away.
    w.closeAfterReply();
    sendError(w, e, 503, "service stopping");
}

void refuseClientGone(ResponseWriter& w, const Endpoint& e) {
    // Asked for before the reply is sent, so that this reply is the connection's last.
    w.closeAfterReply();
    sendError(w, e, 500, "client went away before its path was judged");
}

}  // namespace qh
