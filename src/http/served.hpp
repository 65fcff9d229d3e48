#pragma once
// What serving holds, so that a stop can reach it: the listeners while their accept loops run,
// and every connection being served. Whatever enters or leaves serving does so through the
// listings here, and a stop reaches everything through the same place, so that what a stop
// does with each kind of thing is read in one file.
#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <vector>

namespace qh {

using Socket = boost::asio::generic::stream_protocol::socket;

class Connection;

class Served {
public:
    Served() = default;
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    // Lists an accept loop's listener and its pause after a failure, for as long as it lives.
    class Accepting {
    public:
        Accepting(Served& served, Socket& listener, boost::asio::steady_timer& pause);
        ~Accepting();
        Accepting(const Accepting&) = delete;
        Accepting& operator=(const Accepting&) = delete;

    private:
        friend class Served;
        Served& served_;
        Socket& listener_;
        boost::asio::steady_timer& pause_;
    };

    // Lists a connection for as long as it lives. Linked in place: a connection that is
    // accepted when memory runs short must not need any to be listed.
    class Listed {
    public:
        Listed(Served& served, Connection& connection);
        ~Listed();
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;
        const Served& served() const { return served_; }

    private:
        friend class Served;
        Served& served_;
        Connection& connection_;
        Listed* prev_ = nullptr;
        Listed* next_ = nullptr;
    };

    // For as long as it lives, `wake` is cancelled when the last connection ends: a stop
    // waits on it for the connections to drain.
    class DrainWatch {
    public:
        DrainWatch(Served& served, boost::asio::steady_timer& wake);
        ~DrainWatch();
        DrainWatch(const DrainWatch&) = delete;
        DrainWatch& operator=(const DrainWatch&) = delete;

    private:
        Served& served_;
    };

    bool stopping() const { return stopping_; }
    // Read by the stop watch's thread too, for its line.
    std::size_t connections() const { return count_.load(std::memory_order_relaxed); }

    // Stops accepting, closes the connections that wait for a request, and lets the others go
    // on with the request they have begun. Returns how many those are.
    std::size_t beginStop();
    // Ends whatever each connection still does, as a client that left would end it.
    void abortAll();

private:
    std::vector<Accepting*> accepting_;
    Listed* first_ = nullptr;
    std::atomic<std::size_t> count_{0};
    bool stopping_ = false;
    boost::asio::steady_timer* drained_ = nullptr;
};

}  // namespace qh
