// Reading the simplified-likelihood document: shapes, defaults, the tagged uncertainty
// model and the reader's messages.
#include <gtest/gtest.h>

#include <string>

#include "translate/simplified/schema.hpp"

namespace {

using namespace kr::translate::simplified;

// The other tests edit this text by literal search, so its spacing and key order matter as much as
// its content. The bins must also stay on the fifth line, which one message test names. Numbers
// such as 1 and 10 are written as integers on purpose of the checks that read them as doubles.
const char* kMinimal = R"({
  "schema_version": "korvalis_simplified_likelihood_v0",
  "metadata": {"experiment": "E", "analysis_id": "A", "source_format": "covariance", "reference": "R"},
  "poi": {"name": "mu", "init": 1, "bounds": [0, 10]},
  "bins": [{"channel": "SR", "name": "b0"}, {"channel": "SR", "name": "b1"}],
  "observed": [3, 0],
  "background_nominal": [2.5, 1],
  "uncertainty_model": {"kind": "covariance", "total_covariance": [[1, 0], [0, 1]]}
})";

// Gives accepted and refused input one string form. The word ok begins none of the expected
// refusal messages, so a document that is wrongly accepted shows up as a mismatch.
std::string error_of(std::string_view text) {
  auto r = parse_simplified_likelihood(text);
  return r ? std::string("ok") : r.error().display();
}

// Replaces the first occurrence of `from` in the minimal document.
std::string with(std::string_view from, std::string_view to) {
  std::string s = kMinimal;
  const auto pos = s.find(from);
  // A fatal assertion cannot be used in a function that returns a value, so this only records the
  // failure. The replace call then throws std::out_of_range for npos, so a pattern that no longer
  // matches never leads to a test of the unedited document.
  EXPECT_NE(pos, std::string::npos) << from;
  return s.replace(pos, from.size(), to);
}

TEST(SimplifiedSchema, ReadsTheMinimalDocument) {
  auto r = parse_simplified_likelihood(kMinimal);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->schema_version, "korvalis_simplified_likelihood_v0");
  EXPECT_EQ(r->metadata.reference, "R");
  EXPECT_FALSE(r->metadata.description.has_value());
  // The text has the integer 10, and the field holds it as a double.
  EXPECT_EQ(r->poi.bounds[1], 10.0);
  EXPECT_EQ(r->bins.size(), 2u);
  EXPECT_EQ(r->observed, (std::vector<double>{3.0, 0.0}));
  // An absent optional key gives an empty optional, not an empty vector, so later code can tell no
  // signal from a signal of length zero.
  EXPECT_FALSE(r->signal_nominal.has_value());
  // std::get throws if the variant holds the other alternative, so this line also checks that kind
  // selected the covariance model.
  const auto& cov = std::get<SimplifiedCovariance>(r->uncertainty_model);
  EXPECT_EQ(cov.total_covariance.size(), 2u);
  EXPECT_FALSE(cov.stat_covariance.has_value());
  EXPECT_FALSE(r->derivation.has_value());
  EXPECT_FALSE(r->diagnostics.has_value());
}

TEST(SimplifiedSchema, UnknownKeysNullsAndForms) {
  // Unknown keys everywhere, in any order, change nothing.
  auto noisy = parse_simplified_likelihood(
      with("\"poi\": {\"name\": \"mu\",", "\"zz\": {\"a\": [1, {}]}, \"poi\": {\"x\": null, \"name\": \"mu\","));
  ASSERT_TRUE(noisy);
  auto plain = parse_simplified_likelihood(kMinimal);
  EXPECT_EQ(noisy->poi.name, plain->poi.name);

  // kind after the alternative's keys; stat_covariance null reads as none.
  auto late_kind = parse_simplified_likelihood(
      with(R"({"kind": "covariance", "total_covariance": [[1, 0], [0, 1]]})",
           R"({"total_covariance": [[1, 0], [0, 1]], "stat_covariance": null, "extra": 1, "kind": "covariance"})"));
  // Here the tag comes last, so the reader cannot know which model the earlier keys belong to when
  // it meets them. It has to settle the alternative only after seeing kind.
  ASSERT_TRUE(late_kind) << late_kind.error().display();
  EXPECT_FALSE(std::get<SimplifiedCovariance>(late_kind->uncertainty_model).stat_covariance.has_value());

  // A basis with only kind reads with no components; other alternative's keys are skipped.
  auto basis = parse_simplified_likelihood(
      with(R"({"kind": "covariance", "total_covariance": [[1, 0], [0, 1]]})",
           R"({"kind": "basis", "total_covariance": 3})"));
  // The value 3 would be no valid matrix, yet the document reads: a key of the alternative that
  // was not chosen is skipped without its type being checked.
  ASSERT_TRUE(basis) << basis.error().display();
  EXPECT_TRUE(std::get<SimplifiedBasis>(basis->uncertainty_model).components.empty());

  // Array forms: the poi and the uncertainty model.
  auto arrays = parse_simplified_likelihood(
      with(R"({"name": "mu", "init": 1, "bounds": [0, 10]})", R"(["mu", 1, [0, 10]])"));
  // In array form the values are matched by position: name, init, then bounds.
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->poi.name, "mu");
  auto tagged_array = parse_simplified_likelihood(
      with(R"({"kind": "covariance", "total_covariance": [[1, 0], [0, 1]]})",
           R"(["basis", [{"name": "c", "hi": [1, 2], "lo": [0, 1]}]])"));
  // The array form of the model is a pair, first the tag and then the component list itself, with
  // no components key around it.
  ASSERT_TRUE(tagged_array) << tagged_array.error().display();
  EXPECT_EQ(std::get<SimplifiedBasis>(tagged_array->uncertainty_model).components.at(0).name, "c");

  // Optional blocks null, counts and defaults of the diagnostics.
  auto diag = parse_simplified_likelihood(with(
      "\"observed\"",
      R"("signal_nominal": null, "derivation": null, "diagnostics": {"factorization": {"method": "m", "original_rank": 3,
         "retained_rank": 2, "explained_variance_fraction": 1, "frobenius_residual": 0}, "fidelity": {}},
         "observed")"));
  ASSERT_TRUE(diag) << diag.error().display();
  const auto& f = *diag->diagnostics->factorization;
  EXPECT_EQ(f.original_rank, 3u);
  // Missing diagnostics differ by field: this count and input_trace fall back to zero, while
  // stat_covariance_trace stays empty. Zero here can therefore mean that the key was not given.
  EXPECT_EQ(f.clipped_negative_eigenvalues, 0u);
  EXPECT_EQ(f.input_trace, 0.0);
  EXPECT_FALSE(f.stat_covariance_trace.has_value());
  // An empty fidelity object reads as a present block whose members are absent, which is not the
  // same as a missing block.
  EXPECT_FALSE(diag->diagnostics->fidelity->bins_count.has_value());

  // The document itself as an array without its two trailing optional values.
  const std::string as_array = R"(["korvalis_simplified_likelihood_v0", ["E", "A", "basis", "R"], ["mu", 1, [0, 1]],
      [["SR", "b"]], [1], [1], null, {"kind": "basis"}])";
  // Eight of the ten positions are given. The null for the signal cannot be dropped, since the
  // model after it would then move into the signal's place. The metadata array likewise stops
  // after four values and omits the description.
  auto whole = parse_simplified_likelihood(as_array);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->bins.at(0).channel, "SR");

  // Trailing white space only.
  EXPECT_EQ(error_of(std::string(kMinimal) + " \n\t\r "), "ok");
}

// The array that stops after the background shows how lengths are counted: six values are written,
// the optional signal in seventh place may be absent, and the required model in eighth place
// fails, so the message says 7. Null is refused for components and for the split flag, although
// stat_covariance accepts it.
TEST(SimplifiedSchema, Refusals) {
  const struct {
    const char* what;
    std::string text;
    // Only the start of the message is compared, so most rows leave the exact line and column
    // open.
    std::string starts_with;
  } cases[] = {
      {"capital kind", with("\"kind\": \"covariance\"", "\"kind\": \"Covariance\""),
       "unknown variant `Covariance`, expected `basis` or `covariance` at line "},
      {"model without kind", with("\"kind\": \"covariance\", ", ""), "missing field `kind` at line "},
      {"two kinds", with("\"kind\": \"covariance\"", "\"kind\": \"covariance\", \"kind\": \"basis\""),
       "duplicate field `kind` at line "},
      {"components null", with(R"({"kind": "covariance", "total_covariance": [[1, 0], [0, 1]]})",
                               R"({"kind": "basis", "components": null})"),
       "invalid type: null, expected a sequence at line "},
      {"metadata null", with(R"({"experiment": "E", "analysis_id": "A", "source_format": "covariance", "reference": "R"})", "null"),
       "invalid type: null, expected struct SimplifiedLikelihoodMetadata at line "},
      {"metadata missing two keys names the first",
       with(R"({"experiment": "E", "analysis_id": "A", "source_format": "covariance", "reference": "R"})",
            R"({"analysis_id": "A", "source_format": "covariance"})"),
       "missing field `experiment` at line "},
      {"duplicate experiment", with(R"("experiment": "E")", R"("experiment": "E", "experiment": "E")"),
       "duplicate field `experiment` at line "},
      {"bounds with one value", with("[0, 10]", "[0]"), "invalid length 1, expected an array of length 2 at line "},
      {"bounds with three values", with("[0, 10]", "[0, 10, 20]"), "trailing characters at line "},
      {"document array stopping after background",
       R"(["korvalis_simplified_likelihood_v0", ["E", "A", "basis", "R"], ["mu", 1, [0, 1]], [], [], []])",
       "invalid length 7, expected struct SimplifiedLikelihoodWorkspace with 10 elements at line "},
      {"rank written as a float", with("\"observed\"",
                                       R"("diagnostics": {"factorization": {"method": "m", "original_rank": 3.0,
         "retained_rank": 2, "explained_variance_fraction": 1, "frobenius_residual": 0}}, "observed")"),
       "invalid type: floating point `3.0`, expected "},
      {"negative rank", with("\"observed\"", R"("diagnostics": {"factorization": {"method": "m", "original_rank": -1,
         "retained_rank": 2, "explained_variance_fraction": 1, "frobenius_residual": 0}}, "observed")"),
       "invalid value: integer `-1`, expected "},
      {"split flag null", with("\"observed\"", R"("derivation": {"source_workspace_format": "pyhf",
         "selected_channels": [], "basis_method": "eigen", "explained_variance_target": 1,
         "constraint_covariance_source": "x", "jacobian_method": "finite_difference", "split_stat_covariance": null},
         "observed")"),
       "invalid type: null, expected a boolean at line "},
      {"trailing text", std::string(kMinimal) + " x", "trailing characters at line "},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const std::string msg = error_of(c.text);
    // Searching backwards from position 0 can match only at the very start. The check is not
    // fatal, so the remaining rows still run after a mismatch.
    EXPECT_EQ(msg.rfind(c.starts_with, 0), 0u) << c.what << ": " << msg;
  }
}

TEST(SimplifiedSchema, ShapesPassValuesAreForTheValidator) {
  // Reversed bounds, empty bins, lengths that disagree and integer literals all read.
  auto r = parse_simplified_likelihood(with("\"bins\": [{\"channel\": \"SR\", \"name\": \"b0\"}, {\"channel\": \"SR\", \"name\": \"b1\"}]",
                                            "\"bins\": []"));
  // Two observed values remain beside zero bins, and the reader still accepts the document, so
  // callers cannot rely on matching lengths after parsing alone.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->bins.empty());
  auto reversed = parse_simplified_likelihood(with("[0, 10]", "[10, 0]"));
  ASSERT_TRUE(reversed);
  // Bounds keep their written order. The reader does not swap them, which leaves the reversed pair
  // visible to validation.
  EXPECT_EQ(reversed->poi.bounds[0], 10.0);
  // The missing-field position is the closing brace of the bin.
  const std::string bin_doc = with(R"({"channel": "SR", "name": "b0"})", R"({"name":"b0"})");
  const std::string msg = error_of(bin_doc);
  EXPECT_EQ(msg.rfind("missing field `channel` at line 5 column ", 0), 0u) << msg;
}

}  // namespace
