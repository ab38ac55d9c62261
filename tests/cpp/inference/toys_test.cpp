// Poisson toys of the main bins and their fits: the draw's rules (no draw for bad means,
// one uniform for a tiny mean, seeds per toy), the full and the minimum-only toy fits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/mle/toy_fits.hpp"
#include "inference/toys/poisson_toys.hpp"
#include "translate/hf_model_support.hpp"

namespace mle = kr::inference::mle;
namespace hf = kr::models::histfactory;
using kr::inference::toys::poisson_main_from_expected;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMaxSeed = std::numeric_limits<std::uint64_t>::max();

hf::HistFactoryModel model() {
  auto m = kr::test::hf::build(nlohmann::json::parse(R"({
    "channels": [
      {"name": "a", "samples": [
        {"name": "signal", "data": [5.0, 10.0, 0.0],
         "modifiers": [{"name": "mu", "type": "normfactor", "data": null}]},
        {"name": "background", "data": [50.0, 60.0, 0.0],
         "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]},
      {"name": "b", "samples": [
        {"name": "background", "data": [20.0],
         "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]}],
    "observations": [{"name": "a", "data": [58.0, 75.0, 0.0]}, {"name": "b", "data": [21.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0"})"));
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return std::move(*m);
}

}  // namespace

TEST(PoissonMainToys, BadMeansDrawNothingAndTinyMeansDrawOneUniform) {
  const std::vector<double> clean = {3.0, 40.0, 0.7};
  const std::vector<double> with_bad = {0.0, 3.0, -0.0, -3.0, kInf, 40.0, -kInf, kNaN, 0.7};
  const auto a = poisson_main_from_expected(clean, 9);
  const auto b = poisson_main_from_expected(with_bad, 9);
  EXPECT_EQ(b, (std::vector<double>{0.0, a[0], 0.0, 0.0, 0.0, a[1], 0.0, 0.0, a[2]}));
  // 1e-300 gives 0 but moves the stream one uniform along; 0 does not.
  const auto tiny = poisson_main_from_expected(std::vector<double>{1e-300, 5.0, 5.0, 5.0}, 4);
  const auto zero = poisson_main_from_expected(std::vector<double>{0.0, 5.0, 5.0, 5.0}, 4);
  EXPECT_EQ(tiny[0], 0.0);
  EXPECT_NE(std::vector<double>(tiny.begin() + 1, tiny.end()), std::vector<double>(zero.begin() + 1, zero.end()));
  // Means beyond the variate's range still give a whole, finite count.
  for (double lam : {11.999, 12.0, 1e4, 1.844e19, 1e300, std::numeric_limits<double>::max()}) {
    const double k = poisson_main_from_expected(std::vector<double>{lam}, 1)[0];
    EXPECT_GE(k, 0.0);
    EXPECT_TRUE(std::isfinite(k)) << lam;
    EXPECT_EQ(k, std::floor(k));
  }
}

TEST(PoissonMainToys, EnsembleSeedsAndLengthErrors) {
  const hf::HistFactoryModel m = model();
  const std::vector<double> p = {1.0, 0.0};
  auto toys = kr::inference::toys::poisson_main_toys(m, p, 2, kMaxSeed);
  ASSERT_TRUE(toys);
  ASSERT_EQ(toys->size(), 2u);
  // Toy i is keyed (seed, i): toy 1 of the largest seed is not toy 0 of seed 0 (no wrap),
  // and toy 0 is the seed's own stream 0.
  const auto expected = *m.expected_data_pyhf_main(p);
  EXPECT_EQ((*toys)[1], kr::inference::toys::poisson_main_from_expected(expected, kMaxSeed, 1));
  EXPECT_EQ((*toys)[0], kr::inference::toys::poisson_main_from_expected(expected, kMaxSeed));
  EXPECT_NE((*toys)[1], (*kr::inference::toys::poisson_main_toys(m, p, 1, 0))[0]);
  EXPECT_EQ((*toys)[0].size(), 4u);
  EXPECT_EQ((*toys)[0][2], 0.0);  // zero expected yield
  auto bad = kr::inference::toys::poisson_main_toys(m, std::vector<double>{1.0}, 0, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Parameter length mismatch: expected 2, got 1");
}

TEST(ToyFits, BatchAndFullFitsAgreeOnTheSameToysAndFollowTheSeeds) {
  const hf::HistFactoryModel m = model();
  const std::vector<double> p = {1.0, 0.0};
  const mle::MaximumLikelihoodEstimator est;
  const auto full = est.fit_toys(m, p, 5, 100);
  const auto lean = kr::inference::batch::fit_toys_batch(m, p, 5, 100);
  ASSERT_EQ(full.size(), 5u);
  ASSERT_EQ(lean.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(full[i] && lean[i]);
    EXPECT_EQ(full[i]->parameters, lean[i]->parameters);
    EXPECT_TRUE(full[i]->covariance.has_value());
    const auto& r = *lean[i];
    EXPECT_EQ(r.uncertainties, std::vector<double>(2, 0.0));
    EXPECT_FALSE(r.covariance.has_value());
    EXPECT_TRUE(r.termination_reason.empty() && r.warnings.empty());
    EXPECT_TRUE(std::isnan(r.final_grad_norm) && std::isnan(r.initial_nll) && std::isnan(r.edm));
    EXPECT_EQ(r.n_active_bounds, 0u);
  }
  // Entry i of seed s is toy (s, i): a shorter run of the seed repeats its first entries, the
  // neighbouring seed draws other toys (it used to repeat them shifted by one).
  const auto three = kr::inference::batch::fit_toys_batch(m, p, 3, 100);
  const auto next = kr::inference::batch::fit_toys_batch(m, p, 4, 101);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(three[i]->nll, lean[i]->nll);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(next[i]->nll, lean[i + 1 < 5 ? i + 1 : 0]->nll);
  // Toys differ from one another; the largest seed is a seed like any other.
  EXPECT_NE(lean[0]->nll, lean[1]->nll);
  const auto last = kr::inference::batch::fit_toys_batch(m, p, 2, kMaxSeed);
  ASSERT_TRUE(last[0] && last[1]);
  EXPECT_NE(last[0]->nll, last[1]->nll);
}

TEST(ToyFits, ExpectedDataFailureIsOneEntry) {
  const hf::HistFactoryModel m = model();
  const mle::MaximumLikelihoodEstimator est;
  for (std::uint64_t n : {0ull, 1000ull}) {
    const auto a = est.fit_toys(m, std::vector<double>{1.0}, n, 1);
    const auto b = kr::inference::batch::fit_toys_batch(m, std::vector<double>{1.0, 0.0, 3.0}, n, 1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].error().display(), "Validation error: Parameter length mismatch: expected 2, got 1");
    EXPECT_EQ(b[0].error().message(), "Parameter length mismatch: expected 2, got 3");
  }
  EXPECT_TRUE(est.fit_toys(m, std::vector<double>{1.0, 0.0}, 0, 1).empty());
}
