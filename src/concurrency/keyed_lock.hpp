#pragma once
// An asynchronous mutex per key: requests that must not overlap (two writes sharing one
// temporary file) queue in arrival order, while requests on other keys never wait.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "concurrency/awaitable.hpp"

namespace qh {

class KeyedLock {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

public:
    class Guard {
    public:
        Guard() = default;
        Guard(KeyedLock* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) {
            o.owner_ = nullptr;
        }
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = o.owner_;
                key_ = std::move(o.key_);
                o.owner_ = nullptr;
            }
            return *this;
        }
        ~Guard() { release(); }
        bool held() const { return owner_ != nullptr; }
        void release() {
            if (owner_)
                owner_->unlock(key_);
            owner_ = nullptr;
        }

    private:
        KeyedLock* owner_ = nullptr;
        std::string key_;
    };

    // The key at once when nobody holds it; else an empty guard.
    Guard tryLock(const std::string& key) {
        std::lock_guard<std::mutex> g(m_);
        if (!waiters_.try_emplace(key).second)
            return Guard();
        return Guard(this, key);
    }

    // Waits for the key in arrival order. Cancelled while waiting (its requester has gone),
    // it leaves the queue, passes on a turn handed to it meanwhile, and returns an empty guard.
    Awaitable<Guard> lock(std::string key) {
        std::shared_ptr<Channel> wait;
        {
            std::lock_guard<std::mutex> g(m_);
            auto [it, fresh] = waiters_.try_emplace(key);
            if (!fresh) {
                // The channel holds one token, so a hand-over that happens before we start
                // waiting is not lost.
                wait = std::make_shared<Channel>(co_await boost::asio::this_coro::executor, 1);
                it->second.push_back(wait);
            }
        }
        if (wait) {
            auto [ec] =
                co_await wait->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) {
                if (!withdraw(key, wait))
                    unlock(key);
                co_return Guard();
            }
        }
        // Copied, not moved: keys are short, and the static analyser, which cannot follow a
        // parameter through a coroutine frame, reports a move here as a use after move.
        co_return Guard(this, key);
    }

private:
    // Takes a waiter out of the key's queue; false when it is no longer there, because the
    // turn was handed to it.
    bool withdraw(const std::string& key, const std::shared_ptr<Channel>& wait) {
        std::lock_guard<std::mutex> g(m_);
        auto it = waiters_.find(key);
        if (it == waiters_.end())
            return false;
        auto& queue = it->second;
        for (auto w = queue.begin(); w != queue.end(); ++w) {
            if (*w == wait) {
                queue.erase(w);
                return true;
            }
        }
        return false;
    }

    void unlock(const std::string& key) {
        std::shared_ptr<Channel> next;
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = waiters_.find(key);
            if (it == waiters_.end())
                return;
            if (it->second.empty()) {
                waiters_.erase(it);
                return;
            }
            next = std::move(it->second.front());
            it->second.pop_front();
        }
        next->try_send(boost::system::error_code{});
    }

    std::mutex m_;
    // Presence of a key means it is held; its queue lists those waiting for it.
    std::unordered_map<std::string, std::deque<std::shared_ptr<Channel>>> waiters_;
};

}  // namespace qh
