/*
 * Hands out queued tasks round-robin: push lists a lane in turns_ when it gains work, take serves
 * one task per visit, and withdraw pulls a waiting task back. The mutex m_ guards turns_ and also
 * each lane's tasks_ and listed_. laneOf touches none of that state.
 */
#include "concurrency/pool_lanes.hpp"

#include <algorithm>

namespace qh {

void FairQueue::push(const std::shared_ptr<PoolLane>& lane, std::unique_ptr<PoolTask> task) {
    std::lock_guard<std::mutex> g(m_);
    lane->tasks_.push_back(std::move(task));
    // Keeps a lane in turns_ at most once, however many tasks it holds.
    if (!lane->listed_) {
        lane->listed_ = true;
        turns_.push_back(lane);
    }
}

std::unique_ptr<PoolTask> FairQueue::take() {
    std::lock_guard<std::mutex> g(m_);
    while (!turns_.empty()) {
        std::shared_ptr<PoolLane> lane = std::move(turns_.front());
        turns_.pop_front();
        if (lane->tasks_.empty()) {
            // Its work was withdrawn while it waited for its turn.
            lane->listed_ = false;
            continue;
        }
        std::unique_ptr<PoolTask> task = std::move(lane->tasks_.front());
        lane->tasks_.pop_front();
        // Pushes A1, A2, B1 on lanes A and B come out A1, B1, A2.
        if (lane->tasks_.empty())
            lane->listed_ = false;
        else
            turns_.push_back(std::move(lane));
        return task;
    }
    return nullptr;
}

std::unique_ptr<PoolTask> FairQueue::withdraw(PoolLane& lane, const PoolTask* task) {
    std::lock_guard<std::mutex> g(m_);
    // Compares addresses only; null means take already popped the task.
    auto it = std::find_if(lane.tasks_.begin(), lane.tasks_.end(),
                           [task](const std::unique_ptr<PoolTask>& t) { return t.get() == task; });
    if (it == lane.tasks_.end())
        return nullptr;
    std::unique_ptr<PoolTask> mine = std::move(*it);
    lane.tasks_.erase(it);
    // The lane keeps its place in the turns if listed; take passes over it when it is empty.
    return mine;
}

PoolLane* laneOf(const boost::asio::any_io_executor& ex) {
    // target matches the exact stored type, so a plain io_context executor gives null.
    if (const auto* own = ex.target<ConnectionExecutor>())
        return own->lane();
    return nullptr;
}

}  // namespace qh
