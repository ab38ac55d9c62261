// The binned model against pyhf: parameter names, inits and bounds by name; the
// negative log-likelihood at 100 random points; expected data with and without the
// auxiliary data; the prepared and reused evaluations, both evaluation modes and the
// tape gradient at a few of the points.
//
// Reference numbers come from hf_model_pyhf_reference.py (run with the build's Python,
// which must have pyhf). Tolerance 1e-12 relative: both sides sum the same terms in
// different orders, and lnGamma and the interpolation polynomials agree to a few ulp.
// The one intended difference: an empty main bin adds the yield floor 1e-10.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "compute/eval_mode.hpp"
#include "support/gradient_check.hpp"
#include "support/test_paths.hpp"
#include "translate/hf_model_support.hpp"

namespace {

namespace hf = kr::models::histfactory;
using kr::test::hf::rel_close;

constexpr double kRtol = 1e-12;

// Runs the reference script for one group; empty when pyhf or the fixtures are missing.
nlohmann::json reference(const std::string& group, std::string* why) {
  std::string fixtures;
  if (group == "fixtures") {
    const auto dir = kr::test::shared_fixtures_dir();
    if (dir.empty() || !std::filesystem::is_directory(dir / "pyhf-validation")) {
      *why = "shared fixtures (pyhf-validation) not found; set KORVALIS_FIXTURES";
      return {};
    }
    fixtures = dir.string();
  }
  const auto out = kr::test::scratch_dir("hf_model_pyhf") / (group + ".json");
  const std::string script = std::string(KR_TEST_SOURCE_DIR) + "/tests/cpp/translate/hf_model_pyhf_reference.py";
  const std::string code = "import runpy, sys\nsys.argv = ['ref', '" + group + "', r'''" + out.string() +
                           "''', r'''" + fixtures + "''']\nrunpy.run_path(r'''" + script +
                           "''', run_name='__main__')\n";
  if (kr::test::run_python(code) != 0) {
    *why = "reference script failed (pyhf and uproot must be importable by the build's Python)";
    return {};
  }
  std::ifstream in(out);
  return nlohmann::json::parse(in);
}

std::pair<hf::NormSysInterpCode, hf::HistoSysInterpCode> codes_of(const std::string& c) {
  if (c == "code1/code0") return {hf::NormSysInterpCode::Code1, hf::HistoSysInterpCode::Code0};
  if (c == "code4/code2") return {hf::NormSysInterpCode::Code4, hf::HistoSysInterpCode::Code2};
  return {hf::NormSysInterpCode::Code4, hf::HistoSysInterpCode::Code4p};
}

void check_case(const nlohmann::json& c) {
  const std::string label = c["name"].get<std::string>() + " " + c["codes"].get<std::string>();
  SCOPED_TRACE(label);
  const auto [ns, hs] = codes_of(c["codes"]);
  auto built = kr::test::hf::build(c["workspace"], ns, hs);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const auto& model = *built;

  // Names, inits and bounds by name.
  const auto names = model.parameter_names();
  const auto init = model.parameter_init();
  const auto bounds = model.parameter_bounds();
  std::map<std::string, std::size_t> ours;
  for (std::size_t i = 0; i < names.size(); ++i) ours[names[i]] = i;
  const auto& ref_names = c["par_names"];
  ASSERT_EQ(ref_names.size(), names.size());
  std::vector<std::size_t> to_ours(ref_names.size());
  for (std::size_t k = 0; k < ref_names.size(); ++k) {
    const auto name = ref_names[k].get<std::string>();
    auto it = ours.find(name);
    ASSERT_NE(it, ours.end()) << "pyhf parameter " << name << " missing";
    to_ours[k] = it->second;
    EXPECT_EQ(init[it->second], c["init"][k].get<double>()) << name;
    EXPECT_EQ(bounds[it->second].first, c["bounds"][k][0].get<double>()) << name;
    EXPECT_EQ(bounds[it->second].second, c["bounds"][k][1].get<double>()) << name;
  }
  EXPECT_EQ(names.front(), model.parameters[*model.poi_index].name);

  // pyhf keeps a unit Gaussian constraint on a StatError gamma without uncertainty
  // (held at 1); the model holds it without a constraint term: ln(2 pi)/2 less per bin.
  // Each gamma counted once however many samples share it.
  std::map<std::uint64_t, bool> seen;
  double held_stat = 0.0;
  for (const auto& ch : model.channels)
    for (const auto& smp : ch.samples)
      for (const auto& mod : smp.modifiers)
        if (const auto* se = std::get_if<hf::modifier::StatError>(&mod))
          for (auto g : se->gammas) {
            const auto& par = model.parameters[g];
            if (!par.constrained && par.bounds == kr::Bound{1.0, 1.0} && !seen[g]) {
              seen[g] = true;
              held_stat += 0.9189385332046727;
            }
          }

  // Every path at the shared points (the O(dim^2) differences keep it to small models;
  // larger ones get gradient_check at the reference points below).
  if (model.dim() <= 64) EXPECT_TRUE(kr::test::expect_ad(model));
  const auto prepared = model.prepare();
  auto scratch = hf::NllScratch::for_model(model);
  const auto& points = c["points"];
  for (std::size_t p = 0; p < points.size(); ++p) {
    std::vector<double> x(names.size());
    for (std::size_t k = 0; k < to_ours.size(); ++k) x[to_ours[k]] = points[p][k].get<double>();
    const double ref = c["nll"][p].get<double>();
    auto v = model.nll(x);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    // A main bin whose expected yield is 0 (with no count) adds the floor 1e-10 here
    // and nothing in pyhf.
    auto yields = model.expected_data(x);
    ASSERT_TRUE(yields.has_value());
    double floors = 0.0;
    for (double y : *yields) floors += y < 1e-10 ? 1e-10 : 0.0;
    EXPECT_TRUE(std::abs((*v - floors + held_stat) - ref) <= kRtol * std::abs(ref))
        << "point " << p << ": " << *v << " vs pyhf " << ref;
    kr::compute::set_eval_mode(kr::compute::EvalMode::Fast);
    auto fast = prepared.nll(x);
    auto fast_reuse = prepared.nll_reuse(x, scratch);
    kr::compute::set_eval_mode(kr::compute::EvalMode::Parity);
    auto parity = prepared.nll(x);
    kr::compute::set_eval_mode(kr::compute::EvalMode::Fast);
    ASSERT_TRUE(fast && fast_reuse && parity);
    EXPECT_TRUE(rel_close(*fast, *v, kRtol)) << *fast << " vs " << *v;
    EXPECT_EQ(*fast_reuse, *fast);
    EXPECT_TRUE(rel_close(*parity, *fast, kRtol)) << *parity << " vs " << *fast;
    if (p < c["expected_aux"].size()) {
      auto aux = model.expected_data_pyhf(x);
      auto main = model.expected_data_pyhf_main(x);
      ASSERT_TRUE(aux && main);
      const auto& ra = c["expected_aux"][p];
      const auto& rm = c["expected_main"][p];
      ASSERT_EQ(aux->size(), ra.size());
      ASSERT_EQ(main->size(), rm.size());
      for (std::size_t i = 0; i < ra.size(); ++i)
        EXPECT_TRUE(rel_close((*aux)[i], ra[i].get<double>(), kRtol))
            << "expected_data[" << i << "] " << (*aux)[i] << " vs pyhf " << ra[i];
      for (std::size_t i = 0; i < rm.size(); ++i)
        EXPECT_TRUE(rel_close((*main)[i], rm[i].get<double>(), kRtol)) << "main[" << i << "]";
    }
    // Central differences of an nll of size ~1e3 carry ~1e-7 of rounding noise.
    kr::test::GradientCheckOptions opt;
    opt.atol = 1e-6;
    if (p < 3) {
      EXPECT_TRUE(kr::test::gradient_check(model, x, opt));
      // The one-pass gradient and the tape gradient agree up to rounding.
      auto g = model.grad_nll(x);
      auto tape = model.gradient_reverse(x);
      ASSERT_TRUE(g && tape);
      double scale = 0.0;
      for (double v : *tape) scale = std::max(scale, std::abs(v));
      for (std::size_t i = 0; i < g->size(); ++i) EXPECT_NEAR((*g)[i], (*tape)[i], 1e-12 * scale) << names[i];
    }
  }
}

void run_group(const std::string& group) {
  std::string why;
  const auto cases = reference(group, &why);
  if (cases.is_null()) GTEST_SKIP() << why;
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) check_case(c);
}

TEST(HfModelPyhf, FixtureWorkspaces) { run_group("fixtures"); }

TEST(HfModelPyhf, SimpleAndGeneratedWorkspacesUnderEveryCode) { run_group("generated"); }

}  // namespace
