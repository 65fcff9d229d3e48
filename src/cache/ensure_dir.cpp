#include "cache/endpoints.hpp"
#include "cache/whitelist.hpp"
#include "requests/respond.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"

namespace qh {

void handleEnsureDir(ResponseWriter& w, Request&, const Query& query) {
    std::string_view path = firstValue(query, "path");
    if (path.empty()) {
        sendJSONError(w, 400, "missing path");
        return;
    }
    if (!isAllowed(path)) {
        logLine("403 ensure-dir not in whitelist: " + quote(path));
        sendJSONError(w, 403, "path not in whitelist");
        return;
    }
    if (auto err = mkdirAll(path, 0755)) {
        sendJSONError(w, 500, err->message);
        return;
    }
    // The reply names the real location, so clients learn where a link led them.
    std::string named;
    if (auto abs = makeAbsolute(path)) {
        named = cleanPath(abs.value);
        if (auto resolved = resolveLinks(named)) named = resolved.value;
    } else {
        named = cleanPath(path);
    }
    logLine("ensure-dir ok: " + escapeControls(named));
    sendJSON(w, 200, JsonObject{{"path", named}});
}

}  // namespace qh
