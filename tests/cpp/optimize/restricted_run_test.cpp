// A run over the parameters that share a parameter's bins, on the binned model restricted to
// them, against the whole model: the other parameters stay, and the values reported at its
// start and end are the whole model's there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "models/histfactory/model.hpp"
#include "optimize/cached_objective.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/restricted_run.hpp"
#include "support/hf_random_model.hpp"

namespace {

namespace hf = kr::models::histfactory;
namespace opt = kr::optimize;
using Objective = opt::CachedObjective<hf::HistFactoryModel, kr::core::PreparedState<hf::HistFactoryModel>>;

// The random binned models of seeds 40-69 with smooth interpolation: each with its objective.
template <class Each>
void each_model(Each&& each) {
  for (std::uint64_t seed = 40; seed < 70; ++seed) {
    const hf::HistFactoryModel m =
        kr::test::random_model(seed, hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4, false);
    const Objective objective(m, kr::core::prepare_state(m));
    each(seed, m, objective);
  }
}

TEST(RestrictedRun, ReportsTheWholeModelsValuesAndMovesTheSetOnly) {
  int restricted = 0, compared = 0;
  each_model([&](std::uint64_t seed, const hf::HistFactoryModel& m, const Objective& objective) {
    const opt::Bounds bounds = m.parameter_bounds();
    const std::vector<double> x0 = m.parameter_init();
    const double f0 = *objective.eval(x0);
    if (!std::isfinite(f0)) return;
    const opt::LbfgsbOptimizer lbfgsb;
    for (std::size_t i = 0; i < x0.size(); ++i) {
      const std::vector<std::size_t> set = objective.sharing(i, x0.size());
      std::vector<double> start = x0;
      start[i] = std::fmin(bounds[i].second, std::fmax(bounds[i].first, x0[i] + 0.3));
      auto run = opt::minimize_sharing(lbfgsb, objective, x0, f0, start, bounds, {}, {}, i);
      ASSERT_TRUE(run.has_value()) << run.error().message();
      const std::string where = "seed " + std::to_string(seed) + " parameter " + std::to_string(i);
      // Where the restriction is taken, the others stay where they were; the value is the
      // whole model's there either way.
      auto r = set.size() < x0.size() ? objective.restricted(start, set) : nullptr;
      if (r && r->share() <= opt::kRestrictedShare) {
        ++restricted;
        for (std::size_t p = 0; p < x0.size(); ++p)
          if (!std::binary_search(set.begin(), set.end(), p)) EXPECT_EQ(run->parameters[p], start[p]) << where;
      }
      const double there = *objective.eval(run->parameters);
      EXPECT_NEAR(run->nll, there, 1e-9 * std::fmax(1.0, std::fabs(there))) << where;

      // Its start value is the whole model's at start, and the run went down from there.
      const double at_start = *objective.eval(start);
      EXPECT_NEAR(run->initial_nll, at_start, 1e-9 * std::fmax(1.0, std::fabs(at_start))) << where;
      EXPECT_LE(run->nll, at_start + 1e-9 * std::fmax(1.0, std::fabs(at_start))) << where;
      ++compared;
    }
  });
  EXPECT_GT(restricted, 30);
  EXPECT_GT(compared, 100);
}

// With parameters held (a conditional fit runs on the objective over the others), the run
// over a parameter's terms is as local as without: the set is the whole model's set less the
// held entries, the restriction as cheap, and the values those of the held objective.
TEST(RestrictedRun, StaysOnTheSharedTermsWithParametersHeld) {
  int restricted = 0, compared = 0;
  each_model([&](std::uint64_t seed, const hf::HistFactoryModel& m, const Objective& objective) {
    const opt::Bounds bounds = m.parameter_bounds();
    const std::vector<double> init = m.parameter_init();
    const std::size_t n = init.size();
    if (n < 3) return;
    // The first parameter held at its start, as a conditional fit holds the POI.
    std::vector<std::size_t> free;
    for (std::size_t i = 1; i < n; ++i) free.push_back(i);
    const opt::ReducedObjective held(free, {{0, init[0]}}, objective, n);
    std::vector<double> x0(init.begin() + 1, init.end());
    opt::Bounds b(bounds.begin() + 1, bounds.end());
    const double f0 = *held.eval(x0);
    if (!std::isfinite(f0)) return;
    const opt::LbfgsbOptimizer lbfgsb;
    for (std::size_t k = 0; k < x0.size(); ++k) {
      const std::string where = "seed " + std::to_string(seed) + " parameter " + std::to_string(k + 1);
      std::vector<std::size_t> expected;
      for (std::size_t p : objective.sharing(k + 1, n))
        if (p != 0) expected.push_back(p - 1);
      const std::vector<std::size_t> set = held.sharing(k, x0.size());
      EXPECT_EQ(set, expected) << where;
      std::vector<double> start = x0;
      start[k] = std::fmin(b[k].second, std::fmax(b[k].first, x0[k] + 0.3));
      auto r = set.size() < x0.size() ? held.restricted(start, set) : nullptr;
      const bool local = r && r->share() <= opt::kRestrictedShare;
      if (local) {
        ++restricted;
        // Its differences are those of the held objective.
        std::vector<double> y, moved = start;
        for (std::size_t p : set) y.push_back(start[p]);
        const double r0 = *r->eval(y);
        y[std::lower_bound(set.begin(), set.end(), k) - set.begin()] -= 0.1;
        moved[k] -= 0.1;
        EXPECT_NEAR(*r->eval(y) - r0, *held.eval(moved) - *held.eval(start), 1e-9 * std::fmax(1.0, std::fabs(f0)))
            << where;
      }
      auto run = opt::minimize_sharing(lbfgsb, held, x0, f0, start, b, {}, {}, k);
      ASSERT_TRUE(run.has_value()) << run.error().message();
      const double there = *held.eval(run->parameters);
      EXPECT_NEAR(run->nll, there, 1e-9 * std::fmax(1.0, std::fabs(there))) << where;
      for (std::size_t p = 0; local && p < x0.size(); ++p)
        if (!std::binary_search(set.begin(), set.end(), p)) EXPECT_EQ(run->parameters[p], start[p]) << where;
      ++compared;
    }
  });
  EXPECT_GT(restricted, 30);
  EXPECT_GT(compared, 100);
}

}  // namespace
