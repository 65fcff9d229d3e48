#include "requests/dispatch.hpp"

#include <cerrno>
#include <exception>
#include <new>

#include "cache/endpoints.hpp"
#include "http/query.hpp"
#include "http/respond.hpp"
#include "http/target.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/roots.hpp"

namespace qh {

namespace {

void handleOptions(ResponseWriter& w, Request&) {
    w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.header().set("Access-Control-Allow-Headers", "*");
    setCORS(w);
    w.writeHeader(204);
}

void handleHealth(ResponseWriter& w, Request&) {
    setCORS(w);
    w.header().set("Content-Type", "text/plain");
    w.write("ok");
}

Awaitable<void> route(ResponseWriter& w, Request& req) {
    if (req.method == "OPTIONS") {
        handleOptions(w, req);
        co_return;
    }
    // Every reply routed here admits every origin, refusals included: a page can then read a
    // 404 as "not there" and a 403 as "refused", where a reply without the header would reach
    // it as the same bare network error as a service that is not running.
    setCORS(w);
    Query query = parseQuery(req.rawQuery);
    {
        // Client text is escaped so that no request can forge a log line of its own.
        std::string line;
        line.reserve(req.method.size() + req.path.size() + 1);
        line += escapeControls(req.method);
        line += ' ';
        line += escapeControls(req.path);
        logLine(line);
    }
    std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
    const std::string& path = req.path;
    if (method == "GET") {
        if (path == "/file") {
            co_await handleFile(w, req, query);
        } else if (path == "/root") {
            sendJSON(w, 200, JsonObject{{"root", allowedRoots.front()}});
        } else if (path == "/health") {
            handleHealth(w, req);
        } else {
            refuseNotFound(w);
        }
    } else if (method == "POST") {
        if (path == "/write") {
            co_await handleWrite(w, req, query);
        } else if (path == "/reflect") {
            co_await handleReflect(w, req);
        } else if (path == "/ensure-dir") {
            co_await handleEnsureDir(w, req, query);
        } else {
            refuseNotFound(w);
        }
    } else {
        textError(w, 405, "method not allowed");
    }
}

}  // namespace

// A request that cannot get the memory it needs fails alone, answered as other failures are;
// by the time the answer is composed, what the request held is given back. Its body may be
// unread, so the connection closes after the answer. A reply already on its way cannot be
// taken back: the connection then ends without one.
Awaitable<void> dispatch(ResponseWriter& w, Request& req) {
    std::exception_ptr outOfMemory;
    try {
        co_await route(w, req);
    } catch (const std::bad_alloc&) {
        outOfMemory = std::current_exception();
    }
    if (!outOfMemory)
        co_return;
    if (w.replyStarted())
        std::rethrow_exception(outOfMemory);
    const std::string reason = errnoReason(ENOMEM);
    logLine("500 " + escapeControls(req.method) + " " + escapeControls(req.path) + ": " + reason);
    w.startOver();
    w.closeAfterReply();
    sendJSONError(w, 500, reason);
}

}  // namespace qh
