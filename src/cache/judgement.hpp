#pragma once
// Where a client's path is judged. Judging looks at the file system, and the one loop thread
// serves every client, so the loop judges a path itself only while that is brief: a text of
// up to loopJudgedPathBytes whose walk stays within loopJudgementBudget. Any other path is
// judged again, from the start, on the blocking pool, in its connection's lane, where the
// judgement runs to its end unless a stop abandons it or its client leaves: a client gone
// before its turn costs the pool nothing, and one that leaves during it, little more. What the loop
// spent on a path it then hands on is bounded by the budget; the path walks every client means to
// use stay well inside it.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "concurrency/blocking_pool.hpp"
#include "sys/paths.hpp"

namespace qh {

// PATH_MAX twice over: room for a path that the system could take, spelt loosely.
inline constexpr std::size_t loopJudgedPathBytes = std::size_t{8} * 1024;
// In WalkBudget's units: a few hundred microseconds of work at most.
inline constexpr std::size_t loopJudgementBudget = 4096;

// Runs judge(WalkBudget&) for path, on the loop when it is brief there, else on the pool.
// judge may run twice and on another thread: it only looks (no reply, no log line, nothing
// changed), and what it returns from a run whose budget ran out is dropped, so it holds its
// resources by value (an Fd, not a bare descriptor). None when a stop abandoned it or its
// client left (nobody reads the answer then).
template <class F>
auto judgePath(std::string_view path, F judge)
    -> Awaitable<std::optional<std::invoke_result_t<F&, WalkBudget&>>> {
    using R = std::invoke_result_t<F&, WalkBudget&>;
    if (path.size() <= loopJudgedPathBytes) {
        WalkBudget brief(loopJudgementBudget);
        R r = judge(brief);
        if (!brief.exhausted())
            co_return std::optional<R>(std::move(r));
    }
    std::optional<std::optional<R>> judged =
        co_await runWhileClientThere([&judge](const std::atomic<bool>& gone) -> std::optional<R> {
            WalkBudget untilStopped(WalkBudget::unlimited, &poolWorkAbandoned(), &gone);
            R r = judge(untilStopped);
            if (untilStopped.exhausted())
                return std::nullopt;
            return std::optional<R>(std::move(r));
        });
    if (!judged)
        co_return std::nullopt;
    co_return std::move(*judged);
}

}  // namespace qh
