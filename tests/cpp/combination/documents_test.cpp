/*
 * Checks how combination records are written to JSON and read back, with the exact error texts of
 * the reader. A Case specialisation supplies a sample and the expected shape for each record type,
 * and one typed test puts each of them through the same steps: write, reorder, read, write again
 * and compare the bytes. The samples come from fixtures or from a real solver run, so nested
 * records hold realistic values. Two further tests cover rules that belong to single records and
 * the string form of non-finite floats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "combination/documents.hpp"
#include "combination/driver.hpp"
#include "combination/spec_fixtures.hpp"

namespace kr::combination {
namespace {

using ordered = nlohmann::ordered_json;

// Seven of the samples below are this result or a part of it. The solver is requested by name,
// Auto, so the optional solver fields are present; without them ResearchDiagnostics would write
// fewer than its 12 keys. Each call solves again, which is why the typed test takes one sample and
// compares everything with that one text.
MeasurementCombinationResult auto_result() {
  auto r = combine_measurements_with_solver(testing::spec_d(), MeasurementCombineSolver::Auto, 0.68);
  EXPECT_TRUE(r);
  return *r;
}

// The table names are plain text here; these tests write and read the manifest itself and open
// none of the tables.
MeasurementCombinationManifest manifest() {
  MeasurementCombinationManifest m;
  m.schema_version = kManifestSchema;
  m.poi = "mt";
  m.measurements_table = "m.csv";
  m.stat_covariance_table = "cov.csv";
  m.systematics_table = "s.csv";
  m.correlations_table = "c.csv";
  return m;
}

// One record type per case: a sample with every field written, the record's type name,
// its number of fields, the first required key, and the shortest failing array length
// (trailing fields with defaults may be left out of the array form).
template <class T>
struct Case;
// Neither field has a default, so an array holding just the name stops at position 1, the missing
// value.
template <>
struct Case<MeasurementInput> {
  static MeasurementInput sample() { return {"m1", 172.5}; }
  static constexpr const char* name = "MeasurementInput";
  static constexpr std::size_t fields = 2, short_len = 1;
  static constexpr const char* first = "name";
};
// An array of three is already complete, since the last two of the five fields have defaults. The
// longest array that still fails therefore has two elements.
template <>
struct Case<SystematicSource> {
  static SystematicSource sample() { return testing::spec_a().systematics[0]; }
  static constexpr const char* name = "SystematicSource";
  static constexpr std::size_t fields = 5, short_len = 2;
  static constexpr const char* first = "name";
};
// Four of the five values make a complete array; the last field alone may be left out.
template <>
struct Case<MeasurementCombinationSpec> {
  static MeasurementCombinationSpec sample() { return testing::spec_a(); }
  static constexpr const char* name = "MeasurementCombinationSpec";
  static constexpr std::size_t fields = 5, short_len = 3;
  static constexpr const char* first = "schema_version";
};
template <>
struct Case<MeasurementCombinationManifest> {
  static MeasurementCombinationManifest sample() { return manifest(); }
  static constexpr const char* name = "MeasurementCombinationManifest";
  static constexpr std::size_t fields = 6, short_len = 5;
  static constexpr const char* first = "schema_version";
};
template <>
struct Case<ConfidenceInterval> {
  static ConfidenceInterval sample() { return auto_result().confidence_interval; }
  static constexpr const char* name = "ConfidenceInterval";
  static constexpr std::size_t fields = 4, short_len = 3;
  static constexpr const char* first = "ci_level";
};
// p_value may be absent as a key, yet short_len is still 3: it stands before the required method,
// and in an array a value can only be left out from the end.
template <>
struct Case<GoodnessOfFit> {
  static GoodnessOfFit sample() { return auto_result().goodness_of_fit; }
  static constexpr const char* name = "GoodnessOfFit";
  static constexpr std::size_t fields = 4, short_len = 3;
  static constexpr const char* first = "chi2";
};
template <>
struct Case<OptimizerDiagnostics> {
  static OptimizerDiagnostics sample() { return auto_result().optimizer; }
  static constexpr const char* name = "OptimizerDiagnostics";
  static constexpr std::size_t fields = 5, short_len = 4;
  static constexpr const char* first = "method";
};
template <>
struct Case<PerturbativeValidityDiagnostics> {
  static PerturbativeValidityDiagnostics sample() { return auto_result().diagnostics.perturbative_validity; }
  static constexpr const char* name = "PerturbativeValidityDiagnostics";
  static constexpr std::size_t fields = 4, short_len = 3;
  static constexpr const char* first = "threshold";
};
template <>
struct Case<BartlettDiagnostics> {
  static BartlettDiagnostics sample() { return auto_result().diagnostics.bartlett; }
  static constexpr const char* name = "BartlettDiagnostics";
  static constexpr std::size_t fields = 15, short_len = 14;
  static constexpr const char* first = "supported";
};
// The two optional solver fields sit in the middle of the record, at positions 5 and 6, so they do
// not shorten the complete array: 11 values still fail for want of the twelfth.
template <>
struct Case<ResearchDiagnostics> {
  static ResearchDiagnostics sample() { return auto_result().diagnostics; }
  static constexpr const char* name = "ResearchDiagnostics";
  static constexpr std::size_t fields = 12, short_len = 11;
  static constexpr const char* first = "input_schema_version";
};
template <>
struct Case<MeasurementCombinationResult> {
  static MeasurementCombinationResult sample() { return auto_result(); }
  static constexpr const char* name = "MeasurementCombinationResult";
  static constexpr std::size_t fields = 9, short_len = 8;
  static constexpr const char* first = "schema_version";
};

// Keys reversed at every level, unknown keys (with deep values) mixed in.
ordered shuffled(const ordered& v) {
  if (v.is_array()) {
    ordered out = ordered::array();
    // Elements keep their order, since position carries meaning in an array; only objects nested
    // inside are reshuffled.
    for (const auto& e : v) out.push_back(shuffled(e));
    return out;
  }
  if (!v.is_object()) return v;
  ordered out = ordered::object();
  // An unknown key placed first, holding nested arrays, an object and a null, makes the reader
  // skip a whole value before it has seen a single known field.
  out["comment"] = ordered::array({ordered::array({1, ordered::object({{"x", nullptr}})}), "y"});
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The ordered JSON type keeps insertion order, so inserting from the back really reverses the
  // text. With the default nlohmann type the keys would be sorted and the test would lose its
  // point.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) out[*k] = shuffled(v.at(*k));
  out["COMMENT"] = 3.5;
  return out;
}

template <class T>
class CombinationDocument : public ::testing::Test {};

using Records = ::testing::Types<MeasurementInput, SystematicSource, MeasurementCombinationSpec,
                                 MeasurementCombinationManifest, ConfidenceInterval, GoodnessOfFit,
                                 OptimizerDiagnostics, PerturbativeValidityDiagnostics, BartlettDiagnostics,
                                 ResearchDiagnostics, MeasurementCombinationResult>;
// A new record type needs an entry in this list and a Case specialisation as well. The primary
// Case template is only declared, so a type without one does not compile.
TYPED_TEST_SUITE(CombinationDocument, Records);

// The first written text is the yardstick for all the later comparisons. Comparing text rather
// than records needs no equality operator and also checks key order and number format.
TYPED_TEST(CombinationDocument, ConformsToTheRecordRules) {
  using C = Case<TypeParam>;
  const std::string written = write_combination_document(C::sample());
  ASSERT_EQ(written.front(), '{');
  ASSERT_EQ(written.back(), '}');

  // Shuffled keys and unknown keys write back byte for byte.
  const ordered tree = ordered::parse(written);
  // The count must match before the rest means anything: an optional field left empty in a sample
  // could drop out of the text, and the array form would then be shifted.
  ASSERT_EQ(tree.size(), C::fields);
  // The indent of one space also changes the layout, as the writer indents by two, so the reader
  // cannot depend on the writer's white space.
  const std::string reordered = shuffled(tree).dump(1);
  auto again = read_combination_document<TypeParam>(reordered);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(write_combination_document(*again), written);

  // {} names the first required key.
  auto empty = read_combination_document<TypeParam>("{}");
  ASSERT_FALSE(empty);
  // Column 2 is the closing brace, the point at which the reader knows that no more keys will
  // come.
  EXPECT_EQ(empty.error().display(), std::string("missing field `") + C::first + "` at line 1 column 2");

  // The positional form: all values read like the object; one fewer than the shortest
  // complete array is an invalid length at that position.
  ordered values = ordered::array();
  // The values are taken in the order in which the writer put the keys, so reading them back also
  // proves that the written order and the positional order agree.
  for (const auto& [k, v] : tree.items()) values.push_back(v);
  auto positional = read_combination_document<TypeParam>(values.dump());
  ASSERT_TRUE(positional) << positional.error().display();
  EXPECT_EQ(write_combination_document(*positional), written);
  ordered cut = ordered::array();
  for (std::size_t i = 0; i < C::short_len; ++i) cut.push_back(values[i]);
  const std::string cut_text = cut.dump();
  auto short_read = read_combination_document<TypeParam>(cut_text);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().display(), "invalid length " + std::to_string(C::short_len) + ", expected struct " +
                                              C::name + " with " + std::to_string(C::fields) +
                                              " elements at line 1 column " + std::to_string(cut_text.size()));
  // One value beyond the last field is refused, not ignored as an unknown key would be. Only the
  // start of the message is compared; rfind with position 0 is a prefix test.
  values.push_back(1);
  auto long_read = read_combination_document<TypeParam>(values.dump());
  ASSERT_FALSE(long_read);
  EXPECT_EQ(long_read.error().message.rfind("trailing characters", 0), 0u) << long_read.error().message;

  // Anything but an object or array names the record.
  auto scalar = read_combination_document<TypeParam>("5");
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().display(),
            std::string("invalid type: integer `5`, expected struct ") + C::name + " at line 1 column 1");
}

TEST(CombinationDocuments, RecordSpecificRules) {
  // A five-element diagnostics array takes none for both solver fields and then fails on
  // the eighth field.
  auto d = read_combination_document<ResearchDiagnostics>(R"(["v", 1, 0, false, true])");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "invalid length 7, expected struct ResearchDiagnostics with 12 elements");
  // Counts name "usize".
  const char* gof_float = R"({"chi2": 1, "df": 2.0, "method": "m"})";
  EXPECT_EQ(read_combination_document<GoodnessOfFit>(gof_float).error().message,
            "invalid type: floating point `2.0`, expected usize");
  // Floats in messages are written as the writer writes them.
  EXPECT_EQ(read_combination_document<GoodnessOfFit>(R"({"chi2": 1, "df": 1.5e16, "method": "m"})").error().message,
            "invalid type: floating point `1.5e+16`, expected usize");
  EXPECT_EQ(read_combination_document<MeasurementInput>(R"({"name": 1e-7, "value": 0})").error().message,
            "invalid type: floating point `1e-7`, expected a string");
  // A negative integer has the right type but lies out of range, so the message says "invalid
  // value" where a float gets "invalid type".
  const char* opt_negative = R"({"method": "m", "n_iter": 1, "n_fev": -1, "n_gev": 0, "message": ""})";
  EXPECT_EQ(read_combination_document<OptimizerDiagnostics>(opt_negative).error().message,
            "invalid value: integer `-1`, expected usize");
  // Numbers are not turned into booleans, and the error comes from the first element, the 1,
  // before the 0 is looked at.
  EXPECT_EQ(read_combination_document<PerturbativeValidityDiagnostics>(
                R"({"threshold": 1, "systematic_names": [], "condition_values": [], "within_threshold": [1, 0]})")
                .error()
                .message,
            "invalid type: integer `1`, expected a boolean");
  // Integers read as floats and are written with a fraction; the p_value key may be missing.
  auto gof = read_combination_document<GoodnessOfFit>(R"({"chi2": 3, "df": 2, "method": "m", "x": [[[]]]})");
  ASSERT_TRUE(gof);
  EXPECT_EQ(write_combination_document(*gof),
            "{\n  \"chi2\": 3.0,\n  \"df\": 2,\n  \"p_value\": null,\n  \"method\": \"m\"\n}");
  // The solver fields are left out when none, written when present.
  const auto bare = read_combination_document<ResearchDiagnostics>(
      write_combination_document(Case<ResearchDiagnostics>::sample()));
  ASSERT_TRUE(bare);
  // Only the copy loses its solver fields; bare keeps them, so the last check also shows that
  // "auto" survived a write and a read.
  ResearchDiagnostics without = *bare;
  without.requested_solver.reset();
  without.effective_solver.reset();
  const std::string text = write_combination_document(without);
  EXPECT_EQ(text.find("requested_solver"), std::string::npos);
  EXPECT_EQ(text.find("effective_solver"), std::string::npos);
  EXPECT_NE(write_combination_document(*bare).find("\"requested_solver\": \"auto\""), std::string::npos);
}

// JSON has no literal for NaN or infinity, so the writer uses the strings "NaN", "inf" and "-inf".
// The edited fields cover a plain float, floats in a nested record, an element of a vector and an
// optional float.
TEST(CombinationDocuments, NonFiniteFloatsRoundTrip) {
  auto r = Case<MeasurementCombinationResult>::sample();
  r.mu_hat = std::numeric_limits<double>::quiet_NaN();
  r.confidence_interval.lower = -std::numeric_limits<double>::infinity();
  r.confidence_interval.upper = std::numeric_limits<double>::infinity();
  r.diagnostics.theta_l2_norms.back() = -std::numeric_limits<double>::infinity();
  r.diagnostics.bartlett.b_mu = std::numeric_limits<double>::quiet_NaN();
  const std::string text = write_combination_document(r);
  EXPECT_NE(text.find("\"mu_hat\": \"NaN\""), std::string::npos);
  EXPECT_NE(text.find("\"lower\": \"-inf\""), std::string::npos);
  EXPECT_NE(text.find("\"upper\": \"inf\""), std::string::npos);
  auto back = read_combination_document<MeasurementCombinationResult>(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(std::isnan(back->mu_hat));
  EXPECT_EQ(back->confidence_interval.lower, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(back->confidence_interval.upper, std::numeric_limits<double>::infinity());
  EXPECT_EQ(back->diagnostics.theta_l2_norms.back(), -std::numeric_limits<double>::infinity());
  // The optional must come back filled with a NaN; reading it as none would lose the difference
  // between "not computed" and "not a number".
  ASSERT_TRUE(back->diagnostics.bartlett.b_mu);
  EXPECT_TRUE(std::isnan(*back->diagnostics.bartlett.b_mu));
  // A NaN is unequal to itself, so the round trip as a whole is compared as text.
  EXPECT_EQ(write_combination_document(*back), text);
  // Other texts stay refused where a float is read; null only where the field is optional.
  auto bad = read_combination_document<ConfidenceInterval>(R"({"ci_level": "Infinity", "lower": 0, "upper": 0, "sigma": 0})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid type: string \"Infinity\", expected f64 at line 1 column 23");
  auto null_plain = read_combination_document<ConfidenceInterval>(R"([null, 0, 0, 0])");
  ASSERT_FALSE(null_plain);
  EXPECT_EQ(null_plain.error().message, "invalid type: null, expected f64");
}

}  // namespace
}  // namespace kr::combination
