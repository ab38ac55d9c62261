// Poisson toys of the unbinned model: the draw order (channel by channel, process by
// process, one stream), the zero-yield rule, the toy store's columns, bounds and weights,
// and the refusals. Counts and event distributions are tested against scipy in
// tests/python/unbinned/test_unbinned_toys.py.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "unbinned/model/unbinned_model.hpp"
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

// A density on x whose sample hands back the named columns (all events at 1.0).
class ColumnsPdf final : public kr::unbinned::pdf::UnbinnedPdf {
 public:
  // The sampled names are kept apart from the declared observable x, so a test can make sample
  // return more columns than the channel needs, or leave x out.
  explicit ColumnsPdf(std::vector<std::string> sampled) : sampled_(std::move(sampled)) {}
  std::size_t n_params() const override { return 0; }
  const std::vector<std::string>& observables() const override { return observables_; }
  kr::Result<void> log_prob_batch(const EventStore&, std::span<const double>, std::span<double> out) const override {
    // The density is flat over a window of width 10, so each event gets ln(1/10), about -2.303.
    for (double& v : out) v = -std::log(10.0);
    return {};
  }
  kr::Result<void> log_prob_grad_batch(const EventStore& e, std::span<const double> p, std::span<double> logp,
                                       std::span<double>) const override {
    // With zero parameters there are no gradient entries to fill, so the gradient call reduces to
    // the plain one and its last span is ignored.
    return log_prob_batch(e, p, logp);
  }
  kr::Result<EventStore> sample(std::span<const double>, std::uint64_t n, kr::unbinned::pdf::Support,
                                kr::platform::ChaCha12Rng&) const override {
    std::vector<ObservableSpec> specs;
    std::vector<EventStore::Column> cols;
    // Each requested name becomes one column of n copies of 1.0 with bounds 0 to 10. The generator
    // is never advanced here, so only the event count of a process using this density depends on
    // the seed.
    for (const auto& name : sampled_) {
      specs.push_back(ObservableSpec::branch(name, 0.0, 10.0));
      cols.emplace_back(name, std::vector<double>(n, 1.0));
    }
    return EventStore::from_columns(std::move(specs), std::move(cols), std::nullopt);
  }

 private:
  std::vector<std::string> observables_{"x"};
  std::vector<std::string> sampled_;
};

// Builds a two-event observed store: with lo = 1 the events sit at 1.25 and 1.5. Weights, when
// given, therefore need two entries.
std::shared_ptr<const EventStore> store(double lo, double hi, std::optional<std::vector<double>> w = std::nullopt) {
  auto s = EventStore::from_columns({ObservableSpec::branch("x", lo, hi)}, {{"x", {lo + 0.25, lo + 0.5}}},
                                    std::move(w));
  EXPECT_TRUE(s.has_value());
  return std::make_shared<const EventStore>(std::move(*s));
}

// Parameters (ng, ne, mu, sigma, lambda).
std::vector<Parameter> params() {
  // The position in this list is the index that yields and processes refer to: 0 and 1 are the
  // yields, 2 and 3 the Gaussian's parameters, 4 the exponential's.
  return {{"ng", 10.0, {0.0, 100.0}, std::nullopt},
          {"ne", 20.0, {0.0, 100.0}, std::nullopt},
          {"mu", 5.0, {0.0, 10.0}, std::nullopt},
          {"sigma", 1.0, {0.1, 5.0}, std::nullopt},
          {"lambda", -0.2, {-2.0, 2.0}, std::nullopt}};
}

// Same order as params(), but with yields of 30 and 50 instead of the initial 10 and 20, so the
// toys are drawn at a point other than the initial one.
const std::vector<double> kPoint = {30.0, 50.0, 5.0, 1.0, -0.2};

// The pair {2, 3} maps the density's own two parameters to mu and sigma of the model. The yield is
// left to the caller, since the tests vary it to reach the zero, tiny, negative and huge cases.
Process gauss(YieldExpr y) {
  return Process{"g", std::make_shared<kr::unbinned::pdf::GaussianPdf>("x"), {2, 3}, std::move(y)};
}
// The yield is parameter 1, so this process expects 50 events at kPoint.
Process expo() { return Process{"e", std::make_shared<kr::unbinned::pdf::ExponentialPdf>("x"), {4}, YieldExpr::parameter(1)}; }

UnbinnedModel model(std::vector<UnbinnedChannel> channels) {
  auto m = UnbinnedModel::create(params(), std::move(channels), std::nullopt);
  // error() is read only when creation failed, because a successful result holds no error to
  // print.
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return std::move(*m);
}

// Copies the channel's x values out of the toy's store. Vectors compare by value, which spans
// cannot do, and the copy does not depend on a temporary toy staying alive.
std::vector<double> column(const UnbinnedModel& toy, std::size_t channel) {
  auto c = toy.channels()[channel].data->column("x");
  return {c->begin(), c->end()};
}

TEST(PoissonToy, ChannelsAndProcessesDrawFromOneStreamInOrder) {
  const auto one = model({{"SR", store(0.0, 10.0), true, {gauss(YieldExpr::parameter(0)), expo()}}});
  // A second channel left out of the fit is still resampled, after the first.
  const auto two = model({{"SR", store(0.0, 10.0), true, {gauss(YieldExpr::parameter(0)), expo()}},
                          {"CR", store(0.0, 10.0), false, {expo()}}});
  auto a = one.sample_poisson_toy(kPoint, 17);
  auto b = two.sample_poisson_toy(kPoint, 17);
  ASSERT_TRUE(a && b);
  // Channel 0 is declared identically in both models and uses the same seed. Its events match only
  // if nothing of CR is drawn before SR is finished; an earlier draw for CR would shift the
  // stream.
  EXPECT_EQ(column(*a, 0), column(*b, 0));
  // CR expects 50 events and its observed store holds 2, so a count above 10 shows that the
  // channel was resampled although it is left out of the fit.
  EXPECT_GT(b->channels()[1].data->n_events(), 10u);
  EXPECT_NE(column(*b, 1), column(*two.sample_poisson_toy(kPoint, 18), 1));
  // The observed data are untouched.
  EXPECT_EQ(two.channels()[1].data->n_events(), 2u);
  EXPECT_EQ(one.sample_poisson_toy(kPoint, 17)->channels()[0].data->n_events(), a->channels()[0].data->n_events());
}

TEST(PoissonToy, ZeroYieldDrawsNothingAndTinyYieldsDrawACount) {
  const auto without = model({{"SR", store(0.0, 10.0), true, {expo()}}});
  // A yield of exactly zero must skip the count draw as well as the events. The exponential then
  // starts at the same place in the stream as in the model without the Gaussian.
  const auto zero = model({{"SR", store(0.0, 10.0), true, {gauss(YieldExpr::fixed(0.0)), expo()}}});
  // A positive yield still goes through the count draw, however small it is. At 1e-15 an event is
  // all but impossible, so a difference in the exponential's events comes from the moved stream.
  const auto tiny = model({{"SR", store(0.0, 10.0), true, {gauss(YieldExpr::fixed(1e-15)), expo()}}});
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const auto w = without.sample_poisson_toy(kPoint, seed);
    EXPECT_EQ(column(*w, 0), column(*zero.sample_poisson_toy(kPoint, seed), 0));
    // Mean 1e-12 gives no event but consumes one uniform, so the stream moves on.
    EXPECT_NE(column(*w, 0), column(*tiny.sample_poisson_toy(kPoint, seed), 0));
  }
}

TEST(PoissonToy, StoreKeepsObservedBoundsAndDropsWeights) {
  // The window from 1 to 9 differs from the 0 to 10 used elsewhere, so the bounds check below
  // cannot pass on a default. The two weights match the store's two events.
  const auto m = model({{"SR", store(1.0, 9.0, std::vector<double>{0.5, 2.0}), true, {gauss(YieldExpr::parameter(0))}}});
  auto toy = m.sample_poisson_toy(kPoint, 4);
  ASSERT_TRUE(toy);
  const EventStore& s = *toy->channels()[0].data;
  EXPECT_FALSE(s.weights().has_value());
  EXPECT_EQ(s.bounds("x"), (std::pair<double, double>{1.0, 9.0}));
  // This is a view into the store owned by toy, so toy has to outlive it.
  const std::span<const double> xs = *s.column("x");
  // The expected count is 30. Without this check the loop over the values would also pass on an
  // empty or nearly empty toy.
  ASSERT_GT(xs.size(), 10u);
  for (double x : xs) EXPECT_TRUE(x >= 1.0 && x <= 9.0);
}

TEST(PoissonToy, SampledColumns) {
  const auto extra = model({{"SR", store(0.0, 10.0), true,
                             {Process{"c", std::make_shared<ColumnsPdf>(std::vector<std::string>{"x", "y"}), {},
                                      YieldExpr::fixed(20.0)}}}});
  auto toy = extra.sample_poisson_toy(kPoint, 2);
  ASSERT_TRUE(toy);
  // The density returned x and y, but the channel's observed store declares only x, so the extra
  // column is dropped without an error.
  EXPECT_EQ(toy->channels()[0].data->observable_names(), std::vector<std::string>{"x"});
  const auto missing = model({{"SR", store(0.0, 10.0), true,
                               {Process{"c", std::make_shared<ColumnsPdf>(std::vector<std::string>{"y"}), {},
                                        YieldExpr::fixed(20.0)}}}});
  // With a yield of 20 the chance of zero events is about 2e-9, so the process does get sampled
  // and its lack of x comes to light. The message names both the process and the column.
  auto bad = missing.sample_poisson_toy(kPoint, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: sampled store for process 'c' is missing column 'x'");
}

TEST(PoissonToy, Refusals) {
  const auto m = model({{"SR", store(0.0, 10.0), true, {gauss(YieldExpr::parameter(0)), expo()}}});
  auto short_params = m.sample_poisson_toy(std::vector<double>{1.0, 2.0, 3.0, 4.0}, 1);
  ASSERT_FALSE(short_params);
  EXPECT_EQ(short_params.error().display(), "Validation error: parameter length mismatch: expected 5, got 4");
  // The yield expression's own refusal passes through unchanged.
  const auto neg = model({{"SR", store(0.0, 10.0), true, {gauss(YieldExpr::scaled(-0.5, 0)), expo()}}});
  // Creating the model accepts the negative base yield; the refusal comes when the toy evaluates
  // the yield.
  auto r_neg = neg.sample_poisson_toy(kPoint, 1);
  ASSERT_FALSE(r_neg);
  EXPECT_EQ(r_neg.error().display(), "Validation error: base_yield must be finite and >=0, got -0.5");
  const auto huge = model({{"SR", store(0.0, 10.0), true, {gauss(YieldExpr::fixed(2e19)), expo()}}});
  // The mean 2e19 lies above the largest unsigned 64-bit integer, about 1.8e19. It is finite and
  // non-negative, so the yield itself is accepted and the count draw is what refuses it.
  auto r = huge.sample_poisson_toy(kPoint, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid Poisson mean for yield nu=20000000000000000000: lambda is too large in Poisson distribution, "
            "see Poisson::MAX_LAMBDA");
}

}  // namespace
