// A converted simplified likelihood, built with NormSys code 1 and HistoSys code 0, has
// the negative log-likelihood that pyhf gives for the equivalent workspace.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_paths.hpp"
#include "models/histfactory/model.hpp"
#include "translate/pyhf/model_build.hpp"
#include "translate/simplified/convert.hpp"
#include "translate/simplified/factorize.hpp"

namespace {

using namespace kr::translate;

const char* kBasis = R"({
  "schema_version": "korvalis_simplified_likelihood_v0",
  "metadata": {"experiment": "EXP", "analysis_id": "ANA-01", "source_format": "basis", "reference": "ref"},
  "poi": {"name": "mu", "init": 1.0, "bounds": [0.0, 10.0]},
  "bins": [{"channel": "SR", "name": "b0"}, {"channel": "CR", "name": "b1"}, {"channel": "SR", "name": "b2"}],
  "observed": [12, 48, 7],
  "background_nominal": [10.0, 50.0, 5.5],
  "signal_nominal": [3.0, 0.5, 2.0],
  "uncertainty_model": {"kind": "basis", "components": [
    {"name": "jes", "hi": [11.0, 53.0, 6.0], "lo": [9.2, 47.5, 5.1]},
    {"name": "lumi", "hi": [10.5, 52.0, 5.8], "lo": [9.5, 48.0, 5.2]}]}
})";

// Channels come in the order B, A, A, C and the bin name x occurs in two of them, so neither
// sorted order nor the bin name alone identifies a bin. Total minus stat leaves the diagonal 3.0,
// 1.5, 1.0, 4.0 as the shared part. The parameter name mu_sig must keep its mu prefix, because the
// sampling below picks its range by that prefix.
const char* kCovariance = R"({
  "schema_version": "korvalis_simplified_likelihood_v0",
  "metadata": {"experiment": "EXP", "analysis_id": "ANA-02", "source_format": "covariance", "reference": "ref"},
  "poi": {"name": "mu_sig", "init": 1.0, "bounds": [-1.0, 5.0]},
  "bins": [{"channel": "B", "name": "x"}, {"channel": "A", "name": "x"}, {"channel": "A", "name": "y"},
           {"channel": "C", "name": "z"}],
  "observed": [20, 14, 9, 30],
  "background_nominal": [18.0, 15.0, 8.0, 33.0],
  "signal_nominal": [1.0, 2.0, 4.0, 0.0],
  "uncertainty_model": {"kind": "covariance",
    "total_covariance": [[4.0, 1.2, 0.3, 0.0], [1.2, 2.5, 0.8, 0.4], [0.3, 0.8, 1.5, 0.2], [0.0, 0.4, 0.2, 6.0]],
    "stat_covariance": [[1.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 0.5, 0], [0, 0, 0, 2.0]]}
})";

// With no signal_nominal, the declared mu has no signal yield to scale. The model is still built
// and compared in this case.
const char* kNoSignal = R"({
  "schema_version": "korvalis_simplified_likelihood_v0",
  "metadata": {"experiment": "EXP", "analysis_id": "ANA-03", "source_format": "basis", "reference": "ref"},
  "poi": {"name": "mu", "init": 1.0, "bounds": [0.0, 10.0]},
  "bins": [{"channel": "SR", "name": "b0"}],
  "observed": [4],
  "background_nominal": [3.0],
  "uncertainty_model": {"kind": "basis", "components": [{"name": "bkg", "hi": [3.6], "lo": [2.5]}]}
})";

TEST(SimplifiedModel, NllEqualsPyhfForTheEquivalentWorkspace) {
  // The fixed seed repeats the same sequence of points on each run with a given standard library.
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  nlohmann::json cases = nlohmann::json::array();
  // Indexed as ours[document][point], in the same order as the entries of cases, so both sides can
  // later be matched by position.
  std::vector<std::vector<double>> ours;
  for (const char* text : {kBasis, kCovariance, kNoSignal}) {
    auto doc = simplified::parse_simplified_likelihood(text);
    ASSERT_TRUE(doc) << doc.error().display();
    auto ws = simplified::simplified_to_workspace(*doc);
    ASSERT_TRUE(ws) << ws.error().message();
    auto model = kr::translate::pyhf::model_from_workspace(*ws, kr::models::histfactory::NormSysInterpCode::Code1,
                                                             kr::models::histfactory::HistoSysInterpCode::Code0,
                                                             kr::translate::pyhf::UnusedPoi::keep);
    ASSERT_TRUE(model) << model.error().display();

    std::vector<simplified::SimplifiedBasisComponent> components;
    // Both kinds of document reach the reference script as explicit hi and lo templates. A
    // covariance has none of its own, so they come from its factorization.
    if (const auto* basis = std::get_if<simplified::SimplifiedBasis>(&doc->uncertainty_model)) {
      components = basis->components;
    } else {
      components = simplified::factorize_covariance_workspace(*doc)->components;
    }
    nlohmann::json comps = nlohmann::json::array();
    for (const auto& c : components) comps.push_back({{"name", c.name}, {"hi", c.hi}, {"lo", c.lo}});

    // Each point is filled in this order, and the names are written beside the points so that
    // values can be assigned by name.
    const auto names = model->parameter_names();
    nlohmann::json points = nlohmann::json::array();
    std::vector<double> values;
    for (int k = 0; k < 20; ++k) {
      std::vector<double> p;
      for (const auto& name : names) {
        // The rfind call with position 0 is a prefix test. Names starting with mu are drawn from 0
        // to 3, the rest from -2 to 2: a draw of 0.25 gives 0.75 for mu and -1.0 for another
        // parameter.
        p.push_back(name.rfind("mu", 0) == 0 ? 3.0 * unit(rng) : -2.0 + 4.0 * unit(rng));
      }
      auto v = model->nll(p);
      ASSERT_TRUE(v) << v.error().display();
      values.push_back(*v);
      points.push_back(p);
    }
    ours.push_back(values);
    cases.push_back({{"doc", nlohmann::json::parse(text)}, {"components", comps}, {"names", names}, {"points", points}});
  }

  const auto dir = kr::test::scratch_dir("simplified_model");
  const auto input = dir / "cases.json";
  const auto output = dir / "pyhf_nll.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(input) << cases.dump();
  const std::string script = std::string(KR_TEST_SOURCE_DIR) + "/tests/cpp/translate/simplified_model_test.py";
  // The raw Python strings keep backslashes in paths literal, and the run name lets a main guard
  // in the script fire.
  ASSERT_EQ(kr::test::run_python("import runpy, sys\nsys.argv = ['x', r'" + input.string() + "', r'" +
                                 output.string() + "']\nrunpy.run_path(r'" + script + "', run_name='__main__')\n"),
            0);
  const nlohmann::json reference = nlohmann::json::parse(std::ifstream(output));
  ASSERT_EQ(reference.size(), ours.size());
  for (std::size_t c = 0; c < ours.size(); ++c) {
    for (std::size_t k = 0; k < ours[c].size(); ++k) {
      const double ref = reference[c][k].get<double>();
      // Both sides sum the same few terms in double precision.
      EXPECT_NEAR(ours[c][k], ref, 1e-12 * std::max(1.0, std::fabs(ref))) << "case " << c << " point " << k;
    }
  }
}

}  // namespace
