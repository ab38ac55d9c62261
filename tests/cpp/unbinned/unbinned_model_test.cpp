#include "unbinned/model/unbinned_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/gaussian.hpp"

namespace {

using kr::unbinned::EventStore;
using kr::unbinned::ObservableSpec;
using kr::unbinned::model::Parameter;
using kr::unbinned::model::Process;
using kr::unbinned::model::UnbinnedChannel;
using kr::unbinned::model::UnbinnedModel;
using kr::unbinned::model::YieldExpr;

const double kInf = HUGE_VAL;

std::shared_ptr<const EventStore> store(std::vector<double> x, std::optional<std::vector<double>> w = std::nullopt) {
  auto s = EventStore::from_columns({ObservableSpec::branch("x", 0.0, 10.0)}, {{"x", std::move(x)}}, std::move(w));
  EXPECT_TRUE(s.has_value());
  return std::make_shared<const EventStore>(std::move(*s));
}

// Parameters (ng, ne, mu, sigma, lambda); a Gaussian and an exponential process on x.
std::vector<Parameter> params() {
  return {{"ng", 10.0, {0.0, 100.0}, std::nullopt},
          {"ne", 20.0, {0.0, 100.0}, std::nullopt},
          {"mu", 5.0, {0.0, 10.0}, std::nullopt},
          {"sigma", 1.0, {0.1, 5.0}, std::nullopt},
          {"lambda", -0.2, {-2.0, 2.0}, std::nullopt}};
}

UnbinnedChannel channel(std::shared_ptr<const EventStore> data, bool include = true) {
  return {"SR",
          std::move(data),
          include,
          {Process{"g", std::make_shared<kr::unbinned::pdf::GaussianPdf>("x"), {2, 3}, YieldExpr::parameter(0)},
           Process{"e", std::make_shared<kr::unbinned::pdf::ExponentialPdf>("x"), {4}, YieldExpr::parameter(1)}}};
}

UnbinnedModel model(std::vector<UnbinnedChannel> channels) {
  auto m = UnbinnedModel::create(params(), std::move(channels), 0);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return std::move(*m);
}

TEST(UnbinnedModel, CreateRefusesInOrder) {
  struct Case {
    std::vector<Parameter> params;
    std::vector<UnbinnedChannel> channels;
    std::optional<std::uint64_t> poi;
    std::string message;
  };
  auto with = [](std::size_t i, Parameter p) {
    auto ps = params();
    ps[i] = std::move(p);
    return ps;
  };
  auto bad_shape = [] {
    auto c = channel(store({1.0}));
    c.processes[0].shape_param_indices = {2, 3, 4};
    return c;
  };
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt, "UnbinnedModel requires at least one parameter"},
      {params(), {}, std::nullopt, "UnbinnedModel requires at least one channel"},
      {params(), {channel(store({1.0}))}, 5, "poi_index out of range: 5 >= 5"},
      {with(2, {"mu", std::nan(""), {0.0, 1.0}, std::nullopt}), {channel(store({1.0}))}, 0,
       "parameter 'mu' init is not finite"},
      {with(2, {"mu", 0.5, {std::nan(""), 1.0}, std::nullopt}), {channel(store({1.0}))}, 0,
       "parameter 'mu' has invalid bounds (NaN, 1.0)"},
      {with(2, {"mu", 2.0, {0.0, 1.0}, std::nullopt}), {channel(store({1.0}))}, 0,
       "parameter 'mu' init 2 outside bounds (0.0, 1.0)"},
      {with(2, {"mu", 0.5, {0.0, 1.0}, kr::unbinned::model::GaussianConstraint{0.0, 0.0}}), {channel(store({1.0}))}, 0,
       "parameter 'mu' has invalid Gaussian constraint sigma 0"},
      {params(), {bad_shape()}, 0, "process 'g' shape_param_indices length 3 != pdf.n_params() 2"},
  };
  for (const auto& c : cases) {
    auto m = UnbinnedModel::create(c.params, c.channels, c.poi);
    ASSERT_FALSE(m.has_value()) << c.message;
    EXPECT_EQ(m.error().message(), c.message);
  }
  // Accepted edges: infinite bounds, a point range, init on a bound.
  auto ps = params();
  ps[4] = {"lambda", 0.0, {-kInf, kInf}, std::nullopt};
  ps[2] = {"mu", 2.0, {2.0, 2.0}, std::nullopt};
  ps[3] = {"sigma", 0.1, {0.1, 5.0}, std::nullopt};
  EXPECT_TRUE(UnbinnedModel::create(ps, {channel(store({1.0}))}, std::nullopt).has_value());
}

TEST(UnbinnedModel, ChannelEdgeCases) {
  const std::vector<double> p = {10.0, 20.0, 5.0, 1.0, -0.2};
  // An unweighted channel without events contributes its yields alone; an excluded channel
  // contributes nothing at all.
  EXPECT_DOUBLE_EQ(*model({channel(store({}))}).nll(p), 30.0);
  const auto with_excluded = model({channel(store({1.0, 2.0})), channel(store({3.0, 9.0}), false)});
  EXPECT_EQ(*with_excluded.nll(p), *model({channel(store({1.0, 2.0}))}).nll(p));
  // Zero weights drop events; all-zero weights and a weighted channel without events fail.
  const auto weighted = model({channel(store({1.0, 4.0, 6.0}, std::vector<double>{1.0, 0.0, 1.0}))});
  EXPECT_DOUBLE_EQ(*weighted.nll(p), *model({channel(store({1.0, 6.0}))}).nll(p));
  for (auto w : {std::vector<double>{0.0, -0.0}, std::vector<double>{}}) {
    const std::vector<double> x(w.size(), 1.0);
    auto r = model({channel(store(x, w))}).nll(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "channel 'SR' has all-zero event weights (sum(weights) must be > 0)");
  }
  auto short_params = model({channel(store({1.0}))}).nll(std::vector<double>(4, 1.0));
  ASSERT_FALSE(short_params.has_value());
  EXPECT_EQ(short_params.error().message(), "parameter length mismatch: expected 5, got 4");
}

TEST(UnbinnedModel, ToysAreReproducibleAndPoisson) {
  const auto m = model({channel(store({1.0, 2.0}))});
  const std::vector<double> p = {40.0, 60.0, 5.0, 1.0, -0.2};
  auto a = m.sample_poisson_toy(p, 9);
  auto b = m.sample_poisson_toy(p, 9);
  ASSERT_TRUE(a && b);
  const auto& sa = *a->channels()[0].data;
  const auto& sb = *b->channels()[0].data;
  ASSERT_EQ(sa.n_events(), sb.n_events());
  for (std::size_t i = 0; i < sa.n_events(); ++i) EXPECT_EQ((*sa.column("x"))[i], (*sb.column("x"))[i]);
  double mean = 0.0;
  for (std::uint64_t s = 0; s < 200; ++s) mean += static_cast<double>(m.sample_poisson_toy(p, s)->channels()[0].data->n_events());
  EXPECT_NEAR(mean / 200.0, 100.0, 4.0 * std::sqrt(100.0 / 200.0));
  // The observed data stay as they were.
  EXPECT_EQ(m.channels()[0].data->n_events(), 2u);
  auto bad = m.sample_poisson_toy(std::vector<double>{-1.0, 60.0, 5.0, 1.0, -0.2}, 1);
  ASSERT_FALSE(bad.has_value());
  // The yield expression's own refusal passes through unchanged; nothing is drawn.
  EXPECT_EQ(bad.error().message(), "yield parameter must be finite and >=0, got -1 at index 0");
}

}  // namespace

// The start whose yields match the event count: along the ray that scales every yield of a
// channel the NLL is lowest where they add up to the events (the weights' sum); channels with
// a yield that is not a free parameter of its own, or whose scaled yields leave their bounds,
// keep the start as it is.
TEST(UnbinnedModel, StartFromCountsScalesOnlyChannelsOfOwnFreeYields) {
  const std::vector<double> x = {1.0, 2.0, 4.0, 5.0, 5.5, 8.0};  // 6 events; start yields 10 + 20
  struct Case {
    std::string name;
    std::vector<Parameter> params;
    UnbinnedChannel channel;
    std::vector<double> yields;  // (ng, ne) of the start returned
  };
  auto with = [](std::size_t i, Parameter p) {
    auto ps = params();
    ps[i] = std::move(p);
    return ps;
  };
  auto yield_of_e = [&](YieldExpr y) {
    auto c = channel(store(x));
    c.processes[1].yield_expr = std::move(y);
    return c;
  };
  const std::vector<Case> cases = {
      {"free yields", params(), channel(store(x)), {2.0, 4.0}},
      {"weights add up to 9", params(), channel(store(x, std::vector<double>{1, 2, 1, 2, 1, 2})), {3.0, 6.0}},
      {"a fixed count times a parameter", params(), yield_of_e(YieldExpr::scaled(2.0, 1)), {1.2, 2.4}},
      {"a constrained yield", with(0, {"ng", 10.0, {0.0, 100.0}, kr::unbinned::model::GaussianConstraint{10, 1}}),
       channel(store(x)), {10.0, 20.0}},
      {"a fixed yield beside", params(), yield_of_e(YieldExpr::fixed(20.0)), {10.0, 20.0}},
      {"one parameter for both yields", params(), yield_of_e(YieldExpr::parameter(0)), {10.0, 20.0}},
      {"a scaled yield below its bound", with(0, {"ng", 10.0, {5.0, 100.0}, std::nullopt}), channel(store(x)),
       {10.0, 20.0}},
      {"a channel left out of the fit", params(), channel(store(x), false), {10.0, 20.0}},
  };
  for (const Case& c : cases) {
    auto m = UnbinnedModel::create(c.params, {c.channel}, 0);
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().display();
    const std::vector<double> start = m->parameter_init();
    const std::vector<double> got = m->start_from_counts(start);
    ASSERT_EQ(got.size(), start.size()) << c.name;
    EXPECT_NEAR(got[0], c.yields[0], 1e-12) << c.name;
    EXPECT_NEAR(got[1], c.yields[1], 1e-12) << c.name;
    for (std::size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], start[i]) << c.name;
    // Where it moved, the NLL along the ray is lowest there: no higher than at the start,
    // and a step of 1 % either way along the ray is higher.
    if (got != start) {
      auto at = [&](double s) {
        std::vector<double> p = start;
        p[0] = got[0] * s;
        p[1] = got[1] * s;
        return *m->nll(p);
      };
      EXPECT_LE(at(1.0), *m->nll(start)) << c.name;
      EXPECT_LT(at(1.0), at(0.99)) << c.name;
      EXPECT_LT(at(1.0), at(1.01)) << c.name;
    }
  }
}
