// Fits of the binned model: the fits on a scratch (the lent scratch, length checks, the
// completed fit against the generic fit) and the model union's dispatch.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <Eigen/Core>
#include <Eigen/LU>

#include "inference/mle/histfactory_fits.hpp"
#include "inference/mle/knot_uncertainties.hpp"
#include "inference/mle/ranking.hpp"
#include "optimize/cached_objective.hpp"
#include "sampling/posterior/posterior_model.hpp"
#include "translate/hf_model_support.hpp"

namespace mle = kr::inference::mle;
namespace hf = kr::models::histfactory;
using kr::sampling::posterior::PosteriorModel;

namespace {

// Because "sr" and "cr" both carry bkg_norm, the name stands for one shared nuisance parameter, so
// the two cr bins also constrain the background under the signal. The model has five parameters:
// mu, bkg_norm and one uncorr factor for each of the three sr bins. The hi and lo factors are
// uneven (+10%, -15%), which makes the likelihood asymmetric in bkg_norm.
nlohmann::json two_channel_workspace() {
  return nlohmann::json::parse(R"({
    "channels": [
      {"name": "sr", "samples": [
        {"name": "signal", "data": [5.0, 10.0, 3.0],
         "modifiers": [{"name": "mu", "type": "normfactor", "data": null}]},
        {"name": "background", "data": [50.0, 60.0, 40.0],
         "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.85}},
                       {"name": "uncorr", "type": "shapesys", "data": [5.0, 6.0, 4.0]}]}]},
      {"name": "cr", "samples": [
        {"name": "background", "data": [100.0, 120.0],
         "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.85}}]}]}],
    "observations": [{"name": "sr", "data": [58.0, 75.0, 41.0]}, {"name": "cr", "data": [104.0, 117.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0"})");
}

hf::HistFactoryModel model() {
  auto m = kr::test::hf::build(two_channel_workspace());
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return std::move(*m);
}

// A model built as analyses build theirs, large enough for the block road and with over a
// third of its parameters global: 4 channels x 40 bins x 3 samples, a StatError per bin
// over the samples, a ShapeSys per bin on one background, and 170 systematics (a NormSys
// and a HistoSys each) of which each sample carries 60: 492 parameters, 172 global.
nlohmann::json many_globals_workspace() {
  // The parameter count adds up as mu + lumi + 170 systematics = 172 global ones, then 4 x 40
  // StatError and 4 x 40 ShapeSys factors, 172 + 160 + 160 = 492. Changing the bins, channels or
  // kSyst changes that sum, and the tests that pin it or index into it have to follow.
  nlohmann::json channels = nlohmann::json::array(), observations = nlohmann::json::array();
  constexpr int kBins = 40, kSyst = 170;
  for (int c = 0; c < 4; ++c) {
    const std::string ch = "ch" + std::to_string(c);
    nlohmann::json samples = nlohmann::json::array();
    std::vector<double> total(kBins, 0.0);
    for (int s = 0; s < 3; ++s) {
      std::vector<double> nominal(kBins), stat(kBins), shape(kBins);
      for (int i = 0; i < kBins; ++i) {
        // The base yields are 8, 55 and 70 for samples 0, 1 and 2, and the sine keeps each bin
        // within 0.6 to 1.4 times its base. Sample 0 therefore stays at or above 4.8, and no bin
        // is zero or negative. The phase depends on s and c, so the samples and channels have
        // different shapes.
        nominal[i] = (s == 0 ? 8.0 : 40.0 + 15.0 * s) * (1.0 + 0.4 * std::sin(1.3 * i + 0.7 * s + c));
        stat[i] = 0.03 * nominal[i];
        shape[i] = 0.05 * nominal[i];
        total[i] += nominal[i];
      }
      nlohmann::json mods = nlohmann::json::array();
      mods.push_back({{"name", s == 0 ? "mu" : "lumi"}, {"type", s == 0 ? "normfactor" : "lumi"}, {"data", nullptr}});
      // All three samples of a channel use the same StatError name, so they share one factor per
      // bin: 40 parameters per channel, not 120.
      mods.push_back({{"name", "stat_" + ch}, {"type", "staterror"}, {"data", stat}});
      if (s == 1) mods.push_back({{"name", "shape_" + ch}, {"type", "shapesys"}, {"data", shape}});
      for (int j = 0; j < 60; ++j) {
        // Each sample takes a window of 60 consecutive systematics that wraps at 170. In channel 0
        // the windows are 0-59, 60-119 and 120-169 followed by 0-9. The three windows of a channel
        // span 180 places, so each channel meets all 170 systematics, and a single sample never
        // gets the same one twice, since 60 < 170.
        const int k = (37 * c + 60 * s + j) % kSyst;
        const std::string name = "syst_" + std::to_string(k);
        // e lies between 0.01 and 0.04, so the normsys factors below run from 1.01 to 1.04 for hi
        // and from 0.968 to 0.992 for lo.
        const double e = 0.01 + 0.03 * std::fabs(std::sin(0.9 * k + s));
        std::vector<double> hi(kBins), lo(kBins);
        for (int i = 0; i < kBins; ++i) {
          // The bracket with the cosine runs from 0 to 2, so hi lies between nominal and nominal *
          // (1 + e). In the same way lo lies between nominal * (1 - 0.8 e) and nominal, and stays
          // positive. The up and down shapes are not mirror images, which gives the two sides of
          // alpha = 0 different slopes.
          hi[i] = nominal[i] * (1.0 + 0.5 * e * (1.0 + std::cos(0.4 * i + k)));
          lo[i] = nominal[i] * (1.0 - 0.4 * e * (1.0 + std::sin(0.3 * i + k)));
        }
        // The normsys and the histosys of one systematic share its name and so one parameter.
        // Separate names would give 340 systematic parameters in place of 170.
        mods.push_back({{"name", name}, {"type", "normsys"}, {"data", {{"hi", 1.0 + e}, {"lo", 1.0 - 0.8 * e}}}});
        mods.push_back({{"name", name}, {"type", "histosys"}, {"data", {{"hi_data", hi}, {"lo_data", lo}}}});
      }
      samples.push_back({{"name", "s" + std::to_string(s)}, {"data", nominal}, {"modifiers", mods}});
    }
    std::vector<double> observed(kBins);
    // The data are whole counts within about 5% of the summed nominal, so the best fit is pulled
    // off the nominal point without straying far from it.
    for (int i = 0; i < kBins; ++i) observed[i] = std::round(total[i] * (1.0 + 0.05 * std::sin(2.1 * i + c)));
    channels.push_back({{"name", ch}, {"samples", samples}});
    observations.push_back({{"name", ch}, {"data", observed}});
  }
  // The lumi modifiers above carry null data, so the width of their constraint comes from this
  // entry: 1.0 with sigma 0.02, kept within 0.5 to 1.5.
  nlohmann::json lumi = {{"name", "lumi"}, {"auxdata", {1.0}}, {"sigmas", {0.02}}, {"bounds", {{0.5, 1.5}}},
                         {"inits", {1.0}}};
  return {{"channels", channels},
          {"observations", observations},
          {"measurements", {{{"name", "meas"}, {"config", {{"poi", "mu"}, {"parameters", {lumi}}}}}}},
          {"version", "1.0.0"}};
}

}  // namespace

TEST(HistFactoryLargeFits, UncertaintiesAreTheDiagonalOfTheDenseInverse) {
  auto built = kr::test::hf::build(many_globals_workspace());
  ASSERT_TRUE(built) << built.error().display();
  const hf::HistFactoryModel& m = *built;
  const std::size_t n = m.dim();
  ASSERT_EQ(n, 492u);
  mle::MaximumLikelihoodEstimator with_cov;
  mle::MaximumLikelihoodEstimator without_cov;
  without_cov.covariance = false;
  auto fit = with_cov.fit(m);
  auto lean = without_cov.fit(m);
  ASSERT_TRUE(fit && lean);
  ASSERT_TRUE(fit->converged) << fit->termination_reason;
  // The comparison is exact, not approximate: switching the covariance off may change only what is
  // computed after the minimum, never the path to it.
  EXPECT_EQ(fit->parameters, lean->parameters);
  // The oracle: Eigen's LU inverse of the dense closed-form Hessian at the best fit.
  auto dense = m.hessian_nll(fit->parameters);
  ASSERT_TRUE(dense);
  // Eigen maps the buffer column by column. The Hessian is symmetric, so a row-major buffer would
  // give the same matrix.
  const Eigen::MatrixXd inverse =
      Eigen::Map<const Eigen::MatrixXd>(dense->data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n))
          .partialPivLu()
          .inverse();
  for (std::size_t i = 0; i < n; ++i) {
    const double oracle = std::sqrt(inverse(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)));
    EXPECT_NEAR(fit->uncertainties[i], oracle, 1e-9 * oracle) << i;
    EXPECT_NEAR(lean->uncertainties[i], oracle, 1e-9 * oracle) << i;
  }
  ASSERT_TRUE(fit->covariance);
  const Eigen::Map<const Eigen::MatrixXd> cov(fit->covariance->data(), static_cast<Eigen::Index>(n),
                                              static_cast<Eigen::Index>(n));
  // Off-diagonal entries can be close to zero, where a relative tolerance would ask for too much,
  // so every entry is held to 1e-9 of the largest one.
  EXPECT_LT((cov - inverse).cwiseAbs().maxCoeff(), 1e-9 * inverse.cwiseAbs().maxCoeff());
  EXPECT_FALSE(lean->covariance);
  EXPECT_EQ(fit->warnings, lean->warnings);
  EXPECT_GE(fit->edm, 0.0);
  EXPECT_LT(fit->edm, 1e-6);
}

TEST(HistFactoryLargeFits, RankingWarmStartsFromColumnsOfTheBlockFactor) {
  // The fit that keeps no covariance gives the ranking's warm starts one column at a time
  // through the block factor: each column equals Eigen's inverse of the dense closed-form
  // Hessian (the parameters held fixed give 0 and leave the others' inverse that of the
  // rest), and so do the warm starts.
  auto built = kr::test::hf::build(many_globals_workspace());
  ASSERT_TRUE(built) << built.error().display();
  const hf::HistFactoryModel& m = *built;
  const std::size_t n = m.dim();
  mle::MaximumLikelihoodEstimator lean_est;
  lean_est.covariance = false;
  auto lean = lean_est.fit(m);
  ASSERT_TRUE(lean && lean->converged);
  ASSERT_FALSE(lean->covariance);
  kr::Bounds bounds = m.parameter_bounds();
  const std::size_t fixed = 7;
  // Equal lower and upper bounds are how a parameter is held fixed. Index 7 is near the front, so
  // the indices checked below fall on both sides of it.
  bounds[fixed] = {lean->parameters[fixed], lean->parameters[fixed]};
  const auto columns = mle::CovarianceColumns::at(m, *lean, bounds);
  ASSERT_TRUE(columns);
  auto dense = m.hessian_nll(lean->parameters);
  ASSERT_TRUE(dense);
  Eigen::MatrixXd h =
      Eigen::Map<const Eigen::MatrixXd>(dense->data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  // keep maps a position in the reduced 491 x 491 matrix to its parameter index. Positions 0 to 6
  // are unchanged and later ones shift by one, so parameter 160 sits at position 159.
  std::vector<Eigen::Index> keep;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != fixed) keep.push_back(static_cast<Eigen::Index>(i));
  }
  // Row and column 7 are dropped before the inversion. Dropping them afterwards would leave the
  // spread of the fixed parameter in the variances of the others.
  const Eigen::MatrixXd inverse = h(keep, keep).partialPivLu().inverse();
  const double tol = 1e-9 * inverse.cwiseAbs().maxCoeff();
  // Asking for the column of the fixed parameter itself gives an empty vector, while in the other
  // columns its entry is exactly 0.
  EXPECT_TRUE(columns->column(fixed).empty());
  for (const std::size_t i : {std::size_t{0}, std::size_t{5}, std::size_t{160}, std::size_t{400}, n - 1}) {
    const std::vector<double> c = columns->column(i);
    ASSERT_EQ(c.size(), n);
    EXPECT_EQ(c[fixed], 0.0);
    const auto ci = static_cast<Eigen::Index>(i < fixed ? i : i - 1);
    for (std::size_t r = 0; r < n; ++r) {
      if (r == fixed) continue;
      EXPECT_NEAR(c[r], inverse(static_cast<Eigen::Index>(r < fixed ? r : r - 1), ci), tol) << i << " " << r;
    }
    // This copy of the lean fit gets a full n x n covariance, built by scattering the reduced
    // inverse back through keep. Row and column 7 stay zero, matching what the single columns
    // report.
    kr::FitResult with_dense = *lean;
    std::vector<double> full(n * n, 0.0);
    for (std::size_t cc = 0; cc + 1 < n; ++cc)
      for (std::size_t rr = 0; rr + 1 < n; ++rr)
        full[keep[cc] * n + keep[rr]] = inverse(static_cast<Eigen::Index>(rr), static_cast<Eigen::Index>(cc));
    with_dense.covariance = std::move(full);
    const double value = lean->parameters[i] + 0.5;
    // The first call can read its column from the stored covariance. The second gets a fit that
    // has none, so it depends on the column c passed in. Both must move the other parameters to
    // the same place when parameter i is set 0.5 above its best fit.
    const std::vector<double> a = mle::MaximumLikelihoodEstimator::conditioned_warm_start(with_dense, bounds, i, value);
    const std::vector<double> b = mle::MaximumLikelihoodEstimator::conditioned_warm_start(*lean, bounds, i, value, c);
    // The 1 + |a| scale makes the tolerance absolute for values near zero and relative for large
    // ones.
    for (std::size_t r = 0; r < n; ++r) EXPECT_NEAR(a[r], b[r], 1e-9 * (1.0 + std::fabs(a[r]))) << i << " " << r;
  }
}

TEST(HistFactoryLargeFits, KnotUncertaintiesFromTheClosedFormOfEachSide) {
  // Two systematics put on their knots (alpha = 0: HistoSys code 0 and NormSys code 1 change
  // piece there) at the best fit of the other parameters. Each side's uncertainty on the
  // block road against Eigen's inverse of that side's dense closed-form Hessian, and
  // against forward differences of the gradient (the dense road of small models).
  auto built = kr::test::hf::build(many_globals_workspace());
  ASSERT_TRUE(built) << built.error().display();
  const hf::HistFactoryModel& m = *built;
  const std::size_t n = m.dim();
  auto fit = mle::MaximumLikelihoodEstimator{}.fit_minimum(m);
  ASSERT_TRUE(fit);
  std::vector<double> x = fit->parameters;
  std::vector<std::size_t> at_knots;
  // The two systematics are looked up by name, so the test does not depend on the order in which
  // the model lays out its parameters.
  for (std::size_t i = 0; i < n; ++i)
    if (m.parameters[i].name == "syst_3" || m.parameters[i].name == "syst_90") at_knots.push_back(i);
  ASSERT_EQ(at_knots.size(), 2u);
  for (std::size_t i : at_knots) x[i] = 0.0;
  const kr::core::Bounds bounds = m.parameter_bounds();
  const std::vector<double> scales = mle::natural_scales(m);
  // The wrapper type picks the overload: an ArrowHessianFn takes the block road, and the
  // GradientFn below takes the one that differences gradients. The point, knots, bounds and scales
  // are the same for both.
  auto blocked = mle::knot_uncertainties(
      mle::ArrowHessianFn([&](std::span<const double> p) { return m.hessian_nll_arrow(p); }), x, at_knots, bounds,
      scales);
  const hf::PreparedModel prepared = m.prepare();
  auto differenced = mle::knot_uncertainties(
      mle::GradientFn([&](std::span<const double> p) { return kr::optimize::gradient_on_state(m, prepared, p); }), x,
      at_knots, bounds, scales);
  ASSERT_TRUE(blocked && differenced);
  ASSERT_EQ(blocked->size(), 2u);
  for (const double side : {-1.0, 1.0}) {
    std::vector<double> base = x;
    // At exactly 0 the closed form could belong to either piece. A step of 1e-7 puts both knots
    // firmly on one side: side = -1 gives -1e-7, where the lo variations apply. The step is small
    // enough to leave the curvature otherwise unchanged at the tolerance used.
    for (std::size_t i : at_knots) base[i] = side * 1e-7;
    auto dense = m.hessian_nll(base);
    ASSERT_TRUE(dense);
    const Eigen::MatrixXd inverse =
        Eigen::Map<const Eigen::MatrixXd>(dense->data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n))
            .partialPivLu()
            .inverse();
    for (std::size_t k = 0; k < 2; ++k) {
      const auto& b = (*blocked)[k];
      const auto& d = (*differenced)[k];
      // Results come back in the order of at_knots, so entry k of both lists describes the same
      // parameter.
      ASSERT_EQ(b.index, at_knots[k]);
      const auto i = static_cast<Eigen::Index>(b.index);
      const double got = side < 0.0 ? b.below : b.above;
      const double oracle = std::sqrt(inverse(i, i));
      EXPECT_NEAR(got, oracle, 1e-9 * oracle) << k << " " << side;
      // Forward differences carry a truncation error that the closed form does not have, hence
      // 1e-3 here against 1e-9 above.
      EXPECT_NEAR(got, side < 0.0 ? d.below : d.above, 1e-3 * oracle) << k << " " << side;
    }
  }
  // The two sides differ (by 5e-7 of their size here, the constraint dominating the
  // pieces' curvatures), well beyond the 1e-9 to which each equals its oracle.
  EXPECT_GT(std::fabs((*blocked)[0].below - (*blocked)[0].above), 1e-7 * (*blocked)[0].above);
}

TEST(HistFactoryScratchFits, LengthChecksNameTheOperationAndLeaveTheScratch) {
  const mle::MaximumLikelihoodEstimator est;
  const hf::HistFactoryModel m = model();
  const std::size_t n = m.dim();
  const std::vector<double> short_start(n - 1, 1.0);
  const std::vector<double> start = m.parameter_init();
  const kr::Bounds bounds = m.parameter_bounds();
  const kr::Bounds short_bounds(bounds.begin(), bounds.end() - 1);
  // Both messages end with the same text; with the five parameters of this model it reads "4 !=
  // model.dim() 5".
  const std::string dims = std::to_string(n - 1) + " != model.dim() " + std::to_string(n);

  auto a = est.fit_minimum_histfactory_on_scratch(m, short_start, bounds);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "fit_minimum_histfactory_on_scratch: start length " + dims);
  // Start right, bounds short: the bounds count first. Both wrong: only the start message.
  auto c = est.fit_minimum_histfactory_on_scratch(m, start, short_bounds);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "fit_minimum_histfactory_on_scratch: bounds length " + dims);
  hf::NllScratch scratch = hf::NllScratch::for_model(m);
  auto d = est.fit_minimum_histfactory_on_scratch(m, short_start, short_bounds, &scratch);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "fit_minimum_histfactory_on_scratch: start length " + dims);
  // A vector that has been moved from and not put back would normally be empty, so this shows that
  // the refused call left the lent scratch usable.
  EXPECT_FALSE(scratch.expected.empty());

  // The minimiser's own refusal (lo > hi): its error, with the scratch back in place.
  kr::Bounds crossed = bounds;
  // Only the first parameter gets a lower bound above its upper one. The lengths are right, so the
  // call passes the length checks and fails further in.
  crossed[0] = {1.0, 0.0};
  auto e = est.fit_minimum_histfactory_on_scratch(m, start, crossed, &scratch);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), kr::core::ErrorKind::Validation);
  EXPECT_EQ(scratch.expected.size(), m.main_bin_count());
}

TEST(HistFactoryScratchFits, MinimumOnlyFitsReturnTheLentScratch) {
  const mle::MaximumLikelihoodEstimator est;
  const hf::HistFactoryModel m = model();
  hf::NllScratch scratch = hf::NllScratch::for_model(m);
  // The size is taken before any fit, to show afterwards that the buffer came back whole.
  const auto scratch_len = scratch.expected.size();
  const std::vector<double> start = m.parameter_init();
  const kr::Bounds free = m.parameter_bounds();

  auto generic = est.fit_minimum(m);
  ASSERT_TRUE(generic);
  auto lent = est.fit_minimum_histfactory_on_scratch(m, start, free, &scratch);
  ASSERT_TRUE(lent);
  EXPECT_EQ(scratch.expected.size(), scratch_len);
  EXPECT_NEAR(lent->nll, generic->nll, 1e-9 * std::abs(generic->nll));
  // The nll is flat at its minimum, so a small shift in a parameter changes it only at second
  // order. That is why the parameters get 1e-3 while the nll is held to 1e-9.
  for (std::size_t i = 0; i < m.dim(); ++i) EXPECT_NEAR(lent->parameters[i], generic->parameters[i], 1e-3);

  // Without a scratch argument the fit has to provide its own, and the result must not depend on
  // whose buffer it used.
  auto own = est.fit_minimum_histfactory_on_scratch(m, start, free);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->parameters, lent->parameters);  // same road, same numbers

  // Equal bounds hold the POI where they put it.
  kr::Bounds bounds = free;
  const std::size_t poi = *m.poi_index;
  bounds[poi] = {2.0, 2.0};
  auto held = est.fit_minimum_histfactory_on_scratch(m, start, bounds, &scratch);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->parameters[poi], 2.0);
  // Holding a parameter can only raise the minimum or leave it as it is, so the free fit is a
  // lower limit.
  EXPECT_GE(held->nll, generic->nll);
}

TEST(HistFactoryScratchFits, CompletedScratchFitMatchesTheGenericFit) {
  const mle::MaximumLikelihoodEstimator est;
  const hf::HistFactoryModel m = model();
  auto minimum = est.fit_minimum_histfactory_on_scratch(m, m.parameter_init(), m.parameter_bounds());
  ASSERT_TRUE(minimum);
  // The fit runs in two steps: the first finds only the minimum, and this one takes over that
  // result and adds the uncertainties, covariance and edm. minimum is moved from here and must not
  // be read afterwards.
  auto on_scratch = est.complete_histfactory_fit(m, std::move(*minimum));
  auto generic = est.fit(m);
  ASSERT_TRUE(on_scratch);
  ASSERT_TRUE(generic);
  EXPECT_TRUE(on_scratch->converged);
  EXPECT_TRUE(on_scratch->warnings.empty());
  EXPECT_GE(on_scratch->edm, 0.0);
  EXPECT_LT(on_scratch->edm, 1e-6);
  ASSERT_TRUE(on_scratch->covariance);
  EXPECT_EQ(on_scratch->covariance->size(), m.dim() * m.dim());
  EXPECT_NEAR(on_scratch->nll, generic->nll, 1e-9 * std::abs(generic->nll));
  for (std::size_t i = 0; i < m.dim(); ++i) {
    // The tolerance is 0.2% of each uncertainty, so tightly and loosely constrained parameters are
    // judged alike.
    EXPECT_NEAR(on_scratch->uncertainties[i], generic->uncertainties[i], 2e-3 * generic->uncertainties[i]) << i;
  }
  EXPECT_EQ(on_scratch->n_active_bounds, generic->n_active_bounds);
}

TEST(PosteriorModelUnion, DispatchesToTheHeldModel) {
  const mle::MaximumLikelihoodEstimator est;
  const hf::HistFactoryModel m = model();
  const PosteriorModel pm(m);
  // Index 0 is the binned model's place in the union; reordering the alternatives would break this
  // check.
  EXPECT_EQ(pm.index(), 0u);
  EXPECT_EQ(pm.dim(), m.dim());
  EXPECT_EQ(pm.parameter_bounds(), m.parameter_bounds());
  const std::vector<double> x = m.parameter_init();
  // Values and gradients are compared exactly, because the union should only forward the call and
  // do no arithmetic of its own.
  EXPECT_EQ(*pm.nll(x), *m.nll(x));
  EXPECT_EQ(*pm.grad_nll(x), *m.grad_nll(x));
  auto bad = pm.nll(std::vector<double>{1.0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), m.nll(std::vector<double>{1.0}).error());

  auto direct = est.fit_from(m, x);
  auto via = pm.fit_mle_from(est, x);
  ASSERT_TRUE(direct);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->parameters, direct->parameters);
  EXPECT_EQ(via->uncertainties, direct->uncertainties);
  // An equal count of function evaluations shows that both calls took the same path, not just that
  // they ended at the same point.
  EXPECT_EQ(via->n_fev, direct->n_fev);
  // fit_mle takes no start, and must match the fit begun at parameter_init().
  EXPECT_EQ(pm.fit_mle(est)->parameters, direct->parameters);

  auto short_start = pm.fit_mle_from(est, std::vector<double>{1.0, 2.0});
  ASSERT_FALSE(short_start);
  // The message names fit_minimum_from, not the fit_mle_from that was called: the error comes from
  // the inner fit and passes through the union unchanged.
  EXPECT_EQ(short_start.error().message(),
            "fit_minimum_from: initial_params length 2 != model.dim() " + std::to_string(m.dim()));
}
