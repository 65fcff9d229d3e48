#pragma once
// The one shape of an endpoint's steps, so that a reader of an endpoint never has to ask what
// a step's true or empty result meant: a step either answers the request itself (a refusal,
// mostly), and the endpoint returns, or lets the endpoint go on. A step with more ways to end
// than these says so with an enum of its own, and the endpoint turns it into a Step where it
// replies.

namespace qh {

enum class Step { answered, goOn };

}  // namespace qh
