// Driver of bench/combination.py: combines one specification (a small JSON of values,
// covariance and systematics) with the chosen solver, repeatedly, and prints the result
// and the time per combination as JSON.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "combination/driver.hpp"

using namespace kr::combination;

// Exits with 2 on bad arguments or an unknown solver name and with 1 when a combination fails. In
// each of these cases stdout stays empty, so a caller finds JSON there only after a complete run.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: combination_bench spec.json solver ci_level seconds\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const auto j = nlohmann::json::parse(in);
  MeasurementCombinationSpec spec;
  spec.schema_version = kSpecSchema;
  spec.poi = "mu";
  const auto y = j["y"].get<std::vector<double>>();
  // Names come from the position in y: three values give m0, m1 and m2.
  for (std::size_t i = 0; i < y.size(); ++i) spec.measurements.push_back({"m" + std::to_string(i), y[i]});
  spec.stat_covariance = j["stat"].get<Rows>();
  for (const auto& s : j["systematics"]) {
    spec.systematics.push_back({s["name"].get<std::string>(), s["mag"].get<std::vector<double>>(), s["corr"].get<Rows>(),
                                s["eoe"].get<double>(), s["aux"].get<double>()});
  }
  const auto solver = parse_solver(argv[2]);
  if (!solver) {
    std::cerr << "unknown solver\n";
    return 2;
  }
  const double ci = std::stod(argv[3]);
  const double seconds = std::stod(argv[4]);
  MeasurementCombinationResult result;
  std::size_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0.0;
  // The test comes after the body, so even a budget of 0 makes one call and the division by calls
  // below stays defined.
  do {
    auto r = combine_measurements_with_solver(spec, *solver, ci);
    if (!r) {
      std::cerr << r.error().display() << "\n";
      return 1;
    }
    result = std::move(*r);
    ++calls;
    // Read after every call, so the call that crosses the budget counts in full: with calls of 0.4
    // s and a budget of 1 s, three run and 1.2 / 3 gives 0.4 s per call.
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  nlohmann::json out;
  out["mu_hat"] = result.mu_hat;
  out["lower"] = result.confidence_interval.lower;
  out["upper"] = result.confidence_interval.upper;
  out["chi2"] = result.goodness_of_fit.chi2;
  out["converged"] = result.converged;
  out["n_iter"] = result.optimizer.n_iter;
  out["n_fev"] = result.optimizer.n_fev;
  out["message"] = result.optimizer.message;
  // Falls back to the name of the requested solver when the result's diagnostics name none.
  out["effective_solver"] = result.diagnostics.effective_solver.value_or(std::string(solver_name(*solver)));
  out["seconds_per_call"] = elapsed / static_cast<double>(calls);
  out["calls"] = calls;
  std::cout << out.dump() << "\n";
  return 0;
}
