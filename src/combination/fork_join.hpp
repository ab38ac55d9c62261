#pragma once
// Two independent searches (the two ends of an interval) as a fork-join pair on the pool:
// both outcomes come back, lower first. Inside a pool task, or on a one-thread pool, the
// two run one after the other on the calling thread.

#include <utility>

#include "core/error.hpp"
#include "platform/pool.hpp"

namespace kr::combination {

template <class T, class Lower, class Upper>
std::pair<Result<T>, Result<T>> fork_join_pair(Lower&& lower, Upper&& upper) {
  if (kr::platform::in_pool_task() || kr::platform::current_num_threads() < 2) {
    Result<T> lo = lower();
    Result<T> hi = upper();
    return {std::move(lo), std::move(hi)};
  }
  struct Outcome {
    Result<T> value;
  };
  auto both = kr::platform::parallel_map(2, [&](std::size_t i) { return Outcome{i == 0 ? lower() : upper()}; });
  if (!both) return {fail(both.error()), fail(both.error())};
  return {std::move((*both)[0].value), std::move((*both)[1].value)};
}

// The lower outcome's error first, then the upper one's, else both values.
template <class T>
Result<std::pair<T, T>> both_or_first_error(std::pair<Result<T>, Result<T>> pair) {
  if (!pair.first) return fail(std::move(pair.first.error()));
  if (!pair.second) return fail(std::move(pair.second.error()));
  return std::pair<T, T>{std::move(*pair.first), std::move(*pair.second)};
}

}  // namespace kr::combination
