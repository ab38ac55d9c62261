#pragma once
// Polls of the cancel flag between the steps of a state-space recursion: every 4096th step of
// a small model, every step of one with 16 or more states or observed components (a step's
// O(n^3) work then takes from microseconds to seconds: a model of 500 states spent 20 s on 100
// steps between two polls).

#include <cstddef>

#include "platform/cancel.hpp"

namespace kr::timeseries {

class StepPoll {
 public:
  explicit StepPoll(std::ptrdiff_t size) : every_(size >= 16 ? 1 : 4096) {}
  // True at the first step and then every `every_`-th, when a cancel was requested.
  bool cancelled() noexcept {
    if (--left_ != 0) return false;
    left_ = every_;
    return platform::cancel::cancelled();
  }

 private:
  std::size_t every_;
  std::size_t left_ = 1;
};

}  // namespace kr::timeseries
