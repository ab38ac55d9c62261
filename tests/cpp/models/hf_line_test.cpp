// The prepared value along one parameter against whole evaluations: random models whose
// modifiers of every kind read parameters drawn from one pool (so that one parameter acts on
// several samples and channels, and in several roles on one sample), every parameter of each,
// values across its box and past it, in both evaluation modes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/eval_mode.hpp"
#include "models/histfactory/model.hpp"
#include "optimize/cached_objective.hpp"
#include "support/hf_random_model.hpp"

namespace {

namespace hf = kr::models::histfactory;
namespace mod = hf::modifier;
using hf::HistFactoryModel;
using kr::test::Draw;
using kr::test::random_model;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Whole evaluation through the prepared state at x with x[i] = t.
double whole(const hf::PreparedModel& prepared, std::vector<double> x, std::size_t i, double t) {
  x[i] = t;
  auto v = prepared.nll(x);
  EXPECT_TRUE(v.has_value()) << (v ? std::string() : v.error().message());
  return v ? *v : std::nan("");
}

// The same value to rounding, or the same +inf, or both NaN.
::testing::AssertionResult same_value(double line, double full) {
  if (std::isnan(full) ? std::isnan(line) : (line == full || std::fabs(line - full) <= 1e-12 * std::fmax(1.0, std::fabs(full))))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "line " << line << " whole " << full << " (difference " << line - full << ")";
}

struct Reached {
  int floored = 0;    // values where some expected yield of a moved bin lay below the floor
  int infinite = 0;   // values where the whole evaluation was +inf
  int compared = 0;
};

// Every parameter of the model from a random point: values across the box and its ends, 0,
// values far past it and non-finite ones, each against the whole evaluation.
void check_every_parameter(const HistFactoryModel& m, std::uint64_t seed, Reached& reached) {
  Draw d{std::mt19937_64(seed)};
  const auto prepared = m.prepare();
  std::vector<double> x;
  for (const auto& p : m.parameters) x.push_back(d.uniform(p.bounds.first, p.bounds.second));
  // One entry at its bound.
  const std::size_t at_bound = d.index(x.size());
  x[at_bound] = m.parameters[at_bound].bounds.first;
  // One base point for every parameter's line.
  auto lines = prepared.lines(x);
  ASSERT_TRUE(lines.has_value());
  for (std::size_t i = 0; i < x.size(); ++i) {
    auto line = lines->line(i);
    ASSERT_TRUE(line.has_value()) << "parameter " << i;
    const auto [lo, hi] = m.parameters[i].bounds;
    std::vector<double> ts = {lo, hi, 0.0, x[i], 1e300, -1e300, kInf, -kInf, std::nan("")};
    for (int k = 0; k < 12; ++k) ts.push_back(d.uniform(lo, hi));
    for (int k = 0; k < 3; ++k) ts.push_back(d.uniform(-30.0, 30.0));
    for (double t : ts) {
      const double full = whole(prepared, x, i, t);
      auto v = (*line)(t);
      ASSERT_TRUE(v.has_value());
      EXPECT_TRUE(same_value(*v, full)) << "seed " << seed << " parameter " << i << " at " << t;
      ++reached.compared;
      if (full == kInf) ++reached.infinite;
      std::vector<double> y = x;
      y[i] = t;
      if (auto e = m.expected_data(y)) {
        for (double v : *e)
          if (std::isfinite(v) && v < 1e-10) {
            ++reached.floored;
            break;
          }
      }
    }
  }
}

class HfLineModes : public ::testing::Test {
 protected:
  void TearDown() override { kr::compute::set_eval_mode(kr::compute::EvalMode::Fast); }
};

TEST_F(HfLineModes, EveryParameterOfRandomModelsAgreesWithTheWholeEvaluation) {
  Reached reached;
  kr::test::each_random_model(1, true, 6, [&](const HistFactoryModel& m, std::uint64_t seed) {
    check_every_parameter(m, 1000 + seed, reached);
    return !HasFatalFailure();
  });
  // The draws reach what the line must handle like the whole evaluation.
  EXPECT_GT(reached.floored, 50);
  EXPECT_GT(reached.infinite, 50);
  EXPECT_GT(reached.compared, 10000);
}

TEST_F(HfLineModes, ANonFiniteEntryElsewhereGivesTheWholeEvaluationsAnswer) {
  // NaN or +inf in another entry: the whole evaluation is +inf (a yield it reaches) or NaN
  // (a constraint term only), whatever the line's parameter.
  for (std::uint64_t seed = 200; seed < 230; ++seed) {
    const HistFactoryModel m = random_model(seed, hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4, seed % 2);
    const auto prepared = m.prepare();
    std::vector<double> x = m.parameter_init();
    const std::size_t j = seed % x.size();
    x[j] = seed % 3 == 0 ? kInf : std::nan("");
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i == j) continue;
      auto line = prepared.line(x, i);
      ASSERT_TRUE(line.has_value());
      for (double t : {0.5, 2.0}) EXPECT_TRUE(same_value(*(*line)(t), whole(prepared, x, i, t))) << seed << " " << i;
    }
  }
}

TEST_F(HfLineModes, ABasePointFarOutInOneEntryKeepsTheOthersTermsToRounding) {
  // One entry far past its box at the base point: its own constraint or auxiliary terms
  // outweigh every other term by many orders, and its line back into the box must still give
  // the whole value of there (some hundreds) to rounding, as every other line gives its own.
  int far_terms = 0;
  for (std::uint64_t seed = 300; seed < 330; ++seed) {
    const HistFactoryModel m = random_model(seed, hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4, seed % 2);
    const auto prepared = m.prepare();
    std::vector<double> x = m.parameter_init();
    const std::size_t j = seed % x.size();
    x[j] = 1e7;
    auto far = prepared.nll(x);
    auto near = prepared.nll(m.parameter_init());
    ASSERT_TRUE(far && near);
    if (std::isfinite(*far) && *far > 1e6 * std::fabs(*near)) ++far_terms;
    auto lines = prepared.lines(x);
    ASSERT_TRUE(lines.has_value());
    for (std::size_t i = 0; i < x.size(); ++i) {
      auto line = lines->line(i);
      ASSERT_TRUE(line.has_value());
      const std::vector<double> ts = i == j ? std::vector<double>{m.parameters[i].init, 1e7, 0.9}
                                            : std::vector<double>{m.parameters[i].init, 0.9};
      for (double t : ts) EXPECT_TRUE(same_value(*(*line)(t), whole(prepared, x, i, t))) << seed << " " << i << " " << t;
    }
  }
  EXPECT_GT(far_terms, 10);
}

TEST_F(HfLineModes, AModeChangedAfterTheSetUpIsTheWholeEvaluationsOfThatMode) {
  const HistFactoryModel m = random_model(77, hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4, false);
  const auto prepared = m.prepare();
  const std::vector<double> x = m.parameter_init();
  kr::compute::set_eval_mode(kr::compute::EvalMode::Fast);
  auto line = prepared.line(x, 0);
  ASSERT_TRUE(line.has_value());
  kr::compute::set_eval_mode(kr::compute::EvalMode::Parity);
  for (double t : {0.0, 0.3, 2.5}) EXPECT_EQ(*(*line)(t), whole(prepared, x, 0, t));
}

TEST(HfLine, RefusesWhatTheEvaluationWouldNotRead) {
  const HistFactoryModel m = random_model(5, hf::HistoSysInterpCode::Code0, hf::NormSysInterpCode::Code1, false);
  const auto prepared = m.prepare();
  std::vector<double> x = m.parameter_init();
  EXPECT_FALSE(prepared.line(x, x.size()).has_value());
  x.push_back(1.0);
  EXPECT_FALSE(prepared.lines(x).has_value());
  // A parameter index beyond the parameters in a modifier: the evaluation fails, no line.
  HistFactoryModel bad = m;
  bad.channels[0].samples[0].modifiers.push_back(mod::NormFactor{99});
  const auto bad_prepared = bad.prepare();
  const std::vector<double> y = bad.parameter_init();
  ASSERT_FALSE(bad_prepared.nll(y).has_value());
  EXPECT_FALSE(bad_prepared.line(y, 0).has_value());
}

TEST(HfLine, TheMinimisersObjectiveHandsOnTheModelsLine) {
  const HistFactoryModel m = random_model(9, hf::HistoSysInterpCode::Code0, hf::NormSysInterpCode::Code1, false);
  const kr::optimize::CachedObjective<HistFactoryModel, kr::core::PreparedState<HistFactoryModel>> objective(
      m, kr::core::prepare_state(m));
  const std::vector<double> x = m.parameter_init();
  auto lines = objective.lines(x);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(lines->line(x.size()), nullptr);
  for (std::size_t i = 0; i < x.size(); ++i) {
    auto line = lines->line(i);
    ASSERT_NE(line, nullptr);
    for (double t : {0.0, 0.7, 3.0}) {
      std::vector<double> y = x;
      y[i] = t;
      EXPECT_TRUE(same_value(*line->at(t), *objective.eval(y))) << i << " " << t;
    }
  }
}

}  // namespace
