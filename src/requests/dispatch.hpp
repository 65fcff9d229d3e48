#pragma once
#include "http/exchange.hpp"

namespace qh {

// The one handler of the service: routes every request by exact method and decoded path.
Awaitable<void> dispatch(ResponseWriter& w, Request& req);

}  // namespace qh
