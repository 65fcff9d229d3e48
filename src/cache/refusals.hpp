#pragma once
// The refusals the file endpoints share, each written once so that a check made in several
// endpoints is answered and logged the same way in each, and the steps that make them.
#include <optional>
#include <string_view>
#include <utility>

#include "cache/judgement.hpp"
#include "cache/step.hpp"
#include "http/exchange.hpp"
#include "http/query.hpp"

namespace qh {

// /file's body is the file itself, so its errors are plain text a page never mistakes for
// content; the endpoints that answer in JSON refuse in JSON too.
enum class ErrorBody { text, json };

// What a refusal needs to know of the endpoint that makes it.
struct Endpoint {
    std::string_view name;  // as its log lines name it
    ErrorBody errors;
};

inline constexpr Endpoint fileEndpoint{"file", ErrorBody::text};
inline constexpr Endpoint writeEndpoint{"write", ErrorBody::json};
inline constexpr Endpoint ensureDirEndpoint{"ensure-dir", ErrorBody::json};

// The error reply in the endpoint's own form.
void sendError(ResponseWriter& w, const Endpoint& e, int status, std::string_view message);

// The "path" the query names, or the 400 for a query that names none (or an empty one).
Step requirePath(ResponseWriter& w, const Endpoint& e, const Query& query, std::string_view& path);

// The 403 for a path outside the whitelist. The log quotes the client's text; the reply says
// no more than the refusal, so a page learns nothing of what lies outside.
void refuseNotInWhitelist(ResponseWriter& w, const Endpoint& e, std::string_view path);

// The 503 of a request whose path was still being judged when the service began to stop.
void refuseStopping(ResponseWriter& w, const Endpoint& e);

// The reply to a request whose client left while its path waited to be judged. Nobody reads
// it; it is written so that the connection settles as after any other failure.
void refuseClientGone(ResponseWriter& w, const Endpoint& e);

// Judges the path with judgePath into `judged`, or refuses the request when a stop abandoned
// the judgement or its client left.
template <class F, class R>
Awaitable<Step> judgeOrRefuse(ResponseWriter& w, const Endpoint& e, std::string_view path, F judge,
                              R& judged) {
    std::optional<R> outcome = co_await judgePath(path, std::move(judge));
    if (!outcome) {
        if (poolWorkAbandoned().load(std::memory_order_relaxed))
            refuseStopping(w, e);
        else
            refuseClientGone(w, e);
        co_return Step::answered;
    }
    judged = std::move(*outcome);
    co_return Step::goOn;
}

}  // namespace qh
