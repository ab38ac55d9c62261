// The binned model over a set of its parameters, the others held, against whole evaluations:
// random models of every modifier kind and interpolation code, sets drawn at random and the
// sets a parameter's bins share, values across the box, at its ends and past them, in both
// evaluation modes. Differences of the restricted value are those of the whole value, its
// gradient the whole gradient's entries of the set.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/histfactory/model.hpp"
#include "optimize/cached_objective.hpp"
#include "support/hf_random_model.hpp"
#include "translate/hs3/convert.hpp"

namespace {

using kr::test::Draw;
using kr::test::hf::HistFactoryModel;
namespace hf = kr::models::histfactory;
namespace mod = hf::modifier;

struct Counts {
  int values = 0;
  int infinite = 0;
  int gradients = 0;
  int shared_sets = 0;
};

// One set from base point x: values at random points of the box (a few at its ends and past
// it) against whole evaluations, gradients where the whole value is finite.
void check_set(const HistFactoryModel& m, const hf::PreparedModel& prepared, const std::vector<double>& x,
               const std::vector<std::uint64_t>& set, Draw& d, Counts& counts, const std::string& where) {
  auto r = prepared.restricted(x, set);
  ASSERT_TRUE(r.has_value()) << where;
  ASSERT_EQ(r->dim(), set.size());
  std::vector<double> y0;
  for (auto p : set) y0.push_back(x[p]);
  const double f0 = *prepared.nll(x);
  const double g0 = *r->value(y0);
  ASSERT_TRUE(std::isfinite(f0) && std::isfinite(g0)) << where;
  for (int k = 0; k < 8; ++k) {
    std::vector<double> z = x, y = y0;
    for (std::size_t j = 0; j < set.size(); ++j) {
      const auto [lo, hi] = m.parameters[set[j]].bounds;
      const int pick = static_cast<int>(d.index(12));
      y[j] = pick == 0   ? lo
             : pick == 1 ? hi
             : pick == 2 ? d.uniform(-3.0, 8.0)
             : pick == 3 && d.chance(0.2) ? (d.chance(0.5) ? 1e300 : -1e300)
                         : d.uniform(lo, hi);
      z[set[j]] = y[j];
    }
    const double f = *prepared.nll(z);
    auto v = r->value(y);
    ASSERT_TRUE(v.has_value()) << where;
    ++counts.values;
    if (!std::isfinite(f)) {
      EXPECT_TRUE(std::isnan(f) ? std::isnan(*v) : *v == f) << where << ": " << *v << " whole " << f;
      ++counts.infinite;
      continue;
    }
    const double tol = 1e-10 * std::fmax(1.0, std::fmax(std::fabs(f0), std::fabs(f)));
    EXPECT_NEAR(*v - g0, f - f0, tol) << where << " point " << k;
    auto both = r->value_grad(y);
    ASSERT_TRUE(both.has_value()) << where;
    EXPECT_NEAR(both->first, *v, 1e-12 * std::fmax(1.0, std::fabs(*v))) << where;
    auto full = m.grad_nll(z);
    ASSERT_TRUE(full.has_value());
    for (std::size_t j = 0; j < set.size(); ++j) {
      const double want = (*full)[set[j]];
      EXPECT_NEAR(both->second[j], want, 1e-10 * std::fmax(1.0, std::fabs(want))) << where << " entry " << j;
    }
    ++counts.gradients;
  }
}

// From a random point of the box: the set each parameter's bins share, and random sets in
// random order (none where the model's value there is not finite).
void check_sets(const HistFactoryModel& m, std::uint64_t seed, Counts& counts, const std::string& name) {
  const auto prepared = m.prepare();
  Draw d{std::mt19937_64(seed * 7 + 1)};
  std::vector<double> x;
  for (const auto& p : m.parameters) x.push_back(d.uniform(p.bounds.first, p.bounds.second));
  if (!std::isfinite(*prepared.nll(x))) return;
  const std::uint64_t np = x.size();
  for (std::uint64_t i = 0; i < np; ++i) {
    const auto set = m.sharing_bins(i);
    EXPECT_TRUE(std::find(set.begin(), set.end(), i) != set.end());
    check_set(m, prepared, x, set, d, counts, name + " sharing " + std::to_string(i));
    ++counts.shared_sets;
  }
  for (int k = 0; k < 4; ++k) {
    std::vector<std::uint64_t> all(np);
    std::iota(all.begin(), all.end(), std::uint64_t{0});
    std::shuffle(all.begin(), all.end(), d.rng);
    all.resize(1 + d.index(np));
    check_set(m, prepared, x, all, d, counts, name + " set " + std::to_string(k));
  }
}

TEST(HfRestricted, DifferencesAndGradientsAreThoseOfTheWholeModel) {
  Counts counts;
  kr::test::each_random_model(300, false, 6, [&](const HistFactoryModel& m, std::uint64_t seed) {
    check_sets(m, seed, counts, "seed " + std::to_string(seed));
    return !HasFatalFailure();
  });
  EXPECT_GT(counts.gradients, 2000);
  EXPECT_GT(counts.infinite, 0);
  EXPECT_GT(counts.shared_sets, 300);
}

// HS3 documents with knots (NormSys code 1, HistoSys code 0): a handwritten one and one
// ROOT wrote, with every modifier kind between them, from several points.
TEST(HfRestricted, KnottedHs3DocumentsAgreeWithTheWholeModel) {
  namespace hs3 = kr::translate::hs3;
  Counts counts;
  for (const char* doc : {"handwritten.hs3.json", "all_kinds.root_export.json"}) {
    std::ifstream in(std::string(KR_TEST_DATA_DIR) + "/hs3/" + doc);
    std::stringstream text;
    text << in.rdbuf();
    testing::internal::CaptureStderr();
    auto m = hs3::from_hs3(text.str(), std::nullopt, std::nullopt, hf::NormSysInterpCode::Code1,
                           hf::HistoSysInterpCode::Code0);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m.has_value()) << doc;
    kr::test::in_each_mode([&] {
      for (std::uint64_t seed = 1; seed <= 6 && !HasFatalFailure(); ++seed)
        check_sets(*m, seed, counts, std::string(doc) + " seed " + std::to_string(seed));
    });
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(counts.gradients, 300);
}

// Two channels, a parameter of each: the set of one evaluates its channel only, and its
// sharers are the parameters of that channel's bins.
HistFactoryModel two_channels() {
  HistFactoryModel m;
  auto param = [&](const char* name, double lo, double hi, bool gauss) {
    m.parameters.push_back({name, gauss ? 0.0 : 1.0, {lo, hi}, gauss, gauss ? std::optional(0.0) : std::nullopt,
                            gauss ? std::optional(1.0) : std::nullopt, std::nullopt});
  };
  param("mu", 0.0, 10.0, false);  // 0
  param("a", -5.0, 5.0, true);    // 1: channel A's NormSys
  param("b", -5.0, 5.0, true);    // 2: channel B's HistoSys
  param("gA0", 0.0, 5.0, false);  // 3, 4: channel A's ShapeFactor
  param("gA1", 0.0, 5.0, false);
  for (int c = 0; c < 2; ++c) {
    hf::ModelChannel ch;
    ch.name = c == 0 ? "A" : "B";
    const std::size_t B = c == 0 ? 2 : 40;
    hf::ModelSample sig{"sig", std::vector<double>(B, 5.0), {mod::NormFactor{0}}};
    hf::ModelSample bkg{"bkg", std::vector<double>(B, 50.0), {}};
    if (c == 0) {
      bkg.modifiers.push_back(mod::NormSys{1, 1.1, 0.95, hf::NormSysInterpCode::Code1});
      bkg.modifiers.push_back(mod::ShapeFactor{{3, 4}});
    } else {
      bkg.modifiers.push_back(mod::HistoSys{std::vector<double>(B, 55.0), std::vector<double>(B, 52.0), 2,
                                            hf::HistoSysInterpCode::Code0});
    }
    ch.samples = {sig, bkg};
    ch.observed.assign(B, 57.0);
    m.channels.push_back(ch);
  }
  return m;
}

TEST(HfRestricted, ASetEvaluatesTheBinsItMovesOnly) {
  const HistFactoryModel m = two_channels();
  EXPECT_EQ(m.sharing_bins(1), (std::vector<std::uint64_t>{0, 1, 3, 4}));
  EXPECT_EQ(m.sharing_bins(3), (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_EQ(m.sharing_bins(2), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_TRUE(m.sharing_bins(5).empty());
  const auto prepared = m.prepare();
  const std::vector<double> x = {1.0, 0.3, -0.4, 1.1, 0.9};
  // Channel A's NormSys: its 2 of the 42 bins, one of two samples with one modifier of three.
  auto a = prepared.restricted(x, std::vector<std::uint64_t>{1});
  ASSERT_TRUE(a.has_value());
  EXPECT_LT(a->share(), 0.05);
  // The POI reaches every bin: no gain, and the same differences.
  auto all = prepared.restricted(x, std::vector<std::uint64_t>{0});
  ASSERT_TRUE(all.has_value());
  EXPECT_GT(all->share(), 0.5);
  std::vector<double> z = x;
  z[0] = 1.7;
  EXPECT_NEAR(*all->value(std::vector<double>{1.7}) - *all->value(std::vector<double>{1.0}),
              *prepared.nll(z) - *prepared.nll(x), 1e-10);
}

TEST(HfRestricted, RefusesWhatTheEvaluationWouldNotRead) {
  const HistFactoryModel m = kr::test::random_model(5, hf::HistoSysInterpCode::Code0, hf::NormSysInterpCode::Code1, false);
  const auto prepared = m.prepare();
  std::vector<double> x = m.parameter_init();
  const std::uint64_t n = x.size();
  EXPECT_FALSE(prepared.restricted(x, std::vector<std::uint64_t>{n}).has_value());
  EXPECT_FALSE(prepared.restricted(x, std::vector<std::uint64_t>{0, 0}).has_value());
  auto r = prepared.restricted(x, std::vector<std::uint64_t>{0, 1});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->value(std::vector<double>{1.0}).has_value());
  x.push_back(1.0);
  EXPECT_FALSE(prepared.restricted(x, std::vector<std::uint64_t>{0}).has_value());
  // A morphed sample the set moves: none (the caller evaluates whole copies).
  HistFactoryModel morphed = two_channels();
  morphed.channels[1].samples[1].modifiers.push_back(mod::TemplateMorphing{std::vector<std::vector<double>>(40, {50.0, 1.0}), 2});
  const auto pm = morphed.prepare();
  EXPECT_FALSE(pm.restricted(std::vector<double>{1.0, 0.0, 0.0, 1.0, 1.0}, std::vector<std::uint64_t>{2}).has_value());
  EXPECT_TRUE(pm.restricted(std::vector<double>{1.0, 0.0, 0.0, 1.0, 1.0}, std::vector<std::uint64_t>{1}).has_value());
}

// The minimiser's objective hands on the model's restriction and its sharers; an objective
// without them restricts by whole evaluations, with every entry sharing.
TEST(HfRestricted, TheMinimisersObjectiveHandsOnTheModelsRestriction) {
  const HistFactoryModel m = two_channels();
  const kr::optimize::CachedObjective<HistFactoryModel, kr::core::PreparedState<HistFactoryModel>> objective(
      m, kr::core::prepare_state(m));
  const std::vector<double> x = {1.0, 0.3, -0.4, 1.1, 0.9};
  EXPECT_EQ(objective.sharing(2, 5), (std::vector<std::size_t>{0, 2}));
  const std::vector<std::size_t> set = {1, 2};
  auto r = objective.restricted(x, set);
  ASSERT_NE(r, nullptr);
  EXPECT_LT(r->share(), 1.0);
  struct Whole final : kr::optimize::ObjectiveFunction {
    const kr::optimize::ObjectiveFunction& inner;
    explicit Whole(const kr::optimize::ObjectiveFunction& o) : inner(o) {}
    kr::Result<double> eval(std::span<const double> v) const override { return inner.eval(v); }
  } whole(objective);
  EXPECT_EQ(whole.sharing(2, 5), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  auto held = whole.restricted(x, set);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->share(), 1.0);
  EXPECT_EQ(whole.restricted(x, std::vector<std::size_t>{2, 1}), nullptr);
  const std::vector<double> y = {-0.5, 0.6}, y0 = {0.3, -0.4};
  std::vector<double> z = x;
  z[1] = -0.5;
  z[2] = 0.6;
  const double want = *objective.eval(z) - *objective.eval(x);
  EXPECT_NEAR(*r->eval(y) - *r->eval(y0), want, 1e-10);
  EXPECT_NEAR(*held->eval(y) - *held->eval(y0), want, 1e-12);
  auto g = r->gradient(y);
  auto gh = held->gradient(y);
  auto gf = objective.gradient(z);
  ASSERT_TRUE(g && gh && gf);
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_NEAR((*g)[j], (*gf)[set[j]], 1e-9);
    EXPECT_NEAR((*gh)[j], (*gf)[set[j]], 1e-3);  // central differences
  }
}

}  // namespace
