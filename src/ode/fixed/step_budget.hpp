#pragma once
// The up-front budget check of the fixed-step solvers: a call whose step count cannot fit
// max_steps, whose step cannot move the time, or whose recorded states would not fit in
// memory is refused before the first step.

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace kr::ode::fixed {

// Most recorded values (times and state entries together) one fixed-step call may return.
inline constexpr double kMaxRecordedValues = 1e8;

// Checks t0 <= t1 finite, dt > 0 finite, n >= 1 given. Errors name `solver`.
kr::Result<void> check_step_budget(std::string_view solver, double t0, double t1, double dt,
                                   std::uint64_t max_steps, std::size_t n);

}  // namespace kr::ode::fixed
