#pragma once
// The result of an integration: recorded times and the state at each.

#include <span>
#include <vector>

namespace kr::ode::fixed {

struct OdeSolution {
  std::vector<double> t;
  std::vector<std::vector<double>> y;

  // Appends t and a copy of the state.
  void push(double time, std::span<const double> state) {
    t.push_back(time);
    y.emplace_back(state.begin(), state.end());
  }
};

}  // namespace kr::ode::fixed
