// Nuisance-parameter ranking of a binned model: the order of rows (NaN impacts last),
// the conditioned warm start, which parameters are ranked at which held values, the log
// lines and the failures.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/mle/histfactory_fits.hpp"
#include "inference/mle/ranking.hpp"
#include "platform/log.hpp"
#include "translate/hf_model_support.hpp"

namespace mle = kr::inference::mle;
namespace hf = kr::models::histfactory;
namespace klog = kr::platform::log;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

mle::RankingEntry row(std::string name, double up, double down) { return {std::move(name), up, down, 0.0, 0.0}; }

std::vector<std::string> names(const std::vector<mle::RankingEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// A signal sample, a background with a normsys (Gaussian), a shapesys (Poisson widths)
// and a lumi-free control channel.
nlohmann::json workspace() {
  auto j = nlohmann::json::parse(R"({
    "channels": [
      {"name": "sr", "samples": [
        {"name": "signal", "data": [5.0, 10.0],
         "modifiers": [{"name": "mu", "type": "normfactor", "data": null}]},
        {"name": "background", "data": [50.0, 60.0],
         "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}},
                       {"name": "uncorr", "type": "shapesys", "data": [5.0, 6.0]}]}]}],
    "observations": [{"name": "sr", "data": [58.0, 75.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0"})");
  return j;
}

hf::HistFactoryModel build(const nlohmann::json& j) {
  auto m = kr::test::hf::build(j);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return std::move(*m);
}

struct LogCapture {
  std::mutex mu;
  std::vector<std::pair<klog::Level, std::string>> lines;
  LogCapture() {
    klog::set_sink([this](klog::Level level, std::string_view target, std::string_view message) {
      if (target != "kr_inference::mle") return;
      std::lock_guard lock(mu);
      lines.emplace_back(level, std::string(message));
    });
  }
  ~LogCapture() { klog::set_sink(nullptr); }
};

}  // namespace

TEST(RankingOrder, LargerImpactFirstThenNameAndNaNLast) {
  std::vector<mle::RankingEntry> rows = {
      row("c_small", 0.2, 0.0),  row("nan_b", kNaN, kNaN),    row("d_big", -0.3, 0.1), row("a_tie", 0.1, 0.0),
      row("B_tie", 0.0, -0.1),   row("nan_a", kNaN, kNaN),    row("half_nan", kNaN, -0.4),
  };
  mle::sort_ranking(rows);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"half_nan", "d_big", "c_small", "B_tie", "a_tie", "nan_a",
                                                   "nan_b"}));
  EXPECT_DOUBLE_EQ(mle::ranking_impact(row("x", kNaN, -0.4)), 0.4);
  EXPECT_TRUE(std::isnan(mle::ranking_impact(row("x", kNaN, kNaN))));
}

TEST(RankingWarmStart, ShiftsOtherParametersByTheConditionalMean) {
  kr::FitResult fit;
  fit.parameters = {1.0, 2.0, 0.0};
  fit.covariance = std::vector<double>{4.0, 2.0, 100.0,  //
                                       2.0, 1.0, 0.0,    //
                                       100.0, 0.0, 50.0};
  const kr::Bounds bounds = {{-10.0, 10.0}, {-10.0, 10.0}, {-5.0, 5.0}};
  // Held parameter 0 moved by +1: parameter 1 moves by 2/4, parameter 2 by 100/4 and is clamped.
  EXPECT_EQ(mle::MaximumLikelihoodEstimator::conditioned_warm_start(fit, bounds, 0, 2.0),
            (std::vector<double>{2.0, 2.5, 5.0}));
  // No usable covariance: only the held entry changes (and is not clamped).
  for (auto cov : {std::optional<std::vector<double>>{}, std::optional<std::vector<double>>{{1.0}},
                   std::optional<std::vector<double>>{{0.0, 0, 0, 0, 1, 0, 0, 0, 1}}}) {
    fit.covariance = cov;
    EXPECT_EQ(mle::MaximumLikelihoodEstimator::conditioned_warm_start(fit, bounds, 0, 20.0),
              (std::vector<double>{20.0, 2.0, 0.0}));
  }
}

TEST(Ranking, RanksGaussianAndPoissonConstrainedParametersAndLogs) {
  const hf::HistFactoryModel m = build(workspace());
  const mle::MaximumLikelihoodEstimator est;
  LogCapture capture;
  auto rows = est.ranking(m);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::string> got = names(*rows);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"bkg_norm", "uncorr[0]", "uncorr[1]"}));
  for (std::size_t k = 1; k < rows->size(); ++k) {
    EXPECT_GE(mle::ranking_impact((*rows)[k - 1]), mle::ranking_impact((*rows)[k]));
  }
  for (const auto& r : *rows) {
    EXPECT_TRUE(std::isfinite(r.pull) && std::isfinite(r.constraint)) << r.name;
    EXPECT_GT(r.constraint, 0.0);
    EXPECT_LT(r.delta_mu_up * r.delta_mu_down, 0.0) << r.name;  // background up lowers mu, down raises it
  }
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0].second, "Ranking: 3 nuisance parameters, 2\xC3\x97" "3 refits");
  EXPECT_EQ(capture.lines[1].second, "Ranking: 3/3 NPs completed");
}

TEST(Ranking, PoissonWidthHoldsTheParameterOneWidthFromItsStart) {
  // uncorr[0] has tau = (50/5)^2 = 100: width 0.1 around its start 1; the refits hold it at 1.1 and 0.9.
  const hf::HistFactoryModel m = build(workspace());
  const mle::MaximumLikelihoodEstimator est;
  auto fit = est.fit(m);
  ASSERT_TRUE(fit);
  auto rows = est.ranking_with_fit(m, *fit);
  ASSERT_TRUE(rows);
  const auto names_list = m.parameter_names();
  const std::size_t t = std::find(names_list.begin(), names_list.end(), "uncorr[0]") - names_list.begin();
  const std::size_t poi = *m.poi_index;
  for (const auto& r : *rows) {
    if (r.name != "uncorr[0]") continue;
    EXPECT_NEAR(r.pull, (fit->parameters[t] - 1.0) / 0.1, 1e-12);
    EXPECT_NEAR(r.constraint, fit->uncertainties[t] / 0.1, 1e-12);
    for (double held : {1.1, 0.9}) {
      kr::Bounds b = m.parameter_bounds();
      b[t] = {held, held};
      std::vector<double> start = fit->parameters;
      start[t] = held;
      auto refit = est.fit_minimum_histfactory_on_scratch(m, start, b);
      ASSERT_TRUE(refit);
      const double delta = refit->parameters[poi] - fit->parameters[poi];
      EXPECT_NEAR(held > 1.0 ? r.delta_mu_up : r.delta_mu_down, delta, 1e-4);
    }
  }
}

TEST(Ranking, FailuresAndEmptyRankings) {
  const mle::MaximumLikelihoodEstimator est;
  hf::HistFactoryModel without_poi = build(workspace());
  without_poi.poi_index.reset();
  auto no_poi = est.ranking(without_poi);
  ASSERT_FALSE(no_poi);
  EXPECT_EQ(no_poi.error().display(), "Validation error: No POI defined");

  // Only the POI and an unconstrained normfactor: nothing to rank.
  auto j = workspace();
  j["channels"][0]["samples"][1]["modifiers"] =
      nlohmann::json::parse(R"([{"name": "k", "type": "normfactor", "data": null}])");
  j["channels"][0]["samples"][0]["data"] = {5.0, 10.0};
  LogCapture capture;
  auto rows = est.ranking(build(j));
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_TRUE(rows->empty());
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0].second, "Ranking: 0 nuisance parameters, 2\xC3\x97" "0 refits");
}

TEST(Ranking, ProgressLinesEveryTenAndAtTheEnd) {
  // 25 Poisson-constrained bins: progress at 10, 20 and 25 of 25, in completion order.
  nlohmann::json j = workspace();
  std::vector<double> sig(25, 5.0), bkg(25, 50.0), unc(25, 5.0), obs(25, 56.0);
  j["channels"][0]["samples"][0]["data"] = sig;
  j["channels"][0]["samples"][1]["data"] = bkg;
  j["channels"][0]["samples"][1]["modifiers"] =
      nlohmann::json::array({{{"name", "uncorr"}, {"type", "shapesys"}, {"data", unc}}});
  j["observations"][0]["data"] = obs;
  const hf::HistFactoryModel m = build(j);
  LogCapture capture;
  auto rows = mle::MaximumLikelihoodEstimator{}.ranking(m);
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->size(), 25u);
  std::vector<std::string> progress;
  for (const auto& [level, text] : capture.lines) {
    if (text.find("NPs completed") != std::string::npos) progress.push_back(text);
  }
  std::sort(progress.begin(), progress.end());
  EXPECT_EQ(progress, (std::vector<std::string>{"Ranking: 10/25 NPs completed", "Ranking: 20/25 NPs completed",
                                                "Ranking: 25/25 NPs completed"}));
}

namespace {

TEST(Ranking, RowsSayHowTheirRefitsEnded) {
  const hf::HistFactoryModel m = build(workspace());
  // Refits cut off by the step limit keep their numbers and say so.
  mle::MaximumLikelihoodEstimator est;
  auto fit = est.fit(m);
  ASSERT_TRUE(fit && fit->converged);
  mle::MaximumLikelihoodEstimator short_est;
  short_est.max_iter = 1;
  auto rows = short_est.ranking_with_fit(m, *fit);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 3u);
  std::size_t stopped = 0;
  for (const auto& r : *rows) {
    EXPECT_TRUE(std::isfinite(r.delta_mu_up) && std::isfinite(r.delta_mu_down)) << r.name;
    EXPECT_TRUE(r.failure.empty()) << r.name;
    if (r.refits == mle::RankingEntry::Refits::not_converged) ++stopped;
  }
  EXPECT_GT(stopped, 0u);
  auto full = est.ranking_with_fit(m, *fit);
  ASSERT_TRUE(full);
  for (const auto& r : *full) EXPECT_EQ(r.refits, mle::RankingEntry::Refits::converged) << r.name;
}

}  // namespace

namespace {

// Two piecewise-linear shape variations t1 and t2 that both raise the yield of channel A,
// where the data lie above the nominal, on either side of 0 (more below it than above), and
// that channel B holds equal (there they act against each other): two basins, t1 = t2 > 0
// and the lower t1 = t2 < 0, and no move of one of them alone leads from one to the other.
// `lower_end` bounds both variations from below (0 keeps a fit in the upper basin).
nlohmann::json two_basins(double lower_end) {
  auto j = nlohmann::json::parse(R"({
    "channels": [
      {"name": "A", "samples": [
        {"name": "signal", "data": [10.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": null}]},
        {"name": "background", "data": [100.0], "modifiers": [
          {"name": "t1", "type": "histosys", "data": {"hi_data": [105.0], "lo_data": [107.0]}},
          {"name": "t2", "type": "histosys", "data": {"hi_data": [105.0], "lo_data": [107.0]}}]}]},
      {"name": "B", "samples": [
        {"name": "background", "data": [200.0], "modifiers": [
          {"name": "t1", "type": "histosys", "data": {"hi_data": [240.0], "lo_data": [160.0]}},
          {"name": "t2", "type": "histosys", "data": {"hi_data": [160.0], "lo_data": [240.0]}}]}]},
      {"name": "C", "samples": [
        {"name": "signal", "data": [10.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": null}]},
        {"name": "background", "data": [50.0], "modifiers": []}]}],
    "observations": [{"name": "A", "data": [135.0]}, {"name": "B", "data": [200.0]}, {"name": "C", "data": [60.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0"})");
  auto& parameters = j["measurements"][0]["config"]["parameters"];
  for (const char* t : {"t1", "t2"}) parameters.push_back({{"name", t}, {"bounds", {{lower_end, 5.0}}}});
  return j;
}

hf::HistFactoryModel knotted(const nlohmann::json& j) {
  auto m = kr::test::hf::build(j, hf::NormSysInterpCode::Code1, hf::HistoSysInterpCode::Code0);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return std::move(*m);
}

TEST(Ranking, ImpactsAreShiftsFromTheMinimumBelowTheGivenFit) {
  // The rows from a fit in the upper basin: held at -1, a refit reaches the lower basin,
  // below the fit, and the rows are those of the lower minimum.
  const hf::HistFactoryModel m = knotted(two_basins(-5.0));
  const hf::HistFactoryModel upper_only = knotted(two_basins(0.0));
  ASSERT_EQ(m.parameter_names(), upper_only.parameter_names());
  const mle::MaximumLikelihoodEstimator est;
  auto upper = est.fit(upper_only);
  ASSERT_TRUE(upper && upper->converged);
  const auto names_list = m.parameter_names();
  const std::size_t poi = *m.poi_index;
  // The lower minimum, from a start in its basin.
  std::vector<double> start = m.parameter_init();
  for (std::size_t i = 0; i < names_list.size(); ++i) {
    if (i != poi) start[i] = -0.5;
  }
  auto lowest = est.fit_minimum_within(m, start, m.parameter_bounds());
  ASSERT_TRUE(lowest && lowest->converged);
  ASSERT_LT(lowest->nll, upper->nll - 0.1);
  for (std::size_t i = 0; i < names_list.size(); ++i) {
    if (i != poi) EXPECT_LT(lowest->parameters[i], 0.0) << names_list[i];
  }

  auto rows = est.ranking_with_fit(m, *upper);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    const std::size_t t = std::find(names_list.begin(), names_list.end(), r.name) - names_list.begin();
    EXPECT_NEAR(r.pull, lowest->parameters[t], 1e-4) << r.name;
    for (const double held : {1.0, -1.0}) {
      kr::Bounds b = m.parameter_bounds();
      b[t] = {held, held};
      // The held fit from the lower minimum and from the upper one: the lower end stands.
      double mu = 0.0, nll = std::numeric_limits<double>::infinity();
      for (const auto* from : {&lowest->parameters, &upper->parameters}) {
        std::vector<double> s = *from;
        s[t] = held;
        auto refit = est.fit_minimum_within(m, s, b);
        ASSERT_TRUE(refit);
        if (refit->nll < nll) {
          nll = refit->nll;
          mu = refit->parameters[poi];
        }
      }
      EXPECT_GT(nll, lowest->nll) << r.name << " held at " << held;
      EXPECT_NEAR(held > 0.0 ? r.delta_mu_up : r.delta_mu_down, mu - lowest->parameters[poi], 1e-4)
          << r.name << " held at " << held;
    }
  }
}

}  // namespace
