// Reading HS3 documents: record shapes, defaults, the reader's messages and positions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "translate/hs3/reader.hpp"

namespace hs3 = kr::translate::hs3;
namespace md = kr::translate::hs3::modifier_de;

namespace {

// Gives the text of the error from reading one modifier. EXPECT_FALSE records an unexpected
// success without stopping, so the empty string returned then also fails the caller's comparison,
// and the remaining rows of a table still run. Taking error() from a result that holds a value
// would not be valid, hence the check on return.
std::string modifier_error(const std::string& text) {
  auto r = hs3::read_modifier_value(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().display();
}

// Same contract as modifier_error, for a single distribution value. These messages carry no line
// or column; positions appear only when a whole document is read.
std::string distribution_error(const std::string& text) {
  auto r = hs3::read_distribution_value(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().display();
}

// Goes through read_workspace, so the expected strings end in "at line L column C". Changing the
// spacing of a test document therefore changes its expected message too.
std::string document_error(const std::string& text) {
  auto r = hs3::read_workspace(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().display();
}

// A minimal document with the given replacement for one top-level member.
const char* kEmptyDoc =
    R"({"distributions": [], "data": [], "domains": [], "parameter_points": [], "analyses": [],)"
    R"( "likelihoods": [], "metadata": {"hs3_version": "0.2"}})";

}  // namespace

// Each block follows the same order: ASSERT_TRUE leaves the test before an empty result could be
// dereferenced, then std::get checks the kind, since it throws if the variant holds another
// alternative.
TEST(Hs3Modifiers, KindsAndOptionalFields) {
  auto ns = hs3::read_modifier_value(
      R"({"type": "normsys", "name": "n", "parameter": "alpha", "data": {"hi": 1.1, "lo": 0.9}})");
  ASSERT_TRUE(ns.has_value());
  // A reference into ns, so it is valid only while ns lives.
  const auto& r = std::get<md::NormSys>(*ns);
  EXPECT_EQ(r.parameter, "alpha");
  EXPECT_FALSE(r.constraint_name.has_value());
  // Exact comparison of doubles works here because the literal in the JSON and the one in the C++
  // convert to the same nearest double; no arithmetic comes in between.
  EXPECT_EQ(r.data.hi, 1.1);
  EXPECT_EQ(r.data.lo, 0.9);

  // Two variations at once: a null constraint_name reads like an absent one, and data comes as an
  // array instead of an object. The array is positional with hi first, so [2, 0.8] gives hi = 2.0
  // and lo = 0.8, and the integer 2 is accepted as a double.
  auto ns_null = hs3::read_modifier_value(
      R"({"type": "normsys", "name": "n", "parameter": "a", "constraint_name": null, "data": [2, 0.8]})");
  ASSERT_TRUE(ns_null.has_value());
  EXPECT_FALSE(std::get<md::NormSys>(*ns_null).constraint_name.has_value());
  EXPECT_EQ(std::get<md::NormSys>(*ns_null).data.hi, 2.0);
  EXPECT_EQ(std::get<md::NormSys>(*ns_null).data.lo, 0.8);

  // For a shapesys, null data means no data. An empty object does not: the Messages test expects
  // `{}` to fail with a missing `vals`.
  auto ss = hs3::read_modifier_value(R"({"type": "shapesys", "name": "s", "parameters": ["g0"], "data": null})");
  ASSERT_TRUE(ss.has_value());
  EXPECT_FALSE(std::get<md::ShapeSys>(*ss).data.has_value());
  EXPECT_FALSE(std::get<md::ShapeSys>(*ss).constraint_type.has_value());

  // A shapefactor needs neither `parameters` nor `parameter`; both stay empty rather than becoming
  // an empty list or string.
  auto sf = hs3::read_modifier_value(R"({"type": "shapefactor", "name": "f"})");
  ASSERT_TRUE(sf.has_value());
  EXPECT_FALSE(std::get<md::ShapeFactor>(*sf).parameters.has_value());
  EXPECT_FALSE(std::get<md::ShapeFactor>(*sf).parameter.has_value());

  // Other letter case or another kind name: kept whole, nothing checked.
  for (const char* t : {R"({"type": "NormSys", "x": 1})", R"({"type": "gamma"})"}) {
    auto u = hs3::read_modifier_value(t);
    ASSERT_TRUE(u.has_value()) << t;
    // Compares JSON values, not text, so this proves that the unknown modifier keeps its `type`
    // and every other key.
    EXPECT_EQ(std::get<hs3::Hs3UnknownModifier>(*u).value.get(), nlohmann::json::parse(t));
  }

  // Unknown keys skipped whatever they hold; a repeated key keeps its last value.
  auto nf = hs3::read_modifier_value(
      R"({"type": "normfactor", "name": "a", "name": "b", "parameter": "mu", "data": {"x": [1, {"y": null}]}})");
  ASSERT_TRUE(nf.has_value());
  EXPECT_EQ(std::get<md::NormFactor>(*nf).name, "b");
}

// Pins the exact wording for single modifiers. The `type` is settled first: a missing one, one
// that is not a string, and a modifier written as an array all give the same "missing field
// `type`".
TEST(Hs3Modifiers, Messages) {
  // Missing keys are reported only after the present ones have been read. A normsys without
  // `parameter` and with data {"lo": 0.9} thus complains about `hi` inside data; once `hi` is
  // there, the message becomes the missing `parameter`. Optional also differs by kind: a normsys
  // takes a null constraint_name, while a histosys requires the key and refuses null.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name": "x"})", "missing field `type`"},
      {R"({"type": 3, "name": "x"})", "missing field `type`"},
      {R"(["normsys", "x"])", "missing field `type`"},
      {R"({"type": "histosys", "name": "h", "parameter": "a", "data": {"hi": [[1]], "lo": [[1]]}})",
       "missing field `constraint_name`"},
      {R"({"type": "histosys", "name": "h", "parameter": "a", "constraint_name": null,)"
       R"( "data": {"hi": [[1]], "lo": [[1]]}})",
       "invalid type: null, expected a string"},
      {R"({"type": "staterror", "name": "s", "parameters": ["g"]})", "missing field `constraint_type`"},
      {R"({"type": "staterror", "name": "s", "constraint_type": "Poisson"})", "missing field `parameters`"},
      {R"({"type": "shapesys", "name": "s", "parameters": ["g"], "data": {}})", "missing field `vals`"},
      {R"({"type": "normsys", "name": "n", "parameter": "a", "data": [1.2]})",
       "invalid length 1, expected struct Hs3NormSysData with 2 elements"},
      {R"({"type": "normsys", "name": "n", "parameter": "a", "data": [1.2, 0.8, 1]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"type": "normsys", "name": "n", "parameter": "a", "data": {"hi": "1.1", "lo": 0.9}})",
       "invalid type: string \"1.1\", expected f64"},
      {R"({"type": "normsys", "name": "n", "parameter": "a", "data": {"lo": 0.9}})", "missing field `hi`"},
      {R"({"type": "normsys", "name": "n", "data": {"lo": 0.9}})", "missing field `hi`"},
      {R"({"type": "normsys", "name": "n", "data": {"hi": 1, "lo": 0.9}})", "missing field `parameter`"},
      {R"({"type": "histosys", "name": "h", "parameter": "a", "constraint_name": "c",)"
       R"( "data": {"hi": {}, "lo": [[1]]}})",
       "missing field `contents`"},
      {R"({"type": "histosys", "name": "h", "parameter": "a", "constraint_name": "c",)"
       R"( "data": {"hi": null, "lo": [[1]]}})",
       "invalid type: null, expected struct Hs3HistoTemplate"},
      {R"({"type": "lumi", "name": "l", "parameter": 1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"type": "normfactor", "name": true, "parameter": "mu"})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"type": "shapesys", "name": "s", "parameters": "g"})",
       "invalid type: string \"g\", expected a sequence"},
      {R"({"type": "shapefactor", "name": "s", "parameters": [1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type": "normsys", "name": "n", "parameter": "a", "data": {"hi": 1, "lo": {}}})",
       "invalid type: map, expected f64"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one wrong message doesn't hide the rows after it; the
  // streamed text tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(modifier_error(c.text), c.message) << c.text;
}

TEST(Hs3Distributions, KindsAndRecords) {
  // `mean` is a string naming a parameter, while `sigma` is a number. The Messages test below
  // relies on the same split: a `mean` of 0 and a `sigma` of "s" are both refused.
  auto g = hs3::read_distribution_value(
      R"({"type": "gaussian_dist", "name": "c", "x": "alpha", "mean": "nom_alpha", "sigma": 1})");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(std::get<hs3::Hs3GaussianDist>(*g).sigma, 1.0);

  auto ln = hs3::read_distribution_value(
      R"({"type": "lognormal_dist", "name": "c", "x": "alpha", "mean": "m", "sigma": 0.5})");
  ASSERT_TRUE(ln.has_value());
  EXPECT_EQ(std::get<hs3::Hs3LogNormalDist>(*ln).record.type, "lognormal_dist");

  // `sigma` is not a key of the Poisson record, so its string value is skipped without a type
  // check. The same string in a gaussian_dist would be an error.
  auto p = hs3::read_distribution_value(
      R"({"type": "poisson_dist", "name": "c", "x": "g", "mean": "tau", "sigma": "skipped"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::get<hs3::Hs3PoissonDist>(*p).mean, "tau");

  // The kind must match in full: "histfactory" lacks the "_dist" ending and lands in the unknown
  // alternative, where not even a `name` is required.
  auto unk = hs3::read_distribution_value(R"({"type": "histfactory"})");
  ASSERT_TRUE(unk.has_value());
  EXPECT_TRUE(std::holds_alternative<hs3::Hs3UnknownDist>(*unk));

  // Mixes object and array forms in one record. An axis array may stop early, so ["y"] sets the
  // name and leaves the rest empty. Sample "t" is positional: name, then data as [contents,
  // errors], then modifiers. The repeated `name` ends as "ch2", the last value.
  auto hf = hs3::read_distribution_value(R"({"type": "histfactory_dist", "name": "ch", "name": "ch2",
      "axes": [{"name": "x", "nbins": 3, "min": 0, "max": 3}, ["y"], {"name": "z", "nbins": null}],
      "samples": [{"name": "s", "data": {"contents": [1, 2, 3]}, "modifiers": []},
                  ["t", [[4, 5, 6], [0.1, 0.2, 0.3]], [{"type": "normfactor", "name": "mu", "parameter": "mu"}]]]})");
  ASSERT_TRUE(hf.has_value()) << hf.error().display();
  const auto& h = std::get<hs3::Hs3HistFactoryDist>(*hf);
  EXPECT_EQ(h.name, "ch2");
  ASSERT_EQ(h.axes.size(), 3u);
  EXPECT_EQ(h.axes[0].nbins, 3u);
  EXPECT_EQ(h.axes[0].max, 3.0);
  EXPECT_FALSE(h.axes[0].edges.has_value());
  EXPECT_EQ(h.axes[1].name, "y");
  EXPECT_FALSE(h.axes[1].min.has_value());
  // An explicit null bin count reads as absent, not as zero.
  EXPECT_FALSE(h.axes[2].nbins.has_value());
  ASSERT_EQ(h.samples.size(), 2u);
  EXPECT_FALSE(h.samples[0].data.errors.has_value());
  // Compares an optional with a plain vector, which is unequal if the optional is empty, so no
  // separate has_value check is needed. The parentheses keep the preprocessor from splitting the
  // macro argument at the commas inside the braces.
  EXPECT_EQ(h.samples[1].data.errors, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(std::get<md::NormFactor>(h.samples[1].modifiers[0]).parameter, "mu");
}

TEST(Hs3Distributions, Messages) {
  // Numbers for `nbins` are judged by how they are written: 10.0 is a floating point token and has
  // the wrong type although it is whole, while -3 is an integer with a value out of range, hence
  // "invalid type" against "invalid value". In the sample ["s", [[]]] the inner [[]] is acceptable
  // data with empty contents, so the error is about the sample having 2 of its 3 elements.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name": "c"})", "missing field `type`"},
      {R"({"type": 1})", "missing field `type`"},
      {R"(["gaussian_dist"])", "missing field `type`"},
      {R"({"type": "gaussian_dist", "name": "c", "x": "a", "mean": "m"})", "missing field `sigma`"},
      {R"({"type": "gaussian_dist", "name": "c", "x": "a", "mean": "m", "sigma": "s"})",
       "invalid type: string \"s\", expected f64"},
      {R"({"type": "gaussian_dist", "name": "c", "x": "a", "mean": 0, "sigma": 1})",
       "invalid type: integer `0`, expected a string"},
      // Keys are visited in byte order: `name` before `x`.
      {R"({"type": "gaussian_dist", "x": 2, "name": 1, "mean": "m", "sigma": 1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type": "histfactory_dist", "name": "c", "samples": []})", "missing field `axes`"},
      {R"({"type": "histfactory_dist", "name": "c", "axes": [{"name": "x", "nbins": 10.0}], "samples": []})",
       "invalid type: floating point `10.0`, expected u64"},
      {R"({"type": "histfactory_dist", "name": "c", "axes": [{"name": "x", "nbins": -3}], "samples": []})",
       "invalid value: integer `-3`, expected u64"},
      {R"({"type": "histfactory_dist", "name": "c", "axes": [[]], "samples": []})",
       "invalid length 0, expected struct Hs3Axis with 5 elements"},
      {R"({"type": "histfactory_dist", "name": "c", "axes": [], "samples": [{"name": "s", "data": {"errors": []}}]})",
       "missing field `contents`"},
      {R"({"type": "histfactory_dist", "name": "c", "axes": [], "samples": [{"name": "s", "data": {"contents": []}}]})",
       "missing field `modifiers`"},
      {R"({"type": "histfactory_dist", "name": "c", "axes": [], "samples": [["s", [[]]]]})",
       "invalid length 2, expected struct Hs3Sample with 3 elements"},
      {R"({"type": "histfactory_dist", "name": "c", "axes": [], "samples": {}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(distribution_error(c.text), c.message) << c.text;

  // Required lists must be present but may be empty, in contrast to the missing `axes` row above.
  auto empty = hs3::read_distribution_value(R"({"type": "histfactory_dist", "name": "c", "axes": [], "samples": []})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<hs3::Hs3HistFactoryDist>(*empty).samples.empty());
}

TEST(Hs3Unbinned, Records) {
  // The first observable has min 5 above max 1 and still reads: the reader does not compare
  // bounds. The pdf nests two levels of `components`, with the innermost one in array form.
  auto d = hs3::read_distribution_value(R"({"type": "korvalis_unbinned_dist", "name": "u",
      "observables": [{"name": "m", "min": 5, "max": 1}, ["e", 0, 1, "x*2"]],
      "processes": [{"name": "sig", "pdf": {"type": "sum", "components": [{"type": "gauss", "bandwidth": 2},
          {"type": "mix", "components": [["leaf"]]}]},
        "yield": {"type": "scaled", "base_yield": 10, "modifiers": [["normsys", "a", 0.9, 1.1]]}}],
      "data_source": {"file": "events.root"}})");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  const auto& u = std::get<hs3::Hs3UnbinnedDist>(*d);
  EXPECT_EQ(u.observables[0].min, 5.0);
  EXPECT_EQ(u.observables[1].expr, "x*2");
  const auto& pdf = u.processes[0].pdf;
  ASSERT_TRUE(pdf.components.has_value());
  EXPECT_EQ((*pdf.components)[0].bandwidth, 2.0);
  // Walks pdf -> components[1] ("mix") -> components[0], showing that array forms are accepted at
  // depth as well.
  EXPECT_EQ((*(*pdf.components)[1].components)[0].type, "leaf");
  EXPECT_FALSE(pdf.observable.has_value());
  // Yield modifiers are positional as type, param, lo, hi, so 1.1 in the last place is hi. This is
  // the reverse of the normsys data array, where hi comes first.
  EXPECT_EQ(u.processes[0].yield.modifiers[0].hi, 1.1);
  EXPECT_EQ(u.data_source->file, "events.root");
  EXPECT_FALSE(u.data_source->tree.has_value());

  // The opening part stops inside the `processes` array; each row supplies one process and the
  // loop closes the array and object with "]}".
  const std::string head = R"({"type": "korvalis_unbinned_dist", "name": "u", "observables": [], "processes": [)";
  // These yield modifiers name their parameter `param`. A row that writes `parameter`, as the
  // histfactory modifiers do, has that key skipped as unknown and then fails for the missing
  // `param`. The second row checks that an error inside nested `components` comes out with the
  // same plain message, without a path.
  const struct {
    std::string process;
    const char* message;
  } cases[] = {
      {R"({"name": "p", "pdf": {"params": []}, "yield": {"type": "y"}})", "missing field `type`"},
      {R"({"name": "p", "pdf": {"type": "g", "components": [{"type": "h", "components": [{}]}]}, "yield": {"type": "y"}})",
       "missing field `type`"},
      {R"({"name": "p", "pdf": {"type": "g", "bandwidth": "wide"}, "yield": {"type": "y"}})",
       "invalid type: string \"wide\", expected f64"},
      {R"({"name": "p", "pdf": ["g"], "yield": {"type": "y", "modifiers": [{"type": "n", "param": "a", "hi": 1}]}})",
       "missing field `lo`"},
      {R"({"name": "p", "pdf": ["g"], "yield": {"type": "y", "modifiers": [{"type": "n", "parameter": "a", "lo": 1, "hi": 1}]}})",
       "missing field `param`"},
      {R"({"name": "p", "pdf": ["g"], "yield": {"type": "y", "modifiers": null}})",
       "invalid type: null, expected a sequence"},
      {R"({"name": "p", "pdf": ["g"], "yield": {"type": "y", "modifiers": {}}})",
       "invalid type: map, expected a sequence"},
      {R"({"name": "p", "pdf": ["g"]})", "missing field `yield`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distribution_error(head + c.process + "]}"), c.message) << c.process;
  }
  // Closes `processes` empty, so the failure can only come from `data_source`, whose `file` is
  // required even when `tree` is given.
  EXPECT_EQ(distribution_error(head + R"(], "data_source": {"tree": "t"}})"), "missing field `file`");
}

// Covers documents that read, from the minimal one to one using array forms and unknown keys.
// Top-level members may come in a different order from the minimal document.
TEST(Hs3Document, ReadsAndDefaults) {
  auto ws = hs3::read_workspace(kEmptyDoc);
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  EXPECT_EQ(ws->metadata.hs3_version, "0.2");
  EXPECT_FALSE(ws->metadata.packages.has_value());
  EXPECT_FALSE(ws->misc.has_value());

  std::string doc = R"({"misc": {"k": [1, 2]}, "extra": {"deep": [[[{}]]]},
      "metadata": {"hs3_version": "x", "packages": []},
      "distributions": [], "parameter_points": [{"name": "p", "parameters": [["mu", 2]]}],
      "domains": [{"name": "d", "type": "product_domain", "axes": [{"name": "mu", "min": 0}, ["b", -5.0]]}],
      "data": [{"name": "obs", "type": "binned", "contents": [1, 2]}],
      "analyses": [["a", "L", ["mu"], ["d"]]], "likelihoods": [{"name": "L", "distributions": [], "data": []}]})";
  auto full = hs3::read_workspace(doc);
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->misc->get(), nlohmann::json::parse(R"({"k": [1, 2]})"));
  // An empty package list is kept as a present, empty value, distinct from the absent list in the
  // minimal document.
  EXPECT_TRUE(full->metadata.packages->empty());
  // A domain axis marks a missing upper bound with NaN, unlike the distribution axes, whose bounds
  // are optionals. NaN is unequal to itself, so isnan is the only workable check; EXPECT_EQ would
  // fail.
  EXPECT_TRUE(std::isnan(full->domains[0].axes[0].max));  // absent
  EXPECT_EQ(full->domains[0].axes[1].min, -5.0);
  EXPECT_TRUE(std::isnan(full->domains[0].axes[1].max));
  // Missing `axes` on a data set become an empty vector, though an explicit null is refused in the
  // Messages test.
  EXPECT_TRUE(full->data[0].axes.empty());
  // The array ["mu", 2] leaves out the third element of the parameter record, which is allowed;
  // ["mu"] alone is not.
  EXPECT_EQ(full->parameter_points[0].parameters[0].value, 2.0);
  EXPECT_EQ(full->analyses[0].likelihood, "L");

  for (const char* misc : {"3", "\"text\"", "true", "[1]", "null"}) {
    // Dropping the first character of the minimal document removes its opening brace, so its
    // members continue the new object: for "3" the text starts {"misc": 3,"distributions": [].
    std::string d = std::string(R"({"misc": )") + misc + "," + std::string(kEmptyDoc).substr(1);
    auto r = hs3::read_workspace(d);
    ASSERT_TRUE(r.has_value()) << misc;
    // Any JSON kind counts as a present `misc` except null, which reads as if the key were absent.
    EXPECT_EQ(r->misc.has_value(), std::string(misc) != "null");
  }
}

// Pins messages together with positions. Document records are read in text order and fail at the
// first fault, so `"data": null` is reported although other members are missing too.
TEST(Hs3Document, Messages) {
  // Missing members are found at the closing brace and named in a fixed order: the second row
  // lacks both `domains` and `analyses` and reports `domains`. A duplicate key is reported where
  // the second key ends, column 37 for `distributions`. Distributions differ: a repeated key takes
  // its last value, and errors are placed at the end of the whole element. So the gaussian_dist
  // with a second `x` of 2 fails at column 100, its closing brace, not at the 2.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"data": [], "domains": [], "parameter_points": [], "analyses": [], "likelihoods": [], "metadata": {"hs3_version": "1"}})",
       "missing field `distributions` at line 1 column 120"},
      {R"({"distributions": [], "data": [], "parameter_points": [], "likelihoods": [], "metadata": {"hs3_version": "1"}})",
       "missing field `domains` at line 1 column 110"},
      {R"({"distributions": [], "data": null})", "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"distributions": [], "metadata": null})", "invalid type: null, expected struct Hs3Metadata at line 1 column 38"},
      {R"({"distributions": [], "distributions": []})", "duplicate field `distributions` at line 1 column 37"},
      {R"({"domains": [{"name": "d", "type": "t", "axes": [{"name": "mu"}]}]})",
       "missing field `min` at line 1 column 63"},
      {R"({"domains": [{"name": "d", "type": "t", "axes": [["mu"]]}]})",
       "invalid length 1, expected struct Hs3DomainAxis with 3 elements at line 1 column 55"},
      {R"({"data": [{"name": "d", "type": "t"}]})", "missing field `contents` at line 1 column 36"},
      {R"({"analyses": [{"name": "a", "name": "b"}]})", "duplicate field `name` at line 1 column 34"},
      {"{\"distributions\": [\n  {\"type\": \"gaussian_dist\"}\n]}", "missing field `name` at line 2 column 27"},
      {R"({"distributions": [{"type": "gaussian_dist", "name": "c", "x": "a", "mean": "m", "sigma": 1, "x": 2}]})",
       "invalid type: integer `2`, expected a string at line 1 column 100"},
      {std::string(kEmptyDoc) + " x", "trailing characters at line 1 column 145"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"distributions\": [{\"type\": \"x\"},]}", "trailing comma at line 1 column 34"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\": tru}", "expected ident at line 1 column 10"},
      {"{\"a\": 01}", "invalid number at line 1 column 8"},
      // Axes of a data set are read from the text: repeated keys are refused there.
      {R"({"data": [{"name": "d", "type": "binned", "axes": [{"name": "x", "nbins": 3.0}], "contents": []}]})",
       "invalid type: floating point `3.0`, expected u64 at line 1 column 77"},
      {R"({"data": [{"name": "d", "type": "binned", "axes": [{"name": "x", "name": "y"}], "contents": []}]})",
       "duplicate field `name` at line 1 column 71"},
      {R"({"data": [{"name": "d", "type": "binned", "axes": null, "contents": []}]})",
       "invalid type: null, expected a sequence at line 1 column 54"},
      {"{\"misc\": 1e400}", "number out of range at line 1 column 14"},
      {"{\"distributions\": [1]}", "missing field `type` at line 1 column 20"},
      {"{\"a\": [1 2]}", "expected `,` or `]` at line 1 column 10"},
      {"{\"a\": \"\\q\"}", "invalid escape at line 1 column 9"},
  };
  // The minimal document is 143 characters long, so with " x" appended the space is column 144 and
  // the stray x is column 145, as the trailing characters row expects. Editing that document
  // shifts this number and no other row's.
  for (const auto& c : cases) EXPECT_EQ(document_error(c.text), c.message) << c.text;
}

// The document-level records, each read from the text: missing keys, wrong types, array forms.
TEST(Hs3Document, RecordMessages) {
  // Unlike distributions, whose keys are visited in byte order, these records report the first
  // fault in the text: with `likelihood` 3 before `domains` 7, the 3 at column 43 is named. Keys
  // are case-sensitive, so "Name" is skipped and `name` is missing. An array with too many
  // elements gives "trailing characters" here, where a modifier's data array gives "invalid length
  // 3".
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"analyses": null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"analyses": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {R"({"analyses": [["a", "L"]]})", "invalid length 2, expected struct Hs3Analysis with 4 elements at line 1 column 24"},
      {R"({"analyses": [["a", "L", [], [], 5]]})", "trailing characters at line 1 column 34"},
      {R"({"analyses": [{"parameters_of_interest": [], "domains": []}]})", "missing field `name` at line 1 column 59"},
      {R"({"analyses": [{"Name": "a", "likelihood": "L", "parameters_of_interest": [], "domains": []}]})",
       "missing field `name` at line 1 column 91"},
      {R"({"analyses": [{"name": "a", "likelihood": 3, "domains": 7}]})",
       "invalid type: integer `3`, expected a string at line 1 column 43"},
      {R"({"analyses": ["a"]})", "invalid type: string \"a\", expected struct Hs3Analysis at line 1 column 17"},
      {R"({"likelihoods": [{"name": "L", "distributions": ["d"]}]})", "missing field `data` at line 1 column 54"},
      {R"({"likelihoods": [["L", ["d"]]]})", "invalid length 2, expected struct Hs3Likelihood with 3 elements at line 1 column 29"},
      {R"({"parameter_points": [{"name": "p", "parameters": [{"name": "mu", "value": "1"}]}]})",
       "invalid type: string \"1\", expected f64 at line 1 column 78"},
      {R"({"parameter_points": [{"name": "p", "parameters": [{"name": "mu", "value": null}]}]})",
       "invalid type: null, expected f64 at line 1 column 79"},
      {R"({"parameter_points": [{"name": "p", "parameters": [{"name": "mu", "value": 1, "const": 1}]}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 88"},
      {R"({"parameter_points": [["p"]]})", "invalid length 1, expected struct Hs3ParameterPointSet with 2 elements at line 1 column 27"},
      {R"({"parameter_points": [{"name": "p", "parameters": [["mu"]]}]})",
       "invalid length 1, expected struct Hs3ParameterValue with 3 elements at line 1 column 57"},
      {R"({"domains": [{"name": "d", "type": "t"}]})", "missing field `axes` at line 1 column 39"},
      {R"({"domains": [{"name": "d", "type": "t", "axes": ["mu"]}]})",
       "invalid type: string \"mu\", expected struct Hs3DomainAxis at line 1 column 53"},
      {R"({"domains": [{"name": "d", "type": "t", "axes": [{"name": "mu", "min": 0, "max": null}]}]})",
       "invalid type: null, expected f64 at line 1 column 85"},
      {R"({"metadata": {"packages": []}})", "missing field `hs3_version` at line 1 column 29"},
      {R"({"metadata": {"hs3_version": "1", "packages": [{"name": "ROOT"}]}})",
       "missing field `version` at line 1 column 63"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_error(c.text), c.message) << c.text;

  // Array forms and empty values that read.
  const std::string doc = R"({"analyses": [["a", "L", ["mu"], []]], "parameter_points": [["p", []]],)"
                          R"( "likelihoods": [["L", [], []]], "domains": [["d", "", []]], "distributions": [],)"
                          R"( "data": [], "metadata": {"hs3_version": ""}})";
  // Only presence and type are checked: an empty hs3_version and an empty domain type are accepted
  // as they stand.
  auto ws = hs3::read_workspace(doc);
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  EXPECT_EQ(ws->analyses[0].parameters_of_interest, std::vector<std::string>{"mu"});
  EXPECT_TRUE(ws->parameter_points[0].parameters.empty());
  EXPECT_EQ(ws->domains[0].type, "");
}

TEST(Hs3Document, NestingLimit) {
  // An unknown key may nest without limit; a known generic value (misc) may not.
  std::string deep;
  // 5000 levels is far beyond what `misc` may hold, so this succeeds only if skipping an unknown
  // key is not subject to that limit.
  for (int i = 0; i < 5000; ++i) deep += '[';
  for (int i = 0; i < 5000; ++i) deep += ']';
  std::string doc = std::string(R"({"vendor": )") + deep + "," + std::string(kEmptyDoc).substr(1);
  EXPECT_TRUE(hs3::read_workspace(doc).has_value());

  // Builds a document whose `misc` is a run of nested arrays: nested(3) starts {"misc": [[[]]],
  // followed by the members of the minimal document.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += '[';
    for (int i = 0; i < levels; ++i) s += ']';
    return std::string(R"({"misc": )") + s + "," + std::string(kEmptyDoc).substr(1);
  };
  EXPECT_TRUE(hs3::read_workspace(nested(126)).has_value());  // 127 levels with the document
  // One array more makes 128 levels with the document. The error is placed at the bracket that
  // goes too deep: {"misc": and its space take 9 columns, so the 127th bracket is at 9 + 127 =
  // 136.
  EXPECT_EQ(document_error(nested(127)), "recursion limit exceeded at line 1 column 136");
}
