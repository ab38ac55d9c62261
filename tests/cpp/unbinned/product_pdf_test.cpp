// The product pdf: disjoint observables, parameter and gradient blocks by component
// offset, sums of the components' log densities, and sampling component after component
// from one generator.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/cancel.hpp"
#include "support/gradient_check.hpp"
#include "unbinned/model/event_passes.hpp"
#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/gaussian.hpp"
#include "unbinned/pdf/histogram.hpp"
#include "unbinned/pdf/product.hpp"
#include "unbinned/pdf_support.hpp"

namespace {

using namespace kr::unbinned::pdf;
using kr::platform::ChaCha12Rng;
using kr::unbinned::EventStore;
using kr::unbinned::ObservableSpec;

// Column order matches the spec order, and both vectors need one entry per event. The bounds -5 to
// 5 and 0 to 4 are the ones the sampling test passes as support.
EventStore store_xy(std::vector<double> x, std::vector<double> y) {
  std::vector<ObservableSpec> obs{ObservableSpec::branch("x", -5.0, 5.0), ObservableSpec::branch("y", 0.0, 4.0)};
  std::vector<EventStore::Column> cols;
  cols.emplace_back("x", std::move(x));
  cols.emplace_back("y", std::move(y));
  return EventStore::from_columns(std::move(obs), std::move(cols), std::nullopt).value();
}

std::shared_ptr<const UnbinnedPdf> gauss_x() { return std::make_shared<GaussianPdf>("x"); }
std::shared_ptr<const UnbinnedPdf> expo_y() { return std::make_shared<ExponentialPdf>("y"); }
// A density without free parameters, used to check how the layout treats an empty parameter block.
// Its bins have unequal widths, 1 and 3.
std::shared_ptr<const UnbinnedPdf> hist_y() {
  return std::make_shared<HistogramPdf>(HistogramPdf::from_edges_and_contents("y", {0.0, 1.0, 4.0}, {1.0, 3.0}, 0.0).value());
}

TEST(ProductPdf, ConstructionAndLayout) {
  const auto none = ProductPdf::create({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ProductPdf requires at least one component");
  // The inner product exposes y and x as its observables, so its x collides with the outer
  // Gaussian. The index in the message is the position in the outer list, where the whole inner
  // product is component 1.
  const auto product2 = ProductPdf::create({gauss_x(), std::make_shared<ProductPdf>(ProductPdf::create({expo_y(), gauss_x()}).value())});
  ASSERT_FALSE(product2);
  EXPECT_EQ(product2.error().kind(), kr::ErrorKind::Validation);
  EXPECT_EQ(product2.error().message(),
            "ProductPdf: observable 'x' appears in component 1 but was already claimed by an earlier component. "
            "ProductPdf requires disjoint observables.");
  const auto gh = ProductPdf::create({gauss_x(), hist_y()}).value();
  EXPECT_EQ(gh.n_params(), 2u);
  // One entry more than there are components: component i owns the parameters from offset i up to
  // offset i + 1. The Gaussian has 0 to 2 and the histogram 2 to 2, an empty block.
  EXPECT_EQ(gh.param_offsets(), (std::vector<std::size_t>{0, 2, 2}));
  EXPECT_EQ(gh.observables(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(gh.pdf_tag(), "");
}

// ln p is the sum of the components' ln p; the exponential's derivative for event j sits
// at 3j + 2; the gradient matches central differences.
TEST(ProductPdf, SumsAndGradientBlocks) {
  const auto product = ProductPdf::create({gauss_x(), expo_y()}).value();
  const auto store = store_xy({-1.0, 0.5, 3.0}, {0.2, 1.0, 3.9});
  const std::vector<double> params{0.3, 1.4, -0.6};
  // Gradients are stored event by event: 3 events times 3 parameters give 9 entries for the
  // product, 6 for the Gaussian and 3 for the exponential.
  std::vector<double> lp(3), g(9), lx(3), gx(6), ly(3), gy(3);
  ASSERT_TRUE(product.log_prob_grad_batch(store, params, lp, g));
  // Each component runs alone on the same two-column store, reads the column it was built for and
  // takes its own slice of the joint parameters.
  ASSERT_TRUE(GaussianPdf("x").log_prob_grad_batch(store, std::vector<double>{0.3, 1.4}, lx, gx));
  ASSERT_TRUE(ExponentialPdf("y").log_prob_grad_batch(store, std::vector<double>{-0.6}, ly, gy));
  std::vector<double> lp_only(3);
  ASSERT_TRUE(product.log_prob_batch(store, params, lp_only));
  for (int j = 0; j < 3; ++j) {
    // Exact equality is justified because the product adds the same two doubles that the
    // components return, and a single addition gives the same result in either order.
    EXPECT_EQ(lp[j], lx[j] + ly[j]);
    EXPECT_EQ(lp_only[j], lp[j]);
    // For j = 1 the joint entries 3 and 4 come from the Gaussian's entries 2 and 3, and joint
    // entry 5 from the exponential's entry 1.
    EXPECT_EQ(g[3 * j], gx[2 * j]);
    EXPECT_EQ(g[3 * j + 1], gx[2 * j + 1]);
    EXPECT_EQ(g[3 * j + 2], gy[j]);
  }
  EXPECT_TRUE(kr::test::gradient_check(kr::test::PdfModel(product, store), params));
}

TEST(ProductPdf, ChecksAndComponentErrors) {
  const auto product = ProductPdf::create({gauss_x(), expo_y()}).value();
  const auto store = store_xy({0.0, 1.0}, {1.0, 2.0});
  // An absent grad_len selects the call without a gradient; a present one selects the gradient
  // call and sets the length of its buffer.
  struct Case {
    std::vector<double> params;
    std::size_t logp_len;
    std::optional<std::size_t> grad_len;
    std::string message;
  };
  // The store has 2 events and the product 3 parameters, so the right lengths are 2 and 6. Each
  // row breaks one requirement, and the two calls name the output differently in their messages.
  const std::vector<Case> cases = {
      {{0.0, 1.0}, 2, std::nullopt, "ProductPdf expects 3 params, got 2"},
      {{0.0, 1.0, 0.1}, 3, std::nullopt, "ProductPdf out length mismatch: expected 2, got 3"},
      {{0.0, 1.0, 0.1}, 1, 6, "ProductPdf out_logp length mismatch: expected 2, got 1"},
      {{0.0, 1.0, 0.1}, 2, 5, "ProductPdf out_grad length mismatch: expected 6, got 5"},
      // A component's own error passes through unchanged, outputs untouched.
      {{0.0, 1.0, std::nan("")}, 2, 6, "ExponentialPdf parameter must be finite, got lambda=NaN"},
  };
  for (const auto& c : cases) {
    // The value 7.0 marks entries that nobody has written.
    std::vector<double> lp(c.logp_len, 7.0), g(c.grad_len.value_or(0), 7.0);
    const auto r = c.grad_len ? product.log_prob_grad_batch(store, c.params, lp, g)
                              : product.log_prob_batch(store, c.params, lp);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // In the NaN row the Gaussian's parameters are valid and only the second component refuses.
    // The Gaussian's values must still not reach the caller's buffers.
    EXPECT_EQ(lp, std::vector<double>(c.logp_len, 7.0));
    EXPECT_EQ(g, std::vector<double>(c.grad_len.value_or(0), 7.0));
  }
}

// Component 0 makes all its draws before component 1 makes any, from the same stream.
TEST(ProductPdf, SamplesComponentAfterComponent) {
  const auto product = ProductPdf::create({gauss_x(), expo_y()}).value();
  // One pair per observable, in the order of the product's observables, so entry 0 bounds x and
  // entry 1 bounds y.
  const std::vector<std::pair<double, double>> support{{-5.0, 5.0}, {0.0, 4.0}};
  auto rng = ChaCha12Rng::seed_from_u64(3);
  auto s = product.sample(std::vector<double>{0.3, 1.4, -0.6}, 50, support, rng);
  ASSERT_TRUE(s) << s.error().display();
  auto ref = ChaCha12Rng::seed_from_u64(3);
  // The reference generator goes through the x draws first and is then handed on to y. Swapping
  // these two calls would give both components other draws.
  auto sx = GaussianPdf("x").sample(std::vector<double>{0.3, 1.4}, 50, {&support[0], 1}, ref).value();
  auto sy = ExponentialPdf("y").sample(std::vector<double>{-0.6}, 50, {&support[1], 1}, ref).value();
  const auto px = *s->column("x"), py = *s->column("y"), rx = *sx.column("x"), ry = *sy.column("y");
  EXPECT_TRUE(std::equal(px.begin(), px.end(), rx.begin(), rx.end()));
  EXPECT_TRUE(std::equal(py.begin(), py.end(), ry.begin(), ry.end()));
  EXPECT_EQ(s->bounds("y"), support[1]);
  // Equal next values show that the product used up exactly as many draws as the two components
  // did, with none extra. The call also advances both generators.
  EXPECT_EQ(rng.next_u64(), ref.next_u64());

  // Zero events is a valid request: the result is a store that still has its columns, with no
  // rows.
  auto empty = product.sample(std::vector<double>{0.3, 1.4, -0.6}, 0, support, rng);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->n_events(), 0u);
  EXPECT_TRUE(empty->column("y").has_value());
  EXPECT_EQ(product.sample(std::vector<double>{0.3, 1.4, -0.6}, 5, {&support[0], 1}, rng).error().message(),
            "ProductPdf sample expects 2D support, got 1D");
}

// The channel's passes take a density's batch in runs of events, over views of the store:
// the values are the whole batch's, bit for bit, across the runs' boundaries; a component's
// error passes through, and a requested cancel ends the batch with the cancel's error.
TEST(ProductPdf, BatchInRunsOfEventsIsTheWholeBatch) {
  namespace detail = kr::unbinned::model::detail;
  // Two full runs and a remainder of 5 events, so the batch crosses two run boundaries and ends in
  // a partial run.
  const std::size_t n = 2 * detail::kDensityRun + 5;
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The modulus scatters the values instead of leaving them sorted, so a run written to the
    // wrong place shows up. The remainder is below n, which keeps x in [-5, 5) and y in [0, 4),
    // inside the store's bounds.
    x[i] = -5.0 + 10.0 * static_cast<double>((i * 7919) % n) / static_cast<double>(n);
    y[i] = 4.0 * static_cast<double>((i * 104729) % n) / static_cast<double>(n);
  }
  const auto store = store_xy(std::move(x), std::move(y));
  const auto product = ProductPdf::create({gauss_x(), expo_y()}).value();
  const std::vector<double> params{0.3, 1.4, -0.6};
  // The run-wise outputs start at 7.0, so an event skipped at a boundary would stand out against
  // the whole-batch result.
  std::vector<double> lp(n), g(3 * n), lp_runs(n, 7.0), g_runs(3 * n, 7.0), only(n, 7.0);
  ASSERT_TRUE(product.log_prob_grad_batch(store, params, lp, g));
  ASSERT_TRUE(detail::density_batch(product, store, params, lp_runs, g_runs, true));
  EXPECT_EQ(lp_runs, lp);
  EXPECT_EQ(g_runs, g);
  // With the last argument false the gradient span may be empty and only the log densities are
  // filled.
  ASSERT_TRUE(detail::density_batch(product, store, params, only, {}, false));
  EXPECT_EQ(only, lp);

  const std::vector<double> nan_rate{0.3, 1.4, std::nan("")};
  const auto refused = detail::density_batch(product, store, nan_rate, only, {}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ExponentialPdf parameter must be finite, got lambda=NaN");

  kr::platform::cancel::request();
  const auto stopped = detail::density_batch(product, store, params, only, {}, false);
  // The request is cleared before the assertions, because a failing ASSERT returns from the test
  // at once and would leave the request pending for whatever runs next.
  kr::platform::cancel::clear();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(kr::platform::cancel::is_cancelled_error(stopped.error()));
}

}  // namespace
