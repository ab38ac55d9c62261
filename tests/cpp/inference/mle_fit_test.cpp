// The estimator's fits over small analytic models: minimum-only fits, the full fit with
// Hessian, covariance, uncertainties and warnings, and fits of a model with one parameter
// held by the fixed-parameter wrapper.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inference/mle/batch_fit.hpp"
#include "inference/mle/estimator.hpp"
#include "inference/profile_likelihood/fixed_param_wrapper.hpp"
#include "platform/log.hpp"
#include "support/gradient_check.hpp"

namespace mle = kr::inference::mle;
namespace klog = kr::platform::log;
using kr::inference::profile_likelihood::FixedParamWrapper;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// nll = 0.5 (x - m)^T A (x - m): the covariance of the fit is A^-1 exactly.
struct QuadraticModel {
  std::vector<double> mean;
  std::vector<double> a;  // row-major n x n, symmetric positive definite
  kr::Bounds bounds;
  std::vector<double> init;

  std::size_t n() const { return mean.size(); }
  std::vector<double> parameter_init() const { return init.empty() ? std::vector<double>(n(), 0.0) : init; }
  std::vector<std::string> parameter_names() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n(); ++i) names.push_back("p" + std::to_string(i));
    return names;
  }
  kr::Bounds parameter_bounds() const { return bounds.empty() ? kr::Bounds(n(), {-kInf, kInf}) : bounds; }
  std::uint64_t dim() const { return n(); }
  kr::Result<double> nll(std::span<const double> x) const {
    if (x.size() != n()) return kr::fail(kr::Error::validation("length"));
    double s = 0.0;
    for (std::size_t r = 0; r < n(); ++r)
      for (std::size_t c = 0; c < n(); ++c) s += 0.5 * (x[r] - mean[r]) * a[r * n() + c] * (x[c] - mean[c]);
    return s;
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    if (x.size() != n()) return kr::fail(kr::Error::validation("length"));
    std::vector<double> g(n(), 0.0);
    for (std::size_t r = 0; r < n(); ++r)
      for (std::size_t c = 0; c < n(); ++c) g[r] += a[r * n() + c] * (x[c] - mean[c]);
    return g;
  }
};

// One counting bin: n ~ Poisson(mu * s + b), mu >= 0. MLE mu = (n - b) / s with
// variance n / s^2.
struct CountingModel {
  double n_obs = 25.0;
  double s = 10.0;
  double b = 5.0;
  mutable int n_prepare = 0;

  struct Prepared {
    const CountingModel* model;
    kr::Result<double> nll(std::span<const double> x) const { return model->nll(x); }
  };
  Prepared prepare() const {
    ++n_prepare;
    return Prepared{this};
  }

  std::vector<double> parameter_init() const { return {1.0}; }
  std::vector<std::string> parameter_names() const { return {"mu"}; }
  kr::Bounds parameter_bounds() const { return {{0.0, 10.0}}; }
  std::uint64_t dim() const { return 1; }
  kr::Result<double> nll(std::span<const double> x) const {
    const double lam = x[0] * s + b;
    return lam - n_obs * std::log(lam);
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    const double lam = x[0] * s + b;
    return std::vector<double>{s * (1.0 - n_obs / lam)};
  }
};

// nll depends on p0 + p1 only: not identifiable.
struct DegenerateModel {
  std::vector<double> parameter_init() const { return {0.3, 0.1}; }
  std::vector<std::string> parameter_names() const { return {"a", "b"}; }
  kr::Bounds parameter_bounds() const { return {{-kInf, kInf}, {-kInf, kInf}}; }
  std::uint64_t dim() const { return 2; }
  kr::Result<double> nll(std::span<const double> x) const { return 0.5 * (x[0] + x[1] - 1.0) * (x[0] + x[1] - 1.0); }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    const double r = x[0] + x[1] - 1.0;
    return std::vector<double>{r, r};
  }
};

// A quadratic model whose value fails everywhere, or whose gradient fails in a narrow
// band that only the Hessian's step reaches.
struct FailingModel : QuadraticModel {
  bool fail_value = false;
  std::string value_error = "no value";
  bool fail_band = false;
  kr::Result<double> nll(std::span<const double> x) const {
    if (fail_value) return kr::fail(kr::Error::computation(value_error));
    return QuadraticModel::nll(x);
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    if (fail_band && x[2] - 0.5 > 3e-6 && x[2] - 0.5 < 9e-6) return kr::fail(kr::Error::validation("gradient refused"));
    return QuadraticModel::grad_nll(x);
  }
};

// The quadratic with its Hessian in closed form and the Newton road; every point at which
// the Hessian was asked for is logged.
struct NewtonQuadraticModel : QuadraticModel {
  static constexpr bool newton_fit = true;
  mutable std::mutex mu;
  mutable std::vector<std::vector<double>> hessian_points;
  kr::Result<std::vector<double>> hessian_nll(std::span<const double> x) const {
    const std::lock_guard lock(mu);
    hessian_points.emplace_back(x.begin(), x.end());
    return a;
  }
};

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    klog::set_sink([this](klog::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(target) + "|" + std::string(message));
    });
  }
  ~LogCapture() { klog::set_sink({}); }
};

QuadraticModel quadratic3() {
  return QuadraticModel{{1.0, -2.0, 0.5}, {4.0, 1.0, 0.0, 1.0, 3.0, 0.5, 0.0, 0.5, 2.0}, {}, {}};
}

// A quadratic whose likelihood the model declares flat and without optimum where p0 lies
// above `from` (a stand-in for a plateau or ridge of a real model).
struct FlatNoteModel : QuadraticModel {
  double from = 0.0;
  std::string flat_note(std::span<const double> x) const {
    return x[0] > from ? "stopped on a plateau: p0 above " + std::to_string(from) : std::string();
  }
};

// A category whose rows all fall on one side beside a coefficient with a finite optimum:
// nll = log(1 + e^a) + (b - 3)^2 has no minimum in a, and the whole move from (0, 0) rises
// along b when made once more. `Opted` declares that its likelihood cannot lose its maximum.
struct RecessionModel {
  std::vector<double> parameter_init() const { return {0.0, 0.0}; }
  std::vector<std::string> parameter_names() const { return {"a", "b"}; }
  kr::Bounds parameter_bounds() const { return kr::Bounds(2, {-kInf, kInf}); }
  std::uint64_t dim() const { return 2; }
  kr::Result<double> nll(std::span<const double> x) const {
    return std::log1p(std::exp(x[0])) + (x[1] - 3.0) * (x[1] - 3.0);
  }
  kr::Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    return std::vector<double>{1.0 / (1.0 + std::exp(-x[0])), 2.0 * (x[1] - 3.0)};
  }
};
struct OptedRecessionModel : RecessionModel {
  static constexpr bool may_separate = false;
};

}  // namespace

TEST(MleEstimator, OptimizerGetsTheSettingsUnchanged) {
  const mle::MaximumLikelihoodEstimator est{5, 0.0, 7, true};
  const auto opt = est.optimizer();
  EXPECT_EQ(opt.max_iter, 5u);
  EXPECT_EQ(opt.tol, 0.0);
  EXPECT_EQ(opt.m, 7u);
  EXPECT_TRUE(opt.smooth_bounds);
  EXPECT_EQ(opt.line_search, kr::optimize::LineSearchMode::Standard);
  const mle::MaximumLikelihoodEstimator def;
  EXPECT_EQ(def.max_iter, 1000u);
  EXPECT_EQ(def.tol, 1e-6);
  EXPECT_EQ(def.m, 0u);
  EXPECT_FALSE(def.smooth_bounds);
}

TEST(MleEstimator, MinimumOnlyFits) {
  const mle::MaximumLikelihoodEstimator est;
  CountingModel model;
  auto r = est.fit_minimum(model);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->parameters[0], 2.0, 1e-6);
  EXPECT_EQ(model.n_prepare, 1);  // prepared once per minimisation
  // NaN only when the gradient test ended the run; otherwise measured by the polish.
  if (!std::isnan(r->edm)) EXPECT_LT(r->edm, est.tol);

  // fit_minimum equals fit_minimum_from at the model's start values.
  auto from = est.fit_minimum_from(model, model.parameter_init());
  ASSERT_TRUE(from);
  EXPECT_EQ(from->parameters, r->parameters);
  EXPECT_EQ(from->n_fev, r->n_fev);

  // Wrong start length: nothing runs.
  model.n_prepare = 0;
  for (const std::vector<double>& start : {std::vector<double>{}, {1.0, 2.0}}) {
    auto bad = est.fit_minimum_from(model, start);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "Validation error: fit_minimum_from: initial_params length " +
                                         std::to_string(start.size()) + " != model.dim() 1");
  }
  EXPECT_EQ(model.n_prepare, 0);

  // A model error at the start point comes back unchanged.
  FailingModel failing{quadratic3()};
  failing.fail_value = true;
  auto err = est.fit_minimum(failing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), kr::Error::computation("no value"));
}

TEST(MleEstimator, FullFitOfAQuadraticRecoversTheCovariance) {
  const mle::MaximumLikelihoodEstimator est;
  const QuadraticModel model = quadratic3();
  LogCapture logs;
  auto r = est.fit(model);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->converged);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r->parameters[i], model.mean[i], 1e-6);
  // A^-1 of [[4,1,0],[1,3,.5],[0,.5,2]], determinant 20.
  const double det = 4.0 * (3.0 * 2.0 - 0.25) - 1.0 * (2.0 - 0.0);
  const std::vector<double> inv_diag = {(6.0 - 0.25) / det, 8.0 / det, 11.0 / det};
  ASSERT_TRUE(r->covariance);
  ASSERT_EQ(r->covariance->size(), 9u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(r->uncertainties[i], std::sqrt(inv_diag[i]), 1e-8);
    EXPECT_NEAR((*r->covariance)[i * 3 + i], inv_diag[i], 1e-8);
  }
  EXPECT_NEAR((*r->covariance)[1], -2.0 / det, 1e-8);  // element (1, 0)
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_GE(r->edm, 0.0);
  EXPECT_LT(r->edm, 1e-6);
  EXPECT_EQ(r->n_active_bounds, 0u);
  EXPECT_FALSE(std::isnan(r->final_grad_norm));
  EXPECT_NEAR(r->initial_nll, *model.nll(model.parameter_init()), 1e-12);
  EXPECT_TRUE(logs.lines.empty());

  // fit_from at parameter_init is the same computation.
  auto again = est.fit_from(model, model.parameter_init());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->parameters, r->parameters);
  EXPECT_EQ(again->uncertainties, r->uncertainties);
  EXPECT_EQ(again->n_fev, r->n_fev);
}

TEST(MleEstimator, NewtonFitReadsItsUncertaintiesOnTheVerdictsHessian) {
  // The verdict of a Newton run is read on the Hessian at its end point; the uncertainties
  // take that matrix rather than a second pass at the same point.
  const mle::MaximumLikelihoodEstimator est;
  NewtonQuadraticModel model;
  static_cast<QuadraticModel&>(model) = quadratic3();
  model.init = {3.0, 1.0, -1.0};
  auto r = est.fit(model);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->converged);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r->parameters[i], model.mean[i], 1e-8);
  std::size_t at_end = 0;
  for (const auto& p : model.hessian_points) at_end += p == r->parameters ? 1 : 0;
  EXPECT_EQ(at_end, 1u);
  const double det = 4.0 * (3.0 * 2.0 - 0.25) - 1.0 * (2.0 - 0.0);
  EXPECT_NEAR(r->uncertainties[1], std::sqrt(8.0 / det), 1e-12);
}

TEST(MleEstimator, FullFitOfACountingBin) {
  const mle::MaximumLikelihoodEstimator est;
  CountingModel model;
  auto r = est.fit(model);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->parameters[0], 2.0, 1e-6);
  EXPECT_NEAR(r->uncertainties[0], std::sqrt(25.0) / 10.0, 1e-4);
  EXPECT_EQ(model.parameter_names(), std::vector<std::string>{"mu"});

  // A best fit on a bound counts as active.
  QuadraticModel bounded = quadratic3();
  bounded.bounds = {{-kInf, kInf}, {0.0, 10.0}, {-kInf, kInf}};
  bounded.init = {0.0, 1.0, 0.0};
  auto at_bound = est.fit(bounded);
  ASSERT_TRUE(at_bound);
  EXPECT_EQ(at_bound->parameters[1], 0.0);
  EXPECT_EQ(at_bound->n_active_bounds, 1u);
}

TEST(MleEstimator, DegenerateModelFallsBackAndWarns) {
  const mle::MaximumLikelihoodEstimator est;
  LogCapture logs;
  auto r = est.fit(DegenerateModel{});
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->warnings.empty());
  EXPECT_EQ(r->warnings[0].rfind("Hessian", 0), 0u) << r->warnings[0];
  for (double u : r->uncertainties) EXPECT_TRUE(std::isfinite(u));
  // The logged fallback texts never enter the result.
  for (const auto& w : r->warnings) {
    EXPECT_NE(w, std::string(mle::kInversionFailedMessage));
    EXPECT_NE(w, std::string(mle::kInvalidDiagonalMessage));
  }
}

TEST(MleEstimator, UncertaintiesFromHessianLogOnceAndDropCovariance) {
  LogCapture logs;
  // Not invertible: diagonal fallback, no covariance, one record.
  auto none = mle::uncertainties_from_hessian(
      mle::DenseMatrix{1, 1, {-1.0}}, 1);
  EXPECT_EQ(none.values, std::vector<double>{1.0});
  EXPECT_FALSE(none.covariance);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0], "kr_inference::mle|Hessian inversion failed, using diagonal approximation");

  // Invertible: the whole covariance, column after column.
  logs.lines.clear();
  mle::DenseMatrix h = mle::DenseMatrix::zeros(2, 2);
  h(0, 0) = 4.0;
  h(1, 1) = 1.0;
  auto ok = mle::uncertainties_from_hessian(h, 2);
  EXPECT_EQ(ok.values, (std::vector<double>{0.5, 1.0}));
  ASSERT_TRUE(ok.covariance);
  EXPECT_EQ(*ok.covariance, (std::vector<double>{0.25, 0.0, 0.0, 1.0}));
  EXPECT_TRUE(logs.lines.empty());
}

TEST(MleEstimator, ErrorOfTheHessianPassesThrough) {
  const mle::MaximumLikelihoodEstimator est;
  LogCapture logs;
  // The gradient fails only in a narrow band just above the minimum of p2 (0.5), where
  // the Hessian's plus-side step for p2 (6e-6) lands.
  FailingModel model{quadratic3()};
  model.fail_band = true;
  auto r = est.fit(model);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kr::Error::validation("gradient refused"));
  EXPECT_TRUE(logs.lines.empty());
}

TEST(MleEstimator, AConvergedEndOnAFlatTheModelNamesIsNotConverged) {
  // The note turns the verdict and names the cause; the run itself, its end point and its
  // work, is the plain quadratic's. Where the end lies outside the named region nothing
  // changes. The minimum is at p0 = 1.
  const mle::MaximumLikelihoodEstimator est;
  auto plain = est.fit_minimum(quadratic3());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->converged);
  for (const double from : {0.5, 1.5}) {
    FlatNoteModel model{quadratic3()};
    model.from = from;
    auto r = est.fit_minimum(model);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parameters, plain->parameters) << from;
    EXPECT_EQ(r->n_fev, plain->n_fev) << from;
    if (from < 1.0) {
      EXPECT_FALSE(r->converged);
      EXPECT_EQ(r->message, model.flat_note(r->parameters));
    } else {
      EXPECT_TRUE(r->converged) << r->message;
      EXPECT_EQ(r->message, plain->message);
    }
  }
}

TEST(MleEstimator, EveryModelIsSearchedForSeparationUnlessItOptsOut) {
  // A model that declares nothing gets the search along the nearly flat directions at its
  // end point: a alone still falls there. It used to be searched only on declaring that it
  // may separate, and a model that did not was called converged wherever the run down a
  // stopped.
  const mle::MaximumLikelihoodEstimator est;
  auto r = est.fit_minimum(RecessionModel{});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->message, "no finite maximum: a falls without bound (separation)");
  EXPECT_NEAR(r->parameters[1], 3.0, 1e-6);
  // A model that opts out keeps the run's verdict: the whole move rises, so no search says
  // otherwise.
  auto opted = est.fit_minimum(OptedRecessionModel{});
  ASSERT_TRUE(opted);
  EXPECT_TRUE(opted->converged) << opted->message;
  EXPECT_LT(opted->parameters[0], -5.0);
}

TEST(MleEstimator, NonConvergedFitStillGivesAFullResult) {
  const mle::MaximumLikelihoodEstimator est{1, 1e-12, 0, false};
  QuadraticModel model = quadratic3();
  model.init = {50.0, 50.0, 50.0};
  auto r = est.fit(model);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->uncertainties.size(), 3u);
  EXPECT_TRUE(r->covariance);
  EXPECT_FALSE(r->termination_reason.empty());
}

TEST(FixedParamWrapper, ExpandsReducesAndPassesErrors) {
  const QuadraticModel model = quadratic3();
  for (std::uint64_t k : {0u, 1u, 2u}) {
    const FixedParamWrapper<QuadraticModel> w(model, k, 0.75);
    EXPECT_EQ(w.dim(), 2u);
    const std::vector<double> x = {0.3, -0.4};
    std::vector<double> full = {0.3, -0.4};
    full.insert(full.begin() + static_cast<std::ptrdiff_t>(k), 0.75);
    EXPECT_EQ(w.expand(x), full);
    EXPECT_EQ(*w.nll(x), *model.nll(full));  // bit for bit
    auto g = *w.grad_nll(x);
    auto gf = *model.grad_nll(full);
    gf.erase(gf.begin() + static_cast<std::ptrdiff_t>(k));
    EXPECT_EQ(g, gf);
    EXPECT_EQ(w.parameter_bounds().size(), 2u);
    EXPECT_EQ(w.parameter_names().size(), 2u);
    EXPECT_TRUE(kr::test::gradient_check(w, x));
  }
  // One parameter: nothing left.
  const QuadraticModel one{{2.0}, {1.0}, {{-1.0, 5.0}}, {}};
  const FixedParamWrapper<QuadraticModel> w1(one, 0, 3.0);
  EXPECT_EQ(w1.dim(), 0u);
  EXPECT_TRUE(w1.parameter_bounds().empty());
  EXPECT_EQ(*w1.nll(std::vector<double>{}), 0.5);
  EXPECT_TRUE(w1.grad_nll(std::vector<double>{})->empty());
  // The wrapped model's own error, unchanged.
  auto bad = w1.nll(std::vector<double>{1.0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kr::Error::validation("length"));
}

TEST(FixedParamWrapper, ConditionalFitThroughTheEstimator) {
  const mle::MaximumLikelihoodEstimator est;
  const QuadraticModel model = quadratic3();
  const FixedParamWrapper<QuadraticModel> w(model, 1, 0.0);
  auto r = est.fit_minimum_from(w, std::vector<double>{0.0, 0.0});
  ASSERT_TRUE(r);
  // Minimum of the quadratic over p0, p2 with p1 = 0: solve A_ff (x_f - m_f) = -A_f1 (0 - m1).
  // A_ff = [[4, 0], [0, 2]], A_f1 = [1, 0.5], m1 = -2: x0 = 1 - 2/4, x2 = 0.5 - 1/2.
  EXPECT_NEAR(r->parameters[0], 0.5, 1e-6);
  EXPECT_NEAR(r->parameters[1], 0.0, 1e-6);
  auto bad = est.fit_minimum_from(w, std::vector<double>{0.0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "fit_minimum_from: initial_params length 1 != model.dim() 2");
  // The wrapper never takes the fused road.
  EXPECT_FALSE(kr::optimize::prefers_fused_nll_grad<FixedParamWrapper<QuadraticModel>>());
}

TEST(MleBatch, EqualsSequentialFitsInInputOrderAndReportsTheFirstError) {
  const mle::MaximumLikelihoodEstimator est;
  std::vector<QuadraticModel> models;
  for (int i = 0; i < 12; ++i) {
    QuadraticModel q = quadratic3();
    q.mean = {0.1 * i, -0.2 * i, 1.0 + i};
    models.push_back(q);
  }
  auto batch = mle::fit_batch<QuadraticModel>(est, models);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), models.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    auto one = est.fit(models[i]);
    ASSERT_TRUE(one);
    EXPECT_EQ((*batch)[i].parameters, one->parameters) << i;  // bit for bit
    EXPECT_EQ((*batch)[i].uncertainties, one->uncertainties) << i;
    EXPECT_EQ((*batch)[i].n_fev, one->n_fev) << i;
  }
  EXPECT_TRUE(mle::fit_batch<QuadraticModel>(est, {})->empty());

  // Elements 2 and 4 fail: the error of element 2.
  std::vector<FailingModel> failing(6, FailingModel{quadratic3()});
  failing[2].fail_value = true;
  failing[4].fail_value = true;
  failing[4].value_error = "element 4";
  auto bad = mle::fit_batch<FailingModel>(est, failing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kr::Error::computation("no value"));
}

TEST(MleEstimator, ParametersHeldByEqualBoundsNeitherCarryNorWidenUncertainties) {
  const mle::MaximumLikelihoodEstimator est;
  QuadraticModel model = quadratic3();
  model.bounds = {{-kInf, kInf}, {model.mean[1], model.mean[1]}, {-kInf, kInf}};
  auto r = est.fit(model);
  ASSERT_TRUE(r);
  // The free block of A is [[4, 0], [0, 2]]: the held parameter's coupling to p0 must not
  // enter p0's variance.
  EXPECT_NEAR(r->uncertainties[0], 0.5, 1e-8);
  EXPECT_EQ(r->uncertainties[1], 0.0);
  EXPECT_NEAR(r->uncertainties[2], 1.0 / std::sqrt(2.0), 1e-8);
  ASSERT_TRUE(r->covariance);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ((*r->covariance)[1 * 3 + k], 0.0);
    EXPECT_EQ((*r->covariance)[k * 3 + 1], 0.0);
  }
  EXPECT_NEAR((*r->covariance)[0], 0.25, 1e-8);
  EXPECT_TRUE(r->warnings.empty());

  // Every parameter held: nothing is uncertain.
  model.bounds = {{model.mean[0], model.mean[0]}, {model.mean[1], model.mean[1]}, {model.mean[2], model.mean[2]}};
  auto all = est.fit(model);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->uncertainties, std::vector<double>(3, 0.0));
  ASSERT_TRUE(all->covariance);
  EXPECT_EQ(*all->covariance, std::vector<double>(9, 0.0));
}
