// Every message of the unbinned specification reader, with the path and position of the
// node that failed ("path: message at line L column C").
#include <gtest/gtest.h>

#include <string>

#include "unbinned/spec/spec.hpp"

namespace {

using namespace kr::unbinned::spec;

// Both members are borrowed pointers, so whatever they point at must outlive the expect_errors
// call. Literals do; a text built at run time has to sit in a named string first, as the
// unknown-variant messages in the Pdfs test do.
struct Case {
  const char* text;
  // Compared in full, so path, wording, backticks and position all count. A failure at the root of
  // the text has no path and starts straight with the message.
  const char* expected;  // the reader error's display()
};

// T cannot be deduced from the cases, so each call names the record that the text is read as. That
// record is the root of the reported paths: a bad range read as ParameterSpec starts with bounds,
// without the model.parameters[0] it would carry inside a whole document.
template <class T>
void expect_errors(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto r = read_record_text<T>(c.text);
    // A text that reads without error has no message to compare, so the case is recorded as failed
    // and skipped before error() is called. ADD_FAILURE does not end the test, and the remaining
    // cases still run.
    if (r) {
      ADD_FAILURE() << "read without error: " << c.text;
      continue;
    }
    // All cases share this one source location in a test report, so the text is streamed in to
    // tell which one failed.
    EXPECT_EQ(r.error().display(), c.expected) << c.text;
  }
}

// The sixteen kinds in the order the reader lists them, joined by the compiler into one string.
// The text is matched verbatim, so a kind that is added, renamed or moved has to change here too.
// The count appears again in the Pdfs test, where the integer tag 16 is refused with the range 0
// <= i < 16.
constexpr const char* kPdfKinds =
    "one of `gaussian`, `crystal_ball`, `double_crystal_ball`, `exponential`, `argus`, `voigtian`, "
    "`chebyshev`, `histogram`, `histogram_from_tree`, `kde`, `spline`, `product`, `kde_from_tree`, `flow`, "
    "`conditional_flow`, `dcr_surrogate`";

TEST(UnbinnedSpecMessages, DocumentFrame) {
  expect_errors<UnbinnedSpecV0>({
      {"{}", "missing field `schema_version` at line 1 column 1"},
      {"schema_version: v\n", "missing field `model` at line 1 column 1"},
      {"schema_version: v\nmodel: {parameters: []}\n", "missing field `channels` at line 1 column 1"},
      {"schema_version: v\nmodel:\nchannels:\n", "model: missing field `parameters` at line 2 column 7"},
      {"[a]", "invalid type: sequence, expected struct UnbinnedSpecV0 at line 1 column 1"},
      {"~", "invalid type: null, expected struct UnbinnedSpecV0 at line 1 column 1"},
      {"$schema: a\n$schema: a\n", "duplicate field `$schema` at line 2 column 10"},
      {"$schema: [a]\n", "$schema: invalid type: sequence, expected a string at line 1 column 10"},
      {"schema_version: v\nmodel: {parameters: x}\n",
       "model.parameters: invalid type: string \"x\", expected a sequence at line 2 column 21"},
      {"schema_version: v\nmodel: {parameters: [{name: a}]}\n",
       "model.parameters[0]: missing field `init` at line 2 column 22"},
      {"schema_version: v\nmodel: {parameters: []}\nchannels: [{name: c}]\n",
       "channels[0]: missing field `data` at line 3 column 12"},
  });
  // The same record as the model member above, now read as the root, so its paths begin at poi and
  // parameters with no model prefix.
  expect_errors<ModelSpec>({
      {"poi: [a]\nparameters: []\n", "poi: invalid type: sequence, expected a string at line 1 column 6"},
      {"parameters: [x]\n", "parameters[0]: invalid type: string \"x\", expected struct ParameterSpec at line 1 column 14"},
  });
}

TEST(UnbinnedSpecMessages, ParametersAndRanges) {
  // Numbers must be plain: the quoted '1', the overflowing 1e400 and ++1 are all reported as
  // strings, and 0x10 is resolved to 16 before it is refused, although a decimal integer such as
  // init: 0 passes. A range that is too short and one that is too long have different wordings,
  // and a blank range counts as length 0. In the sequence form of a constraint the tag is not
  // counted, so [gaussian, 0] has length 1. A bad tag is placed at the tag itself, column 55, but
  // a missing sigma at the constraint's brace, column 48.
  expect_errors<ParameterSpec>({
      {"{init: 1}", "missing field `name` at line 1 column 1"},
      {"{name: a, name: b}", "duplicate field `name` at line 1 column 17"},
      {"{name: [a], init: 1, bounds: [0, 1]}", "name: invalid type: sequence, expected a string at line 1 column 8"},
      {"{name: a, init: '1', bounds: [0, 1]}", "init: invalid type: string \"1\", expected f64 at line 1 column 17"},
      {"{name: a, init: 1e400, bounds: [0, 1]}",
       "init: invalid type: string \"1e400\", expected f64 at line 1 column 17"},
      {"{name: a, init: ++1, bounds: [0, 1]}", "init: invalid type: string \"++1\", expected f64 at line 1 column 17"},
      {"{name: a, init: true, bounds: [0, 1]}", "init: invalid type: boolean `true`, expected f64 at line 1 column 17"},
      {"{name: a, init: 0x10, bounds: [0, 1]}", "init: invalid type: integer `16`, expected f64 at line 1 column 17"},
      {"{name: a, init: , bounds: [0, 1]}", "init: invalid type: null, expected f64 at line 1 column 17"},
      {"name: a\ninit: !!float |-\n  2.5x\nbounds: [0, 1]\n",
       "init: invalid type: string \"2.5x\", expected f64 at line 2 column 7"},
      {"name: a\ninit: !!float >-\n  2.5\nbounds: [0, 1]\n",
       "init: invalid type: floating point `2.5`, expected f64 at line 2 column 7"},
      {"{name: a, init: 0, bounds: [1]}", "bounds: invalid length 1, expected an array of length 2 at line 1 column 28"},
      {"{name: a, init: 0, bounds: [1, 2, 3]}",
       "bounds: invalid length 3, expected sequence of 2 elements at line 1 column 28"},
      {"name: a\ninit: 0\nbounds:\n", "bounds: invalid length 0, expected an array of length 2 at line 3 column 8"},
      {"{name: a, init: 0, bounds: ['0', 1]}", "bounds[0]: invalid type: string \"0\", expected f64 at line 1 column 29"},
      {"{name: a, init: 0, bounds: 5}",
       "bounds: invalid type: integer `5`, expected an array of length 2 at line 1 column 28"},
      {"{name: a, init: 0, bounds: {a: 1}}",
       "bounds: invalid type: map, expected an array of length 2 at line 1 column 28"},
      // Constraints: a tagged record read from the document (its tag by text).
      {"{name: a, init: 0, bounds: [0, 1], constraint: {type: normal}}",
       "constraint.type: unknown variant `normal`, expected `gaussian` at line 1 column 55"},
      {"{name: a, init: 0, bounds: [0, 1], constraint: {type: gaussian, mean: 0}}",
       "constraint: missing field `sigma` at line 1 column 48"},
      {"{name: a, init: 0, bounds: [0, 1], constraint: {mean: 0, sigma: 1}}",
       "constraint: missing field `type` at line 1 column 48"},
      {"{name: a, init: 0, bounds: [0, 1], constraint: [gaussian, 0]}",
       "constraint: invalid length 1, expected struct variant ConstraintSpec::Gaussian with 2 elements at line 1 "
       "column 48"},
      {"{name: a, init: 0, bounds: [0, 1], constraint: [gaussian, 0, 1, 2]}",
       "constraint: invalid length 3, expected 2 elements in sequence at line 1 column 48"},
      {"{name: a, init: 0, bounds: [0, 1], constraint: gaussian}",
       "constraint: invalid type: string \"gaussian\", expected internally tagged enum ConstraintSpec at line 1 "
       "column 48"},
      {"{name: a, init: 0, bounds: [0, 1], constraint: {type: gaussian, mean: '0', sigma: 1}}",
       "constraint.mean: invalid type: string \"0\", expected f64 at line 1 column 71"},
  });
}

TEST(UnbinnedSpecMessages, ChannelsAndDataSources) {
  expect_errors<ChannelSpec>({
      {"{name: c, name: d}", "duplicate field `name` at line 1 column 17"},
      {"{name: c, data: {file: f}, observables: [], processes: [], include_in_fit: yes}",
       "include_in_fit: invalid type: string \"yes\", expected a boolean at line 1 column 76"},
      {"{name: c, data: {file: f}, observables: [], processes: [], include_in_fit: 'true'}",
       "include_in_fit: invalid type: string \"true\", expected a boolean at line 1 column 76"},
      {"{name: c, data: {file: f}, observables: [], processes: [], include_in_fit: ~}",
       "include_in_fit: invalid type: null, expected a boolean at line 1 column 76"},
      {"{name: c, data: [a.root]}", "data: invalid type: sequence, expected struct DataSpec at line 1 column 17"},
      {"{name: c, data: ~}", "data: invalid type: null, expected struct DataSpec at line 1 column 17"},
      {"name: c\ndata:\n", "data: missing field `file` at line 2 column 6"},
      {"{name: c, data: {file: f}, observables: x}",
       "observables: invalid type: string \"x\", expected a sequence at line 1 column 41"},
      {"{name: c, data: {file: f}, observables: ~}",
       "observables: invalid type: null, expected a sequence at line 1 column 41"},
      {"{name: c, data: {file: f}, observables: [{name: x, bounds: [0, 1]}], processes: [{name: p}]}",
       "processes[0]: missing field `pdf` at line 1 column 82"},
      {"name: c\n? [a, b]\n: 1\n", "invalid type: sequence, expected field identifier at line 3 column 3"},
  });
  // Here the format is read straight from the document, where a variant is given by its name or as
  // a YAML tag such as !root, so a mapping is refused. Compare the source of a tree-trained pdf
  // below, where a mapping with a single key is an accepted form. Names are case-sensitive, and a
  // variant without content refuses any text after its tag.
  expect_errors<DataSpec>({
      {"{tree: t}", "missing field `file` at line 1 column 1"},
      {"{file: [a]}", "file: invalid type: sequence, expected path string at line 1 column 8"},
      {"{file: f, format: ROOT}", "format: unknown variant `ROOT`, expected `root` or `parquet` at line 1 column 19"},
      {"{file: f, format: Parquet}",
       "format: unknown variant `Parquet`, expected `root` or `parquet` at line 1 column 19"},
      {"{file: f, format: {root: ~}}",
       "format: invalid type: map, expected a YAML tag starting with '!' at line 1 column 19"},
      {"{file: f, format: !foo }", "format: unknown variant `foo`, expected `root` or `parquet` at line 1 column 19"},
      {"{file: f, format: !root x}", "format: invalid type: string \"x\", expected unit at line 1 column 19"},
      {"{file: f, tree: !!null x}", "tree: invalid value: string \"x\", expected null at line 1 column 17"},
      {"{file: f, tree: a, tree: b}", "duplicate field `tree` at line 1 column 26"},
  });
}

TEST(UnbinnedSpecMessages, Pdfs) {
  // The leading std::string is what makes the + work, since two character pointers cannot be
  // added. Both messages are named locals because the cases keep only their c_str() pointers.
  // Column 8 is where the tag value starts, after the brace, the key with its colon, and a space.
  const std::string unknown = std::string("type: unknown variant `Gaussian`, expected ") + kPdfKinds + " at line 1 column 8";
  // The outermost tag is matched by its text, so 3 is an unknown name even though it would be a
  // valid index among sixteen kinds.
  const std::string unknown3 = std::string("type: unknown variant `3`, expected ") + kPdfKinds + " at line 1 column 8";
  // A member with an unknown name is not an error by itself: param is passed over and the missing
  // params is reported instead. Keys that are not strings are refused, with the position of their
  // value. In the sequence form the first element is the tag, so an empty sequence lacks type, and
  // a bad element is reported without a path, as abc at column 34 shows. The reported length can
  // differ from the number of elements written after the tag: histogram_from_tree with two of them
  // reports 3. For product, the first component that fails decides the message.
  expect_errors<PdfSpec>({
      {"mass", "invalid type: string \"mass\", expected internally tagged enum PdfSpec at line 1 column 1"},
      {"~", "invalid type: null, expected internally tagged enum PdfSpec at line 1 column 1"},
      {"--- !!str", "invalid type: string \"\", expected internally tagged enum PdfSpec at line 1 column 5"},
      {"{observable: x}", "missing field `type` at line 1 column 1"},
      {"[]", "missing field `type` at line 1 column 1"},
      {"{type: gaussian, type: gaussian}", "duplicate field `type` at line 1 column 24"},
      {"{type: Gaussian}", unknown.c_str()},
      {"{type: 3}", unknown3.c_str()},
      {"{type: [a]}", "type: invalid type: sequence, expected variant identifier at line 1 column 8"},
      {"{type: gaussian, observable: x, param: [a]}", "missing field `params` at line 1 column 1"},
      {"{type: gaussian, observable: x, observable: y}", "duplicate field `observable` at line 1 column 45"},
      {"{type: gaussian, observable: x, params: mu}",
       "params: invalid type: string \"mu\", expected a sequence at line 1 column 41"},
      {"{type: gaussian, observable: 123, params: []}",
       "observable: invalid type: integer `123`, expected a string at line 1 column 30"},
      {"{type: gaussian, observable: x, params: [a, 1]}",
       "params[1]: invalid type: integer `1`, expected a string at line 1 column 45"},
      {"{type: gaussian, observable: x, params: [a, ~]}",
       "params[1]: invalid type: null, expected a string at line 1 column 45"},
      {"{type: spline, true: x}", "invalid type: boolean `true`, expected field identifier at line 1 column 22"},
      {"{type: spline, -1: x}", "invalid type: integer `-1`, expected field identifier at line 1 column 20"},
      {"{type: spline, 1.5: x}", "invalid type: floating point `1.5`, expected field identifier at line 1 column 21"},
      {"{type: spline, ~: x}", "invalid type: null, expected field identifier at line 1 column 19"},
      {"{type: histogram, observable: x, bin_edges: ~, bin_content: []}",
       "bin_edges: invalid type: null, expected a sequence at line 1 column 45"},
      {"{type: histogram, observable: x, bin_edges: [0, 1], bin_content: [1], pseudo_count: '0.5'}",
       "pseudo_count: invalid type: string \"0.5\", expected f64 at line 1 column 85"},
      {"{type: histogram, observable: x, bin_edges: [!!int abc], bin_content: []}",
       "bin_edges[0]: invalid value: string \"abc\", expected an integer at line 1 column 46"},
      {"{type: kde, observable: x, bandwidth: 1, centers: [0], weights: [a]}",
       "weights[0]: invalid type: string \"a\", expected f64 at line 1 column 66"},
      {"{type: flow, manifest: 5}", "manifest: invalid type: integer `5`, expected path string at line 1 column 24"},
      {"{type: conditional_flow, manifest: m}", "missing field `context_params` at line 1 column 1"},
      {"{type: dcr_surrogate, manifest: m, systematics: s}",
       "systematics: invalid type: string \"s\", expected a sequence at line 1 column 49"},
      {"[kde, x, 0.5, [1], [1], extra]", "invalid length 5, expected 4 elements in sequence at line 1 column 1"},
      {"[kde, x, 0.5]", "invalid length 2, expected struct variant PdfSpec::Kde with 4 elements at line 1 column 1"},
      {"[flow, a, b]", "invalid length 2, expected 1 element in sequence at line 1 column 1"},
      {"[product]", "invalid length 0, expected struct variant PdfSpec::Product with 1 element at line 1 column 1"},
      {"[histogram_from_tree, x, [0, 1]]",
       "invalid length 3, expected struct variant PdfSpec::HistogramFromTree with 7 elements at line 1 column 1"},
      {"[histogram_from_tree, x, [0, 1], abc]",
       "invalid type: string \"abc\", expected f64 at line 1 column 34"},
      // Components are read from collected values: integer tags select by position.
      {"{type: product, components: [{type: 16}]}",
       "components[0].type: invalid value: integer `16`, expected variant index 0 <= i < 16 at line 1 column 37"},
      {"{type: product, components: [{type: true}]}",
       "components[0].type: invalid type: boolean `true`, expected variant identifier at line 1 column 37"},
      {"{type: product, components: [{type: -1}]}",
       "components[0].type: invalid type: integer `-1`, expected variant identifier at line 1 column 37"},
      {"{type: product, components: [3]}",
       "components[0]: invalid type: integer `3`, expected internally tagged enum PdfSpec at line 1 column 30"},
      {"{type: product, components: [{type: gaussian, observable: x}, {type: flow}]}",
       "components[0]: missing field `params` at line 1 column 30"},
      {"{type: product, components: ~}", "components: invalid type: null, expected a sequence at line 1 column 29"},
  });
}

TEST(UnbinnedSpecMessages, TreeTrainedPdfs) {
  // A kde_from_tree pdf with the given members after its common ones; "@k" marks the
  // column of the character k of those members.
  const std::string head = "{type: kde_from_tree, observable: x, bandwidth: 1, ";
  // A valid source, so that a case about another member fails on that member and not on a missing
  // source. Its exact text also serves below to recognise which documents contain it.
  const std::string source = "source: {file: f.root, tree: t}, ";
  // Completes a document around the members under test. When these begin with their own source the
  // default is left out, since a second one would make a duplicate field. Everything placed before
  // rest is valid and of known length, which lets a column be given relative to rest.
  auto pdf = [&](std::string rest) {
    return rest.starts_with("source:") ? head + rest + "}" : head + source + rest + "}";
  };
  // Owns its strings, unlike Case, because both texts are put together at run time and pointers
  // into those temporaries would dangle.
  struct Owned {
    std::string text, expected;
  };
  // Gives k as plain digits. It is still an offset within rest, and the loop below turns it into a
  // column.
  auto col = [&](std::size_t k) { return std::to_string(k); };
  // A negative max_events is an integer with an invalid value, while 1000.0 and '5' are of the
  // wrong type. Interpolation codes and source formats take a name or a mapping with exactly one
  // key, so both an empty mapping and one with two keys fail. An integer key selects by position,
  // and 2 is past the two codes. A wrong key is placed at the mapping, k = 60, but wrong content
  // under a good key adds that key to the path and moves to the content, k = 69.
  const Owned cases[] = {
      {pdf("max_events: -1"), "max_events: invalid value: integer `-1`, expected usize" + std::string(" @") + col(12)},
      {pdf("max_events: 1000.0"), "max_events: invalid type: floating point `1000.0`, expected usize" + std::string(" @") + col(12)},
      {pdf("max_events: '5'"), "max_events: invalid type: string \"5\", expected usize" + std::string(" @") + col(12)},
      {pdf("weight_systematics: ~"), "weight_systematics: invalid type: null, expected a sequence" + std::string(" @") + col(20)},
      {pdf("horizontal_systematics: "), "horizontal_systematics: invalid type: null, expected a sequence" + std::string(" @") + col(24)},
      {pdf("weight_systematics: [[p, u]]"),
       "weight_systematics[0]: invalid length 2, expected struct WeightSystematicSpec with 6 elements" + std::string(" @") + col(21)},
      {pdf("weight_systematics: [[p, u, d, code0, true, true, x]]"),
       "weight_systematics[0]: invalid length 7, expected 6 elements in sequence" + std::string(" @") + col(21)},
      {pdf("weight_systematics: [x]"),
       "weight_systematics[0]: invalid type: string \"x\", expected struct WeightSystematicSpec" + std::string(" @") + col(21)},
      {pdf("weight_systematics: [{param: p, up: u}]"), "weight_systematics[0]: missing field `down`" + std::string(" @") + col(21)},
      {pdf("weight_systematics: [{param: p, param: q}]"), "weight_systematics[0]: duplicate field `param`" + std::string(" @") + col(39)},
      {pdf("weight_systematics: [{param: p, up: u, down: d, apply_to_yield: 'false'}]"),
       "weight_systematics[0].apply_to_yield: invalid type: string \"false\", expected a boolean" + std::string(" @") + col(64)},
      {pdf("weight_systematics: [{param: p, up: u, down: d, apply_to_shape: ~}]"),
       "weight_systematics[0].apply_to_shape: invalid type: null, expected a boolean" + std::string(" @") + col(64)},
      {pdf("weight_systematics: [{param: 1, up: u, down: d}]"),
       "weight_systematics[0].param: invalid type: integer `1`, expected a string" + std::string(" @") + col(29)},
      {pdf("horizontal_systematics: [[h, u, d, code0, x]]"),
       "horizontal_systematics[0]: invalid length 5, expected 4 elements in sequence" + std::string(" @") + col(25)},
      {pdf("horizontal_systematics: [[h, u]]"),
       "horizontal_systematics[0]: invalid length 2, expected struct HorizontalSystematicSpec with 4 elements" +
           std::string(" @") + col(25)},
      // Interpolation codes.
      {pdf("horizontal_systematics: [{param: h, up: u, down: d, interp: Code4p}]"),
       "horizontal_systematics[0].interp: unknown variant `Code4p`, expected `code0` or `code4p`" + std::string(" @") + col(60)},
      {pdf("horizontal_systematics: [{param: h, up: u, down: d, interp: ~}]"),
       "horizontal_systematics[0].interp: invalid type: null, expected string or map" + std::string(" @") + col(60)},
      {pdf("horizontal_systematics: [{param: h, up: u, down: d, interp: [code0]}]"),
       "horizontal_systematics[0].interp: invalid type: sequence, expected string or map" + std::string(" @") + col(60)},
      {pdf("horizontal_systematics: [{param: h, up: u, down: d, interp: {}}]"),
       "horizontal_systematics[0].interp: invalid value: map, expected map with a single key" + std::string(" @") + col(60)},
      {pdf("horizontal_systematics: [{param: h, up: u, down: d, interp: {code4p: ~, code0: ~}}]"),
       "horizontal_systematics[0].interp: invalid value: map, expected map with a single key" + std::string(" @") + col(60)},
      {pdf("horizontal_systematics: [{param: h, up: u, down: d, interp: {code4p: 1}}]"),
       "horizontal_systematics[0].interp.code4p: invalid type: integer `1`, expected unit" + std::string(" @") + col(69)},
      {pdf("horizontal_systematics: [{param: h, up: u, down: d, interp: {2: ~}}]"),
       "horizontal_systematics[0].interp: invalid value: integer `2`, expected variant index 0 <= i < 2" + std::string(" @") + col(60)},
      // The training source, read from collected values.
      {pdf("source: []"), "source: invalid length 0, expected struct DataSpec with 6 elements" + std::string(" @") + col(8)},
      {pdf("source: [a, b, c, d, e, root, g]"), "source: invalid length 7, expected 6 elements in sequence" + std::string(" @") + col(8)},
      {pdf("source: {file: a, format: {root: ~, parquet: ~}}"),
       "source.format: invalid value: map, expected map with a single key" + std::string(" @") + col(26)},
      {pdf("source: {file: a, format: 5}"), "source.format: invalid type: integer `5`, expected string or map" + std::string(" @") + col(26)},
      {pdf("source: {file: a, format: ROOT}"),
       "source.format: unknown variant `ROOT`, expected `root` or `parquet`" + std::string(" @") + col(26)},
      {pdf("source: {file: 1}"), "source.file: invalid type: integer `1`, expected path string" + std::string(" @") + col(15)},
  };
  for (const Owned& c : cases) {
    // "@k" stands for the column of the character k (from 0) after the common members.
    const std::size_t marker = c.expected.rfind(" @");
    // Skips the space and the @ and reads the digits that follow. Every expected text must end in
    // such a marker, because without one rfind returns npos and both this number and the cut below
    // would be meaningless.
    const std::size_t k = std::stoul(c.expected.substr(marker + 2));
    // Length of what precedes rest: 51 characters of head, plus 33 when the default source is
    // present. The search is for the whole default text, so a case with its own source does not
    // match and counts head alone.
    const std::size_t base = c.text.find(source) == std::string::npos ? head.size() : head.size() + source.size();
    // The documents are a single line, so the line is fixed at 1, and the added 1 turns an offset
    // from 0 into a column from 1. For max_events: -1 the value is at k = 12, giving 84 + 12 + 1 =
    // column 97; for source: [] it is 51 + 8 + 1 = column 60.
    const std::string expected =
        c.expected.substr(0, marker) + " at line 1 column " + std::to_string(base + k + 1);
    auto r = read_record_text<PdfSpec>(c.text);
    // Unlike expect_errors, this ends the test at the first text that reads without error, so
    // later cases are not run. It also keeps error() below from being called on a success.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), expected) << c.text;
  }
}

TEST(UnbinnedSpecMessages, YieldsAndModifiers) {
  // The yield's own tag goes by text, so 0 is an unknown variant, while a modifier's tag may be an
  // integer position, and 2 is out of range. Four modifier names are accepted for only two
  // positions, since each kind has two spellings. Lengths leave out the tag: [normsys, a, 1]
  // counts 2 of 3, and the weightsys sequence 5 of 4. Modifiers may not be null, whether written
  // as ~ or left blank. In the nested cases column 37 is the modifier itself and column 44 its
  // tag.
  expect_errors<YieldSpec>({
      {"150", "invalid type: integer `150`, expected internally tagged enum YieldSpec at line 1 column 1"},
      {"{value: 1}", "missing field `type` at line 1 column 1"},
      {"{type: fixed, type: fixed}", "duplicate field `type` at line 1 column 21"},
      {"{type: Fixed}",
       "type: unknown variant `Fixed`, expected one of `fixed`, `parameter`, `scaled` at line 1 column 8"},
      {"{type: 0}", "type: unknown variant `0`, expected one of `fixed`, `parameter`, `scaled` at line 1 column 8"},
      {"{type: scaled}", "missing field `base_yield` at line 1 column 1"},
      {"{type: fixed, value: '150'}", "value: invalid type: string \"150\", expected f64 at line 1 column 22"},
      {"{type: fixed, value: ~}", "value: invalid type: null, expected f64 at line 1 column 22"},
      {"{type: fixed, value: 1, value: 2}", "duplicate field `value` at line 1 column 32"},
      {"{type: parameter, name: 5}", "name: invalid type: integer `5`, expected a string at line 1 column 25"},
      {"{type: fixed, value: 1, modifiers: ~}",
       "modifiers: invalid type: null, expected a sequence at line 1 column 36"},
      {"type: fixed\nvalue: 1\nmodifiers:\n", "modifiers: invalid type: null, expected a sequence at line 3 column 11"},
      {"[scaled, 100]",
       "invalid length 1, expected struct variant YieldSpec::Scaled with 3 elements at line 1 column 1"},
      {"[fixed, 1, [], x]", "invalid length 3, expected 2 elements in sequence at line 1 column 1"},
      {"{type: fixed, value: 1, modifiers: [5]}",
       "modifiers[0]: invalid type: integer `5`, expected internally tagged enum RateModifierSpec at line 1 column 37"},
      {"{type: fixed, value: 1, modifiers: [{type: NormSys}]}",
       "modifiers[0].type: unknown variant `NormSys`, expected one of `norm_sys`, `normsys`, `weight_sys`, "
       "`weightsys` at line 1 column 44"},
      {"{type: fixed, value: 1, modifiers: [{type: 2}]}",
       "modifiers[0].type: invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 44"},
      {"{type: fixed, value: 1, modifiers: [{type: [a]}]}",
       "modifiers[0].type: invalid type: sequence, expected variant identifier at line 1 column 44"},
      {"{type: fixed, value: 1, modifiers: [{type: normsys, lo: 1, hi: 2}]}",
       "modifiers[0]: missing field `param` at line 1 column 37"},
      {"{type: fixed, value: 1, modifiers: [{type: weightsys, param: a}]}",
       "modifiers[0]: missing field `lo` at line 1 column 37"},
      {"{type: fixed, value: 1, modifiers: [[normsys, a, 1]]}",
       "modifiers[0]: invalid length 2, expected struct variant RateModifierSpec::NormSys with 3 elements at line 1 "
       "column 37"},
      {"{type: fixed, value: 1, modifiers: [[weightsys, a, 1, 2, x, y]]}",
       "modifiers[0]: invalid length 5, expected 4 elements in sequence at line 1 column 37"},
      {"{type: fixed, value: 1, modifiers: [{type: weightsys, param: a, lo: 1, hi: 2, interp_code: 4}]}",
       "modifiers[0].interp_code: invalid type: integer `4`, expected a string at line 1 column 92"},
      {"{type: fixed, value: 1, modifiers: [{type: normsys, param: a, lo: x, hi: 2}]}",
       "modifiers[0].lo: invalid type: string \"x\", expected f64 at line 1 column 67"},
  });
}

}  // namespace
