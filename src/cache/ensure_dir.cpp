#include "cache/endpoints.hpp"
#include "cache/whitelist.hpp"
#include "requests/respond.hpp"
#include "sys/log.hpp"
#include "sys/paths.hpp"

namespace qh {

namespace {

// The real location of the directory just made, so clients learn where links led them. The
// OS applied any ".." after the links before it, so the walk of the text as given names the
// directory it made; cleaning first would put ".." before the links and could name another
// directory, or none. Only when that walk cannot finish (a racing change) do we fall back to
// resolving the cleaned text, and then to the cleaned text itself.
std::string realLocation(std::string_view path) {
    Result<std::string> abs = makeAbsolute(path);
    if (!abs) return cleanPath(path);
    LinkWalk walk = walkPath(abs.value);
    if (walk.resolved) return std::move(walk.text);
    std::string cleaned = cleanPath(abs.value);
    if (auto resolved = resolveLinks(cleaned)) return std::move(resolved.value);
    return cleaned;
}

}  // namespace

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
    std::string named = realLocation(path);
    logLine("ensure-dir ok: " + escapeControls(named));
    sendJSON(w, 200, JsonObject{{"path", named}});
}

}  // namespace qh
