// The closed-form Hessian of the binned negative log-likelihood against central
// differences of its gradient: a generated workspace with every modifier type under each
// interpolation code (points off the knots), NormSys parameters read through Gamma and
// LogNormal transforms, the floors, and the HistFactory exports of the pyhf validation
// set; the matrix does not depend on the pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>

#include "inference/mle/hessian.hpp"
#include "models/histfactory/model.hpp"
#include "platform/pool.hpp"
#include "support/test_paths.hpp"
#include "translate/histfactory/builder.hpp"
#include "translate/pyhf/model_build.hpp"
#include "translate/pyhf/workspace.hpp"

namespace {

namespace hf = kr::models::histfactory;
using hf::HistFactoryModel;
using hf::HistoSysInterpCode;
using hf::NormSysInterpCode;

// Central differences of grad_nll with steps 1e-5 max(|x_c|, 0.1); each entry within
// `tol` of the largest entry of its column, the matrix exactly symmetric.
void expect_matches_central(const HistFactoryModel& model, const std::vector<double>& x, const std::string& label,
                            double tol = 1e-7) {
  const std::size_t n = x.size();
  auto exact = model.hessian_nll(x);
  ASSERT_TRUE(exact.has_value()) << label << ": " << exact.error().display();
  ASSERT_EQ(exact->size(), n * n) << label;
  const std::vector<double>& h = *exact;
  for (std::size_t c = 0; c < n; ++c) {
    const double step = 1e-5 * std::fmax(std::fabs(x[c]), 0.1);
    std::vector<double> up = x, down = x;
    up[c] += step;
    down[c] -= step;
    auto gu = model.grad_nll(up);
    auto gd = model.grad_nll(down);
    ASSERT_TRUE(gu && gd) << label;
    double largest = 0.0;
    for (std::size_t r = 0; r < n; ++r) largest = std::fmax(largest, std::fabs(h[c * n + r]));
    for (std::size_t r = 0; r < n; ++r) {
      const double numeric = ((*gu)[r] - (*gd)[r]) / (2.0 * step);
      EXPECT_NEAR(h[c * n + r], numeric, tol * largest)
          << label << ": (" << model.parameters[r].name << ", " << model.parameters[c].name << ")";
      EXPECT_EQ(h[c * n + r], h[r * n + c]) << label;
    }
  }
}

// Two channels: a signal with a free normalisation, lumi, a NormSys and a HistoSys on the
// same parameter; backgrounds sharing a StatError, one with a ShapeSys and more
// systematics, a ShapeFactor shared by both channels, and one bin whose yield sits below
// the floor at zero signal.
constexpr const char* kWorkspace = R"({
  "channels": [
    {"name": "sr", "samples": [
      {"name": "sig", "data": [5.0, 12.0, 3.0, 0.0], "modifiers": [
        {"name": "mu", "type": "normfactor", "data": null},
        {"name": "lumi", "type": "lumi", "data": null},
        {"name": "a1", "type": "normsys", "data": {"hi": 1.1, "lo": 0.85}},
        {"name": "a1", "type": "histosys", "data": {"hi_data": [5.5, 12.9, 3.1, 0.0], "lo_data": [4.4, 11.5, 2.8, 0.0]}}]},
      {"name": "bkg1", "data": [40.0, 30.0, 20.0, 0.0], "modifiers": [
        {"name": "lumi", "type": "lumi", "data": null},
        {"name": "stat_sr", "type": "staterror", "data": [2.0, 1.5, 1.8, 0.0]},
        {"name": "shape_sr", "type": "shapesys", "data": [4.0, 2.5, 3.0, 0.0]},
        {"name": "a2", "type": "normsys", "data": {"hi": 1.05, "lo": 0.9}},
        {"name": "a3", "type": "histosys", "data": {"hi_data": [43.0, 31.0, 21.5, 0.0], "lo_data": [38.0, 28.5, 19.0, 0.0]}}]},
      {"name": "bkg2", "data": [10.0, 15.0, 25.0, 0.0], "modifiers": [
        {"name": "stat_sr", "type": "staterror", "data": [1.0, 1.2, 2.0, 0.0]},
        {"name": "free_shape", "type": "shapefactor", "data": null},
        {"name": "a4", "type": "histosys", "data": {"hi_data": [11.0, 16.5, 27.0, 0.0], "lo_data": [9.5, 13.0, 24.0, 0.0]}},
        {"name": "a5", "type": "normsys", "data": {"hi": 1.2, "lo": 0.7}},
        {"name": "a6", "type": "normsys", "data": {"hi": 1.15, "lo": 0.9}}]}]},
    {"name": "cr", "samples": [
      {"name": "bkg2", "data": [60.0, 45.0, 30.0, 22.0], "modifiers": [
        {"name": "free_shape", "type": "shapefactor", "data": null},
        {"name": "a2", "type": "normsys", "data": {"hi": 1.02, "lo": 0.97}},
        {"name": "mu_cr", "type": "normfactor", "data": null}]}]}
  ],
  "observations": [
    {"name": "sr", "data": [58.0, 61.0, 47.0, 0.0]},
    {"name": "cr", "data": [63.0, 40.0, 33.0, 0.0]}
  ],
  "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
    {"name": "lumi", "auxdata": [1.0], "sigmas": [0.03], "bounds": [[0.5, 1.5]], "inits": [1.0]}]}}],
  "version": "1.0.0"
})";

HistFactoryModel generated(NormSysInterpCode ns, HistoSysInterpCode hs) {
  auto ws = kr::translate::pyhf::parse_workspace_json(kWorkspace);
  EXPECT_TRUE(ws.has_value());
  auto model = kr::translate::pyhf::model_from_workspace(*ws, ns, hs);
  EXPECT_TRUE(model.has_value()) << model.error().display();
  return std::move(*model);
}

std::size_t index_of(const HistFactoryModel& m, const std::string& name) {
  for (std::size_t i = 0; i < m.parameters.size(); ++i)
    if (m.parameters[i].name == name) return i;
  ADD_FAILURE() << name;
  return 0;
}

// A point off every knot: alphas inside and beyond |alpha| = 1, gammas and factors
// away from 1.
std::vector<double> off_knots(const HistFactoryModel& m) {
  std::vector<double> x = m.parameter_init();
  const double alphas[] = {0.37, -0.61, 1.31, -1.42, 0.83, -0.27};
  for (std::size_t i = 0; i < m.parameters.size(); ++i) {
    const std::string& name = m.parameters[i].name;
    const double t = static_cast<double>(i);
    if (name.size() == 2 && name[0] == 'a') x[i] = alphas[(name[1] - '1') % 6];
    if (name.rfind("stat_sr", 0) == 0 || name.rfind("shape_sr", 0) == 0) x[i] = 1.0 + 0.07 * std::sin(3.0 * t);
    if (name.rfind("free_shape", 0) == 0) x[i] = 1.0 + 0.2 * std::cos(2.0 * t);
  }
  x[index_of(m, "mu")] = 1.35;
  x[index_of(m, "mu_cr")] = 0.9;
  x[index_of(m, "lumi")] = 1.02;
  return x;
}

TEST(HistFactoryHessian, EveryModifierUnderEveryCode) {
  struct Codes {
    NormSysInterpCode ns;
    HistoSysInterpCode hs;
    const char* label;
  };
  for (const Codes& c : {Codes{NormSysInterpCode::Code4, HistoSysInterpCode::Code4p, "code4/code4p"},
                         Codes{NormSysInterpCode::Code1, HistoSysInterpCode::Code0, "code1/code0"},
                         Codes{NormSysInterpCode::Code4, HistoSysInterpCode::Code2, "code4/code2"}}) {
    const HistFactoryModel m = generated(c.ns, c.hs);
    expect_matches_central(m, off_knots(m), c.label);
    // Inside |alpha| < 1 for every alpha (the polynomial pieces).
    std::vector<double> inner = off_knots(m);
    for (std::size_t i = 0; i < inner.size(); ++i)
      if (m.parameters[i].name.size() == 2 && m.parameters[i].name[0] == 'a') inner[i] *= 0.5;
    expect_matches_central(m, inner, std::string(c.label) + " inside");
  }
}

TEST(HistFactoryHessian, TransformedNormSysAndGammaConstraints) {
  // a5 read through a Gamma transform (and constrained by a Gamma term), a6 through a
  // LogNormal one.
  HistFactoryModel m = generated(NormSysInterpCode::Code4, HistoSysInterpCode::Code4p);
  auto& a5 = m.parameters[index_of(m, "a5")];
  a5.constrained = true;
  a5.constraint_kind = hf::ConstraintKind::gamma(0.25);
  auto& a6 = m.parameters[index_of(m, "a6")];
  a6.constraint_kind = hf::ConstraintKind::log_normal(0.3);
  std::vector<double> x = off_knots(m);
  x[index_of(m, "a5")] = 1.2;  // alpha = 0.8
  x[index_of(m, "a6")] = 0.7;
  expect_matches_central(m, x, "transforms");
}

TEST(HistFactoryHessian, FloorsPassNoCurvature) {
  // The empty fourth bin of the signal region has zero yield (below the floor): it adds
  // nothing, as it adds nothing to the gradient; with mu = 0 the signal parameters'
  // rows come from the other samples alone.
  const HistFactoryModel m = generated(NormSysInterpCode::Code4, HistoSysInterpCode::Code4p);
  std::vector<double> x = off_knots(m);
  x[index_of(m, "mu")] = 0.0;
  expect_matches_central(m, x, "mu = 0");
}

TEST(HistFactoryHessian, SameForAnyThreadCount) {
  const HistFactoryModel m = generated(NormSysInterpCode::Code4, HistoSysInterpCode::Code4p);
  const std::vector<double> x = off_knots(m);
  auto serial = m.hessian_nll(x);
  ASSERT_TRUE(serial.has_value());
  std::vector<std::vector<double>> from_pool(4);
  auto all = kr::platform::parallel_map(4, [&](std::size_t) { return m.hessian_nll(x); });
  ASSERT_TRUE(all.has_value());
  for (const auto& h : *all) EXPECT_EQ(h, *serial);
}

TEST(HistFactoryHessian, RefusesWhatItCannotDifferentiate) {
  const HistFactoryModel m = generated(NormSysInterpCode::Code4, HistoSysInterpCode::Code4p);
  std::vector<double> x = off_knots(m);
  EXPECT_FALSE(m.hessian_nll(std::vector<double>(x.begin(), x.end() - 1)).has_value());
  x[3] = std::numeric_limits<double>::quiet_NaN();
  auto r = m.hessian_nll(x);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("parameter 3 ('" + m.parameters[3].name + "') is NaN"), std::string::npos)
      << r.error().display();
}

TEST(HistFactoryHessian, ValidationExports) {
  const auto dir = kr::test::shared_fixtures_dir();
  if (dir.empty() || !std::filesystem::is_directory(dir / "pyhf-validation")) {
    GTEST_SKIP() << "shared fixtures (pyhf-validation) not found; set KORVALIS_FIXTURES";
  }
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "pyhf-validation")) {
    const auto config = entry.path() / "config";
    if (!std::filesystem::is_directory(config)) continue;
    for (const auto& file : std::filesystem::recursive_directory_iterator(config)) {
      if (file.path().extension() != ".xml") continue;
      auto ws = kr::translate::histfactory::from_xml_with_basedir(file.path().string(), entry.path().string());
      if (!ws) continue;  // a channel file, not a combination
      for (auto [ns, hs] : {std::pair{NormSysInterpCode::Code4, HistoSysInterpCode::Code4p},
                            std::pair{NormSysInterpCode::Code1, HistoSysInterpCode::Code0}}) {
        auto model = kr::translate::pyhf::model_from_workspace(*ws, ns, hs);
        // A POI that enters only through an expression (not read) is declared by no modifier:
        // refused, as pyhf refuses it.
        if (!model && model.error().message().find("is declared by no modifier") != std::string::npos) continue;
        ASSERT_TRUE(model.has_value()) << file.path() << ": " << model.error().display();
        std::vector<double> x = model->parameter_init();
        // Off the knots and away from the start values, inside the bounds of the free
        // parameters (the held ones too are moved off their knot).
        for (std::size_t i = 0; i < x.size(); ++i) {
          const auto [lo, hi] = model->parameters[i].bounds;
          const double t = (i % 2 == 0 ? 1.0 : -1.0) * (0.17 + 0.09 * std::sin(1.7 * static_cast<double>(i) + 0.4));
          x[i] += t * std::fmax(std::fabs(x[i]), 0.3);
          if (lo < hi) x[i] = std::fmin(std::fmax(x[i], lo), hi);
        }
        expect_matches_central(*model, x, file.path().string());
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 8);
}

}  // namespace

namespace {

// Three channels of `bins` bins: a signal with a free normalisation, lumi and a
// NormSys/HistoSys pair; a background with a StatError, a ShapeSys and a ShapeFactor
// that the first two channels share (so their bins' blocks join); a second background
// with the StatError and a NormSys. Yields and shifts vary from bin to bin.
std::string arrow_workspace(int bins) {
  auto list = [&](double base, double slope) {
    std::string out = "[";
    for (int i = 0; i < bins; ++i) {
      out += (i ? ", " : "") + std::to_string(base * (1.0 + 0.3 * std::sin(slope * (i + 1))));
    }
    return out + "]";
  };
  std::string channels, observations;
  for (int c = 0; c < 3; ++c) {
    const std::string name = "ch" + std::to_string(c);
    const double k = 1.0 + 0.4 * c;
    channels += std::string(c ? ", " : "") + R"({"name": ")" + name + R"(", "samples": [
      {"name": "sig", "data": )" + list(6.0 * k, 0.7) + R"(, "modifiers": [
        {"name": "mu", "type": "normfactor", "data": null},
        {"name": "lumi", "type": "lumi", "data": null},
        {"name": "a1", "type": "normsys", "data": {"hi": 1.1, "lo": 0.88}},
        {"name": "a1", "type": "histosys", "data": {"hi_data": )" + list(6.6 * k, 0.7) + R"(, "lo_data": )" +
                list(5.5 * k, 0.9) + R"(}}]},
      {"name": "bkg", "data": )" + list(40.0 * k, 1.3) + R"(, "modifiers": [
        {"name": "lumi", "type": "lumi", "data": null},
        {"name": "stat_)" + name + R"(", "type": "staterror", "data": )" + list(2.0 * k, 0.4) + R"(},
        {"name": "shape_)" + name + R"(", "type": "shapesys", "data": )" + list(3.0 * k, 2.1) + R"(},
        {"name": ")" + (c < 2 ? std::string("shared") : "own") + R"(", "type": "shapefactor", "data": null}]},
      {"name": "bkg2", "data": )" + list(15.0 * k, 0.5) + R"(, "modifiers": [
        {"name": "stat_)" + name + R"(", "type": "staterror", "data": )" + list(1.2 * k, 1.1) + R"(},
        {"name": "a2", "type": "normsys", "data": {"hi": 1.05, "lo": 0.93}}]}]})";
    observations += std::string(c ? ", " : "") + R"({"name": ")" + name + R"(", "data": )" + list(60.0 * k, 1.7) + "}";
  }
  return R"({"channels": [)" + channels + R"(], "observations": [)" + observations +
         R"(], "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
    {"name": "lumi", "auxdata": [1.0], "sigmas": [0.03], "bounds": [[0.5, 1.5]], "inits": [1.0]}]}}],
  "version": "1.0.0"})";
}

HistFactoryModel arrow_model(int bins, NormSysInterpCode ns, HistoSysInterpCode hs) {
  auto ws = kr::translate::pyhf::parse_workspace_json(arrow_workspace(bins));
  EXPECT_TRUE(ws.has_value()) << ws.error().display();
  auto model = kr::translate::pyhf::model_from_workspace(*ws, ns, hs);
  EXPECT_TRUE(model.has_value()) << model.error().display();
  return std::move(*model);
}

// Every parameter moved off 1 (or 0) by its own amount, alphas off their knots.
std::vector<double> spread(const HistFactoryModel& m) {
  std::vector<double> x = m.parameter_init();
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.05 * std::sin(1.7 * static_cast<double>(i) + 0.3);
  x[index_of(m, "a1")] = 0.41;
  x[index_of(m, "a2")] = -0.73;
  return x;
}

}  // namespace

TEST(HistFactoryHessian, ArrowShapeHoldsTheDenseEntriesBitForBit) {
  for (auto [ns, hs] : {std::pair{NormSysInterpCode::Code4, HistoSysInterpCode::Code4p},
                        std::pair{NormSysInterpCode::Code1, HistoSysInterpCode::Code0}}) {
    const HistFactoryModel m = arrow_model(12, ns, hs);
    const std::vector<double> x = spread(m);
    const std::size_t n = x.size();
    auto dense = m.hessian_nll(x);
    auto arrow = m.hessian_nll_arrow(x);
    ASSERT_TRUE(dense.has_value());
    ASSERT_TRUE(arrow.has_value()) << arrow.error().display();
    ASSERT_EQ(arrow->size(), n);
    EXPECT_EQ(arrow->dense(), *dense);
    // Globals are the scalar and shift parameters; each block is one bin's per-bin
    // parameters, the shared ShapeFactor joining bin i of the first two channels.
    std::vector<std::string> globals;
    for (std::size_t g : arrow->globals()) globals.push_back(m.parameters[g].name);
    std::sort(globals.begin(), globals.end());
    EXPECT_EQ(globals, (std::vector<std::string>{"a1", "a2", "lumi", "mu"}));
    std::size_t joined = 0, alone = 0;
    for (const auto& blk : arrow->blocks()) {
      (blk.size() == 5 ? joined : alone) += 1;
      if (blk.size() != 5) EXPECT_EQ(blk.size(), 3u) << m.parameters[blk.front()].name;
    }
    EXPECT_EQ(joined, 12u);
    EXPECT_EQ(alone, 12u);
    // A restriction is the dense sub-matrix.
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < n; ++i)
      if (i % 3 != 1) keep.push_back(i);
    auto sub = arrow->restricted(keep);
    ASSERT_TRUE(sub.has_value());
    for (std::size_t c = 0; c < keep.size(); ++c)
      for (std::size_t r = 0; r < keep.size(); ++r) ASSERT_EQ(sub->at(r, c), (*dense)[keep[c] * n + keep[r]]);
  }
  // The dense search matrix refuses kinks; the one in the arrow shape (asked for by large
  // models only) is the Hessian of the pieces the point lies on. A model with most of its
  // parameters global has the shape too (the globals' square is dense).
  const HistFactoryModel kinked = arrow_model(12, NormSysInterpCode::Code1, HistoSysInterpCode::Code0);
  EXPECT_FALSE(kinked.search_hessian_nll(spread(kinked)).has_value());
  auto kinked_search = kinked.search_hessian_nll_arrow(spread(kinked));
  auto kinked_hessian = kinked.hessian_nll_arrow(spread(kinked));
  ASSERT_TRUE(kinked_search.has_value() && kinked_hessian.has_value());
  EXPECT_EQ(kinked_search->dense(), kinked_hessian->dense());
  const HistFactoryModel smooth = arrow_model(12, NormSysInterpCode::Code4, HistoSysInterpCode::Code4p);
  EXPECT_TRUE(smooth.search_hessian_nll_arrow(spread(smooth)).has_value());
  const HistFactoryModel small = generated(NormSysInterpCode::Code4, HistoSysInterpCode::Code4p);
  const std::vector<double> at = off_knots(small);
  auto mostly_global = small.hessian_nll_arrow(at);
  ASSERT_TRUE(mostly_global.has_value()) << mostly_global.error().display();
  EXPECT_GT(mostly_global->globals().size() * 4, at.size());
  EXPECT_EQ(mostly_global->dense(), *small.hessian_nll(at));
}

TEST(HistFactoryHessian, ManyBinsSharingTheirSystematics) {
  // 300 bins on the same four scalar and shift parameters: their outer products are summed
  // over long runs of bins (split where a run grows too long), the pairs of each sample's
  // factors over a channel's bins; the sums still equal the differences of the gradient.
  for (auto [ns, hs] : {std::pair{NormSysInterpCode::Code4, HistoSysInterpCode::Code4p},
                        std::pair{NormSysInterpCode::Code1, HistoSysInterpCode::Code0}}) {
    const HistFactoryModel m = arrow_model(100, ns, hs);
    const std::vector<double> x = spread(m);
    expect_matches_central(m, x, "300 bins");
    auto arrow = m.hessian_nll_arrow(x);
    ASSERT_TRUE(arrow.has_value()) << arrow.error().display();
    EXPECT_EQ(arrow->dense(), *m.hessian_nll(x));
  }
}

namespace {

// Channels with systematics of their own: per channel a signal (mu) and a background with a
// StatError per bin, a NormSys shared by every channel and `own` NormSys/HistoSys pairs that
// act in that channel alone; the first two channels share a ShapeFactor per bin.
std::string channel_workspace(int channels, int bins, int own) {
  auto value = [](double base, double slope, int c, int i) { return base * (1.0 + 0.3 * std::sin(slope * (i + 1) + c)); };
  auto list = [&](double base, double slope, int c, double by = 1.0) {
    std::string out = "[";
    for (int i = 0; i < bins; ++i) out += (i ? ", " : "") + std::to_string(by * value(base, slope, c, i));
    return out + "]";
  };
  // The data at the nominal prediction (give or take a count), where the Hessian is definite.
  auto data = [&](int c) {
    std::string out = "[";
    for (int i = 0; i < bins; ++i) out += (i ? ", " : "") + std::to_string(std::round(value(6.0, 0.7, c, i) + value(40.0, 1.3, c, i)));
    return out + "]";
  };
  std::string chs, obs;
  for (int c = 0; c < channels; ++c) {
    const std::string name = "ch" + std::to_string(c);
    std::string mods = R"({"name": "stat_)" + name + R"(", "type": "staterror", "data": )" + list(2.0, 0.4, c) +
                       R"(}, {"name": "xsec", "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}})";
    if (c < 2) mods += R"(, {"name": "sf", "type": "shapefactor", "data": null})";
    for (int j = 0; j < own; ++j) {
      const std::string a = "own_" + name + "_" + std::to_string(j);
      mods += R"(, {"name": ")" + a + R"(", "type": "normsys", "data": {"hi": 1.06, "lo": 0.95}}, {"name": ")" + a +
              R"(", "type": "histosys", "data": {"hi_data": )" + list(40.0, 1.3, c, 1.02 + 0.005 * j) + R"(, "lo_data": )" +
              list(40.0, 1.3, c, 0.985 - 0.003 * j) + "}}";
    }
    chs += std::string(c ? ", " : "") + R"({"name": ")" + name + R"(", "samples": [
      {"name": "sig", "data": )" + list(6.0, 0.7, c) + R"(, "modifiers": [{"name": "mu", "type": "normfactor", "data": null}]},
      {"name": "bkg", "data": )" + list(40.0, 1.3, c) + R"(, "modifiers": [)" + mods + "]}]}";
    obs += std::string(c ? ", " : "") + R"({"name": ")" + name + R"(", "data": )" + data(c) + "}";
  }
  return R"({"channels": [)" + chs + R"(], "observations": [)" + obs +
         R"(], "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"})";
}

}  // namespace

TEST(HistFactoryHessian, ChannelSystematicsAreBordersOfTheirChannelsGroup) {
  // 24 channels of 6 bins, 8 systematics of their own each (338 parameters). A channel's own
  // systematics are the border of its group, with the blocks of its bins; the shared NormSys
  // and mu are global, and so are the own systematics of the two channels that the shared
  // ShapeFactor joins (its blocks couple with both channels). The stored shape holds the
  // dense matrix bit for bit, also restricted, and its inverse is Eigen's dense one.
  auto ws = kr::translate::pyhf::parse_workspace_json(channel_workspace(24, 6, 8));
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  for (auto [ns, hs] : {std::pair{NormSysInterpCode::Code4, HistoSysInterpCode::Code4p},
                        std::pair{NormSysInterpCode::Code1, HistoSysInterpCode::Code0}}) {
    auto model = kr::translate::pyhf::model_from_workspace(*ws, ns, hs);
    ASSERT_TRUE(model.has_value()) << model.error().display();
    const HistFactoryModel& m = *model;
    std::vector<double> x = m.parameter_init();
    const std::size_t n = x.size();
    ASSERT_EQ(n, 24u * 6u + 6u + 24u * 8u + 2u);
    for (std::size_t i = 0; i < n; ++i) x[i] += 0.03 * std::sin(1.7 * static_cast<double>(i) + 0.3);
    auto dense = m.hessian_nll(x);
    auto arrow = m.hessian_nll_arrow(x);
    ASSERT_TRUE(dense.has_value());
    ASSERT_TRUE(arrow.has_value()) << arrow.error().display();
    EXPECT_EQ(arrow->dense(), *dense);
    std::vector<std::string> globals;
    for (std::size_t g : arrow->globals()) globals.push_back(m.parameters[g].name);
    std::sort(globals.begin(), globals.end());
    std::vector<std::string> want{"mu", "xsec"};
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < 8; ++j) want.push_back("own_ch" + std::to_string(c) + "_" + std::to_string(j));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(globals, want);
    ASSERT_EQ(arrow->groups().size(), 22u);
    for (const auto& g : arrow->groups()) {
      ASSERT_EQ(g.border.size(), 8u);
      const std::string channel = m.parameters[g.border.front()].name.substr(4, m.parameters[g.border.front()].name.rfind('_') - 4);
      for (std::size_t i : g.border) EXPECT_EQ(m.parameters[i].name.rfind("own_" + channel + "_", 0), 0u);
      ASSERT_EQ(g.blocks.size(), 6u);
      for (std::size_t b : g.blocks) {
        ASSERT_EQ(arrow->blocks()[b].size(), 1u);
        EXPECT_EQ(m.parameters[arrow->blocks()[b].front()].name.rfind("stat_" + channel + "[", 0), 0u);
      }
    }
    // Restricted: a spread of rows; and with the whole border of one group, every block of
    // another and the first global left out (that group's blocks then belong to no group).
    const auto& dropped_border = arrow->groups()[3].border;
    const auto& dropped_blocks = arrow->groups()[5].blocks;
    auto in_dropped_block = [&](std::size_t i) {
      for (std::size_t b : dropped_blocks)
        if (std::find(arrow->blocks()[b].begin(), arrow->blocks()[b].end(), i) != arrow->blocks()[b].end()) return true;
      return false;
    };
    for (int rule = 0; rule < 2; ++rule) {
      std::vector<std::size_t> keep;
      for (std::size_t i = 0; i < n; ++i) {
        const bool drop = rule == 0 ? i % 4 == 1
                                    : std::find(dropped_border.begin(), dropped_border.end(), i) != dropped_border.end() ||
                                          in_dropped_block(i) || i == arrow->globals().front();
        if (!drop) keep.push_back(i);
      }
      auto sub = arrow->restricted(keep);
      ASSERT_TRUE(sub.has_value());
      for (std::size_t c = 0; c < keep.size(); ++c)
        for (std::size_t r = 0; r < keep.size(); ++r) ASSERT_EQ(sub->at(r, c), (*dense)[keep[c] * n + keep[r]]) << rule;
    }
    const Eigen::MatrixXd oracle =
        Eigen::Map<const Eigen::MatrixXd>(dense->data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)).inverse();
    ASSERT_EQ(Eigen::Map<const Eigen::MatrixXd>(dense->data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)).llt().info(), Eigen::Success);
    auto inverse = kr::inference::mle::invert_hessian(*arrow, true);
    ASSERT_TRUE(inverse.has_value());
    const double tol = 1e-10 * oracle.diagonal().cwiseAbs().maxCoeff();
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(inverse->diagonal[i], oracle(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)), tol) << i;
    ASSERT_TRUE(inverse->covariance.has_value());
    const Eigen::Map<const Eigen::MatrixXd> cov(inverse->covariance->data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    EXPECT_LT((cov - oracle).cwiseAbs().maxCoeff(), 1e-10 * oracle.cwiseAbs().maxCoeff());
  }
}
