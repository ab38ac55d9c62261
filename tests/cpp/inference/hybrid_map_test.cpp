// The combined likelihood: the shared-parameter map (global order, indices, bounds) and
// the evaluation paths over a small binned and unbinned model.
#include "inference/hybrid/hybrid_likelihood.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gradient_check.hpp"
#include "translate/hf_model_support.hpp"
#include "unbinned/pdf/exponential.hpp"

namespace {

using kr::inference::hybrid::SharedParameterMap;
using kr::inference::hybrid::Side;

// Two parts are tested here: how two parameter lists merge into one global vector, and how a
// likelihood built on that merge evaluates it. The builder takes names, start values and bounds
// from side A and then side B, and a name found on both sides becomes one global entry. The helper
// function then makes a small binned model A and an unbinned model B that share the parameter "a",
// builds their map and moves all three into the combined likelihood. The last test sends one
// global point through that object and compares the result with the components evaluated on their
// own slices.
TEST(SharedParameterMap, OrderIndicesAndSplit) {
  const std::vector<std::string> a = {"alpha", "mu"};
  const std::vector<std::string> b = {"mu", "nu"};
  auto map = SharedParameterMap::build(a, std::vector<double>{0.5, 1.0}, {{-5.0, 5.0}, {0.0, 10.0}}, b,
                                       std::vector<double>{4.0, 2.0}, {{-5.0, 5.0}, {0.0, 3.0}});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->names, (std::vector<std::string>{"alpha", "mu", "nu"}));
  // Both index vectors run over global positions and hold the local position on that side, or
  // nothing where the side lacks the parameter. Global 1 is "mu": position 1 in A but position 0
  // in B.
  EXPECT_EQ(map->index_a, (std::vector<std::optional<std::uint64_t>>{0, 1, std::nullopt}));
  EXPECT_EQ(map->index_b, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 0, 1}));
  EXPECT_EQ(map->init, (std::vector<double>{0.5, 1.0, 2.0}));  // the shared start is A's
  // Shared bounds are intersected: A's (0, 10) and B's (-5, 5) for "mu" leave (0, 5).
  EXPECT_EQ(map->bounds[1], (kr::core::Bound{0.0, 5.0}));
  EXPECT_EQ(map->n_shared(), 1u);
  // Each side receives its values in its own local order. From {7, 8, 9}, A takes globals 0 and 1,
  // B takes globals 1 and 2, and the shared 8 reaches both.
  EXPECT_EQ(map->extract_a(std::vector<double>{7.0, 8.0, 9.0}), (std::vector<double>{7.0, 8.0}));
  EXPECT_EQ(map->extract_b(std::vector<double>{7.0, 8.0, 9.0}), (std::vector<double>{8.0, 9.0}));
  // This is the reverse lookup, from a side's local position to the global one. A has two
  // parameters, so its local position 2 yields no index instead of a wrong one.
  EXPECT_EQ(map->global_index(Side::B, 0), 1u);
  EXPECT_EQ(map->global_index(Side::A, 2), std::nullopt);
}

TEST(SharedParameterMap, BoundsEdges) {
  const std::vector<std::string> mu = {"mu"};
  const std::vector<std::string> mu_twice = {"mu", "mu"};
  // A NaN bound on one side gives the other side's bound; a repeated B name maps to its
  // later position.
  auto nan = SharedParameterMap::build(mu, std::vector<double>{-3.0}, {{NAN, 4.0}}, mu_twice,
                                       std::vector<double>{0.0, 0.0}, {{9.0, 9.5}, {-1.0, NAN}});
  ASSERT_TRUE(nan);
  // B's later entry (-1, NaN) meets A's (NaN, 4) and gives (-1, 4). B's first entry (9, 9.5) plays
  // no part; intersected with an upper limit of 4 it would have been empty.
  EXPECT_EQ(nan->bounds[0], (kr::core::Bound{-1.0, 4.0}));
  // A's start of -3 lies below the merged lower bound and is moved up to -1, so the start is
  // inside the bounds.
  EXPECT_EQ(nan->init[0], -1.0);
  EXPECT_EQ(nan->index_b[0], 1u);
  EXPECT_EQ(nan->names, (std::vector<std::string>{"mu", "mu"}));  // B's position 0 stays its own
  auto clash = SharedParameterMap::build(mu, std::vector<double>{1.0}, {{0.0, 10.0}}, mu, std::vector<double>{25.0},
                                         {{20.0, 30.0}});
  // The larger lower bound, 20, exceeds the smaller upper bound, 10, so the build fails with an
  // error that names the parameter and both intervals.
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().display(),
            "Validation error: shared parameter 'mu' has incompatible bounds: A=(0.0, 10.0) B=(20.0, 30.0) \u2192 "
            "empty intersection");
}

}  // namespace

namespace {

using kr::inference::hybrid::BinnedUnbinnedLikelihood;
using kr::unbinned::EventStore;
using kr::unbinned::ObservableSpec;

// Binned (mu, a) with a normsys; unbinned (a, nbkg, lambda) with a Gaussian constraint on a.
BinnedUnbinnedLikelihood hybrid() {
  const nlohmann::json ws = nlohmann::json::parse(R"({
    "channels": [{"name": "SR", "samples": [
      {"name": "s", "data": [5.0, 9.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": null}]},
      {"name": "b", "data": [40.0, 30.0], "modifiers": [{"name": "a", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]}],
    "observations": [{"name": "SR", "data": [47.0, 41.0]}],
    "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0"})");
  // The EXPECT form is used in this helper because gtest's fatal ASSERT macros work only in
  // functions that return void.
  auto a = kr::test::hf::build(ws);
  EXPECT_TRUE(a.has_value());
  auto s = EventStore::from_columns({ObservableSpec::branch("x", 0.0, 10.0)},
                                    {{"x", {0.3, 1.2, 2.5, 4.0, 7.5, 9.1}}}, std::nullopt);
  std::vector<kr::unbinned::model::Parameter> params = {
      {"a", 0.0, {-5.0, 5.0}, kr::unbinned::model::GaussianConstraint{0.0, 1.0}},
      {"nbkg", 6.0, {0.0, 100.0}, std::nullopt},
      {"lambda", -0.2, {-2.0, 2.0}, std::nullopt}};
  // Indices here are positions in the params list above: {2} hands "lambda" to the exponential,
  // and the yield parameter 1 is "nbkg". Reordering that list means changing these numbers too.
  std::vector<kr::unbinned::model::UnbinnedChannel> channels = {
      {"U",
       std::make_shared<const EventStore>(std::move(*s)),
       true,
       {kr::unbinned::model::Process{"e", std::make_shared<kr::unbinned::pdf::ExponentialPdf>("x"), {2},
                                     kr::unbinned::model::YieldExpr::parameter(1)}}}};
  auto b = kr::unbinned::model::UnbinnedModel::create(std::move(params), std::move(channels), std::nullopt);
  EXPECT_TRUE(b.has_value());
  // The map has to be built before the return statement, which moves both models away.
  auto map = SharedParameterMap::build(a->parameter_names(), a->parameter_init(), a->parameter_bounds(),
                                       b->parameter_names(), b->parameter_init(), b->parameter_bounds());
  EXPECT_TRUE(map.has_value());
  return BinnedUnbinnedLikelihood(std::move(*a), std::move(*b), std::move(*map));
}

TEST(HybridLikelihood, GradientAndFusedPathAgree) {
  const auto h = hybrid();
  EXPECT_EQ(h.parameter_names(), (std::vector<std::string>{"mu", "a", "nbkg", "lambda"}));
  EXPECT_TRUE(kr::test::expect_ad(h));
  const std::vector<double> x = {1.3, 0.4, 7.0, -0.3};
  // The point is ordered mu, a, nbkg, lambda, so a = 0.4 goes into both slices. The comparison is
  // exact: the combined value must be the plain sum of the two, with no rounding difference.
  EXPECT_EQ(*h.nll(x), *h.a().nll(std::vector<double>{1.3, 0.4}) + *h.b().nll(std::vector<double>{0.4, 7.0, -0.3}));
  auto short_x = h.nll(std::vector<double>{1.0, 0.0, 1.0});
  ASSERT_FALSE(short_x);
  EXPECT_EQ(short_x.error().message(), "HybridLikelihood: parameter length mismatch: expected 4, got 3");
  // A component's error passes unchanged, on every path.
  const std::vector<double> negative = {1.0, 0.0, -1.0, -0.3};
  // The point has the right length, but nbkg = -1 lies below its lower bound of 0, so the failure
  // comes from evaluation and not from the length check.
  const auto value = h.nll(negative);
  const auto fused = h.nll_grad_prepared(h, negative);
  // The condition holds only if both paths failed; a single success would make the disjunction
  // true.
  ASSERT_FALSE(value || fused);
  EXPECT_EQ(value.error(), fused.error());
}

}  // namespace
