#include "cache/endpoints.hpp"
#include "cache/judgement.hpp"
#include "cache/whitelist.hpp"
#include "concurrency/blocking_pool.hpp"
#include "http/respond.hpp"
#include "sys/beneath.hpp"
#include "sys/log.hpp"

namespace qh {

Awaitable<void> handleEnsureDir(ResponseWriter& w, Request&, const Query& query) {
    std::string_view path = firstValue(query, "path");
    if (path.empty()) {
        sendJSONError(w, 400, "missing path");
        co_return;
    }
    std::optional<Approval> judged =
        co_await judgePath(path, [path](WalkBudget& budget) { return approve(path, &budget); });
    if (!judged) {
        // The service is stopping, and ended this request before its path was judged.
        w.closeAfterReply();
        sendJSONError(w, 503, "service stopping");
        co_return;
    }
    const Approval& approved = *judged;
    if (!approved.allowed) {
        logLine("403 ensure-dir not in whitelist: " + quote(path));
        sendJSONError(w, 403, "path not in whitelist");
        co_return;
    }
    // Made element by element below the root, so the directory that now exists is the
    // approved one: its physical form is also the real location that clients learn.
    if (MaybeError err = co_await runBlocking([&approved] {
            return makeDirsBeneath(approved.root, approved.physical, newDirMode).err;
        })) {
        sendJSONError(w, 500, err->message);
        co_return;
    }
    logLine("ensure-dir ok: " + escapeControls(approved.physical));
    sendJSON(w, 200, JsonObject{{"path", approved.physical}});
}

}  // namespace qh
