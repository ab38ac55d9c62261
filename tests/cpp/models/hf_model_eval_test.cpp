// Evaluations of the binned model from first principles: interpolations, expected
// yields, the negative log-likelihood terms, the tape gradient, the views, the copies
// with replaced data and the pyhf layout of the expected data.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compute/eval_mode.hpp"
#include "compute/simd.hpp"
#include "support/gradient_check.hpp"
#include "models/histfactory/model.hpp"

namespace {

namespace hf = kr::models::histfactory;
namespace mod = hf::modifier;
using hf::HistFactoryModel;

constexpr double kHalfLog2Pi = 0.9189385332046727;

hf::Parameter free_param(const std::string& name, double init = 1.0) {
  return {name, init, {0.0, 10.0}, false, std::nullopt, std::nullopt, std::nullopt};
}
hf::Parameter gauss_param(const std::string& name, double center = 0.0, double width = 1.0) {
  return {name, center, {-5.0, 5.0}, true, center, width, std::nullopt};
}

// One channel of one sample with the given modifiers and observations.
HistFactoryModel one_sample(std::vector<hf::Parameter> params, std::vector<double> nominal,
                            std::vector<hf::ModelModifier> mods, std::vector<double> observed) {
  HistFactoryModel m;
  m.poi_index = 0;
  m.parameters = std::move(params);
  hf::ModelChannel ch;
  ch.name = "c";
  ch.samples.push_back({"s", std::move(nominal), std::move(mods)});
  ch.observed = std::move(observed);
  m.channels.push_back(std::move(ch));
  return m;
}

// A model with every modifier kind, two channels, a shared ShapeSys, Gamma and
// LogNormal NormSys parameters and an unused parameter.
HistFactoryModel rich_model(hf::HistoSysInterpCode hcode, hf::NormSysInterpCode ncode) {
  HistFactoryModel m;
  m.poi_index = 0;
  m.parameters = {free_param("mu"),                     // 0
                  gauss_param("alpha_n"),               // 1
                  gauss_param("alpha_h"),               // 2
                  free_param("g[0]"),                   // 3 shapesys
                  free_param("g[1]"),                   // 4
                  gauss_param("st[0]", 1.0, 0.1),       // 5 staterror
                  gauss_param("st[1]", 1.0, 0.2),       // 6
                  gauss_param("lumi", 1.0, 0.02),       // 7
                  free_param("sf[0]"),                  // 8
                  free_param("sf[1]"),                  // 9
                  free_param("theta"),                  // 10 morphing
                  gauss_param("a_gamma", 1.0, 0.1),     // 11
                  gauss_param("a_logn", 0.0, 1.0),      // 12
                  free_param("unused")};                // 13
  m.parameters[11].constraint_kind = hf::ConstraintKind::gamma(0.1);
  m.parameters[11].bounds = {1e-10, 5.0};
  m.parameters[12].constraint_kind = hf::ConstraintKind::log_normal(0.05);
  hf::ModelChannel a;
  a.name = "A";
  a.samples.push_back({"sig", {3.0, 5.0}, {mod::NormFactor{0}, mod::Lumi{7}, mod::NormSys{1, 1.1, 0.85, ncode},
                                            mod::TemplateMorphing{{{1.0, 0.5, 0.1}, {2.0, -0.2}}, 10}}});
  a.samples.push_back({"bkg", {20.0, 30.0},
                       {mod::HistoSys{{23.0, 31.0}, {18.0, 28.5}, 2, hcode}, mod::ShapeSys{{3, 4}, {2.0, 3.0}, {20.0, 30.0}},
                        mod::StatError{{5, 6}, {1.0, 2.0}}, mod::NormSys{11, 1.2, 0.9, ncode},
                        mod::NormSys{12, 1.05, 0.97, ncode}}});
  a.observed = {25.0, 41.0};
  a.aux_constraints.push_back({{100.0, 100.0}, {100.0, 100.0}, 1, 1});
  hf::ModelChannel b;
  b.name = "B";
  b.samples.push_back({"bkg", {12.0, 0.0}, {mod::ShapeFactor{{8, 9}}, mod::ShapeSys{{3, 4}, {1.0, 1.0}, {12.0, 0.0}}}});
  b.observed = {10.0, 0.0};
  b.aux_constraints.push_back({{144.0, 1.0}, {144.0, 1.0}, 0, 1});
  m.channels = {std::move(a), std::move(b)};
  return m;
}

TEST(HfModelEval, NormSysInterpolations) {
  using hf::normsys_code1;
  using hf::normsys_code4;
  EXPECT_DOUBLE_EQ(normsys_code1(1.0, 1.1, 0.9), 1.1);
  EXPECT_DOUBLE_EQ(normsys_code1(-1.0, 1.1, 0.9), 0.9);
  EXPECT_DOUBLE_EQ(normsys_code1(2.0, 1.1, 0.9), 1.21);
  EXPECT_EQ(normsys_code4(0.0, 1.1, 0.9), 1.0);
  EXPECT_EQ(normsys_code4(1.0, 1.1, 0.9), std::exp(std::log(1.1)));
  EXPECT_EQ(normsys_code4(-2.0, 1.1, 0.9), std::exp(std::log(0.9) * 2.0));
  // Inside |alpha| < 1 the polynomial meets the exponential in value, slope and curvature.
  const double e = 1e-6;
  for (double s : {1.0, -1.0}) {
    const double in = normsys_code4(s * (1.0 - e), 1.3, 0.8);
    const double out = normsys_code4(s * (1.0 + e), 1.3, 0.8);
    EXPECT_NEAR(in, out, 1e-6);
  }
  // Non-positive factor: linear in both codes.
  EXPECT_EQ(normsys_code1(-1.0, 1.2, 0.0), 0.0);
  EXPECT_EQ(normsys_code4(-1.0, 1.2, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(normsys_code4(0.5, 1.2, 0.0), 1.1);
}

TEST(HfModelEval, ExpectedYieldsByModifier) {
  // HistoSys code 2 reproduces the templates at +-1, the nominal at 0, and continues
  // linearly outside.
  for (auto [alpha, want] : std::vector<std::pair<double, double>>{{1.0, 13.0}, {-1.0, 8.0}, {0.0, 10.0}, {2.0, 13.0 + 2.5 + 2 * 0.5}}) {
    auto m = one_sample({free_param("mu"), gauss_param("h")}, {10.0},
                        {mod::HistoSys{{13.0}, {8.0}, 1, hf::HistoSysInterpCode::Code2}}, {10.0});
    auto y = m.expected_data(std::vector<double>{1.0, alpha});
    ASSERT_TRUE(y);
    EXPECT_DOUBLE_EQ((*y)[0], want) << "alpha " << alpha;
  }
  // A NormSys on a Gamma parameter with r = 0.1 at 1.1 acts with alpha = 1.
  {
    auto m = one_sample({free_param("mu"), gauss_param("g", 1.0, 0.1)}, {10.0},
                        {mod::NormSys{1, 1.5, 0.5, hf::NormSysInterpCode::Code1}}, {10.0});
    m.parameters[1].constraint_kind = hf::ConstraintKind::gamma(0.1);
    auto y = m.expected_data(std::vector<double>{1.0, 1.1});
    ASSERT_TRUE(y);
    EXPECT_NEAR((*y)[0], 15.0, 1e-12);
  }
  // TemplateMorphing (1, 2, 3) at theta = 2: 17; a bin without coefficients gets 0.
  {
    auto m = one_sample({free_param("mu"), free_param("t")}, {5.0, 5.0}, {mod::TemplateMorphing{{{1, 2, 3}}, 1}},
                        {1.0, 1.0});
    auto y = m.expected_data(std::vector<double>{1.0, 2.0});
    ASSERT_TRUE(y);
    EXPECT_EQ(*y, (std::vector<double>{17.0, 0.0}));
  }
  // A ShapeSys with fewer gammas than bins leaves the other factors at 1.
  {
    auto m = one_sample({free_param("mu"), free_param("g")}, {5.0, 6.0}, {mod::ShapeSys{{1}, {1.0}, {5.0}}}, {1.0, 1.0});
    auto y = m.expected_data(std::vector<double>{1.0, 2.0});
    ASSERT_TRUE(y);
    EXPECT_EQ(*y, (std::vector<double>{10.0, 6.0}));
  }
  // Index checks name the alternative, even for a sample without bins.
  struct Bad {
    hf::ModelModifier m;
    std::string text;
  };
  for (const auto& bad : std::vector<Bad>{{mod::NormFactor{2}, "NormFactor param index out of range: idx=2 len=2"},
                                          {mod::Lumi{2}, "Lumi param index out of range: idx=2 len=2"},
                                          {mod::NormSys{2, 1.1, 0.9, hf::NormSysInterpCode::Code4},
                                           "NormSys param index out of range: idx=2 len=2"},
                                          {mod::HistoSys{{}, {}, 2, hf::HistoSysInterpCode::Code4p},
                                           "HistoSys param index out of range: idx=2 len=2"}}) {
    auto m = one_sample({free_param("mu"), free_param("x")}, {}, {bad.m}, {});
    m.channels[0].samples.insert(m.channels[0].samples.begin(), hf::ModelSample{"first", {1.0}, {}});
    auto y = m.expected_data(std::vector<double>{1.0, 1.0});
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().message(), bad.text);
  }
  auto m = rich_model(hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4);
  auto y = m.expected_data(std::vector<double>{1.0});
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().display(), "Validation error: Parameter length mismatch: expected 14, got 1");
}

TEST(HfModelEval, LikelihoodTerms) {
  // n = 3, yield 2: 2 - 3 ln 2 + ln 6; an empty bin with yield 0 adds the floor.
  auto m = one_sample({free_param("mu")}, {2.0, 0.0}, {mod::NormFactor{0}}, {3.0, 0.0});
  auto v = m.nll(std::vector<double>{1.0});
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(*v, (2.0 - 3.0 * std::log(2.0) + std::log(6.0)) + 1e-10);
  // Gaussian at its centre: ln sigma + ln(2 pi)/2, in both evaluations.
  auto g = one_sample({gauss_param("a", 0.0, 2.0)}, {1.0}, {}, {0.0});
  EXPECT_DOUBLE_EQ(*g.nll(std::vector<double>{0.0}), 1.0 + std::log(2.0) + kHalfLog2Pi);
  EXPECT_DOUBLE_EQ(*g.prepare().nll(std::vector<double>{0.0}), 1.0 + std::log(2.0) + kHalfLog2Pi);
  // Gamma, r = 0.5 at 1: 4 + 5 ln 0.25 + ln 24.
  auto gm = one_sample({gauss_param("k", 1.0, 0.5)}, {1.0}, {}, {0.0});
  gm.parameters[0].constraint_kind = hf::ConstraintKind::gamma(0.5);
  const double want = 1.0 + (4.0 + (5.0 * std::log(0.25) + std::log(24.0)));
  EXPECT_NEAR(*gm.nll(std::vector<double>{1.0}), want, 1e-13);
  EXPECT_NEAR(*gm.prepare().nll(std::vector<double>{1.0}), want, 1e-13);
  // Without the constrained flag the Gamma kind adds no term on any path (no builder makes
  // this pair; a model assembled by hand gets one value everywhere).
  gm.parameters[0].constrained = false;
  for (double k : {0.5, 1.0, 2.0}) {
    const std::vector<double> at{k};
    EXPECT_EQ(*gm.nll(at), 1.0);
    EXPECT_EQ(*gm.prepare().nll(at), 1.0);
    const auto prepared = gm.prepare();
    EXPECT_EQ(*gm.nll_grad_prepared(prepared, at), (kr::core::NllGrad{1.0, {0.0}}));
    EXPECT_EQ(*gm.gradient_reverse(at), std::vector<double>{0.0});
  }
  // Non-finite yields: +inf from the prepared evaluations; the model's own floors NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto f = one_sample({free_param("mu")}, {2.0}, {mod::NormFactor{0}}, {0.0});
  EXPECT_EQ(*f.prepare().nll(std::vector<double>{nan}), std::numeric_limits<double>::infinity());
  auto scratch = hf::NllScratch::for_model(f);
  EXPECT_EQ(*f.prepare().nll_reuse(std::vector<double>{std::numeric_limits<double>::infinity()}, scratch),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(*f.nll(std::vector<double>{nan}), 1e-10);
  // nll_reuse has no length check: the first index error stands.
  auto r = rich_model(hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4);
  auto rs = hf::NllScratch::for_model(r);
  std::vector<double> x = r.parameter_init();
  x.pop_back();
  EXPECT_TRUE(r.prepare().nll_reuse(x, rs)) << "the last parameter is read by nothing";
  x.pop_back();
  auto short_err = r.prepare().nll_reuse(x, rs);
  ASSERT_FALSE(short_err);
  EXPECT_EQ(short_err.error().message(), "NormSys param index out of range: idx=12 len=12");
}

TEST(HfModelEval, ModelPreparedReusedAndModesAgree) {
  for (auto hcode : {hf::HistoSysInterpCode::Code0, hf::HistoSysInterpCode::Code2, hf::HistoSysInterpCode::Code4p}) {
    for (auto ncode : {hf::NormSysInterpCode::Code1, hf::NormSysInterpCode::Code4}) {
      const auto m = rich_model(hcode, ncode);
      EXPECT_TRUE(kr::test::expect_ad(m));
      const auto prep = m.prepare();
      auto scratch = hf::NllScratch::for_model(m);
      for (double t : {-1.7, -0.4, 0.3, 1.0, 1.6}) {
        std::vector<double> x = {1.2, t, -t, 0.9, 1.1, 1.02, 0.97, 1.01, 1.3, 0.8, 0.7, 1.0 + 0.05 * t, 0.3 * t, 2.0};
        auto own = m.nll(x);
        kr::compute::set_eval_mode(kr::compute::EvalMode::Parity);
        auto parity = prep.nll(x);
        kr::compute::set_eval_mode(kr::compute::EvalMode::Fast);
        auto fast = prep.nll(x);
        auto reuse = prep.nll_reuse(x, scratch);
        ASSERT_TRUE(own && parity && fast && reuse);
        EXPECT_NEAR(*fast, *own, 1e-12 * std::abs(*own));
        EXPECT_NEAR(*parity, *fast, 1e-12 * std::abs(*own));
        EXPECT_EQ(*reuse, *fast);
        EXPECT_TRUE(kr::test::gradient_check(m, x)) << "t=" << t;
        // An unused parameter gets exactly 0.
        EXPECT_EQ((*m.grad_nll(x))[13], 0.0);
      }
    }
  }
}

TEST(HfModelEval, TapeBranchesFloorsAndReuse) {
  // Branch points: Code4 NormSys at alpha = 1 (exponential side), Code4p and Code2
  // HistoSys at alpha = 1, a Gamma parameter below the floor (no constraint gradient).
  auto m = rich_model(hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4);
  std::vector<double> x = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.5, 1e-12, 0.0, 1.0};
  auto g = m.gradient_reverse(x);
  ASSERT_TRUE(g);
  kr::ad::Tape tape;
  auto g1 = m.gradient_reverse_reuse(x, tape);
  auto g2 = m.gradient_reverse_reuse(x, tape);
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(*g1, *g2);
  EXPECT_EQ(*g1, *g);
  // Wrong length: error, tape left as it was.
  const auto nodes = tape.size();
  auto bad = m.gradient_reverse_reuse(std::vector<double>(13, 1.0), tape);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Parameter length mismatch: expected 14, got 13");
  EXPECT_EQ(tape.size(), nodes);
  // The recorded value is the nll.
  tape.clear();
  std::vector<kr::ad::NodeId> vars;
  for (double v : x) vars.push_back(tape.var(v));
  auto out = m.nll_on_tape(tape, vars);
  ASSERT_TRUE(out);
  EXPECT_NEAR(tape.value(*out), *m.nll(x), 1e-12 * std::abs(*m.nll(x)));

  // A channel that is not included adds no term.
  auto off = m;
  off.channels[1].included = false;
  auto on_v = m.nll(x);
  auto off_v = off.nll(x);
  ASSERT_TRUE(on_v && off_v);
  EXPECT_LT(*off_v, *on_v);
  EXPECT_NEAR(*off.prepare().nll(x), *off_v, 1e-12 * std::abs(*off_v));
  EXPECT_TRUE(kr::test::gradient_check(off, std::vector<double>{1.1, 0.2, -0.3, 0.9, 1.1, 1.02, 0.97, 1.01, 1.3, 0.8,
                                                                0.7, 1.05, 0.3, 2.0}));
}

TEST(HfModelEval, DerivativeWithRespectToNominal) {
  auto m = rich_model(hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4);
  // Drop the morphing so that the nominal of the signal is used.
  m.channels[0].samples[0].modifiers.pop_back();
  const std::vector<double> x = {1.2, 0.4, -0.3, 0.9, 1.1, 1.02, 0.97, 1.01, 1.3, 0.8, 0.7, 1.05, 0.3, 2.0};
  auto scratch = hf::NllScratch::for_model(m);
  std::vector<double> out(2);
  const auto prep = m.prepare();
  auto v = prep.grad_nll_wrt_sample_nominal_main_reuse(x, scratch, 0, 0, out);
  ASSERT_TRUE(v);
  for (std::size_t k = 0; k < 2; ++k) {
    const double h = 1e-6;
    auto up = m;
    auto dn = m;
    auto nom = m.channels[0].samples[0].nominal;
    nom[k] += h;
    ASSERT_TRUE(up.set_sample_nominal(0, 0, nom));
    nom[k] -= 2 * h;
    ASSERT_TRUE(dn.set_sample_nominal(0, 0, nom));
    const double fd = (*up.prepare().nll(x) - *dn.prepare().nll(x)) / (2 * h);
    EXPECT_NEAR(out[k], fd, 1e-6) << k;
  }
  auto shape = prep.grad_nll_wrt_sample_nominal_main_reuse(x, scratch, 0, 1, out);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message(),
            "Nominal override is not supported for samples with shape/aux modifiers (channel_idx=0, sample_idx=1)");
  std::vector<double> wrong(3);
  EXPECT_EQ(prep.grad_nll_wrt_sample_nominal_main_reuse(x, scratch, 0, 0, wrong).error().message(),
            "out length mismatch: expected 2, got 3");
  EXPECT_EQ(prep.grad_nll_wrt_sample_nominal_main_reuse(x, scratch, 2, 0, out).error().message(),
            "Channel index out of range: 2");
}

TEST(HfModelEval, ViewsAndCopies) {
  const auto m = rich_model(hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4);
  const std::vector<double> x = {1.2, 0.4, -0.3, 0.9, 1.1, 1.02, 0.97, 1.01, 1.3, 0.8, 0.7, 1.05, 0.3, 2.0};
  auto by = m.expected_main_by_channel_sample(x);
  auto flat = m.expected_data(x);
  ASSERT_TRUE(by && flat);
  ASSERT_EQ(by->size(), 2u);
  std::vector<double> joined;
  for (const auto& ch : *by) {
    std::vector<double> sum(ch.total.size(), 0.0);
    for (const auto& s : ch.samples)
      for (std::size_t l = 0; l < sum.size(); ++l) sum[l] = s.y[l] + sum[l];
    EXPECT_EQ(sum, ch.total);
    joined.insert(joined.end(), ch.total.begin(), ch.total.end());
  }
  EXPECT_EQ(joined, *flat);
  EXPECT_EQ(m.observed_main_by_channel()[1].y, (std::vector<double>{10.0, 0.0}));

  auto bad = m.with_observed_main(std::vector<double>(5, 1.0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Observed main data length mismatch: expected 4, got 5");
  // A count that is NaN or negative is refused, naming the channel and the bin.
  auto refused = m.with_observed_main(std::vector<double>{1.0, 2.0, 3.0, std::nan("")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Observed count of channel '" + m.channels[1].name +
                                           "' bin 1 must be finite and >= 0, got NaN");
  auto copy = m.with_observed_main(std::vector<double>{1.0, 0.0, 3.0, 4.0});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->channels[1].observed, (std::vector<double>{3.0, 4.0}));
  EXPECT_EQ(m.channels[1].observed, (std::vector<double>{10.0, 0.0}));

  std::vector<double> centers(m.dim(), 7.0);
  auto c = m.with_constraint_centers(centers);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->parameters[1].constraint_center, 7.0);
  EXPECT_FALSE(c->parameters[0].constraint_center.has_value());
  EXPECT_EQ(m.with_constraint_centers(std::vector<double>{1.0}).error().message(),
            "Constraint centers length mismatch: expected 14, got 1");

  auto aux = m.with_shapesys_aux_observed_from_params(m.parameter_init());
  ASSERT_TRUE(aux);
  EXPECT_EQ(aux->channels[0].aux_constraints[0].observed, m.channels[0].aux_constraints[0].tau);

  // tau 100 gives 0.1; a gamma shared by tau 100 and 144 keeps the smaller width; tau 1 -> 1.
  auto sig = m.poisson_constraint_sigmas();
  EXPECT_DOUBLE_EQ(sig.at(3), 1.0 / 12.0);
  EXPECT_DOUBLE_EQ(sig.at(4), 0.1);

  auto edit = m;
  auto r = edit.set_sample_nominal_by_name("A", "bkg", std::vector<double>{1.0, 2.0});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  EXPECT_EQ(edit.channels[0].samples[1].nominal, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(edit.set_sample_nominal_by_name("A", "nope", std::vector<double>{1.0, 2.0}).error().message(),
            "Unknown sample: nope (channel=A)");
  EXPECT_EQ(edit.set_sample_nominal_by_name("Z", "bkg", std::vector<double>{1.0, 2.0}).error().message(),
            "Unknown channel: Z");
  EXPECT_EQ(edit.set_sample_nominal_by_name("A", "bkg", std::vector<double>{1.0}).error().message(),
            "Nominal length mismatch: expected 2, got 1");
  EXPECT_EQ(edit.set_sample_nominal(0, 5, std::vector<double>{1.0, 2.0}).error().message(),
            "Sample index out of range: 5 (channel=0)");
}

TEST(HfModelEval, PyhfLayoutOfExpectedData) {
  // Families first (HistoSys, Lumi, NormSys, ShapeSys, StatError), names second.
  HistFactoryModel m;
  m.poi_index = 0;
  m.parameters = {free_param("mu"), gauss_param("alpha_a"), gauss_param("alpha_b"), gauss_param("lumi", 1.0, 0.02),
                  gauss_param("Beta"), free_param("ss[0]"), gauss_param("st[0]", 1.0, 0.1)};
  hf::ModelChannel ch;
  ch.name = "c";
  ch.samples.push_back({"s", {4.0},
                        {mod::NormFactor{0}, mod::NormSys{1, 1.1, 0.9, hf::NormSysInterpCode::Code4},
                         mod::HistoSys{{5.0}, {3.0}, 2, hf::HistoSysInterpCode::Code4p}, mod::Lumi{3},
                         mod::NormSys{4, 1.1, 0.9, hf::NormSysInterpCode::Code4},
                         mod::ShapeSys{{5}, {1.0}, {4.0}}, mod::StatError{{6}, {0.4}}}});
  ch.observed = {4.0};
  ch.aux_constraints.push_back({{16.0}, {16.0}, 0, 5});
  m.channels.push_back(ch);
  const std::vector<double> x = {1.0, 0.1, 0.2, 1.03, 0.4, 0.0, 1.05};
  auto d = m.expected_data_pyhf(x);
  ASSERT_TRUE(d);
  auto main = m.expected_data_pyhf_main(x);
  ASSERT_TRUE(main);
  ASSERT_EQ(d->size(), 7u);
  EXPECT_EQ((*d)[0], (*main)[0]);
  // alpha_b (HistoSys), lumi, Beta before alpha_a (NormSys), tau * gamma floored, StatError.
  EXPECT_EQ(std::vector<double>(d->begin() + 1, d->end()), (std::vector<double>{0.2, 1.03, 0.4, 0.1, 1e-10, 1.05}));

  // Two StatErrors sharing a base name with different gammas.
  auto bad = m;
  bad.parameters.push_back(gauss_param("st[1]", 1.0, 0.1));
  bad.channels[0].samples.push_back({"t", {1.0}, {mod::StatError{{7}, {0.1}}}});
  auto e = bad.expected_data_pyhf(std::vector<double>(8, 1.0));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Inconsistent StatError param indices for 'st'");
}

}  // namespace

namespace {

// The one-pass value and gradient against the prepared value and the tape gradient:
// every code, a zero normalisation, points at the interpolation branch points, a
// yield and a Gamma value below the floor, and a channel left out.
TEST(HfModelEval, FusedValueAndGradientMatchThePreparedValueAndTheTape) {
  for (auto hcode : {hf::HistoSysInterpCode::Code0, hf::HistoSysInterpCode::Code2, hf::HistoSysInterpCode::Code4p}) {
    for (auto ncode : {hf::NormSysInterpCode::Code1, hf::NormSysInterpCode::Code4}) {
      auto m = rich_model(hcode, ncode);
      m.channels[0].samples[0].modifiers.pop_back();  // without morphing: the one-pass road
      auto off = m;
      off.channels[0].included = false;
      for (const auto* model : {&m, &off}) {
        EXPECT_TRUE(kr::test::expect_ad(*model));
        const auto prep = model->prepare();
        for (double t : {-1.7, -1.0, -0.4, 0.0, 0.3, 1.0, 1.6}) {
          std::vector<double> x = {t == 0.0 ? 0.0 : 1.2, t, -t, 0.9, 1.1, 1.02, 0.97, 1.01, 1.3, 0.0,
                                   0.7, t == -1.0 ? 1e-12 : 1.0 + 0.05 * t, 0.3 * t, 2.0};
          auto fused = model->nll_grad_prepared(prep, x);
          auto value = prep.nll(x);
          auto tape = model->gradient_reverse(x);
          ASSERT_TRUE(fused && value && tape);
          EXPECT_EQ(fused->first, *value);
          EXPECT_EQ(*model->grad_nll(x), fused->second);
          double scale = 0.0;
          for (double g : *tape) scale = std::max(scale, std::abs(g));
          for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(fused->second[i], (*tape)[i], 1e-12 * scale) << "t=" << t << " i=" << i;
        }
      }
    }
  }
  // Errors and other models take the general road with its errors.
  auto m = rich_model(hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4);
  auto bad = m.nll_grad_prepared(m.prepare(), std::vector<double>{1.0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Parameter length mismatch: expected 14, got 1");
}

}  // namespace

namespace {

// Samples shorter than their channel, templates and per-bin lists shorter than their
// sample, per-bin factors before and between the scalar ones: the prepared value agrees
// with the model's own evaluation, and the one-pass gradient with the tape.
TEST(HfModelEval, PreparedLayoutOfRaggedSamples) {
  using H = hf::HistoSysInterpCode;
  using N = hf::NormSysInterpCode;
  HistFactoryModel m;
  m.parameters = {free_param("mu"), gauss_param("a"), gauss_param("h"), free_param("g0"),
                  free_param("g1"), free_param("g2"), gauss_param("b")};
  hf::ModelChannel ch;
  ch.name = "c";
  ch.samples.push_back({"long", {4.0, 6.0, 8.0, 5.0},
                        {mod::ShapeFactor{{3, 4}}, mod::NormSys{1, 1.2, 0.8, N::Code4}, mod::NormFactor{0},
                         mod::HistoSys{{5.0, 7.0}, {3.5, 5.0, 7.5, 4.0}, 2, H::Code4p},
                         mod::StatError{{5, 4, 3}, {0.1, 0.1, 0.1}}}});
  ch.samples.push_back({"short", {10.0, 12.0},
                        {mod::NormSys{6, 1.1, 0.95, N::Code1}, mod::HistoSys{{11.0, 13.0}, {9.0, 11.5}, 2, H::Code2}}});
  ch.observed = {14.0, 19.0, 9.0, 4.0};
  m.channels = {ch};
  const auto prep = m.prepare();
  for (double a : {-1.3, -0.5, 0.0, 0.2, 1.4}) {
    const std::vector<double> x = {1.1, a, -0.8 * a, 0.9, 1.2, 1.05, 0.5 * a};
    auto own = m.nll(x);
    auto value = prep.nll(x);
    auto fused = m.nll_grad_prepared(prep, x);
    auto tape = m.gradient_reverse(x);
    ASSERT_TRUE(own && value && fused && tape);
    EXPECT_NEAR(*value, *own, 1e-12 * std::abs(*own));
    EXPECT_EQ(fused->first, *value);
    double scale = 0.0;
    for (double g : *tape) scale = std::max(scale, std::abs(g));
    for (std::size_t i = 0; i < x.size(); ++i)
      EXPECT_NEAR(fused->second[i], (*tape)[i], 1e-12 * scale) << "a=" << a << " i=" << i;
    // Code 1 has a kink at 0, where central differences average the two sides.
    if (a != 0.0) EXPECT_TRUE(kr::test::gradient_check(m, x)) << "a=" << a;
    // The baseline build of the passes gives the gradient of the vector build bit for bit.
    kr::compute::force_scalar_kernels(true);
    auto baseline = m.nll_grad_prepared(prep, x);
    kr::compute::force_scalar_kernels(false);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->second, fused->second) << "a=" << a;
  }
}

// Samples of eleven bins (two lanes of four and a tail of three) with a scalar factor, a
// per-bin factor and whole-template HistoSys of codes 0, 2 and 4p: the baseline build of the
// passes gives the vector build's gradient bit for bit (the value's Poisson sum is added in
// another order on the vector unit).
TEST(HfModelEval, BaselineAndVectorPassesAgreeOnLongSamples) {
  using H = hf::HistoSysInterpCode;
  std::vector<double> nominal, hi, lo, other, observed;
  std::vector<std::uint64_t> gammas;
  std::vector<hf::Parameter> params = {free_param("mu"), gauss_param("h0"), gauss_param("h2"), gauss_param("h4")};
  for (int i = 0; i < 11; ++i) {
    nominal.push_back(20.0 + 3.0 * i);
    hi.push_back(nominal.back() * (i % 3 == 0 ? 0.93 : 1.08 + 0.01 * i));  // some bins one-sided
    lo.push_back(nominal.back() * (0.95 - 0.005 * i));
    other.push_back(7.0 + i);
    observed.push_back(28.0 + 3.5 * i);
    gammas.push_back(params.size());
    params.push_back(gauss_param("st[" + std::to_string(i) + "]", 1.0, 0.05));
  }
  std::vector<double> sigmas(11, 0.05);
  HistFactoryModel m = one_sample(params, nominal,
                                  {mod::NormFactor{0}, mod::HistoSys{hi, lo, 1, H::Code0},
                                   mod::HistoSys{lo, hi, 2, H::Code2}, mod::HistoSys{hi, lo, 3, H::Code4p},
                                   mod::StatError{gammas, sigmas}},
                                  observed);
  m.channels[0].samples.push_back({"b", other, {mod::HistoSys{lo, hi, 3, H::Code0}, mod::StatError{gammas, sigmas}}});
  const auto prep = m.prepare();
  for (double a : {-1.7, -0.4, 0.3, 1.2}) {
    std::vector<double> x = {1.2, a, -0.6 * a, 0.8 * a};
    for (int i = 0; i < 11; ++i) x.push_back(1.0 + 0.01 * (i - 5) * a);
    auto vector_build = m.nll_grad_prepared(prep, x);
    kr::compute::force_scalar_kernels(true);
    auto baseline = m.nll_grad_prepared(prep, x);
    kr::compute::force_scalar_kernels(false);
    ASSERT_TRUE(vector_build && baseline);
    EXPECT_NEAR(baseline->first, vector_build->first, 1e-13 * vector_build->first) << "a=" << a;
    EXPECT_EQ(baseline->second, vector_build->second) << "a=" << a;
    auto tape = m.gradient_reverse(x);
    ASSERT_TRUE(tape);
    for (std::size_t i = 0; i < x.size(); ++i)
      EXPECT_NEAR(vector_build->second[i], (*tape)[i], 1e-10 * std::max(1.0, std::abs((*tape)[i]))) << "a=" << a << " i=" << i;
  }
}

TEST(HfModelEval, ModelViewOfTheBinnedModel) {
  auto m = rich_model(hf::HistoSysInterpCode::Code4p, hf::NormSysInterpCode::Code4);
  m.channels[0].samples[0].modifiers.pop_back();
  auto view = kr::core::make_model_view(m);
  const auto x = m.parameter_init();
  EXPECT_EQ(view->dim(), m.dim());
  EXPECT_EQ(view->parameter_names(), m.parameter_names());
  EXPECT_EQ(view->parameter_bounds(), m.parameter_bounds());
  auto pair = view->nll_grad(x);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, *m.prepare().nll(x));
  EXPECT_EQ(*view->nll(x), *m.nll(x));
  EXPECT_EQ(*view->grad_nll(x), pair->second);
  EXPECT_EQ(*m.grad_nll(x), pair->second);
}

}  // namespace
