// Resolution of one analysis of an HS3 document: lookups, errors, bounds, values,
// constraints and the modifiers kept.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "translate/hs3/reader.hpp"
#include "translate/hs3/resolve.hpp"

namespace hs3 = kr::translate::hs3;

namespace {

// Each member holds the JSON text of one top-level section, and the defaults form a document that
// resolves. A test replaces the sections it cares about, text() joins them, read() parses the
// result and hs3::resolve works on the parsed workspace, so a changed outcome can be traced to the
// replaced section. The sections refer to each other by name (analysis A to likelihood L, L to ch
// and obs), so renaming one entry breaks the link from another.
struct Doc {
  // The channel ch has one sample of two bins, which must agree with the two contents of obs.
  // c_alpha is absent from the likelihood's list, yet Basics expects a constraint on alpha, so
  // constraints are found without being listed there.
  std::string distributions = R"([{"type": "histfactory_dist", "name": "ch", "axes": [], "samples": [
      {"name": "sig", "data": {"contents": [1, 2]}, "modifiers": [{"type": "normfactor", "name": "mu", "parameter": "mu"}]}]},
      {"type": "gaussian_dist", "name": "c_alpha", "x": "alpha", "mean": "nom_alpha", "sigma": 1}])";
  std::string data = R"([{"name": "obs", "type": "binned", "contents": [3, 4]}])";
  std::string domains = R"([{"name": "d", "type": "product_domain", "axes": [{"name": "mu", "min": 0, "max": 0}, {"name": "alpha", "min": 1, "max": 5}]}])";
  std::string points = R"([{"name": "default_values", "parameters": [{"name": "mu", "value": 1.5}]}])";
  // The domain nope does not exist in the document. Basics still resolves, which pins that an
  // unknown domain name in an analysis is passed over and is not an error.
  std::string analyses = R"([{"name": "A", "likelihood": "L", "parameters_of_interest": ["mu"], "domains": ["d", "nope"]}])";
  std::string likelihoods = R"([{"name": "L", "distributions": ["ch"], "data": ["obs"]}])";

  // The members are pasted in unquoted, so each must be a complete JSON value by itself; a slip in
  // one shows up as a parse failure in read().
  std::string text() const {
    return R"({"distributions": )" + distributions + R"(, "data": )" + data + R"(, "domains": )" + domains +
           R"(, "parameter_points": )" + points + R"(, "analyses": )" + analyses + R"(, "likelihoods": )" +
           likelihoods + R"(, "metadata": {"hs3_version": "0.2"}})";
  }
};

// A parse failure is recorded as a test failure and an empty workspace is returned, so the caller
// carries on without dereferencing a missing value. The error is streamed only when the
// expectation fails, which is the one case where there is an error to display.
hs3::Hs3Workspace read(const Doc& d) {
  auto ws = hs3::read_workspace(d.text());
  EXPECT_TRUE(ws.has_value()) << ws.error().display();
  return ws ? *ws : hs3::Hs3Workspace{};
}

// Gives the message of an expected failure. If resolving succeeds, the expectation here fails and
// the empty string returned also differs from the message the caller compares with.
std::string resolve_error(const Doc& d, std::optional<std::string> analysis = std::nullopt,
                          std::optional<std::string> points = std::nullopt) {
  auto r = hs3::resolve(read(d), analysis, points);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().message();
}

}  // namespace

TEST(Hs3Resolve, Basics) {
  Doc d;
  auto r = hs3::resolve(read(d), std::nullopt, std::nullopt);
  // This has to be an ASSERT: the lines below dereference r, and going on without a value would be
  // undefined.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->parameters_of_interest, std::vector<std::string>{"mu"});
  ASSERT_EQ(r->channels.size(), 1u);
  EXPECT_EQ(r->channels[0].name, "ch");
  EXPECT_EQ(r->channels[0].observed, (std::vector<double>{3, 4}));
  EXPECT_EQ(r->channels[0].n_bins, 2u);
  // A range of one value holds the parameter there, as ROOT's importer reads it.
  EXPECT_EQ(r->parameter_bounds.at("mu"), (std::pair<double, double>{0.0, 0.0}));
  EXPECT_EQ(r->parameter_bounds.at("alpha"), (std::pair<double, double>{1.0, 5.0}));
  EXPECT_EQ(r->parameter_values.at("mu"), 1.5);
  // The points set gives a value for mu alone, so the mean nom_alpha has none and the centre falls
  // back to 0. The width is the literal sigma of 1.
  EXPECT_EQ(r->constraints.at("alpha").center, 0.0);
  EXPECT_EQ(r->constraints.at("alpha").width, 1.0);
}

TEST(Hs3Resolve, Errors) {
  Doc none;
  // With no analysis in the document and no name requested, the message shows (empty) in place of
  // a name.
  none.analyses = "[]";
  EXPECT_EQ(resolve_error(none), "analysis not found: (empty)");
  EXPECT_EQ(resolve_error(Doc{}, "B"), "analysis not found: B");

  Doc lik;
  lik.likelihoods = R"([{"name": "M", "distributions": [], "data": []}])";
  EXPECT_EQ(resolve_error(lik), "likelihood not found: L");

  Doc points;
  // A list with no sets at all is an error, and the message carries the requested name, or
  // default_values when none was requested. A list with at least one set behaves differently: see
  // the fallback to the first set in PairingAndLookup.
  points.points = "[]";
  EXPECT_EQ(resolve_error(points), "parameter point set not found: default_values");
  EXPECT_EQ(resolve_error(points, std::nullopt, "fit"), "parameter point set not found: fit");

  // The analysis is checked before the parameter point set.
  EXPECT_EQ(resolve_error(points, "B"), "analysis not found: B");

  Doc dist;
  // Both the second distribution and its data name are unknown. The expected message names the
  // distribution, so that lookup is reported ahead of the data lookup.
  dist.likelihoods = R"([{"name": "L", "distributions": ["ch", "missing"], "data": ["obs", "also_missing"]}])";
  EXPECT_EQ(resolve_error(dist), "distribution not found: missing");

  Doc data;
  // Here the unknown data name is paired with a channel, which is an error; paired with a
  // constraint distribution it is skipped.
  data.likelihoods = R"([{"name": "L", "distributions": ["ch"], "data": ["nodata"]}])";
  EXPECT_EQ(resolve_error(data), "data not found: nodata");

  Doc bins;
  bins.data = R"([{"name": "obs", "type": "binned", "contents": [3, 4, 5]}])";
  EXPECT_EQ(resolve_error(bins), "bin count mismatch in channel ch: observed has 3 bins but sample sig has 2");

  // A max below the min is no range (ROOT's importer makes it [min, min] and refuses any value).
  Doc range;
  // Only a max strictly below the min is refused. Equal bounds, such as the 0 and 0 for mu in the
  // default document, are a valid range.
  range.domains = R"([{"name": "d", "type": "product_domain", "axes": [{"name": "mu", "min": 3, "max": 1}]}])";
  EXPECT_EQ(resolve_error(range), "the domain 'd' gives parameter 'mu' a max 1 below its min 3");
}

TEST(Hs3Resolve, PairingAndLookup) {
  // A constraint distribution paired with an unknown data name is skipped; distributions past
  // the end of the data list are never looked up.
  Doc d;
  // Pairs are formed by position: c_alpha with whatever, ch with obs, and ghost with nothing. Only
  // the middle pair yields a channel, and neither unknown name raises an error.
  d.likelihoods = R"([{"name": "L", "distributions": ["c_alpha", "ch", "ghost"], "data": ["whatever", "obs"]}])";
  auto r = hs3::resolve(read(d), std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->channels.size(), 1u);

  // Later distributions of the same name win; an unknown kind is found by its own name.
  Doc dup;
  dup.distributions = R"([{"type": "histfactory_dist", "name": "ch", "axes": [], "samples": []},
      {"type": "histfactory_dist", "name": "ch", "axes": [], "samples": [{"name": "s", "data": {"contents": [1, 1]}, "modifiers": []}]},
      {"type": "some_other_dist", "name": "odd"}])";
  // The list names ch at positions 0 and 2, and each mention makes its own channel. Both get the
  // second definition, the one with a sample, while odd at position 1 adds no channel and no
  // error.
  dup.likelihoods = R"([{"name": "L", "distributions": ["ch", "odd", "ch"], "data": ["obs", "x", "obs"]}])";
  r = hs3::resolve(read(dup), std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->channels.size(), 2u);
  EXPECT_EQ(r->channels[0].samples.size(), 1u);
  EXPECT_EQ(r->channels[1].name, "ch");

  // A parameter point set name that is missing falls back to the first set.
  Doc pts;
  pts.points = R"([{"name": "first", "parameters": [{"name": "mu", "value": 3}]}, {"name": "second", "parameters": []}])";
  r = hs3::resolve(read(pts), "A", "nope");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->parameter_values.at("mu"), 3.0);
  // The chosen set stands alone: second is empty, so mu has no value and nothing is filled in from
  // first.
  r = hs3::resolve(read(pts), std::nullopt, "second");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->parameter_values.contains("mu"));
}

TEST(Hs3Resolve, ValuesAndGlobalObservables) {
  Doc d;
  // The two nominal means sit in differently named domains, which lets the test show that the
  // domain's name does not decide how they are treated. The axis of nom_beta has a min of 12 and
  // no max, and its upper bound is expected at 22, ten above.
  d.domains = R"([{"name": "d", "type": "p", "axes": [{"name": "mu", "min": 0, "max": 3}]},
      {"name": "my_global_observables", "type": "p", "axes": [{"name": "nom_alpha", "min": -5, "max": 5}]},
      {"name": "others", "type": "p", "axes": [{"name": "nom_beta", "min": 12}]}])";
  d.distributions = R"([{"type": "gaussian_dist", "name": "c_alpha", "x": "alpha", "mean": "nom_alpha", "sigma": 1},
      {"type": "gaussian_dist", "name": "c_beta", "x": "beta", "mean": "nom_beta", "sigma": 2},
      {"type": "poisson_dist", "name": "c_g", "x": "gamma", "mean": "tau"},
      {"type": "lognormal_dist", "name": "c_l", "x": "lam", "mean": "m", "sigma": 0.3}])";
  // No channel is needed: constraints and parameter values are resolved even when the likelihood
  // lists nothing.
  d.likelihoods = R"([{"name": "L", "distributions": [], "data": []}])";
  d.analyses = R"([{"name": "A", "likelihood": "L", "parameters_of_interest": [], "domains": ["d", "my_global_observables", "others"]}])";
  // Repeated names are deliberate. mu is given 1 and then 2, and 2 must win; beta is const and
  // then not const, so it must end up free.
  d.points = R"([{"name": "default_values", "parameters": [{"name": "nom_alpha", "value": 2.5},
      {"name": "nom_beta", "value": 7}, {"name": "binWidth_ch_0", "value": 1}, {"name": "binWidth_", "value": 1},
      {"name": "binWidth", "value": 4}, {"name": "mu", "value": 1}, {"name": "mu", "value": 2},
      {"name": "alpha", "value": 0, "const": true}, {"name": "beta", "value": 0, "const": true},
      {"name": "beta", "value": 0.5, "const": false}, {"name": "nom_beta", "value": 7, "const": true}]}])";
  auto r = hs3::resolve(read(d), std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->constraints.at("alpha").center, 2.5);
  // The mean a Gaussian names is its centre whatever domain lists it, as in ROOT.
  EXPECT_EQ(r->constraints.at("beta").center, 7.0);
  // tau has no value among the points, and the centre of the Poisson constraint is still 1.
  EXPECT_EQ(r->constraints.at("gamma").center, 1.0);
  EXPECT_FALSE(r->constraints.at("gamma").width.has_value());  // from the ShapeSys term's tau
  EXPECT_EQ(r->constraints.at("lam").width, 0.3);
  // A parameter used as the mean of a Gaussian constraint moves into that constraint's centre and
  // is taken out of the parameter values, so its 2.5 does not appear twice.
  EXPECT_FALSE(r->parameter_values.contains("nom_alpha"));
  EXPECT_FALSE(r->parameter_values.contains("nom_beta"));
  // The prefix including its underscore decides: binWidth_ch_0 and the bare binWidth_ are dropped,
  // while binWidth is kept as an ordinary parameter.
  EXPECT_EQ(r->parameter_values.at("binWidth"), 4.0);
  EXPECT_FALSE(r->parameter_values.contains("binWidth_"));
  EXPECT_FALSE(r->parameter_values.contains("binWidth_ch_0"));
  EXPECT_EQ(r->parameter_values.at("mu"), 2.0);
  // "const" marks parameters held at their value; a later entry of the name decides.
  EXPECT_EQ(r->constant_parameters, (std::unordered_set<std::string>{"alpha"}));
  EXPECT_EQ(r->parameter_bounds.at("nom_beta"), (std::pair<double, double>{12.0, 22.0}));
}

TEST(Hs3Resolve, ModifiersKeptAndDropped) {
  Doc d;
  // z has only zeros (negative zero included), n has no data and e has an empty list, so these
  // three are dropped. t survives because one tiny value, 1e-300, is not zero; the test is exact,
  // without a tolerance.
  d.distributions = R"([{"type": "histfactory_dist", "name": "ch", "axes": [], "samples": [
      {"name": "s", "data": {"contents": [1, 2]}, "modifiers": [
        {"type": "shapesys", "name": "z", "parameters": ["a", "b"], "data": {"vals": [0, -0.0]}},
        {"type": "shapesys", "name": "n", "parameters": ["a", "b"]},
        {"type": "shapesys", "name": "e", "parameters": ["a", "b"], "data": {"vals": []}},
        {"type": "shapesys", "name": "t", "parameters": ["a", "b"], "data": {"vals": [0, 1e-300]}},
        {"type": "shapefactor", "name": "f1", "parameter": "p"},
        {"type": "shapefactor", "name": "f2"},
        {"type": "shapefactor", "name": "f3", "parameters": ["q1", "q2"], "parameter": "p"},
        {"type": "histosys", "name": "h", "parameter": "h", "constraint_name": "c", "data": {"hi": [[1, 2]], "lo": [[3, 4]]}}]}]}])";
  // The capture covers reading as well as resolving, so stray output from either would break the
  // exact comparison below. It must be ended by GetCapturedStderr before the assertions.
  testing::internal::CaptureStderr();
  auto r = hs3::resolve(read(d), std::nullopt, std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string line = std::string(hs3::kShapeSysDroppedWarning) + "\n";
  EXPECT_EQ(err, line + line + line);
  const auto& mods = r->channels[0].samples[0].modifiers;
  // Eight modifiers less the three dropped leaves t, f1, f2, f3 and h, in document order; the
  // indices below rely on that order.
  ASSERT_EQ(mods.size(), 5u);
  EXPECT_EQ(std::get<hs3::resolved::ShapeSys>(mods[0]).vals, (std::vector<double>{0, 1e-300}));
  // A single parameter becomes a list of one, neither key gives an empty list, and when both keys
  // are present the plural one wins.
  EXPECT_EQ(std::get<hs3::resolved::ShapeFactor>(mods[1]).parameters, std::vector<std::string>{"p"});
  EXPECT_TRUE(std::get<hs3::resolved::ShapeFactor>(mods[2]).parameters.empty());
  EXPECT_EQ(std::get<hs3::resolved::ShapeFactor>(mods[3]).parameters, (std::vector<std::string>{"q1", "q2"}));
  EXPECT_EQ(std::get<hs3::resolved::HistoSys>(mods[4]).lo, (std::vector<double>{3, 4}));

  // A NaN counts as non-zero.
  hs3::Hs3Workspace ws = read(Doc{});
  // JSON has no way to write NaN, so the parsed workspace is edited in memory. The reference
  // matters: with a copy the added modifier would not reach ws.
  auto& sample = std::get<hs3::Hs3HistFactoryDist>(ws.distributions[0]).samples[0];
  sample.modifiers.push_back(hs3::modifier_de::ShapeSys{
      "n", {"a", "b"}, std::nullopt, hs3::Hs3ShapeSysData{{0.0, std::numeric_limits<double>::quiet_NaN()}}});
  r = hs3::resolve(ws, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value());
  // The two modifiers are the default normfactor mu and the added ShapeSys.
  EXPECT_EQ(r->channels[0].samples[0].modifiers.size(), 2u);

  // A modifier of a kind the model lacks is refused, not dropped.
  Doc custom;
  // Reading accepts the unknown type, and the refusal comes from resolve. This is stricter than
  // for distributions, where an unknown type is tolerated.
  custom.distributions = R"([{"type": "histfactory_dist", "name": "ch", "axes": [], "samples": [
      {"name": "s", "data": {"contents": [1, 2]}, "modifiers": [{"type": "custom", "name": "u"}]}]}])";
  r = hs3::resolve(read(custom), std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "modifier 'u' of sample 's' in channel 'ch' has the unknown type 'custom'");
}
