/*
 * Tracks listeners and connections so that they can be stopped together. Accepting, Listed and
 * DrainWatch register with a Served on construction and leave it on destruction, so it must
 * outlive them. beginStop closes listeners and waiting connections and counts those still busy;
 * abortAll aborts every connection still listed.
 */
#include "http/served.hpp"

#include <algorithm>

#include "http/connection.hpp"

namespace qh {

Served::Accepting::Accepting(Served& served, Socket& listener, boost::asio::steady_timer& pause)
    : served_(served), listener_(listener), pause_(pause) {
    served_.accepting_.push_back(this);
}

Served::Accepting::~Accepting() {
    std::erase(served_.accepting_, this);
}

// The entry is itself the list node, linked in at the head, so it must keep its address while
// listed.
Served::Listed::Listed(Served& served, Connection& connection)
    : served_(served), connection_(connection), next_(served.first_) {
    if (next_ != nullptr)
        next_->prev_ = this;
    served_.first_ = this;
    served_.count_.fetch_add(1, std::memory_order_relaxed);
}

Served::Listed::~Listed() {
    if (prev_ != nullptr)
        prev_->next_ = next_;
    else
        served_.first_ = next_;
    if (next_ != nullptr)
        next_->prev_ = prev_;
    // fetch_sub returns the count before the subtraction, so 1 means the last connection has just
    // left. The cancel ends waits already pending on the timer, not ones started later.
    if (served_.count_.fetch_sub(1, std::memory_order_relaxed) == 1 && served_.drained_ != nullptr)
        served_.drained_->cancel();
}

Served::DrainWatch::DrainWatch(Served& served, boost::asio::steady_timer& wake) : served_(served) {
    served_.drained_ = &wake;
}

Served::DrainWatch::~DrainWatch() {
    served_.drained_ = nullptr;
}

// Closing and cancelling only queue their completions, so no connection leaves the list while
// these walk it.
std::size_t Served::beginStop() {
    stopping_ = true;
    std::size_t inFlight = 0;
    for (Listed* l = first_; l != nullptr; l = l->next_) {
        // A closing connection's reply is out: it ends on its own, within the linger.
        const Connection::Phase phase = l->connection_.phase();
        if (phase == Connection::Phase::waiting)
            l->connection_.closeIdle();
        else if (phase != Connection::Phase::closing)
            ++inFlight;
    }
    boost::system::error_code ignored;
    for (Accepting* a : accepting_) {
        a->listener_.close(ignored);
        a->pause_.cancel();
    }
    return inFlight;
}

void Served::abortAll() {
    for (Listed* l = first_; l != nullptr; l = l->next_)
        l->connection_.abort();
}

}  // namespace qh
