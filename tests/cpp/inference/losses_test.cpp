// Profiled q0 / q_mu of a binned model and their gradients with respect to one sample's
// nominal yields: the gradient against central differences of the refitted statistic, the
// one-sided zeros and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/mle/estimator.hpp"
#include "translate/hf_model_support.hpp"

namespace mle = kr::inference::mle;
namespace hf = kr::models::histfactory;

namespace {

// Gradients of profiled test statistics with respect to a sample's nominal yields are tested on a
// one-channel, two-bin model. This builder fills in the observed counts, and their size relative
// to the background of 40 and 30 decides whether a statistic is positive or takes its one-sided
// zero. The tests then compare the gradient with finite differences of refitted statistics, check
// the shape of the zero results, and pin which refusal is reported. The optional shapesys modifier
// goes on the background, sample 1, so that sample can be refused while the signal, sample 0, has
// none.
hf::HistFactoryModel model(double obs0, double obs1, bool shapesys = false) {
  auto j = nlohmann::json::parse(R"({
    "channels": [
      {"name": "sr", "samples": [
        {"name": "signal", "data": [6.0, 9.0],
         "modifiers": [{"name": "mu", "type": "normfactor", "data": null},
                       {"name": "sig_sys", "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}}]},
        {"name": "background", "data": [40.0, 30.0],
         "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]}],
    "observations": [{"name": "sr", "data": [0, 0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu",
        "parameters": [{"name": "mu", "bounds": [[-5.0, 10.0]]}]}}],
    "version": "1.0.0"})");
  j["observations"][0]["data"] = {obs0, obs1};
  if (shapesys) {
    j["channels"][0]["samples"][1]["modifiers"].push_back(
        nlohmann::json::parse(R"({"name": "st", "type": "shapesys", "data": [2.0, 2.0]})"));
  }
  auto m = kr::test::hf::build(j);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return std::move(*m);
}

// The difference quotient divides by 2e-4, so an error left in the fitted statistic grows 5000
// times. The tight tolerance and the larger iteration limit keep that error well below the
// comparison's tolerance.
mle::MaximumLikelihoodEstimator precise() {
  mle::MaximumLikelihoodEstimator est;
  est.tol = 1e-12;
  est.max_iter = 10000;
  return est;
}

}  // namespace

TEST(NominalLosses, GradientsMatchCentralDifferencesOfTheRefittedStatistic) {
  const auto est = precise();
  const std::vector<double> nominal = {6.0, 9.0};
  for (bool q0 : {true, false}) {
    // Each data set puts its statistic on the positive side. The counts 52 and 44 exceed the
    // background, which makes q0 positive; 41 and 29 sit near the background, far below the 49 and
    // 43.5 expected at signal strength 1.5, which makes q_mu positive.
    hf::HistFactoryModel m = q0 ? model(52.0, 44.0) : model(41.0, 29.0);
    auto loss = [&](const hf::HistFactoryModel& mm) {
      return q0 ? est.q0_like_loss_and_grad_sample_nominal(mm, 0, 0)
                : est.qmu_like_loss_and_grad_sample_nominal(mm, 0, 0, 1.5);
    };
    auto r = loss(m);
    ASSERT_TRUE(r) << r.error().display();
    // On the one-sided zero both the gradient and the differences would vanish and agree
    // trivially, so the statistic must be clearly positive first.
    ASSERT_GT(r->first, 0.1);
    ASSERT_EQ(r->second.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      const double h = 1e-4;
      std::vector<double> up = nominal, down = nominal;
      up[k] += h;
      down[k] -= h;
      // The shifted yields go into copies, so m stays at the nominal point for the other bin.
      hf::HistFactoryModel mu_up = m, mu_down = m;
      ASSERT_TRUE(mu_up.set_sample_nominal(0, 0, up));
      ASSERT_TRUE(mu_down.set_sample_nominal(0, 0, down));
      // Both shifted models are fitted afresh, so the difference includes the response of the
      // fitted parameters and not just the direct effect of the yields.
      const double fd = (loss(mu_up)->first - loss(mu_down)->first) / (2 * h);
      // The tolerance is relative for slopes above 1 and absolute, 1e-4, below that.
      EXPECT_NEAR(r->second[k], fd, 1e-4 * std::max(1.0, std::fabs(fd))) << (q0 ? "q0 " : "qmu ") << k;
    }
  }
}

TEST(NominalLosses, OneSidedZerosHaveTheChannelLength) {
  const mle::MaximumLikelihoodEstimator est;
  // A deficit puts mu_hat below 0: q0 is 0.
  auto q0 = est.q0_like_loss_and_grad_sample_nominal(model(30.0, 22.0), 0, 0);
  ASSERT_TRUE(q0) << q0.error().display();
  EXPECT_EQ(q0->first, 0.0);
  // The zero result still carries one gradient entry per bin, so a caller can use it without a
  // special case for an empty vector.
  EXPECT_EQ(q0->second, std::vector<double>(2, 0.0));
  // An excess above mu_test: q_mu is 0; mu_test outside the POI bounds is still accepted.
  for (double mu_test : {0.5, -7.0}) {
    // Counts of 52 and 44 prefer a signal strength somewhere near 14 / 9 to 12 / 6, above both
    // tested values. The value -7 also lies below the parameter's lower bound of -5.
    auto qmu = est.qmu_like_loss_and_grad_sample_nominal(model(52.0, 44.0), 0, 0, mu_test);
    ASSERT_TRUE(qmu) << qmu.error().display();
    EXPECT_EQ(qmu->first, 0.0);
    EXPECT_EQ(qmu->second, std::vector<double>(2, 0.0));
  }
}

TEST(NominalLosses, RefusalsInOrder) {
  const mle::MaximumLikelihoodEstimator est;
  auto j_model = model(52.0, 44.0, true);
  // Sample 1 is the background that carries the shapesys, so its yields may not be overridden.
  auto shape = est.q0_like_loss_and_grad_sample_nominal(j_model, 0, 1);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message(),
            "Nominal override is not supported for samples with shape/aux modifiers (channel_idx=0, sample_idx=1)");
  auto channel = est.qmu_like_loss_and_grad_sample_nominal(j_model, 3, 0, 1.0);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "Channel index out of range: 3");
  j_model.poi_index.reset();
  // Channel 3 is still invalid here, yet the missing POI is what gets reported: that check comes
  // before the index check.
  auto no_poi = est.q0_like_loss_and_grad_sample_nominal(j_model, 3, 0);
  ASSERT_FALSE(no_poi);
  EXPECT_EQ(no_poi.error().display(), "Validation error: No POI defined");
  // A fit cut short reports the free fit's termination message.
  mle::MaximumLikelihoodEstimator short_est;
  short_est.max_iter = 1;
  auto cut = short_est.q0_like_loss_and_grad_sample_nominal(model(52.0, 44.0), 0, 0);
  ASSERT_FALSE(cut);
  // A find from the back limited to position 0 tests for a prefix; the optimizer's own message
  // follows it and is left open.
  EXPECT_EQ(cut.error().message().rfind("Free fit at the sample's nominal yields did not converge: ", 0), 0u) << cut.error().message();
}
