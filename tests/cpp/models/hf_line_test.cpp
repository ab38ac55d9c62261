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

namespace {

namespace hf = kr::models::histfactory;
namespace mod = hf::modifier;
using hf::HistFactoryModel;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Draw {
  std::mt19937_64 rng;
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
  std::size_t index(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
};

// A pool of parameters of every constraint: free, Gaussian, Gamma and LogNormal kinds, a
// Uniform one; then channels of samples whose modifiers draw their parameters from the pool.
// `morph` adds a TemplateMorphing to some samples (the model then takes the modifier walk).
HistFactoryModel random_model(std::uint64_t seed, hf::HistoSysInterpCode hcode, hf::NormSysInterpCode ncode,
                              bool morph) {
  Draw d{std::mt19937_64(seed)};
  HistFactoryModel m;
  const std::size_t n_params = 6 + d.index(8);
  for (std::size_t p = 0; p < n_params; ++p) {
    hf::Parameter q{"p" + std::to_string(p), 1.0, {0.0, 5.0}, false, std::nullopt, std::nullopt, std::nullopt};
    switch (d.index(5)) {
      case 0: break;  // free, a factor that may reach 0
      case 1: q = {q.name, 0.0, {-5.0, 5.0}, true, 0.0, d.uniform(0.5, 1.5), std::nullopt}; break;
      case 2:
        q = {q.name, 1.0, {1e-10, 5.0}, true, 1.0, 0.1, hf::ConstraintKind::gamma(d.uniform(0.05, 0.3))};
        break;
      case 3:
        q = {q.name, 0.0, {-5.0, 5.0}, true, 0.0, 1.0, hf::ConstraintKind::log_normal(d.uniform(0.02, 0.2))};
        break;
      default: q.constraint_kind = hf::ConstraintKind::uniform(); break;
    }
    m.parameters.push_back(q);
  }
  m.poi_index = 0;
  const std::size_t n_channels = 1 + d.index(3);
  for (std::size_t c = 0; c < n_channels; ++c) {
    hf::ModelChannel ch;
    ch.name = "c" + std::to_string(c);
    const std::size_t B = 1 + d.index(6);
    const std::size_t n_samples = 1 + d.index(4);
    for (std::size_t s = 0; s < n_samples; ++s) {
      // A later sample may be shorter than the channel.
      const std::size_t bb = s > 0 && d.chance(0.2) ? 1 + d.index(B) : B;
      hf::ModelSample sample{"s" + std::to_string(s), {}, {}};
      for (std::size_t i = 0; i < bb; ++i) sample.nominal.push_back(d.chance(0.1) ? 0.0 : d.uniform(0.5, 40.0));
      const std::size_t n_mods = 1 + d.index(6);
      for (std::size_t k = 0; k < n_mods; ++k) {
        const std::uint64_t p = d.index(n_params);
        auto per_bin = [&] {
          std::vector<std::uint64_t> g;
          for (std::size_t i = 0; i < bb; ++i) g.push_back(d.chance(0.5) ? p : d.index(n_params));
          return g;
        };
        switch (d.index(8)) {
          case 0: sample.modifiers.push_back(mod::NormFactor{p}); break;
          case 1: sample.modifiers.push_back(mod::Lumi{p}); break;
          case 2: {
            // Both variations on one side now and then; a factor of 0 takes the linear form.
            const double hi = d.chance(0.1) ? 0.0 : d.uniform(0.7, 1.4);
            const double lo = d.uniform(0.6, 1.3);
            sample.modifiers.push_back(mod::NormSys{p, hi, lo, ncode});
            break;
          }
          case 3: {
            std::vector<double> hi, lo;
            // Templates shorter than the sample now and then (a missing bin reads the nominal).
            const std::size_t n = d.chance(0.2) ? d.index(bb + 1) : bb;
            for (std::size_t i = 0; i < n; ++i) {
              hi.push_back(sample.nominal[i] * d.uniform(0.5, 1.6));
              lo.push_back(sample.nominal[i] * d.uniform(0.4, 1.5));
            }
            sample.modifiers.push_back(mod::HistoSys{hi, lo, p, hcode});
            break;
          }
          case 4: {
            std::vector<double> unc;
            for (std::size_t i = 0; i < bb; ++i) unc.push_back(d.uniform(0.5, 3.0));
            ch.aux_constraints.push_back({{}, {}, s, sample.modifiers.size()});
            auto& aux = ch.aux_constraints.back();
            for (std::size_t i = 0; i < bb; ++i) {
              aux.tau.push_back(d.uniform(5.0, 200.0));
              aux.observed.push_back(std::round(aux.tau.back() * d.uniform(0.8, 1.2)));
            }
            sample.modifiers.push_back(mod::ShapeSys{per_bin(), unc, sample.nominal});
            break;
          }
          case 5: sample.modifiers.push_back(mod::StatError{per_bin(), std::vector<double>(bb, 1.0)}); break;
          case 6: sample.modifiers.push_back(mod::ShapeFactor{per_bin()}); break;
          default:
            if (morph) {
              std::vector<std::vector<double>> co;
              for (std::size_t i = 0; i < bb; ++i) co.push_back({d.uniform(1.0, 20.0), d.uniform(-2.0, 2.0), d.uniform(0.0, 0.5)});
              sample.modifiers.push_back(mod::TemplateMorphing{co, p});
            } else {
              sample.modifiers.push_back(mod::NormFactor{p});
            }
        }
      }
      ch.samples.push_back(std::move(sample));
    }
    for (std::size_t i = 0; i < B; ++i) ch.observed.push_back(d.chance(0.15) ? 0.0 : std::round(d.uniform(0.0, 80.0)));
    ch.included = !(c > 0 && d.chance(0.25));
    m.channels.push_back(std::move(ch));
  }
  return m;
}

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
  using H = hf::HistoSysInterpCode;
  using N = hf::NormSysInterpCode;
  Reached reached;
  for (auto mode : {kr::compute::EvalMode::Fast, kr::compute::EvalMode::Parity}) {
    kr::compute::set_eval_mode(mode);
    std::uint64_t seed = 1;
    for (H h : {H::Code0, H::Code2, H::Code4p}) {
      for (N n : {N::Code1, N::Code4}) {
        for (bool morph : {false, true}) {
          for (int rep = 0; rep < 6; ++rep, ++seed) {
            const HistFactoryModel m = random_model(seed, h, n, morph);
            check_every_parameter(m, 1000 + seed, reached);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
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
