// The cached objective over a model: one remembered point, hits only at an equal
// vector for a quantity computed there, the fused and the separate roads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "optimize/cached_objective.hpp"
#include "optimize/lbfgsb_optimizer.hpp"

namespace opt = kr::optimize;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// nll = 0.5 * sum (x_i - mu_i)^2; refuses x_0 > 100. Counts its evaluations.
struct MeanModel {
  // Its length sets the dimension. The evaluations loop over x and index mu beside it, so x must
  // hold at least one entry and no more than mu does.
  std::vector<double> mu;
  // Mutable because the evaluations are const. The tests read the counters on the very model they
  // handed to the objective, so a rise shows that a call reached the model and was not answered
  // from memory.
  mutable int n_nll = 0;
  mutable int n_grad = 0;
  mutable int n_fused = 0;

  std::vector<double> parameter_init() const { return std::vector<double>(mu.size(), 0.0); }
  std::vector<std::string> parameter_names() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < mu.size(); ++i) names.push_back("mu" + std::to_string(i));
    return names;
  }
  std::vector<std::pair<double, double>> parameter_bounds() const {
    return std::vector<std::pair<double, double>>(mu.size(), {-10.0, 10.0});
  }
  std::uint64_t dim() const { return mu.size(); }
  kr::Result<double> nll(std::span<const double> x) const {
    ++n_nll;
    // The count has already gone up here, so a refused call is counted too. A NaN in x[0] compares
    // false and passes, which gives a NaN value and not an error; the NaN case of the table below
    // needs that.
    if (x[0] > 100.0) return kr::fail(kr::Error::validation("mu0 out of range"));
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += 0.5 * (x[i] - mu[i]) * (x[i] - mu[i]);
    return s;
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    ++n_grad;
    if (x[0] > 100.0) return kr::fail(kr::Error::validation("mu0 out of range"));
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = x[i] - mu[i];
    return g;
  }
};

// The same model with its own joint evaluation, preferred by the cached objective.
struct FusedMeanModel : MeanModel {
  static constexpr bool prefer_fused_nll_grad = true;
  // The first argument has the model's own type and is left unnamed, since mu is read from this
  // object.
  kr::Result<std::pair<double, std::vector<double>>> nll_grad_prepared(const FusedMeanModel&,
                                                                      std::span<const double> x) const {
    // This road leaves n_nll and n_grad alone, so the three counters together tell which road
    // served a request.
    ++n_fused;
    if (x[0] > 100.0) return kr::fail(kr::Error::validation("mu0 out of range"));
    double s = 0.0;
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      s += 0.5 * (x[i] - mu[i]) * (x[i] - mu[i]);
      g[i] = x[i] - mu[i];
    }
    return std::pair<double, std::vector<double>>{s, std::move(g)};
  }
};

// A model with a prepared state of its own, through which the value is computed.
struct PreparedMeanModel : MeanModel {
  struct Prepared {
    // Not owned: the model must outlive the prepared state that points to it.
    const PreparedMeanModel* model;
    double offset;  // precomputed per fit
    mutable int n_nll = 0;
    kr::Result<double> nll(std::span<const double> x) const {
      ++n_nll;
      auto v = model->nll(x);
      if (!v) return v;
      // The offset marks the road taken, as a value computed straight from the model would lack
      // it. An error from the model is passed on before anything is added.
      return *v + offset;
    }
  };
  Prepared prepare() const { return Prepared{this, 1000.0}; }
};

enum class Op { Eval, Grad };
struct Call {
  Op op;
  std::vector<double> x;
};

}  // namespace

TEST(CachedObjective, SeparateRoadRemembersOnlyWhatWasComputed) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    int n_nll;
    int n_grad;
  };
  const std::vector<double> x = {1.0, 2.0};
  const std::vector<double> y = {1.0, 2.5};
  // Each row ends with the expected n_nll and n_grad. In "gradient elsewhere forgets the value",
  // the gradient at y drops the value at x, the second value at x drops the gradient at y, and so
  // all four calls reach the model: 2 and 2.
  const std::vector<Case> cases = {
      {"repeated value", {{Op::Eval, x}, {Op::Eval, x}}, 1, 0},
      {"repeated gradient", {{Op::Grad, x}, {Op::Grad, x}}, 0, 1},
      // Both kept at one point, asked for in either order; a miss elsewhere forgets both.
      {"value gradient value", {{Op::Eval, x}, {Op::Grad, x}, {Op::Eval, x}}, 1, 1},
      {"gradient value gradient", {{Op::Grad, x}, {Op::Eval, x}, {Op::Grad, x}}, 1, 1},
      {"gradient elsewhere forgets the value", {{Op::Eval, x}, {Op::Grad, y}, {Op::Eval, x}, {Op::Grad, y}}, 2, 2},
      {"value elsewhere and back", {{Op::Eval, x}, {Op::Eval, y}, {Op::Eval, x}}, 3, 0},
      {"signed zeros are equal", {{Op::Eval, {0.0, 2.0}}, {Op::Eval, {-0.0, 2.0}}}, 1, 0},
      {"NaN never hits", {{Op::Eval, {kNaN, 2.0}}, {Op::Eval, {kNaN, 2.0}}}, 2, 0},
      {"longer vector misses", {{Op::Eval, x}, {Op::Eval, {1.0, 2.0, 0.0}}}, 2, 0},
  };
  for (const auto& c : cases) {
    // A fresh model for each case starts the counters at zero. Three means are needed because the
    // longest vector in the table has three entries; the shorter ones use just the first two.
    MeanModel model{{0.0, 0.0, 0.0}};
    const opt::CachedObjective<MeanModel> objective(model);
    EXPECT_FALSE(objective.use_fused());
    for (const auto& call : c.calls) {
      if (call.op == Op::Eval) {
        ASSERT_TRUE(objective.eval(call.x).has_value()) << c.name;
      } else {
        ASSERT_TRUE(objective.gradient(call.x).has_value()) << c.name;
      }
    }
    EXPECT_EQ(model.n_nll, c.n_nll) << c.name;
    EXPECT_EQ(model.n_grad, c.n_grad) << c.name;
  }
}

TEST(CachedObjective, FusedRoadServesBothFromOneEvaluation) {
  FusedMeanModel model;
  model.mu = {1.0, -1.0};
  const opt::CachedObjective<FusedMeanModel> objective(model);
  EXPECT_TRUE(objective.use_fused());
  const std::vector<double> x = {2.0, 1.0};
  // With mu = (1, -1), x - mu is (1, 2), and the value is 0.5 * 1 + 0.5 * 4 = 2.5. Asking for the
  // gradient first shows that the value is kept along with it.
  EXPECT_EQ(*objective.gradient(x), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(*objective.eval(x), 2.5);
  EXPECT_EQ(*objective.eval(x), 2.5);
  EXPECT_EQ(model.n_fused, 1);
  EXPECT_EQ(model.n_nll + model.n_grad, 0);
  (void)objective.eval(std::vector<double>{0.0, 0.0});
  EXPECT_EQ(model.n_fused, 2);
}

TEST(CachedObjective, AnErrorLeavesTheRememberedPoint) {
  for (bool fused : {false, true}) {
    FusedMeanModel fused_model;
    fused_model.mu = {0.0};
    MeanModel plain_model{{0.0}};
    const opt::CachedObjective<FusedMeanModel> fused_objective(fused_model);
    const opt::CachedObjective<MeanModel> plain_objective(plain_model);
    // The two objectives are separate instantiations that do not convert to each other, so one
    // branch is cast to the shared base. The reference then binds to the chosen objective itself.
    const opt::ObjectiveFunction& objective =
        fused ? static_cast<const opt::ObjectiveFunction&>(fused_objective) : plain_objective;
    // Bound by reference as well, so the counts read below are the live ones.
    const MeanModel& model = fused ? static_cast<const MeanModel&>(fused_model) : plain_model;

    ASSERT_TRUE(objective.eval(std::vector<double>{3.0}).has_value());
    const int before = model.n_nll + model.n_fused;
    auto bad = objective.eval(std::vector<double>{200.0});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "Validation error: mu0 out of range");
    auto bad_grad = objective.gradient(std::vector<double>{200.0});
    ASSERT_FALSE(bad_grad.has_value());
    // The earlier point still answers from memory.
    const int after_errors = model.n_nll + model.n_fused;
    EXPECT_EQ(*objective.eval(std::vector<double>{3.0}), 4.5);
    EXPECT_EQ(model.n_nll + model.n_fused, after_errors) << "fused=" << fused;
    // On the fused road both refused calls raise n_fused, hence 2. On the separate road the
    // refused gradient raises n_grad, which is not in this sum, hence 1.
    EXPECT_EQ(after_errors, before + (fused ? 2 : 1));
  }
}

TEST(CachedObjective, ValueComesFromThePreparedState) {
  PreparedMeanModel model;
  model.mu = {1.0};
  const opt::CachedObjective<PreparedMeanModel, PreparedMeanModel::Prepared> objective(model, model.prepare());
  // 0.5 * (3 - 1)^2 = 2, plus the offset of 1000. The gradient on the next line is the model's
  // plain 3 - 1 = 2, which a constant offset does not change.
  EXPECT_EQ(*objective.eval(std::vector<double>{3.0}), 1002.0);
  EXPECT_EQ(*objective.gradient(std::vector<double>{3.0}), std::vector<double>{2.0});
}

TEST(CachedObjective, NestedUseIsAnInternalFault) {
  // A model that calls back into the objective that wraps it.
  struct Reentrant {
    const opt::ObjectiveFunction* objective = nullptr;
    kr::Result<double> nll(std::span<const double> x) const { return objective->eval(x); }
    kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const { return std::vector<double>(x.size()); }
  };
  Reentrant model;
  const opt::CachedObjective<Reentrant> objective(model);
  // The pointer can be set only once the objective exists. The objective still sees it because it
  // refers to this model and holds no copy.
  model.objective = &objective;
  // The nested call surfaces as an exception, not as an error in the result.
  EXPECT_THROW((void)objective.eval(std::vector<double>{1.0}), kr::core::InternalFault);
  // The objective stays usable afterwards for a gradient.
  EXPECT_TRUE(objective.gradient(std::vector<double>{1.0}).has_value());
}

TEST(CachedObjective, FeedsTheMinimiserWithOneModelEvaluationPerPoint) {
  FusedMeanModel model;
  model.mu = {2.0, -3.0, 12.0};
  const opt::CachedObjective<FusedMeanModel> objective(model);
  auto r = opt::LbfgsbOptimizer{}.minimize(objective, model.parameter_init(), model.parameter_bounds());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged);
  EXPECT_NEAR(r->parameters[0], 2.0, 1e-6);
  EXPECT_NEAR(r->parameters[1], -3.0, 1e-6);
  // The mean of 12 lies outside the bounds of -10 to 10, so the minimum sits on the bound. The
  // comparison is exact because the result must be the bound itself, not a point near it.
  EXPECT_EQ(r->parameters[2], 10.0);  // held at its upper bound
  // Each point the iterations visit costs one joint evaluation, not two.
  EXPECT_EQ(static_cast<std::uint64_t>(model.n_fused), r->n_gev);
}

TEST(CachedObjective, OneParameterFitFindsAMinimumFarFromTheStart) {
  // One parameter in [0, 10], started at 2, minimum at 9.
  struct OneParameter : MeanModel {
    // These hide the base functions and do not override them. That is enough, as the test calls
    // them on the derived type and passes the results to the minimiser.
    std::vector<std::pair<double, double>> parameter_bounds() const { return {{0.0, 10.0}}; }
    std::vector<double> parameter_init() const { return {2.0}; }
  };
  OneParameter model;
  model.mu = {9.0};
  const opt::CachedObjective<OneParameter> objective(model);
  auto r = opt::LbfgsbOptimizer{}.minimize(objective, model.parameter_init(), model.parameter_bounds());
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->parameters[0], 9.0, 1e-5);
  EXPECT_TRUE(r->converged);
  // The value at the start, 0.5 * (2 - 9)^2 = 24.5, reported unchanged after the fit has moved on.
  EXPECT_EQ(r->initial_nll, 24.5);
}
