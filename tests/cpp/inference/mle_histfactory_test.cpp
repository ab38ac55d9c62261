// Fits of the binned model: the tape fits (lent tape and scratch, length checks, the full
// fit on the tape against the generic fit) and the model union's dispatch.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ad/tape.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "sampling/posterior/posterior_model.hpp"
#include "translate/hf_model_support.hpp"

namespace mle = kr::inference::mle;
namespace hf = kr::models::histfactory;
using kr::ad::Tape;
using kr::sampling::posterior::PosteriorModel;

namespace {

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

}  // namespace

TEST(HistFactoryTapeFits, LengthChecksNameTheOperationAndLeaveTheTape) {
  const mle::MaximumLikelihoodEstimator est;
  const hf::HistFactoryModel m = model();
  const std::size_t n = m.dim();
  const std::vector<double> short_start(n - 1, 1.0);
  const std::vector<double> start = m.parameter_init();
  const kr::Bounds bounds = m.parameter_bounds();
  const kr::Bounds short_bounds(bounds.begin(), bounds.end() - 1);
  Tape tape = Tape::with_capacity(mle::tape_capacity_for(m));
  const auto cap = tape.node_capacity();
  const std::string dims = std::to_string(n - 1) + " != model.dim() " + std::to_string(n);

  auto a = est.fit_minimum_histfactory_from_with_tape(m, short_start, tape);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "fit_minimum_histfactory_from_with_tape: initial_params length " + dims);
  auto b = est.fit_minimum_histfactory_from_with_bounds_with_tape(m, short_start, bounds, tape);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "fit_minimum_histfactory_from_with_bounds_reuse: initial_params length " + dims);
  // Start right, bounds short: the bounds count first. Both wrong: only the start message.
  auto c = est.fit_minimum_histfactory_from_with_bounds_with_tape(m, start, short_bounds, tape);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "fit_minimum_histfactory_from_with_bounds_reuse: bounds length " + dims);
  hf::NllScratch scratch = hf::NllScratch::for_model(m);
  auto d = est.fit_minimum_histfactory_from_with_bounds_reuse(m, short_start, short_bounds, tape, scratch);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "fit_minimum_histfactory_from_with_bounds_reuse: initial_params length " + dims);
  EXPECT_EQ(tape.node_capacity(), cap);
  EXPECT_EQ(tape.size(), 0u);
  EXPECT_FALSE(scratch.expected.empty());

  // The minimiser's own refusal (lo > hi): its error, with tape and scratch back in place.
  kr::Bounds crossed = bounds;
  crossed[0] = {1.0, 0.0};
  auto e = est.fit_minimum_histfactory_from_with_bounds_reuse(m, start, crossed, tape, scratch);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), kr::core::ErrorKind::Validation);
  EXPECT_GE(tape.node_capacity(), cap);
  EXPECT_EQ(scratch.expected.size(), m.main_bin_count());
}

TEST(HistFactoryTapeFits, MinimumOnlyFitsReturnTheLentTapeAndScratch) {
  const mle::MaximumLikelihoodEstimator est;
  const hf::HistFactoryModel m = model();
  Tape tape = Tape::with_capacity(mle::tape_capacity_for(m));
  const auto cap = tape.node_capacity();
  hf::NllScratch scratch = hf::NllScratch::for_model(m);
  const auto scratch_len = scratch.expected.size();

  auto generic = est.fit_minimum(m);
  ASSERT_TRUE(generic);
  auto reuse = est.fit_minimum_histfactory_with_tape_reuse(m, tape, scratch);
  ASSERT_TRUE(reuse);
  EXPECT_GE(tape.node_capacity(), cap);
  EXPECT_GT(tape.size(), 0u);  // the tape comes back as the last gradient left it
  EXPECT_EQ(scratch.expected.size(), scratch_len);
  EXPECT_NEAR(reuse->nll, generic->nll, 1e-9 * std::abs(generic->nll));
  for (std::size_t i = 0; i < m.dim(); ++i) EXPECT_NEAR(reuse->parameters[i], generic->parameters[i], 1e-3);

  auto plain = est.fit_minimum_histfactory_with_tape(m, tape);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->parameters, reuse->parameters);  // same road, same numbers

  // Equal bounds hold the POI where they put it.
  kr::Bounds bounds = m.parameter_bounds();
  const std::size_t poi = *m.poi_index;
  bounds[poi] = {2.0, 2.0};
  auto held = est.fit_minimum_histfactory_from_with_bounds_with_tape(m, m.parameter_init(), bounds, tape);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->parameters[poi], 2.0);
  EXPECT_GE(held->nll, generic->nll);
}

TEST(HistFactoryTapeFits, FullTapeFitMatchesTheGenericFit) {
  const mle::MaximumLikelihoodEstimator est;
  const hf::HistFactoryModel m = model();
  Tape tape = Tape::with_capacity(mle::tape_capacity_for(m));
  auto on_tape = est.fit_histfactory_with_tape(m, tape);
  auto generic = est.fit(m);
  ASSERT_TRUE(on_tape);
  ASSERT_TRUE(generic);
  EXPECT_TRUE(on_tape->converged);
  EXPECT_TRUE(on_tape->warnings.empty());
  EXPECT_GE(on_tape->edm, 0.0);
  EXPECT_LT(on_tape->edm, 1e-6);
  ASSERT_TRUE(on_tape->covariance);
  EXPECT_EQ(on_tape->covariance->size(), m.dim() * m.dim());
  EXPECT_NEAR(on_tape->nll, generic->nll, 1e-9 * std::abs(generic->nll));
  for (std::size_t i = 0; i < m.dim(); ++i) {
    EXPECT_NEAR(on_tape->uncertainties[i], generic->uncertainties[i], 2e-3 * generic->uncertainties[i]) << i;
  }
  EXPECT_EQ(on_tape->n_active_bounds, generic->n_active_bounds);
}

TEST(PosteriorModelUnion, DispatchesToTheHeldModel) {
  const mle::MaximumLikelihoodEstimator est;
  const hf::HistFactoryModel m = model();
  const PosteriorModel pm(m);
  EXPECT_EQ(pm.index(), 0u);
  EXPECT_EQ(pm.dim(), m.dim());
  EXPECT_EQ(pm.parameter_bounds(), m.parameter_bounds());
  const std::vector<double> x = m.parameter_init();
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
  EXPECT_EQ(via->n_fev, direct->n_fev);
  EXPECT_EQ(pm.fit_mle(est)->parameters, direct->parameters);

  auto short_start = pm.fit_mle_from(est, std::vector<double>{1.0, 2.0});
  ASSERT_FALSE(short_start);
  EXPECT_EQ(short_start.error().message(),
            "fit_minimum_from: initial_params length 2 != model.dim() " + std::to_string(m.dim()));
}
