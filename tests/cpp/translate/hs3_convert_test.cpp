// HS3 documents to binned models: parameters, constraints, modifiers, errors of the
// import, and NLLs against pyhf on the documents' pyhf twins.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "support/test_paths.hpp"
#include "translate/hs3/convert.hpp"

namespace hs3 = kr::translate::hs3;
namespace hf = kr::models::histfactory;
namespace res = kr::translate::hs3::resolved;

namespace {

// Both codes are passed to each conversion in these tests, and some tests check that they arrive
// in the converted modifiers.
constexpr auto kCode1 = hf::NormSysInterpCode::Code1;
constexpr auto kCode0 = hf::HistoSysInterpCode::Code0;

// Builds a channel by hand, with the bin count taken from the observed counts.
hs3::ResolvedChannel channel(std::string name, std::vector<double> observed, std::vector<hs3::ResolvedSample> samples) {
  hs3::ResolvedChannel c;
  c.name = std::move(name);
  // The size must be read before the next line moves the vector away.
  c.n_bins = observed.size();
  c.observed = std::move(observed);
  c.samples = std::move(samples);
  return c;
}

// Looks a parameter up by name. A miss is recorded as a failure and the first parameter is
// returned so that the test can go on, which requires a model with at least one parameter. The
// reference lives as long as `m`.
const hf::Parameter& param(const hf::HistFactoryModel& m, const std::string& name) {
  for (const auto& p : m.parameters) {
    if (p.name == name) return p;
  }
  ADD_FAILURE() << "no parameter " << name;
  return m.parameters.front();
}

// A file that cannot be opened gives an empty string, which then shows up as a parse error in the
// import.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Covers the order of registration and where bounds, start values and constraints come from when a
// document gives some of them and leaves out others.
TEST(Hs3Convert, ParametersInOrderOfUse) {
  hs3::ResolvedWorkspace ws;
  ws.parameters_of_interest = {"mu"};
  // A constraint is a centre and a width.
  ws.constraints["alpha_b"] = {0.0, 1.0};
  ws.constraints["lumi"] = {1.0, 0.02};
  ws.parameter_bounds["mu"] = {0.0, 5.0};
  ws.parameter_bounds["lumi"] = {0.5, 1.5};
  ws.parameter_values["k"] = 2.0;
  ws.constant_parameters = {"k", "mu", "absent"};  // a parameter of interest stays free
  ws.channels.push_back(channel(
      "ch", {5, 6},
      {{"s", {1, 2}, {res::NormSys{"zeta", 1.1, 0.9}, res::NormFactor{"mu"}, res::NormSys{"alpha_b", 1.2, 0.8}}, {}},
       {"b", {3, 4}, {res::NormFactor{"k"}, res::Lumi{"lumi"}}, {}}}));
  // The workspace is moved in, so it must not be read afterwards.
  const auto m = hs3::convert(std::move(ws), kCode1, kCode0);
  ASSERT_EQ(m.poi_index, std::optional<std::uint64_t>(0));
  std::vector<std::string> names;
  for (const auto& p : m.parameters) names.push_back(p.name);
  // The parameter of interest comes first, although `zeta` is used before it; the others follow in
  // order of first use across samples and modifiers, not by name.
  EXPECT_EQ(names, (std::vector<std::string>{"mu", "zeta", "alpha_b", "k", "lumi"}));

  const auto& mu = param(m, "mu");
  EXPECT_EQ(mu.bounds.first, 0.0);
  EXPECT_EQ(mu.bounds.second, 5.0);
  // No value was given, so the start is 1. The entry in `constant_parameters` had no effect, as
  // the bounds above are still 0 to 5.
  EXPECT_EQ(mu.init, 1.0);
  EXPECT_FALSE(mu.constrained);

  const auto& zeta = param(m, "zeta");  // no constraint distribution
  // Without a constraint a normsys parameter gets the defaults of a free factor, 0 to 10 starting
  // at 1, whereas the constrained `alpha_b` gets -5 to 5 starting at 0.
  EXPECT_EQ(zeta.bounds, (kr::core::Bound{0.0, 10.0}));
  EXPECT_EQ(zeta.init, 1.0);
  EXPECT_FALSE(zeta.constrained);

  const auto& alpha = param(m, "alpha_b");
  EXPECT_EQ(alpha.bounds, (kr::core::Bound{-5.0, 5.0}));
  EXPECT_EQ(alpha.init, 0.0);
  EXPECT_TRUE(alpha.constrained);
  EXPECT_EQ(alpha.constraint_center, 0.0);
  EXPECT_EQ(alpha.constraint_width, 1.0);
  EXPECT_FALSE(alpha.constraint_kind.has_value());

  EXPECT_EQ(param(m, "k").init, 2.0);
  // A constant parameter is held by bounds that both equal its value; there is no separate flag to
  // look for.
  EXPECT_EQ(param(m, "k").bounds, (kr::core::Bound{2.0, 2.0}));
  const auto& lumi = param(m, "lumi");
  // Bounds given in the document replace the default range, for constrained parameters too.
  EXPECT_EQ(lumi.bounds, (kr::core::Bound{0.5, 1.5}));
  EXPECT_EQ(lumi.init, 0.0);
  EXPECT_EQ(lumi.constraint_center, 1.0);

  const auto& mods = m.channels[0].samples[0].modifiers;
  const auto& ns = std::get<hf::modifier::NormSys>(mods[0]);
  // Modifiers refer to parameters by index into `m.parameters`: `zeta` is 1, `mu` is 0 and `lumi`
  // is 4 in the order checked above.
  EXPECT_EQ(ns.param, 1u);
  EXPECT_EQ(ns.hi, 1.1);
  EXPECT_EQ(ns.interp, kCode1);
  EXPECT_EQ(std::get<hf::modifier::NormFactor>(mods[1]).param, 0u);
  EXPECT_EQ(std::get<hf::modifier::Lumi>(m.channels[0].samples[1].modifiers[1]).param, 4u);
  EXPECT_EQ(m.channels[0].observed, (std::vector<double>{5, 6}));

  // With no parameter of interest named, the model has no index for one, even though a NormFactor
  // called `mu` exists.
  hs3::ResolvedWorkspace no_poi;
  no_poi.channels.push_back(channel("c", {1}, {{"s", {1}, {res::NormFactor{"mu"}}, {}}}));
  EXPECT_FALSE(hs3::convert(std::move(no_poi), kCode1, kCode0).poi_index.has_value());
}

TEST(Hs3Convert, StatErrorShapeSysAndHistoSys) {
  hs3::ResolvedWorkspace ws;
  // Samples a and b share the gamma names g0 to g2 and so form one group; c has its own gamma x0.
  // Several error and template lists are shorter than the three bins on purpose.
  ws.channels.push_back(channel(
      "ch", {10, 10, 10},
      {{"a", {6, 0, 2}, {res::StatError{{"g0", "g1", "g2"}}, res::HistoSys{"h", {7, 1, 2}, {5, 0}}}, {{{1.0, 0.0}}}},
       {"b", {4, 0, 1}, {res::StatError{{"g0", "g1", "g2"}}, res::ShapeSys{{"s0", "s1", "s2"}, {1, 0}}},
        std::vector<double>{std::sqrt(3.0), 1.0, 0.0}},
       {"c", {1, 1, 1}, {res::StatError{{"x0"}}}, std::vector<double>{0.5}}}));
  ws.parameter_values["g1"] = 0.0;
  const auto m = hs3::convert(std::move(ws), kCode1, kCode0);

  // Bin 0: nominal sum 10, squared errors 1 + 3 = 4 -> width 0.2.
  const auto& g0 = param(m, "g0");
  EXPECT_TRUE(g0.constrained);
  EXPECT_EQ(g0.constraint_center, 1.0);
  // Sample c also has a yield in this bin but is not in the group, so the sum is 6 + 4 = 10 and
  // the width is sqrt(4) / 10.
  EXPECT_DOUBLE_EQ(*g0.constraint_width, 0.2);
  EXPECT_EQ(g0.bounds, (kr::core::Bound{0.0, 10.0}));
  // Bin 1: nominal sum 0 -> left as registered (value 0 from the point set).
  const auto& g1 = param(m, "g1");
  EXPECT_FALSE(g1.constrained);
  EXPECT_EQ(g1.init, 0.0);
  // Bin 2: errors past their end count 0 -> no squared error.
  EXPECT_FALSE(param(m, "g2").constrained);
  // Its own group.
  EXPECT_DOUBLE_EQ(*param(m, "x0").constraint_width, 0.5);

  const auto& ch = m.channels[0];
  const auto& se = std::get<hf::modifier::StatError>(ch.samples[0].modifiers[0]);
  // The modifier keeps the sample's own errors as given, not padded to the bin count.
  EXPECT_EQ(se.uncertainties, (std::vector<double>{1.0, 0.0}));
  const auto& hs = std::get<hf::modifier::HistoSys>(ch.samples[0].modifiers[1]);
  EXPECT_EQ(hs.lo_template, (std::vector<double>{5, 0}));
  EXPECT_EQ(hs.interp, kCode0);
  // The single auxiliary term belongs to the ShapeSys. The Gaussian statistical errors are
  // expressed through the width of their parameters and add none.
  ASSERT_EQ(ch.aux_constraints.size(), 1u);
  // tau is (nominal / uncertainty)^2: (4 / 1)^2 = 16 in the first bin. The second has no yield and
  // the third no uncertainty, so both are 0.
  EXPECT_EQ(ch.aux_constraints[0].tau, (std::vector<double>{16, 0, 0}));
  EXPECT_EQ(ch.aux_constraints[0].observed, ch.aux_constraints[0].tau);
  // The two indices lead back to the modifier that the term constrains, here the second modifier
  // of sample b.
  EXPECT_EQ(ch.aux_constraints[0].sample_index, 1u);
  EXPECT_EQ(ch.aux_constraints[0].modifier_index, 1u);
  // ShapeSys bins without a positive yield and uncertainty hold their gamma at 1.
  EXPECT_EQ(param(m, "s0").bounds, (kr::core::Bound{0.0, 10.0}));
  // s1 is held for lack of a yield, s2 because the uncertainties end before its bin. Equal bounds
  // are what keep a fit from moving them.
  EXPECT_EQ(param(m, "s1").bounds, (kr::core::Bound{1.0, 1.0}));
  EXPECT_EQ(param(m, "s2").bounds, (kr::core::Bound{1.0, 1.0}));
  const auto& ss = std::get<hf::modifier::ShapeSys>(ch.samples[1].modifiers[1]);
  // The modifier carries the nominal yields of its own sample.
  EXPECT_EQ(ss.nominal, (std::vector<double>{4, 0, 1}));
  EXPECT_EQ(ss.uncertainties, (std::vector<double>{1, 0}));
}

// ROOT's Poisson-constrained statistical uncertainty of two samples: one auxiliary term
// from the group's sums, tau = (sum of nominal)^2 / (sum of squared errors), on the first
// sample's modifier; both samples are scaled by the gammas.
TEST(Hs3Convert, PoissonStatErrorGroup) {
  hs3::ResolvedWorkspace ws;
  // The `true` in StatError selects the Poisson form. The leading NormFactor in sample a shifts
  // its StatError to index 1, so the term's modifier index can be told from a plain 0.
  ws.channels.push_back(channel("ch", {10, 10},
                                {{"a", {6, 0}, {res::NormFactor{"mu"}, res::StatError{{"g0", "g1"}, true}}, {{{3.0, 0.0}}}},
                                 {"b", {4, 0}, {res::StatError{{"g0", "g1"}, true}}, {{{4.0, 0.0}}}}}));
  const auto m = hs3::convert(std::move(ws), kCode1, kCode0);
  const auto& ch = m.channels[0];
  ASSERT_EQ(ch.aux_constraints.size(), 1u);
  EXPECT_EQ(ch.aux_constraints[0].tau, (std::vector<double>{4.0, 0.0}));  // 10^2 / (9 + 16); bin 1 empty
  EXPECT_EQ(ch.aux_constraints[0].observed, ch.aux_constraints[0].tau);
  EXPECT_EQ(ch.aux_constraints[0].sample_index, 0u);
  EXPECT_EQ(ch.aux_constraints[0].modifier_index, 1u);
  const auto& a = std::get<hf::modifier::ShapeSys>(ch.samples[0].modifiers[1]);
  const auto& b = std::get<hf::modifier::ShapeSys>(ch.samples[1].modifiers[0]);
  // The same gammas on both samples are what makes them scale together, though there is one term
  // for the two.
  EXPECT_EQ(a.gammas, b.gammas);
  EXPECT_FALSE(param(m, "g0").constrained);
  // The auxiliary term is the whole constraint; a Gaussian width on the parameter as well would
  // count the same uncertainty twice.
  EXPECT_FALSE(param(m, "g0").constraint_width.has_value());
  // The relative width is 1 / sqrt(tau) = 1 / sqrt(4), looked up by parameter index.
  EXPECT_EQ(m.poisson_constraint_sigmas().at(a.gammas[0]), 0.5);
}

TEST(Hs3Convert, ImportErrors) {
  // `analysis` and `points` are the optional names passed to the import; empty ones leave the
  // choice to it.
  const struct {
    std::string text;
    std::optional<std::string> analysis;
    std::optional<std::string> points;
    const char* message;
  } cases[] = {
      {"not json", {}, {}, "JSON parse error: expected ident at line 1 column 2"},
      {"<hs3/>", {}, {}, "JSON parse error: expected value at line 1 column 1"},
      {R"({"channels": [], "observations": [], "measurements": [], "version": "1.0.0"})", {}, {},
       "JSON parse error: missing field `distributions` at line 1 column 76"},
      {R"({"distributions": [], "data": [], "domains": [], "parameter_points": [], "analyses": [],
           "likelihoods": [], "metadata": {"hs3_version": "anything"}}   x)", {}, {},
       "JSON parse error: trailing characters at line 2 column 74"},
      {R"({"distributions": [], "data": [], "domains": [], "parameter_points": [], "analyses": [],
           "likelihoods": [], "metadata": {"hs3_version": "0.2"}})", "main", {},
       "HS3 resolve error: analysis not found: main"},
      {R"({"distributions": [{"type": "histfactory_dist", "name": "c", "axes": [], "samples": [
           {"name": "s", "data": {"contents": [1]}, "modifiers": [{"type": "staterror", "name": "stat", "constraint_type": "Gauss"}]}]}],
           "data": [], "domains": [], "parameter_points": [], "analyses": [], "likelihoods": [], "metadata": {"hs3_version": "0.2"}})",
       {}, {}, "JSON parse error: missing field `parameters` at line 2 column 135"},
  };
  for (const auto& c : cases) {
    auto r = hs3::from_hs3(c.text, c.analysis, c.points, kCode1, kCode0);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The full text is compared, line and column included. The raw strings hold real line breaks
    // and indentation, so reformatting a document above changes the expected position.
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The documents beside the test: hand-written ones and ROOT's exports of HistFactory
// models, each with a pyhf twin. NLLs at random points must equal pyhf's.
TEST(Hs3Convert, NllMatchesPyhfTwins) {
  const std::string dir = std::string(KR_TEST_DATA_DIR) + "/hs3/";
  // `fixed` is handed on to the oracle with the points, and `dropped_shapesys` is the number of
  // skip warnings the import must print for that document.
  const struct {
    const char* doc;
    const char* twin;
    std::optional<std::string> analysis;
    nlohmann::json fixed;
    int dropped_shapesys;
  } docs[] = {
      {"handwritten.hs3.json", "handwritten.pyhf.json", std::nullopt, nlohmann::json::object(), 0},
      {"single_channel.root_export.json", "single_channel.pyhf.json", "simPdf_obsData", nlohmann::json::object(), 0},
      {"two_channels.root_export.json", "two_channels.pyhf.json", "simPdf_obsData", nlohmann::json::object(), 0},
      // ROOT writes shape factors as all-zero shapesys modifiers and ShapeSys values relative
      // to the nominal yields.
      {"shapes.root_export.json", "shapes.pyhf.json", "simPdf_obsData", nlohmann::json::object(), 0},
      {"all_kinds.root_export.json", "all_kinds.pyhf.json", "simPdf_obsData", nlohmann::json::object(), 0},
      {"poisson_stat.root_export.json", "poisson_stat.pyhf.json", "simPdf_obsData", nlohmann::json::object(), 0},
  };
  // A constant seed makes the generator repeat its sequence from run to run. The documents draw
  // from it in turn, so adding one in the middle changes the points of those after it.
  std::mt19937_64 rng(20251217);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& d : docs) {
    // The warnings go to stderr, so the capture has to surround the import. It is ended before the
    // assertion, which can leave the test.
    testing::internal::CaptureStderr();
    auto model = hs3::from_hs3(read_file(dir + d.doc), d.analysis, std::nullopt, kCode1, kCode0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(model.has_value()) << d.doc << ": " << model.error().message();
    int lines = 0;
    // Starting the next search one character further on counts each warning once.
    for (std::size_t p = err.find("WARNING: skipping shapesys"); p != std::string::npos;
         p = err.find("WARNING: skipping shapesys", p + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, d.dropped_shapesys) << d.doc;

    nlohmann::json points = nlohmann::json::array(), nlls = nlohmann::json::array();
    for (int k = 0; k < 6; ++k) {
      // Each point starts afresh from the initial values, so the shifts do not add up over the six
      // rounds.
      std::vector<double> x = model->parameter_init();
      const auto bounds = model->parameter_bounds();
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Parameters held by their bounds (a ShapeSys bin without uncertainty) stay there.
        if (bounds[i].first == bounds[i].second) continue;
        // A start of 0 would not move under a relative shift, so it is drawn from -1.5 to 1.5.
        // Other values change by up to 20 percent: 2.0 lands between 1.6 and 2.4.
        x[i] = x[i] == 0.0 ? 1.5 * unit(rng) : x[i] * (1.0 + 0.2 * unit(rng));
      }
      auto nll = model->nll(x);
      ASSERT_TRUE(nll.has_value()) << nll.error().display();
      points.push_back(x);
      nlls.push_back(*nll);
    }
    // A point is a bare list of numbers, so the parameter names travel with it to say which value
    // is which.
    cases.push_back({{"twin", dir + d.twin}, {"fixed", d.fixed}, {"names", model->parameter_names()},
                     {"points", points}, {"nll", nlls}});
  }
  const auto scratch = kr::test::scratch_dir("hs3_pyhf_oracle");
  const auto cases_path = scratch / "cases.json";
  // The stream is a temporary and closes at the semicolon, so the file is complete before Python
  // starts.
  std::ofstream(cases_path) << std::setprecision(17) << cases.dump();
  const std::string script = std::string(KR_TEST_SOURCE_DIR) + "/tests/cpp/translate/hs3_pyhf_oracle.py";
  // Runs the oracle as if from the command line: `sys.argv` carries the path of the cases file,
  // and the name `__main__` makes its main block run.
  const std::string code = "import runpy, sys\nsys.argv = ['oracle', r'''" + cases_path.string() +
                           "''']\nrunpy.run_path(r'''" + script + "''', run_name='__main__')\n";
  const int rc = kr::test::run_python(code);
  // `rc` is a wait status and not an exit code, so it must be decoded before it is compared. 77 is
  // how a missing pyhf is signalled; another non-zero status is a failure. The checks made before
  // this point count even when the comparison is skipped.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << "pyhf is not installed";
  EXPECT_EQ(rc, 0) << "see the oracle's output above";
}
