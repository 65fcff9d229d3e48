#include "cache/endpoints.hpp"
#include "cache/refusals.hpp"
#include "cache/whitelist.hpp"
#include "concurrency/blocking_pool.hpp"
#include "http/respond.hpp"
#include "sys/beneath.hpp"
#include "sys/log.hpp"

namespace qh {

Awaitable<void> handleEnsureDir(ResponseWriter& w, Request&, const Query& query) {
    std::string_view path;
    if (requirePath(w, ensureDirEndpoint, query, path) == Step::answered)
        co_return;
    Approval approved;
    if (co_await judgeOrRefuse(
            w, ensureDirEndpoint, path,
            [path](WalkBudget& budget) { return approve(path, &budget); },
            approved) == Step::answered)
        co_return;
    if (!approved.allowed) {
        refuseNotInWhitelist(w, ensureDirEndpoint, path);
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
