#pragma once
// Timing for the kernel benches' C++ drivers.

#include <algorithm>
#include <chrono>

// The shortest time of one call of f among the calls made within `budget` seconds (at least
// `min_calls`): what the code costs when nothing else on the machine gets in its way.
template <class F>
double best_of(F&& f, double budget, int min_calls) {
  using clock = std::chrono::steady_clock;
  f();
  double best = 1e300;
  const auto start = clock::now();
  int calls = 0;
  do {
    const auto t0 = clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count());
    ++calls;
  } while (calls < min_calls || std::chrono::duration<double>(clock::now() - start).count() < budget);
  return best;
}
