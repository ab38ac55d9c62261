// The posterior over a model: bijectors from the bounds, the checked maps between the
// parameter scale and the unconstrained scale, the log density and its gradient on both
// scales with normal priors, the change of variables (checked by integrating densities
// over z), and the rule that turns points outside the support into log density -inf.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "sampling/posterior/posterior.hpp"
#include "support/gradient_check.hpp"
#include "support/posterior_over.hpp"
#include "translate/hf_model_support.hpp"

namespace {

using kr::Error;
using kr::Result;
using kr::core::ErrorKind;
using kr::sampling::posterior::LogDensityGrad;
using kr::sampling::posterior::Posterior;
using kr::sampling::posterior::Prior;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A model given by closures, with the bounds of the case at hand and call counters.
struct FnModel {
  // Dimension 1 is the default, so the one-parameter cases that build a model by hand set only
  // bounds, f and g.
  std::uint64_t n = 1;
  // May be shorter or longer than n; the posterior fits the list to the dimension, and an empty
  // list leaves every parameter unbounded.
  kr::Bounds bounds;
  // Must be set before nll is called, since calling an empty std::function throws
  // std::bad_function_call. The same holds for g and grad_nll.
  std::function<Result<double>(std::span<const double>)> f;
  std::function<Result<std::vector<double>>(std::span<const double>)> g;
  std::vector<std::string> names;
  // Counts calls of nll and grad_nll together. It is mutable because both are const, and a plain
  // int, so the count is meaningful only when one thread uses the model.
  mutable int calls = 0;

  std::vector<double> parameter_init() const { return std::vector<double>(n, 0.5); }
  std::vector<std::string> parameter_names() const { return names; }
  kr::Bounds parameter_bounds() const { return bounds; }
  std::uint64_t dim() const { return n; }
  Result<double> nll(std::span<const double> x) const {
    ++calls;
    return f(x);
  }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    ++calls;
    return g(x);
  }
};

// nll = sum_i a_i x_i^2 / 2 + b_i x_i (a smooth model on the whole line).
FnModel quadratic(std::vector<double> a, std::vector<double> b, kr::Bounds bounds) {
  // The closures below hold their own copies of a and b, so the model can be copied or moved and
  // outlive the arguments. With a = {0} and b = {1} it is simply nll(x) = x.
  FnModel m;
  m.n = a.size();
  m.bounds = std::move(bounds);
  m.f = [a, b](std::span<const double> x) -> Result<double> {
    double v = 0.0;
    // The loop runs over x, not over a, so x may not be longer than the coefficient vectors. The
    // posterior's length check comes before the model call and keeps that true.
    for (std::size_t i = 0; i < x.size(); ++i) v += 0.5 * a[i] * x[i] * x[i] + b[i] * x[i];
    return v;
  };
  m.g = [a, b](std::span<const double> x) -> Result<std::vector<double>> {
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = a[i] * x[i] + b[i];
    return g;
  };
  return m;
}

// A failing model: both operations give the error.
FnModel failing(std::uint64_t n, kr::Bounds bounds, Error e) {
  FnModel m;
  m.n = n;
  m.bounds = std::move(bounds);
  // The error is captured by value and handed out afresh on each call, so a test can compare what
  // comes back with the error it put in.
  m.f = [e](std::span<const double>) -> Result<double> { return kr::fail(e); };
  m.g = [e](std::span<const double>) -> Result<std::vector<double>> { return kr::fail(e); };
  return m;
}

std::string message_of(const Error& e) { return e.message(); }

// ---------------------------------------------------------------------------------------
// Construction and priors

TEST(PosteriorConstruction, EachBoundsPairGetsItsMap) {
  struct Case {
    kr::Bound bounds;
    double z;
    double theta;
  };
  // The logistic function at 0.5, about 0.6225. The interval (-10, 10) therefore maps z = 0.5 to
  // -10 + 20 * 0.6225, about 2.449.
  const double s = 1.0 / (1.0 + std::exp(-0.5));
  // A NaN end counts as no bound: (NaN, 5) acts like (-inf, 5) and (1, NaN) like (1, inf). Pairs
  // that enclose no interval, whether equal, reversed or infinite on the wrong side, leave the
  // value unchanged.
  const Case cases[] = {
      {{-kInf, kInf}, 0.7, 0.7},
      {{0.0, kInf}, 0.5, std::exp(0.5)},
      {{-0.0, kInf}, 0.5, std::exp(0.5)},  // either zero is the exp map, never softplus
      {{1e-12, kInf}, 0.5, 1e-12 + std::exp(0.5)},
      {{2.0, kInf}, 0.5, 2.0 + std::exp(0.5)},
      {{kNaN, 5.0}, 0.5, 5.0 - std::exp(0.5)},
      {{-kInf, 5.0}, 0.5, 5.0 - std::exp(0.5)},
      {{-10.0, 10.0}, 0.5, -10.0 + 20.0 * s},
      {{1.0, kNaN}, 0.5, 1.0 + std::exp(0.5)},
      {{3.0, 3.0}, 0.7, 0.7},  // equal bounds: not held fixed
      {{5.0, 1.0}, 0.7, 0.7},
      {{kInf, kInf}, 0.7, 0.7},
      {{0.0, -kInf}, 0.7, 0.7},
  };
  for (const Case& c : cases) {
    const FnModel m = quadratic({1.0}, {0.0}, {c.bounds});
    const auto view = kr::core::make_model_view(m);
    const Posterior p(*view);
    auto theta = p.to_constrained(std::vector<double>{c.z});
    ASSERT_TRUE(theta);
    EXPECT_NEAR((*theta)[0], c.theta, 1e-12) << c.bounds.first << ", " << c.bounds.second;
    // Only the exact pair (-inf, inf) may make the transform report itself as the identity. The
    // pair (3, 3) also maps 0.7 to 0.7, yet is_identity() must be false for it, so the flag says
    // more than that the values pass through.
    const bool open = c.bounds.first == -kInf && c.bounds.second == kInf;
    EXPECT_EQ(p.transform().is_identity(), open) << c.bounds.first << ", " << c.bounds.second;
  }
}

TEST(PosteriorConstruction, BoundsListIsFittedToTheDimension) {
  // One pair for three parameters: the first gets the exp map, so z = 0 becomes 1, and the missing
  // pairs count as unbounded, so -3 and 4 pass through.
  FnModel short_list = quadratic({1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, {{0.0, kInf}});
  const auto v1 = kr::core::make_model_view(short_list);
  const Posterior p1(*v1);
  EXPECT_EQ(p1.transform().size(), 3u);
  EXPECT_EQ(*p1.to_constrained(std::vector<double>{0.0, -3.0, 4.0}), (std::vector<double>{1.0, -3.0, 4.0}));

  // The surplus pair is the one with a real bound. If it were kept, the transform would have size
  // 2 and would no longer be the identity.
  FnModel long_list = quadratic({1.0}, {0.0}, {{-kInf, kInf}, {0.0, kInf}});
  const auto v2 = kr::core::make_model_view(long_list);
  const Posterior p2(*v2);
  EXPECT_EQ(p2.transform().size(), 1u);
  EXPECT_TRUE(p2.transform().is_identity());

  // Dimension 0 must work through every method: no priors still counts as all flat, and the maps
  // return empty vectors rather than errors.
  FnModel empty = quadratic({}, {}, {});
  const auto v3 = kr::core::make_model_view(empty);
  const Posterior p3(*v3);
  EXPECT_EQ(p3.transform().size(), 0u);
  EXPECT_TRUE(p3.priors().empty());
  EXPECT_TRUE(p3.all_priors_flat());
  EXPECT_TRUE(p3.validate_theta_len({}));
  EXPECT_TRUE(p3.to_constrained({})->empty());
  EXPECT_TRUE(p3.to_unconstrained({})->empty());
}

TEST(PosteriorConstruction, SetPriorsChecksTheLengthAndKeepsTheFlatFlag) {
  const FnModel m = quadratic({1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, {});
  const auto view = kr::core::make_model_view(m);
  Posterior p(*view);
  // A new posterior starts with one flat prior per parameter, so it can be evaluated without any
  // call to set_priors.
  EXPECT_EQ(p.priors(), std::vector<Prior>(3, Prior::flat()));
  EXPECT_TRUE(p.all_priors_flat());

  // Two priors for three parameters are refused, with the given length first in the message and
  // the model's dimension second.
  auto bad = p.set_priors({Prior::normal(0.0, 1.0), Prior::normal(0.0, 1.0)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: priors length must match model.dim(): 2 != 3");

  ASSERT_TRUE(p.set_priors({Prior::flat(), Prior::normal(1.0, 0.0), Prior::flat()}));  // width 0 accepted here
  EXPECT_FALSE(p.all_priors_flat());
  // The flag has to be worked out again on each successful call; one that could only turn false
  // would stay wrong here after the normal prior is replaced.
  ASSERT_TRUE(p.set_priors(std::vector<Prior>(3, Prior::flat())));
  EXPECT_TRUE(p.all_priors_flat());
}

// ---------------------------------------------------------------------------------------
// Parameter maps

TEST(PosteriorMaps, ChecksComeInOrderAndNameNoIndex) {
  const FnModel m3 = quadratic({1, 1, 1}, {0, 0, 0}, {});
  const auto v3 = kr::core::make_model_view(m3);
  const Posterior p3(*v3);
  // Wrong in both length and content, so the message shows which check runs first: the length is
  // reported and the NaN is never mentioned.
  const std::vector<double> four_with_nan{0.0, 1.0, 2.0, kNaN};
  EXPECT_EQ(message_of(p3.to_constrained(four_with_nan).error()), "expected z length = model.dim() = 3, got 4");
  EXPECT_EQ(message_of(p3.to_unconstrained(four_with_nan).error()),
            "expected theta length = model.dim() = 3, got 4");
  EXPECT_EQ(message_of(p3.validate_theta_len(four_with_nan).error()),
            "expected theta length = model.dim() = 3, got 4");

  const FnModel m2 = quadratic({1, 1}, {0, 0}, {{0.0, kInf}, {-kInf, kInf}});
  const auto v2 = kr::core::make_model_view(m2);
  const Posterior p2(*v2);
  // The length is right and the infinity sits on the unbounded coordinate, so the finiteness check
  // must cover identity coordinates too. The expected messages differ only in naming z or theta,
  // the scale of the input.
  const std::vector<double> inf_at_end{0.0, kInf};
  const auto ez = p2.to_constrained(inf_at_end).error();
  EXPECT_EQ(ez.kind(), ErrorKind::Validation);
  EXPECT_EQ(ez.message(), "z must contain only finite values");
  EXPECT_EQ(message_of(p2.to_unconstrained(inf_at_end).error()), "theta must contain only finite values");
  EXPECT_EQ(message_of(p2.validate_theta_len(inf_at_end).error()), "theta must contain only finite values");
}

TEST(PosteriorMaps, MappedValuesAreNotExamined) {
  const FnModel m = quadratic({1, 1}, {0, 0}, {{0.0, kInf}, {-kInf, kInf}});
  const auto view = kr::core::make_model_view(m);
  const Posterior p(*view);
  // The exp map overflows, a point outside (0, inf) maps back to NaN; neither fails.
  EXPECT_EQ((*p.to_constrained(std::vector<double>{1000.0, 1.0}))[0], kInf);
  // log(-1) is NaN and comes back inside a successful result, so a caller who passes a theta
  // outside the bounds has to look at the values, not only at the status.
  EXPECT_TRUE(std::isnan((*p.to_unconstrained(std::vector<double>{-1.0, 1.0}))[0]));
  // -0 and subnormals are finite; the identity coordinate passes through unchanged.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // exp(-0) is exactly 1, and the smallest subnormal must come through without being flushed to
  // zero, hence the exact comparisons.
  auto theta = p.to_constrained(std::vector<double>{-0.0, tiny});
  ASSERT_TRUE(theta);
  EXPECT_EQ((*theta)[0], 1.0);
  EXPECT_EQ((*theta)[1], tiny);
  EXPECT_EQ((*p.to_unconstrained(std::vector<double>{2.0, -0.0}))[1], -0.0);
}

// ---------------------------------------------------------------------------------------
// Log density and gradient on the parameter scale

// Posterior over a one-or-more-parameter quadratic with the given priors.
struct Fixture : kr::test::PosteriorOver<FnModel> {
  // The base builds the model and its posterior first; only then can the priors be set, and their
  // number must equal the model's dimension. EXPECT is used because a fatal ASSERT returns from
  // the function and cannot stand in a constructor.
  Fixture(FnModel m, std::vector<Prior> priors) : PosteriorOver(std::move(m)) {
    EXPECT_TRUE(post->set_priors(std::move(priors)));
  }
};

TEST(PosteriorDensity, ErrorsComeInOrderOfPrecedence) {
  // Every case carries these invalid widths, so each earlier error has to win against one that is
  // already waiting behind it.
  const std::vector<Prior> zero_width(3, Prior::normal(0.0, 0.0));
  struct Case {
    const char* what;
    FnModel model;
    std::vector<double> theta;
    std::string message;
    // Whether the model may have been asked at all: the length and finiteness checks must stop the
    // evaluation before the model runs, while the width check comes after it.
    bool model_called;
  };
  const Error model_error = Error::computation("model broke");
  std::vector<Case> cases;
  cases.push_back({"length beats NaN", quadratic({1, 1, 1}, {0, 0, 0}, {}), {kNaN, 1.0},
                   "expected theta length = model.dim() = 3, got 2", false});
  cases.push_back({"finiteness beats a bad width", quadratic({1, 1, 1}, {0, 0, 0}, {}), {1.0, -kInf, 0.0},
                   "theta must contain only finite values", false});
  cases.push_back({"a failing model hides a bad width", failing(3, {}, model_error), {1.0, 2.0, 3.0},
                   "model broke", true});
  cases.push_back({"bad width after the model", quadratic({1, 1, 1}, {0, 0, 0}, {}), {1.0, 2.0, 3.0},
                   "Normal prior width must be finite and > 0, got 0", true});
  // The loop takes each case by non-const reference because its model is moved into the fixture;
  // the remaining fields stay readable and the model is used once.
  for (Case& c : cases) {
    Fixture fx(std::move(c.model), zero_width);
    auto lp = fx.post->logpdf(c.theta);
    ASSERT_FALSE(lp) << c.what;
    EXPECT_EQ(lp.error().message(), c.message) << c.what;
    // Read between the two evaluations, so the count belongs to logpdf alone; after the grad call
    // below it could no longer tell which of them reached the model.
    EXPECT_EQ(fx.model.calls > 0, c.model_called) << c.what;
    auto g = fx.post->grad(c.theta);
    ASSERT_FALSE(g) << c.what;
    EXPECT_EQ(g.error().message(), c.message) << c.what;
  }
}

TEST(PosteriorDensity, WidthMessagesNameTheFirstBadWidth) {
  // The smallest subnormal is finite and above 0, so it passes as a valid width on parameter 0,
  // and the message has to come from parameter 1.
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double width;
    const char* text;
  };
  // The text keeps the sign of a negative zero and spells the special values as NaN and inf, so
  // the message shows the width as it was given.
  const Case cases[] = {{0.0, "0"}, {-0.0, "-0"}, {kNaN, "NaN"}, {kInf, "inf"}, {-1.0, "-1"}, {-2.5, "-2.5"}};
  for (const Case& c : cases) {
    // A good width first, the bad one on parameter 1 and another bad one on parameter 3.
    Fixture fx(quadratic({1, 1, 1, 1}, {0, 0, 0, 0}, {}),
               {Prior::normal(0.0, tiny), Prior::normal(0.0, c.width), Prior::flat(), Prior::normal(0.0, 0.0)});
    const std::vector<double> theta{0.0, 1.0, 2.0, 3.0};
    const std::string want = std::string("Normal prior width must be finite and > 0, got ") + c.text;
    // display() puts the kind in front of the text, while message() below is the text alone. Both
    // forms are compared, so a change of kind would show here.
    EXPECT_EQ(fx.post->logpdf(theta).error().display(), "Validation error: " + want);
    EXPECT_EQ(fx.post->grad(theta).error().message(), want);
    // The model has no bounds, so z and theta are the same numbers and one vector serves both
    // scales.
    EXPECT_EQ(fx.post->logpdf_grad_unconstrained(theta).error().message(), want);
  }
}

TEST(PosteriorDensity, NormalPriorTermsAndTheirEdges) {
  // nll = 0.5 x0 + 2 x1 + x2^2/2 (gradient 0.5, 2, x2).
  FnModel m = quadratic({0, 0, 1}, {0.5, 2, 0}, {});
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* what;
    Prior prior;      // on parameter 0
    double theta0;
    double lp_term;   // added to -nll
    double g_term;    // added to -grad_nll[0]
  };
  // The prior adds -0.5 t^2 with t = (theta - center) / width and no normalising constant. First
  // case: t = (3 - 1) / 2 = 1 gives -0.5, and the slope is -(3 - 1) / 4 = -0.5. In the last case t
  // * t = 2.25e308 would overflow, but (-0.5 * t) * t is -1.125e308 and stays finite, so the order
  // of the product matters.
  const Case cases[] = {
      {"center 1 width 2 at 3", Prior::normal(1.0, 2.0), 3.0, -0.5, -0.5},
      {"at its center", Prior::normal(3.0, 0.1), 3.0, 0.0, 0.0},
      {"smallest width, distance 1", Prior::normal(0.0, tiny), 1.0, -kInf, -kInf},
      {"infinite center", Prior::normal(kInf, 1.0), 1.0, -kInf, kInf},
      {"huge but finite distance", Prior::normal(0.0, 1.0), 1.5e154, -0.5 * 1.5e154 * 1.5e154, -1.5e154},
  };
  for (const Case& c : cases) {
    // The same model with and without the prior isolates the prior's share. In the first case the
    // bare value is 0.46875 and the prior takes it to -0.03125, while entry 0 of the gradient goes
    // from -0.5 to -1.
    Fixture bare(m, std::vector<Prior>(3, Prior::flat()));
    Fixture with(m, {c.prior, Prior::flat(), Prior::flat()});
    const std::vector<double> theta{c.theta0, -1.0, 0.25};
    const double lp0 = *bare.post->logpdf(theta);
    const std::vector<double> g0 = *bare.post->grad(theta);
    const double lp = *with.post->logpdf(theta);
    const std::vector<double> g = *with.post->grad(theta);
    // Compared exactly, so the prior term must be added to the finished -nll in one step; another
    // order of summation could change the last bit.
    EXPECT_EQ(lp, lp0 + c.lp_term) << c.what;
    EXPECT_EQ(g[0], g0[0] + c.g_term) << c.what;
    EXPECT_EQ(g[1], g0[1]) << c.what;
    if (std::isfinite(c.lp_term)) {
      EXPECT_TRUE(std::isfinite(lp)) << c.what;
    }
  }
  // Width subnormal at the center: 0 / 0 in the gradient, without an error.
  Fixture at(m, {Prior::normal(1.0, tiny), Prior::flat(), Prior::flat()});
  // The width itself passes the check because it is above 0, but its square underflows to 0, and
  // so does the distance from the center.
  EXPECT_TRUE(std::isnan((*at.post->grad(std::vector<double>{1.0, 0.0, 0.0}))[0]));
}

TEST(PosteriorDensity, FlatPriorsGiveTheNegatedModelExactly) {
  FnModel m = quadratic({1, 1}, {0, 0}, {});
  // Only the value is replaced; the quadratic gradient stays. An infinite nll is not an error, it
  // becomes log density -inf, and the gradient is still reported from the model.
  m.f = [](std::span<const double>) -> Result<double> { return kInf; };
  Fixture fx(m, std::vector<Prior>(2, Prior::flat()));
  EXPECT_EQ(*fx.post->logpdf(std::vector<double>{0.0, 2.0}), -kInf);
  // Entry 0 tells a skipped prior from an added zero: negating 0 gives -0, and adding +0 to that
  // would turn it back into +0. An equality check cannot see the difference, so the sign bit is
  // read.
  const auto g = *fx.post->grad(std::vector<double>{0.0, 2.0});
  EXPECT_EQ(g[1], -2.0);
  EXPECT_TRUE(std::signbit(g[0]));  // model entry 0 becomes -0
  // Outside the bounds is not refused on the parameter scale.
  FnModel bounded = quadratic({1}, {0}, {{0.0, 1.0}});
  Fixture fb(bounded, {Prior::flat()});
  // The model is evaluated at -3 as it stands, (-3)^2 / 2 = 4.5 negated. On this scale the bounds
  // play no part; they only shape the map from z.
  EXPECT_EQ(*fb.post->logpdf(std::vector<double>{-3.0}), -4.5);
}

// The parameter-scale log density as a model, for the shared gradient check.
struct ParameterScale {
  // Held by reference, so the wrapper must not outlive the posterior it was made from.
  const Posterior& post;
  std::vector<double> parameter_init() const { return post.model().parameter_init(); }
  std::vector<std::string> parameter_names() const { return post.model().parameter_names(); }
  kr::Bounds parameter_bounds() const { return post.model().parameter_bounds(); }
  std::uint64_t dim() const { return post.model().dim(); }
  Result<double> nll(std::span<const double> x) const {
    auto lp = post.logpdf(x);
    if (!lp) return kr::fail(lp.error());
    // The sign is turned back so that the result is an nll again. The gradient below is turned in
    // the same way; changing only one of them would make each comparison fail by sign.
    return -*lp;
  }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    auto g = post.grad(x);
    if (!g) return kr::fail(g.error());
    for (double& v : *g) v = -v;
    return g;
  }
};

// The unconstrained log density as a model of z.
struct UnconstrainedScale {
  const Posterior& post;
  std::vector<double> parameter_init() const { return std::vector<double>(dim(), 0.0); }
  std::vector<std::string> parameter_names() const { return {}; }
  // Every z is allowed, so no coordinate of the wrapper carries a bound, whatever the bounds of
  // the model underneath.
  kr::Bounds parameter_bounds() const { return kr::Bounds(dim(), {-kInf, kInf}); }
  std::uint64_t dim() const { return post.model().dim(); }
  Result<double> nll(std::span<const double> z) const {
    auto r = post.logpdf_grad_unconstrained(z);
    if (!r) return kr::fail(r.error());
    // Value and gradient come from one call, and each wrapper method keeps one half. Comparing
    // them by differences checks that the log-Jacobian in the value and its slope in the gradient
    // belong together.
    return -r->first;
  }
  Result<std::vector<double>> grad_nll(std::span<const double> z) const {
    auto r = post.logpdf_grad_unconstrained(z);
    if (!r) return kr::fail(r.error());
    for (double& v : r->second) v = -v;
    // The vector is a member of the local result, which a plain return would copy; the move hands
    // it over instead.
    return std::move(r->second);
  }
};

// A non-quadratic model on five parameters, one of each bounds kind.
FnModel five_kinds() {
  FnModel m;
  m.n = 5;
  // In order: identity, exp, shifted exp, reflected exp and sigmoid. Parameter 1 must stay
  // positive because the model takes its logarithm, which the exp map ensures for moderate z.
  m.bounds = {{-kInf, kInf}, {0.0, kInf}, {-2.0, kInf}, {-kInf, 3.0}, {-1.0, 4.0}};
  m.f = [](std::span<const double> x) -> Result<double> {
    // The products x0 * x2 and (x4 - 1)^2 * x1 tie parameters with different maps together, so an
    // entry scaled by its neighbour's Jacobian would show up in the gradient check.
    return std::pow(x[0] - 0.3, 4) + x[1] - 2.0 * std::log(x[1]) + 0.5 * (x[2] + 1.0) * (x[2] + 1.0) +
           x[0] * x[2] + std::exp(0.3 * (x[3] - 3.0)) - 0.2 * x[3] + (x[4] - 1.0) * (x[4] - 1.0) * x[1];
  };
  m.g = [](std::span<const double> x) -> Result<std::vector<double>> {
    return std::vector<double>{4.0 * std::pow(x[0] - 0.3, 3) + x[2],
                               1.0 - 2.0 / x[1] + (x[4] - 1.0) * (x[4] - 1.0),
                               (x[2] + 1.0) + x[0],
                               0.3 * std::exp(0.3 * (x[3] - 3.0)) - 0.2,
                               2.0 * (x[4] - 1.0) * x[1]};
  };
  return m;
}

TEST(PosteriorGradient, MatchesFiniteDifferencesOnBothScales) {
  // Parameter 1 stays flat even in the run with priors, so flat and normal priors are mixed in one
  // evaluation.
  const std::vector<Prior> priors{Prior::normal(0.5, 2.0), Prior::flat(), Prior::normal(-1.0, 0.7),
                                  Prior::normal(1.0, 3.0), Prior::normal(2.0, 0.5)};
  for (const bool with_priors : {false, true}) {
    Fixture fx(five_kinds(), with_priors ? priors : std::vector<Prior>(5, Prior::flat()));
    const ParameterScale ps{*fx.post};
    // Each value lies strictly inside its own bounds, away from the edge, so the differences stay
    // where the model is defined.
    EXPECT_TRUE(kr::test::gradient_check(ps, std::vector<double>{0.7, 1.3, -0.5, 1.0, 2.5}));
    const UnconstrainedScale us{*fx.post};
    // Points on both sides of zero reach the bent parts of the maps: z = -3 and z = 4 on the last
    // coordinate give theta of about -0.76 and 3.91 in the interval (-1, 4).
    for (const std::vector<double>& z : {std::vector<double>{0.1, 0.2, -0.3, 0.4, 0.5},
                                         std::vector<double>{-1.5, -2.0, 1.7, -1.1, -3.0},
                                         std::vector<double>{2.0, 1.5, 0.0, 2.2, 4.0}}) {
      EXPECT_TRUE(kr::test::gradient_check(us, z)) << "priors " << with_priors;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Unconstrained scale: change of variables

// Simpson's rule on [a, b] with n (even) intervals.
double simpson(const std::function<double(double)>& f, double a, double b, int n) {
  // n must be even, because the weights run 1, 4, 2, ..., 4, 1 and each pair of intervals shares
  // one parabola. Each node is computed from its index, so rounding does not build up over the
  // 40000 steps.
  const double h = (b - a) / n;
  double s = f(a) + f(b);
  for (int i = 1; i < n; ++i) s += f(a + i * h) * (i % 2 == 1 ? 4.0 : 2.0);
  return s * h / 3.0;
}

TEST(PosteriorChangeOfVariables, DensityOnZCarriesTheProbabilityOfTheta) {
  // For every map, a normalised density on theta's interval (nll = -log density) with a
  // known distribution function. exp(log p(z)) integrated over z up to z0 must give the
  // probability of theta <= theta(z0) (or >= for the decreasing upper-bounded map).
  struct Case {
    const char* what;
    kr::Bound bounds;
    // Must include its normalising constant, or the total over z would not be 1. For the
    // triangular case 2 (t + 1) / 25 integrates over (-1, 4) to 25 / 25 = 1.
    std::function<double(double)> log_density;  // of theta
    std::function<double(double)> cdf;          // P(theta <= t)
    bool decreasing;
  };
  const double pi = std::acos(-1.0);
  const Case cases[] = {
      {"identity: normal(1, 2)", {-kInf, kInf},
       [=](double t) { return -0.5 * std::pow((t - 1.0) / 2.0, 2) - std::log(2.0 * std::sqrt(2.0 * pi)); },
       [](double t) { return 0.5 * std::erfc(-(t - 1.0) / (2.0 * std::sqrt(2.0))); }, false},
      {"exp: gamma(2, 1)", {0.0, kInf}, [](double t) { return std::log(t) - t; },
       [](double t) { return 1.0 - (1.0 + t) * std::exp(-t); }, false},
      {"lower bounded: 3 + exponential(0.5)", {3.0, kInf},
       [](double t) { return std::log(0.5) - 0.5 * (t - 3.0); },
       [](double t) { return 1.0 - std::exp(-0.5 * (t - 3.0)); }, false},
      {"upper bounded: 2 - exponential(1.5)", {-kInf, 2.0},
       [](double t) { return std::log(1.5) - 1.5 * (2.0 - t); },
       [](double t) { return std::exp(-1.5 * (2.0 - t)); }, true},
      {"sigmoid: triangular on (-1, 4)", {-1.0, 4.0},
       [](double t) { return std::log(2.0 * (t + 1.0) / 25.0); },
       [](double t) { return std::pow((t + 1.0) / 5.0, 2); }, false},
  };
  for (const Case& c : cases) {
    FnModel m;
    m.bounds = {c.bounds};
    const auto ld = c.log_density;
    m.f = [ld](std::span<const double> x) -> Result<double> { return -ld(x[0]); };
    // A placeholder gradient: the fused evaluation asks for one, but only the value is used in
    // these integrals.
    m.g = [](std::span<const double>) -> Result<std::vector<double>> { return std::vector<double>{0.0}; };
    const auto view = kr::core::make_model_view(m);
    const Posterior p(*view);
    // A failed evaluation is reported and returns NaN, which carries through the sum, so the
    // integral cannot pass with points left out.
    auto density_z = [&](double z) {
      auto r = p.logpdf_grad_unconstrained(std::vector<double>{z});
      EXPECT_TRUE(r) << c.what;
      return r ? std::exp(r->first) : kNaN;
    };
    // Without the log-Jacobian this would integrate the density of theta over z and miss 1. The
    // cut at 40 costs next to nothing: the slowest tails fall like exp(-|z|), about 4e-18 there.
    EXPECT_NEAR(simpson(density_z, -40.0, 40.0, 40000), 1.0, 1e-9) << c.what;
    for (const double z0 : {-1.0, 0.3, 1.2}) {
      // The partial integrals catch a map or Jacobian that gets only the total right. For the
      // gamma case z0 = 0.3 gives theta0 = 1.350, and 1 - 2.350 * exp(-1.350) is about 0.391.
      const double theta0 = (*p.to_constrained(std::vector<double>{z0}))[0];
      const double mass = simpson(density_z, -40.0, z0, 20000);
      // The upper-bounded map is 2 - exp(z), so z below z0 means theta above theta0, and the mass
      // collected is the upper tail.
      const double want = c.decreasing ? 1.0 - c.cdf(theta0) : c.cdf(theta0);
      EXPECT_NEAR(mass, want, 1e-9) << c.what << " at z = " << z0;
    }
  }
}

TEST(PosteriorChangeOfVariables, SoftplusMapCarriesTheProbabilityToo) {
  // The posterior never chooses softplus; its log-Jacobian is the same identity.
  const auto b = kr::prob::ParameterTransform::bijector_for(0.5, kInf, true);
  auto density_z = [&](double z) {
    const double t = b->forward(z);
    return std::exp(std::log(t - 0.5) - (t - 0.5) + b->log_abs_det_jacobian(z));  // gamma(2, 1) shifted
  };
  EXPECT_NEAR(simpson(density_z, -60.0, 40.0, 40000), 1.0, 1e-9);
  // The shift of 0.5 is taken off first, so the distribution function of the plain gamma(2, 1)
  // applies.
  const double t0 = b->forward(0.4) - 0.5;
  EXPECT_NEAR(simpson(density_z, -60.0, 0.4, 20000), 1.0 - (1.0 + t0) * std::exp(-t0), 1e-9);
}

TEST(PosteriorUnconstrained, WorkedExampleOfTheExpMap) {
  FnModel m = quadratic({0.0}, {1.0}, {{0.0, kInf}});  // nll(theta) = theta
  const auto view = kr::core::make_model_view(m);
  const Posterior p(*view);
  // At z = 0 theta is 1, so log p = -1 + 0 and the gradient is -1 * 1 + 1 = 0: the slope of the
  // log-Jacobian cancels the model's exactly. At z = 1 theta is e, and both the value and the
  // gradient are 1 - e.
  auto at0 = *p.logpdf_grad_unconstrained(std::vector<double>{0.0});
  EXPECT_EQ(at0.first, -1.0);
  EXPECT_EQ(at0.second[0], 0.0);
  const double e = std::exp(1.0);
  auto at1 = *p.logpdf_grad_unconstrained(std::vector<double>{1.0});
  EXPECT_DOUBLE_EQ(at1.first, 1.0 - e);
  EXPECT_DOUBLE_EQ(at1.second[0], 1.0 - e);
}

TEST(PosteriorUnconstrained, PriorsEnterOnTheParameterScaleBeforeTheChainRule) {
  // theta = lo + exp(z) with lo = 1; nll = 0; prior normal(1, 2) at theta = 3 (z = ln 2):
  // log p = -0.5 + z, gradient (-0.5) * 2 + 1 = 0.
  FnModel m = quadratic({0.0, 1.0}, {0.0, 0.0}, {{1.0, kInf}, {-kInf, kInf}});
  const auto view = kr::core::make_model_view(m);
  Posterior p(*view);
  ASSERT_TRUE(p.set_priors({Prior::normal(1.0, 2.0), Prior::flat()}));
  const double z = std::log(2.0);
  auto r = *p.logpdf_grad_unconstrained(std::vector<double>{z, 0.5});
  // The 0.125 is the model's share from the second parameter, 0.5 * 0.5^2; the first parameter
  // enters only through its prior and the log-Jacobian, which is z itself.
  EXPECT_DOUBLE_EQ(r.first, -0.5 + z - 0.125);
  // exp(log 2) may miss 2 by a rounding step, so the cancellation is checked with a tolerance.
  EXPECT_NEAR(r.second[0], 0.0, 1e-15);
  EXPECT_EQ(r.second[1], -0.5);  // unbounded coordinate: g * 1 + 0
}

TEST(PosteriorUnconstrained, PointsOutsideTheSupportGiveMinusInfinity) {
  // Kind and wording decide together whether an error means a point outside the support. The other
  // two cases each change one of them and must come back as errors, so rewording this message in a
  // model changes how a sampler sees the point.
  const Error not_finite = Error::validation("params must contain only finite values");
  struct Case {
    const char* what;
    Error error;
    bool minus_inf;
  };
  const Case cases[] = {
      {"Validation with the phrase", not_finite, true},
      {"the phrase under another kind", Error::computation("params must contain only finite values"), false},
      {"Validation with other words", Error::validation("params must be finite"), false},
  };
  // Once without bounds and once with a mapped coordinate, because the two take separate roads
  // through the evaluation and both must apply the rule.
  for (const kr::Bounds& bounds : {kr::Bounds{}, kr::Bounds{{0.0, kInf}, {-kInf, kInf}}}) {
    for (const Case& c : cases) {
      const FnModel m = failing(2, bounds, c.error);
      const auto view = kr::core::make_model_view(m);
      const Posterior p(*view);
      auto r = p.logpdf_grad_unconstrained(std::vector<double>{0.5, 0.5});
      if (c.minus_inf) {
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->first, -kInf);
        // The gradient keeps the full length and is zero, so a caller can go on with it without a
        // special case.
        EXPECT_EQ(r->second, std::vector<double>(2, 0.0));
      } else {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
      }
    }
  }
  // A non-finite z is outside the support before the model is asked; a wrong length
  // fails first.
  const FnModel m = failing(2, {}, Error::computation("never asked"));
  const auto view = kr::core::make_model_view(m);
  const Posterior p(*view);
  auto r = p.logpdf_grad_unconstrained(std::vector<double>{kNaN, 0.0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, -kInf);
  EXPECT_EQ(r->second.size(), 2u);
  // The model would answer with a computation error, so the -inf above already shows it was not
  // consulted; the counter confirms it.
  EXPECT_EQ(m.calls, 0);
  EXPECT_EQ(p.logpdf_grad_unconstrained(std::vector<double>{kNaN, 0.0, 1.0}).error().message(),
            "expected z length = model.dim() = 2, got 3");
  // Dimension 0: the unbounded road with -nll.
  FnModel empty = quadratic({}, {}, {});
  // An empty quadratic sums to 0, which would not show whether the model's value got through; 2.5
  // does.
  empty.f = [](std::span<const double>) -> Result<double> { return 2.5; };
  const auto ve = kr::core::make_model_view(empty);
  auto re = Posterior(*ve).logpdf_grad_unconstrained({});
  ASSERT_TRUE(re);
  EXPECT_EQ(re->first, -2.5);
  EXPECT_TRUE(re->second.empty());
}

// ---------------------------------------------------------------------------------------
// The view path against direct calls

nlohmann::json small_workspace() {
  // Three modifier types bring different kinds of parameters: a free signal strength, a
  // normalisation with a constraint, and a shapesys, which in HistFactory has one parameter per
  // bin.
  return nlohmann::json::parse(R"({
    "channels": [{"name": "sr", "samples": [
      {"name": "signal", "data": [5.0, 10.0, 3.0],
       "modifiers": [{"name": "mu", "type": "normfactor", "data": null}]},
      {"name": "background", "data": [50.0, 60.0, 40.0],
       "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.85}},
                     {"name": "uncorr", "type": "shapesys", "data": [5.0, 6.0, 4.0]}]}]}],
    "observations": [{"name": "sr", "data": [58.0, 75.0, 41.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0"})");
}

// Compares the posterior with the model called directly, to the last bit. theta must lie strictly
// inside the bounds, or its z is not finite and the evaluation stops before the model.
template <class M>
void expect_view_path_is_the_direct_call(const M& model, const std::vector<double>& theta) {
  const auto view = kr::core::make_model_view(model);
  const Posterior p(*view);
  EXPECT_EQ(*p.logpdf(theta), -*model.nll(theta));
  std::vector<double> g = *model.grad_nll(theta);
  for (double& v : g) v = -v;
  EXPECT_EQ(*p.grad(theta), g);

  // Unconstrained: the model's own fused evaluation on its own prepared state, mapped by
  // hand with the same bijectors.
  const std::vector<double> z = *p.to_unconstrained(theta);
  // The direct call uses theta mapped back from z, not the theta passed in. The round trip may
  // change the last bit, and the posterior only ever sees the z side.
  const std::vector<double> mapped = p.transform().forward(z);
  auto state = kr::core::prepare_state(model);
  const kr::NllGrad direct = *kr::core::nll_grad_prepared(model, state, mapped);
  const auto& t = p.transform();
  double lp = -direct.first;
  // The order of the additions is part of what is compared: first -nll, then the log-Jacobian.
  // Floating-point sums depend on their order, so a regrouping in the posterior would break the
  // exact equality below.
  lp = lp + t.log_abs_det_jacobian(z);
  std::vector<double> gz(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) {
    // The chain rule per coordinate: the negated model slope times dtheta/dz, then the slope of
    // the log-Jacobian. For the exp map both factors from the bijector are simple, exp(z) and 1.
    const double chain = -direct.second[i] * t.bijector(i).jacobian(z[i]);
    gz[i] = chain + t.bijector(i).grad_log_abs_det_jacobian(z[i]);
  }
  const LogDensityGrad via_view = *p.logpdf_grad_unconstrained(z);
  EXPECT_EQ(via_view.first, lp);
  EXPECT_EQ(via_view.second, gz);
}

// The in-place form the leapfrog steps use gives the allocating form's numbers and errors,
// bit for bit: values, gradients, points outside the support, model errors, lengths.
TEST(PosteriorUnconstrained, InPlaceFormGivesTheSameResults) {
  const std::vector<Prior> priors{Prior::normal(0.1, 2.0), Prior::flat(), Prior::normal(-1.0, 0.5),
                                  Prior::flat(), Prior::normal(2.0, 3.0)};
  struct Case {
    const char* what;
    FnModel model;
    std::vector<Prior> priors;
    std::vector<double> z;
  };
  const Error not_finite = Error::validation("params must contain only finite values");
  // An empty prior list here means that the posterior keeps its initial flat priors. The last five
  // cases end in -inf or an error, where the two forms could most easily drift apart.
  const std::vector<Case> cases = {
      {"bounded, flat", five_kinds(), {}, {0.4, -0.3, 1.2, 0.8, -0.6}},
      {"bounded, priors", five_kinds(), priors, {0.4, -0.3, 1.2, 0.8, -0.6}},
      {"unbounded, flat", quadratic({1, 2, 3}, {0.5, -1, 0.0}, {}), {}, {0.7, 1.3, -2.0}},
      {"unbounded, priors", quadratic({1, 2}, {0.5, -1}, {}), {Prior::normal(1.0, 0.5), Prior::flat()}, {0.7, 1.3}},
      {"z not finite", five_kinds(), {}, {0.4, kNaN, 1.2, 0.8, -0.6}},
      {"outside the support", failing(2, {{0.0, kInf}, {-kInf, kInf}}, not_finite), {}, {0.5, 0.5}},
      {"model error", failing(2, {}, Error::computation("broken")), {}, {0.5, 0.5}},
      {"bad prior width", quadratic({1}, {0}, {}), {Prior::normal(0.0, -1.0)}, {0.3}},
      {"wrong length", quadratic({1, 2}, {0, 0}, {}), {}, {0.3}},
  };
  for (const Case& c : cases) {
    const auto view = kr::core::make_model_view(c.model);
    Posterior p(*view);
    // Passing an empty list on would fail the length check, so set_priors is called only when the
    // case names priors.
    if (!c.priors.empty()) ASSERT_TRUE(p.set_priors(c.priors)) << c.what;
    const auto whole = p.logpdf_grad_unconstrained(c.z);
    // Filled with 7 so that an entry the call leaves unwritten stands out. This matters most
    // outside the support, where zeros must be written over the old contents.
    std::vector<double> grad(c.model.n, 7.0);
    const auto into = p.logpdf_grad_unconstrained_into(c.z, grad);
    ASSERT_EQ(whole.has_value(), into.has_value()) << c.what;
    if (!whole) {
      EXPECT_EQ(whole.error(), into.error()) << c.what;
      // After an error only the errors are compared; nothing is required of the contents of the
      // buffer.
      continue;
    }
    EXPECT_EQ(whole->first, *into) << c.what;
    EXPECT_EQ(whole->second, grad) << c.what;
  }
  // A gradient buffer of the wrong length is refused.
  const FnModel q = quadratic({1, 2}, {0, 0}, {});
  const auto view = kr::core::make_model_view(q);
  const Posterior p(*view);
  // The buffer belongs to the caller and is not resized, so its length is checked like that of z,
  // with a message of its own.
  std::vector<double> short_grad(1);
  EXPECT_EQ(p.logpdf_grad_unconstrained_into(std::vector<double>{0.1, 0.2}, short_grad).error().message(),
            "expected gradient length = model.dim() = 2, got 1");
}

TEST(PosteriorModelView, ViewPathGivesTheBitsOfADirectCall) {
  auto hf = kr::test::hf::build(small_workspace());
  ASSERT_TRUE(hf) << hf.error().display();
  std::vector<double> theta = hf->parameter_init();
  // Each parameter moves off its start value by a different amount, 0.03, 0.06, 0.09 and so on, so
  // entries in the wrong order would not go unnoticed.
  for (std::size_t i = 0; i < theta.size(); ++i) theta[i] += 0.03 * static_cast<double>(i + 1);
  expect_view_path_is_the_direct_call(*hf, theta);
  expect_view_path_is_the_direct_call(five_kinds(), {0.7, 1.3, -0.5, 1.0, 2.5});
  expect_view_path_is_the_direct_call(quadratic({1, 2}, {0.5, -1}, {}), {0.7, 1.3});

  // All-unbounded road: exactly -nll and -gradient of the fused evaluation.
  const FnModel q = quadratic({1, 2}, {0.5, -1}, {});
  const auto view = kr::core::make_model_view(q);
  const Posterior p(*view);
  const std::vector<double> x{0.7, 1.3};
  auto state = kr::core::prepare_state(q);
  kr::NllGrad direct = *kr::core::nll_grad_prepared(q, state, x);
  // Only the gradient is negated in place; the value is negated where it is compared. No Jacobian
  // term is added on this road, not even a zero.
  for (double& v : direct.second) v = -v;
  const LogDensityGrad r = *p.logpdf_grad_unconstrained(x);
  EXPECT_EQ(r.first, -direct.first);
  EXPECT_EQ(r.second, direct.second);
}

}  // namespace
