#pragma once
// Independent units of work of the engine (the toys of a calibration, the seeds of a study,
// the scenarios of a study or campaign, the two ends of an interval) on the pool.
//
// parallel_slots(n, body, count_name) runs body(0) ... body(n - 1), each outcome into its
// own slot, and returns the values in item order or the error of the lowest failing item;
// every item runs to its end whatever the others do. The items run one after another on
// the calling thread, in item order, when n <= 1, inside a pool task, or when the pool
// has fewer than 2 threads. Bodies return Result<T> and never throw; an item started
// after a cancel request fails with the cancelled error. When the n slots cannot be
// allocated the result is a Validation error naming `count_name`. An exception escaping a
// body (it should not) becomes that item's Computation error. On an error the items that did
// finish are freed off the calling thread, so a cancel is answered without waiting for them.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/background.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::combination {

// The error of slots that cannot be allocated: "<count_name> is too large: cannot hold <n> results".
inline Error too_many_slots(std::string_view count_name, std::uint64_t n) {
  return Error::validation(std::string(count_name) + " is too large: cannot hold " + std::to_string(n) + " results");
}

// `shown` is the count the allocation error names (n when 0).
template <class T, class Body>
Result<std::vector<T>> parallel_slots(std::size_t n, Body&& body, std::string_view count_name = "items",
                                      std::uint64_t shown = 0) {
  using Slot = std::optional<Result<T>>;
  std::vector<Slot> slots;
  std::vector<T> out;
  try {
    slots.resize(n);
    out.reserve(n);
  } catch (const std::bad_alloc&) {
    return fail(too_many_slots(count_name, shown != 0 ? shown : n));
  } catch (const std::length_error&) {
    return fail(too_many_slots(count_name, shown != 0 ? shown : n));
  }
  struct Context {
    std::remove_reference_t<Body>* body;
    Slot* slots;
  } ctx{&body, slots.data()};
  auto run_one = [](void* raw, std::size_t i) {
    auto& c = *static_cast<Context*>(raw);
    if (kr::platform::cancel::cancelled()) {
      c.slots[i].emplace(fail(kr::platform::cancel::cancelled_error()));
      return;
    }
    // Bodies report failures as errors; an allocation failure deep inside one (Eigen) still
    // must not cross the pool, so it becomes that item's error.
    try {
      c.slots[i].emplace((*c.body)(i));
    } catch (const std::exception& e) {
      c.slots[i].emplace(fail(kr::platform::detail::task_exception_error(i, e.what())));
    } catch (...) {
      c.slots[i].emplace(fail(kr::platform::detail::task_exception_error(i, "unknown exception")));
    }
  };
  if (n <= 1 || kr::platform::in_pool_task() || kr::platform::current_num_threads() < 2) {
    for (std::size_t i = 0; i < n; ++i) run_one(&ctx, i);
  } else {
    kr::platform::detail::run_indexed(n, run_one, &ctx);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i] && *slots[i]) continue;
    Error error = slots[i] ? std::move(slots[i]->error())
                           : Error::computation("parallel task " + std::to_string(i) + " left no result");
    kr::platform::background::release(std::move(slots));
    return fail(std::move(error));
  }
  for (auto& slot : slots) out.push_back(std::move(**slot));
  return out;
}

// Two independent searches (the two ends of an interval) as a fork-join pair: both
// outcomes come back, lower first.
template <class T, class Lower, class Upper>
std::pair<Result<T>, Result<T>> fork_join_pair(Lower&& lower, Upper&& upper) {
  struct Outcome {
    Result<T> value;
  };
  auto both = parallel_slots<Outcome>(2, [&](std::size_t i) -> Result<Outcome> {
    return Outcome{i == 0 ? lower() : upper()};
  });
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
