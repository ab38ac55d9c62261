// Unbinned specification documents: YAML and JSON forms read to equal records, value
// kinds and defaults, the data-source rules and the file entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <string>
#include <variant>

#include "support/test_paths.hpp"
#include "unbinned/spec/spec.hpp"

namespace {

using namespace kr::unbinned::spec;

// Reads one record and, on failure, reports the error with the input text and returns a default
// record so that the test goes on. Two failed reads would compare equal, so in the comparisons
// below it is the failure recorded here that exposes them.
template <class T>
T read_ok(std::string_view text) {
  auto r = read_record_text<T>(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display()) << "\n" << text;
  return r ? *r : T{};
}

// The literal needs its own delimiter because the text contains a closing parenthesis followed by
// a quote, in the sqrt expression, which would end a plain raw string. Records appear here in
// block, flow and positional form on purpose; a change has to be repeated in the JSON document
// below.
constexpr std::string_view kYamlDocument = R"doc(# two channels, every record kind of the frame
$schema: https://example.org/unbinned.json
schema_version: korvalis_unbinned_spec_v0
model:
  poi: mu
  parameters:
    - {name: mu, init: 1, bounds: [0, 10]}
    - name: alpha
      init: 0.0
      bounds: [-.inf, .inf]
      constraint: {type: gaussian, mean: 0, sigma: 1}
    - name: lam
      init: -0.5
      bounds: [-5, 0]
      constraint: ~
channels:
  - name: signal_region
    data: {file: data/sr.root, tree: events, selection: "pt > 20", weight: w}
    observables:
      - {name: mass, bounds: [100, 150]}
      - {name: pt, expr: "sqrt(px*px + py*py)", bounds: [0, 500]}
    processes:
      - name: sig
        pdf: {type: gaussian, observable: mass, params: [m0, width]}
        yield:
          type: scaled
          base_yield: 120
          scale: mu
          modifiers:
            - {type: normsys, param: lumi, lo: 0.98, hi: 1.02}
            - {type: weight_sys, param: jes, lo: 0.9, hi: 1.1, interp_code: code4p}
      - name: bkg
        pdf:
          type: product
          components:
            - {type: exponential, observable: mass, params: [lam]}
            - [histogram, pt, [0, 250, 500], [3, 1], 0.5]
        yield: {type: fixed, value: 150}
  - name: control
    include_in_fit: false
    data: {file: cr.parquet, format: parquet, channel: cr}
    observables: [{name: mass, bounds: [100, 150]}]
    processes:
      - name: bkg
        pdf:
          type: kde_from_tree
          observable: mass
          bandwidth: 2.5
          source: {file: train.root, tree: t, format: {root: ~}}
          max_events: 1000
          weight_systematics:
            - {param: jes, up: w_up, down: w_dn}
            - [pu, pu_up, pu_dn, code4p, false, true]
          horizontal_systematics:
            - {param: res, up: "mass*1.01", down: "mass*0.99", interp: {code4p: {}}}
        yield: {type: parameter, name: n_bkg}
)doc";

// The same content as the YAML document, in JSON syntax. The infinite bounds are written as .inf,
// which strict JSON does not have; the text goes through the same reader, which takes the YAML
// spelling.
constexpr std::string_view kJsonDocument = R"doc({
  "$schema": "https://example.org/unbinned.json",
  "schema_version": "korvalis_unbinned_spec_v0",
  "model": {
    "poi": "mu",
    "parameters": [
      {"name": "mu", "init": 1, "bounds": [0, 10]},
      {"name": "alpha", "init": 0.0, "bounds": [-.inf, .inf],
       "constraint": {"type": "gaussian", "mean": 0, "sigma": 1}},
      {"name": "lam", "init": -0.5, "bounds": [-5, 0], "constraint": null}
    ]
  },
  "channels": [
    {
      "name": "signal_region",
      "data": {"file": "data/sr.root", "tree": "events", "selection": "pt > 20", "weight": "w"},
      "observables": [
        {"name": "mass", "bounds": [100, 150]},
        {"name": "pt", "expr": "sqrt(px*px + py*py)", "bounds": [0, 500]}
      ],
      "processes": [
        {"name": "sig",
         "pdf": {"type": "gaussian", "observable": "mass", "params": ["m0", "width"]},
         "yield": {"type": "scaled", "base_yield": 120, "scale": "mu", "modifiers": [
           {"type": "normsys", "param": "lumi", "lo": 0.98, "hi": 1.02},
           {"type": "weight_sys", "param": "jes", "lo": 0.9, "hi": 1.1, "interp_code": "code4p"}]}},
        {"name": "bkg",
         "pdf": {"type": "product", "components": [
           {"type": "exponential", "observable": "mass", "params": ["lam"]},
           ["histogram", "pt", [0, 250, 500], [3, 1], 0.5]]},
         "yield": {"type": "fixed", "value": 150}}
      ]
    },
    {
      "name": "control",
      "include_in_fit": false,
      "data": {"file": "cr.parquet", "format": "parquet", "channel": "cr"},
      "observables": [{"name": "mass", "bounds": [100, 150]}],
      "processes": [
        {"name": "bkg",
         "pdf": {"type": "kde_from_tree", "observable": "mass", "bandwidth": 2.5,
                 "source": {"file": "train.root", "tree": "t", "format": {"root": null}},
                 "max_events": 1000,
                 "weight_systematics": [{"param": "jes", "up": "w_up", "down": "w_dn"},
                                        ["pu", "pu_up", "pu_dn", "code4p", false, true]],
                 "horizontal_systematics": [{"param": "res", "up": "mass*1.01", "down": "mass*0.99",
                                             "interp": {"code4p": {}}}]},
         "yield": {"type": "parameter", "name": "n_bkg"}}
      ]
    }
  ]
})doc";

TEST(UnbinnedSpecDocument, YamlAndJsonFormsReadToTheSameRecords) {
  const UnbinnedSpecV0 yaml = read_ok<UnbinnedSpecV0>(kYamlDocument);
  const UnbinnedSpecV0 json = read_ok<UnbinnedSpecV0>(kJsonDocument);
  // Compares the whole records at once. That alone would miss a mistake made in both readings,
  // which is why single fields are checked against literal values below.
  EXPECT_EQ(yaml, json);

  // The records hold what the document says, in document order, with the defaults.
  EXPECT_EQ(yaml.schema, "https://example.org/unbinned.json");
  EXPECT_EQ(yaml.model.poi, "mu");
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(yaml.model.parameters.size(), 3u);
  // The document writes the integer 1, which a numeric field takes as 1.0.
  EXPECT_EQ(yaml.model.parameters[0].init, 1.0);
  EXPECT_EQ(yaml.model.parameters[1].bounds[0], -INFINITY);
  EXPECT_EQ(yaml.model.parameters[1].bounds[1], INFINITY);
  ASSERT_TRUE(yaml.model.parameters[1].constraint);
  // std::get throws when the variant holds another kind, so this line checks the tag as well as
  // the value.
  EXPECT_EQ(std::get<ConstraintSpec::Gaussian>(yaml.model.parameters[1].constraint->kind).sigma, 1.0);
  // The constraint is present in the document but written as ~, which reads the same as leaving it
  // out.
  EXPECT_FALSE(yaml.model.parameters[2].constraint);

  const ChannelSpec& sr = yaml.channels[0];
  // The document does not set the flag for this channel; the default is to take part in the fit.
  EXPECT_TRUE(sr.include_in_fit);
  EXPECT_EQ(sr.data.selection, "pt > 20");
  // An omitted format stays empty in the record. The choice by file name is made later, by
  // effective_format().
  EXPECT_FALSE(sr.data.format);
  EXPECT_FALSE(sr.observables[0].expr);
  const auto& scaled = std::get<YieldSpec::Scaled>(sr.processes[0].yield.kind);
  EXPECT_EQ(scaled.base_yield, 120.0);
  ASSERT_EQ(scaled.modifiers.size(), 2u);
  EXPECT_EQ(std::get<RateModifierSpec::NormSys>(scaled.modifiers[0].kind).hi, 1.02);
  // In a rate modifier the code is kept as text, while the systematics of a density, checked
  // further down, turn the same word into an enumerator.
  EXPECT_EQ(std::get<RateModifierSpec::WeightSys>(scaled.modifiers[1].kind).interp_code, "code4p");
  const auto& product = std::get<PdfSpec::Product>(sr.processes[1].pdf.kind);
  ASSERT_EQ(product.components.size(), 2u);
  // This component is written as a list, so its fields are taken by position after the tag:
  // observable, edges, contents and pseudo count.
  const auto& hist = std::get<PdfSpec::Histogram>(product.components[1].kind);
  EXPECT_EQ(hist.bin_edges, (std::vector<double>{0, 250, 500}));
  EXPECT_EQ(hist.pseudo_count, 0.5);
  EXPECT_EQ(std::get<YieldSpec::Fixed>(sr.processes[1].yield.kind).value, 150.0);
  // An omitted modifier list reads as an empty one.
  EXPECT_TRUE(std::get<YieldSpec::Fixed>(sr.processes[1].yield.kind).modifiers.empty());

  const ChannelSpec& cr = yaml.channels[1];
  EXPECT_FALSE(cr.include_in_fit);
  EXPECT_EQ(cr.data.format, DataFormat::Parquet);
  const auto& kde = std::get<PdfSpec::KdeFromTree>(cr.processes[0].pdf.kind);
  // The format is written as a mapping with the single key root and a null value, another way to
  // name the enumerator.
  EXPECT_EQ(kde.source.format, DataFormat::Root);
  EXPECT_EQ(kde.max_events, 1000u);
  ASSERT_EQ(kde.weight_systematics.size(), 2u);
  // The first entry gives only param, up and down, so the interpolation code and both flags come
  // from the defaults Code0, true and true. The second is a list of six values that sets them all,
  // with false in the fifth place.
  EXPECT_EQ(kde.weight_systematics[0],
            (WeightSystematicSpec{"jes", "w_up", "w_dn", HistoSysInterpCodeSpec::Code0, true, true}));
  EXPECT_EQ(kde.weight_systematics[1],
            (WeightSystematicSpec{"pu", "pu_up", "pu_dn", HistoSysInterpCodeSpec::Code4p, false, true}));
  // Here the enumerator is named by a mapping whose value is an empty mapping instead of null.
  EXPECT_EQ(kde.horizontal_systematics[0].interp, HistoSysInterpCodeSpec::Code4p);
}

// Equal forms of one record: mapping or sequence, tag first or last, JSON or YAML,
// spellings that name the same thing.
TEST(UnbinnedSpecDocument, EqualFormsOfOneRecord) {
  struct Pair {
    const char* a;
    const char* b;
  };
  // Besides mapping against list, the rows show that a key the tagged record does not know is
  // ignored (bandwidth on a gaussian), that a null option equals an absent one, and that integers
  // can stand for names. In the spline row key 0 means observable, the first field after the tag,
  // and key 3 lies past the last field and is skipped; type 0 means gaussian.
  const Pair pdfs[] = {
      {"{type: gaussian, observable: mass, params: [mu, sigma]}", "[gaussian, mass, [mu, sigma]]"},
      {"{type: gaussian, observable: mass, params: [mu, sigma]}",
       R"({"type": "gaussian", "observable": "mass", "params": ["mu", "sigma"]})"},
      {"{type: gaussian, observable: mass, params: [mu, sigma]}", "{observable: mass, params: [mu, sigma], type: gaussian}"},
      {"{type: gaussian, observable: mass, params: [mu, s]}", "{type: gaussian, observable: mass, params: [mu, s], bandwidth: 3}"},
      {"{type: kde, observable: x, bandwidth: 0.5, centers: [1, 2]}", "[kde, x, 0.5, [1.0, 2.0]]"},
      {"{type: kde, observable: x, bandwidth: 0.5, centers: [1, 2]}", "{type: kde, observable: x, bandwidth: 0.5, centers: [1, 2], weights: ~}"},
      {"{type: histogram, observable: x, bin_edges: [0, 1], bin_content: [1]}",
       "{type: histogram, observable: x, bin_edges: [0, 1], bin_content: [1], pseudo_count: null}"},
      {"{type: spline, observable: x, knots_x: [0, 1], knots_y: [1, 1]}", "{type: spline, 0: x, knots_x: [0, 1], knots_y: [1, 1], 3: skipped}"},
      {"{type: product, components: [{type: gaussian, observable: x, params: [a, b]}]}",
       "{type: product, components: [{type: 0, observable: x, params: [a, b]}]}"},
      {"{type: flow, manifest: m.json}", "[flow, m.json]"},
      {"{type: histogram_from_tree, observable: x, bin_edges: [0, 1], source: {file: a.root, tree: t}}",
       "[histogram_from_tree, x, [0, 1], ~, [a.root, t]]"},
      {R"({type: histogram_from_tree, observable: x, bin_edges: [0, 1], source: {file: a.root},
          weight_systematics: [{param: p, up: u, down: d}], horizontal_systematics: [[h, u, d]]})",
       R"({type: histogram_from_tree, observable: x, bin_edges: [0, 1], source: {file: a.root},
          weight_systematics: [[p, u, d, code0, true, true]],
          horizontal_systematics: [{param: h, up: u, down: d, interp: {0: ~}}]})"},
  };
  for (const Pair& p : pdfs) EXPECT_EQ(read_ok<PdfSpec>(p.a), read_ok<PdfSpec>(p.b)) << p.a << "\n" << p.b;

  // Both normsys and norm_sys are accepted, and the integers 0 and 1 stand for normsys and
  // weightsys. An interp_code on a normsys modifier is ignored, so it does not make the records
  // differ.
  const Pair yields[] = {
      {"{type: fixed, value: 150}", "{value: 150.0, type: fixed, modifiers: []}"},
      {"{type: fixed, value: 150}", "[fixed, 150]"},
      {"{type: fixed, value: 1, modifiers: [{type: normsys, param: a, lo: 1, hi: 2}]}",
       "{type: fixed, value: 1, modifiers: [{type: norm_sys, param: a, lo: 1, hi: 2, interp_code: x}]}"},
      {"{type: fixed, value: 1, modifiers: [{type: weightsys, param: a, lo: 1, hi: 2}]}",
       "{type: fixed, value: 1, modifiers: [{type: 1, param: a, lo: 1, hi: 2, interp_code: null}]}"},
      {"{type: fixed, value: 1, modifiers: [{type: normsys, param: a, lo: 1, hi: 2}]}",
       "{type: fixed, value: 1, modifiers: [[0, a, 1, 2]]}"},
      {"{type: parameter, name: n}", "{type: parameter, name: n, scale: ignored}"},
      {"{type: scaled, base_yield: 120, scale: mu}", R"({"type": "scaled", "base_yield": 120, "scale": "mu"})"},
  };
  for (const Pair& p : yields) EXPECT_EQ(read_ok<YieldSpec>(p.a), read_ok<YieldSpec>(p.b)) << p.a << "\n" << p.b;

  EXPECT_EQ(read_ok<ConstraintSpec>("{type: gaussian, mean: 1, sigma: 2}"), read_ok<ConstraintSpec>("[gaussian, 1, 2.0]"));
  // A YAML tag with no value, !root, also names the enumerator.
  EXPECT_EQ(read_ok<DataSpec>("{file: a.root, format: root}"), read_ok<DataSpec>("{file: a.root, format: !root }"));
  // For an optional text, ~, null, an empty value and a missing key all read as none.
  EXPECT_EQ(read_ok<DataSpec>("{file: a.root, tree: ~}"), read_ok<DataSpec>("{file: a.root, tree: }"));
  EXPECT_EQ(read_ok<DataSpec>("{file: a.root, tree: null}"), read_ok<DataSpec>("{file: a.root}"));
  // Anchors and aliases: an alias reads as a copy of the anchored node.
  EXPECT_EQ(read_ok<ParameterSpec>("{name: a, init: &x 1.5, bounds: [*x, 2]}"),
            read_ok<ParameterSpec>("{name: a, init: 1.5, bounds: [1.5, 2]}"));
}

// Scalars by kind: a text takes any scalar as written; numbers and flags only their plain
// spellings; inside a tagged record values keep their core-schema types.
TEST(UnbinnedSpecDocument, ScalarKinds) {
  // Texts outside tagged records: the scalar as written.
  const ObservableSpecV0 o = read_ok<ObservableSpecV0>("{name: 123, expr: true, bounds: [0, 1]}");
  // Plain 123 and true look like a number and a flag, but the target is a text, so their spelling
  // is kept.
  EXPECT_EQ(o.name, "123");
  EXPECT_EQ(o.expr, "true");
  // The name is required, so ~ has no absent state to map to and stays the one-character text. The
  // optional tree above reads the same scalar as none.
  EXPECT_EQ(read_ok<ObservableSpecV0>("{name: ~, bounds: [0, 1]}").name, "~");
  EXPECT_EQ(read_ok<ObservableSpecV0>("{name: , bounds: [0, 1]}").name, "");
  // Quotes make the word null an ordinary text even where an unquoted null would mean none.
  EXPECT_EQ(read_ok<ObservableSpecV0>("{name: x, expr: 'null', bounds: [0, 1]}").expr, "null");
  EXPECT_EQ(read_ok<DataSpec>("{file: a.root, tree: \"null\"}").tree, "null");
  // The hexadecimal spelling is not converted to 31. In a numeric field of a tagged record, shown
  // further down, such a spelling does become a number.
  EXPECT_EQ(read_ok<DataSpec>("{file: 0x1F}").file, "0x1F");
  // A literal block keeps its line breaks, including the last one.
  EXPECT_EQ(read_ok<ObservableSpecV0>("name: |\n  two\n  lines\nbounds: [0, 1]\n").name, "two\nlines\n");

  // Numbers.
  struct Num {
    const char* text;
    double value;
  };
  // The value 1e-400 is below the smallest double and rounds to 0 instead of being refused. The
  // last row is an explicitly tagged block scalar whose line breaks belong to the document.
  const Num numbers[] = {{"1", 1.0},         {"+2.5", 2.5},        {"-3e2", -300.0}, {"1e-400", 0.0},
                         {".5", 0.5},        {"7.", 7.0},          {".inf", INFINITY}, {"+.Inf", INFINITY},
                         {"-.INF", -INFINITY}, {"!!float |-\n  2.5\n", 2.5}};
  for (const Num& n : numbers) {
    // The document is in block style with init as its last key, since a block scalar such as the
    // last row's cannot stand inside braces.
    const std::string doc = std::string("name: p\nbounds: [0, 1]\ninit: ") + n.text + "\n";
    EXPECT_EQ(read_ok<ParameterSpec>(doc).init, n.value) << n.text;
  }
  // NaN is unequal to itself, so it cannot go through the table's equality check.
  EXPECT_TRUE(std::isnan(read_ok<ParameterSpec>("{name: p, init: .NaN, bounds: [0, 1]}").init));

  // Flags.
  for (const char* t : {"true", "True", "TRUE"})
    EXPECT_TRUE(read_ok<ChannelSpec>(std::string("{name: c, data: {file: f}, observables: [], processes: [], include_in_fit: ") + t + "}")
                    .include_in_fit);
  // Block style again, because the tagged block scalar in the last spelling cannot appear in a
  // flow mapping. The two empty lists are given as keys without a value.
  for (const char* t : {"false", "False", "FALSE", "!!bool |-\n  false\n"})
    EXPECT_FALSE(read_ok<ChannelSpec>(std::string("name: c\ndata: {file: f}\nobservables:\nprocesses:\ninclude_in_fit: ") + t + "\n")
                     .include_in_fit);

  // Empty values: an empty list, an empty record (which then misses its keys).
  const ChannelSpec empty = read_ok<ChannelSpec>("name: c\ndata: {file: f}\nobservables:\nprocesses:\n");
  // A key with no value satisfies a required list and gives zero elements.
  EXPECT_TRUE(empty.observables.empty());
  EXPECT_TRUE(empty.processes.empty());
  const ModelSpec m = read_ok<ModelSpec>("parameters:\n");
  EXPECT_TRUE(m.parameters.empty());
  EXPECT_FALSE(m.poi);

  // Inside tagged records: integers become numbers, quoted texts stay texts, null is none.
  const auto h = std::get<PdfSpec::Histogram>(
      read_ok<PdfSpec>("{type: histogram, observable: '123', bin_edges: [0, 0x10, 1e1], bin_content: [1, 2], pseudo_count: 0o7}").kind);
  // The quotes keep 123 a text; inside a tagged record an unquoted one would already be an
  // integer.
  EXPECT_EQ(h.observable, "123");
  // Integers convert to doubles whatever their base: 0x10 is 16, and 1e1 is 10. The octal pseudo
  // count 0o7 is 7.
  EXPECT_EQ(h.bin_edges, (std::vector<double>{0, 16, 10}));
  EXPECT_EQ(h.pseudo_count, 7.0);
  const auto k = std::get<PdfSpec::KdeFromTree>(
      read_ok<PdfSpec>("{type: kde_from_tree, observable: x, bandwidth: 1, source: {file: f}, max_events: 0}").kind);
  // A limit of 0 is a value that was given, and it must stay distinct from no limit, which the
  // empty value below produces.
  EXPECT_EQ(k.max_events, 0u);
  EXPECT_TRUE(k.weight_systematics.empty());
  EXPECT_TRUE(k.horizontal_systematics.empty());
  EXPECT_FALSE(std::get<PdfSpec::KdeFromTree>(
                   read_ok<PdfSpec>("{type: kde_from_tree, observable: x, bandwidth: 1, source: {file: f}, max_events: }").kind)
                   .max_events);
  // Reading takes any kind as a product component, and an empty list (the compile step
  // refuses them).
  const auto prod = std::get<PdfSpec::Product>(
      read_ok<PdfSpec>("{type: product, components: [{type: flow, manifest: m}, {type: product, components: []},\n"
                       "  {type: kde_from_tree, observable: x, bandwidth: 1, source: [f.root, t]}]}")
          .kind);
  ASSERT_EQ(prod.components.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<PdfSpec::Flow>(prod.components[0].kind));
  EXPECT_TRUE(std::get<PdfSpec::Product>(prod.components[1].kind).components.empty());
  // The source is a list here, so the second element, t, is the tree.
  EXPECT_EQ(std::get<PdfSpec::KdeFromTree>(prod.components[2].kind).source.tree, "t");
  // The interp_code of a weight modifier is free text.
  const auto w = std::get<YieldSpec::Fixed>(
      read_ok<YieldSpec>("{type: fixed, value: 1, modifiers: [{type: weightsys, param: a, lo: 0, hi: .inf, interp_code: ''}]}").kind);
  EXPECT_EQ(std::get<RateModifierSpec::WeightSys>(w.modifiers[0].kind).interp_code, "");
}

TEST(UnbinnedSpecDocument, EffectiveFormatAndTreeName) {
  struct Case {
    const char* file;
    DataFormat format;
  };
  // The extension is matched with its case, on the last path component, and a trailing slash is
  // ignored. A name that starts with its only dot, such as .parquet, has no extension, and
  // x.parquet/.. ends in the component .. and so has none either. Whatever is not recognised, the
  // empty path included, counts as ROOT.
  const Case cases[] = {{"events.parquet", DataFormat::Parquet}, {"dir/events.pq", DataFormat::Parquet},
                        {"a.b/events.parquet/", DataFormat::Parquet}, {"events.PARQUET", DataFormat::Root},
                        {"events.PQ", DataFormat::Root},          {"events.root", DataFormat::Root},
                        {"events", DataFormat::Root},             {".parquet", DataFormat::Root},
                        {"dir/.pq", DataFormat::Root},            {"..", DataFormat::Root},
                        {"x.parquet/..", DataFormat::Root},       {"", DataFormat::Root}};
  for (const Case& c : cases) {
    // A fresh record has no format, so the result rests on the file name alone.
    DataSpec d;
    d.file = c.file;
    EXPECT_EQ(d.effective_format(), c.format) << c.file;
  }
  DataSpec explicit_root;
  explicit_root.file = "events.parquet";
  // A format that is given wins over the extension, even when the two disagree.
  explicit_root.format = DataFormat::Root;
  EXPECT_EQ(explicit_root.effective_format(), DataFormat::Root);

  const DataSpec no_tree = read_ok<DataSpec>("{file: data/a.root, tree: null}");
  ASSERT_FALSE(no_tree.tree_name());
  // A missing tree is accepted while reading and reported only when the name is asked for. The
  // message includes the file, so it can be traced to its channel.
  EXPECT_EQ(no_tree.tree_name().error().message, "data.tree is required for ROOT files (file: data/a.root)");
  EXPECT_EQ(no_tree.tree_name().error().cause, nullptr);
  // The quoted word is a real tree name, so nothing is refused.
  EXPECT_EQ(read_ok<DataSpec>("{file: a.root, tree: 'null'}").tree_name().value(), "null");
}

TEST(UnbinnedSpecDocument, FileEntryMessages) {
  const auto dir = kr::test::scratch_dir("unbinned_spec_entry");
  auto write = [&](const char* name, std::string_view text) {
    const auto p = dir / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller reads it. Binary mode writes the bytes as given.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };

  const auto good = write("good.yaml", kYamlDocument);
  auto ok = read_unbinned_spec(good);
  ASSERT_TRUE(ok) << ok.error().chain();
  // The YAML file is compared with the JSON text, so the file entry has to agree with the text
  // reader as well.
  EXPECT_EQ(*ok, read_ok<UnbinnedSpecV0>(kJsonDocument));

  const auto missing = dir / "absent.yaml";
  auto r = read_unbinned_spec(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to read " + missing.string());
  // The error has two levels: the outer message names the step and the path, and the cause holds
  // the system's reason.
  EXPECT_EQ(r.error().cause->message, "No such file or directory (os error 2)");

  r = read_unbinned_spec(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to read " + dir.string());
  EXPECT_EQ(r.error().cause->message, "Is a directory (os error 21)");

  // A FIFO is refused at once rather than waited on.
  const auto fifo = dir / "fifo.yaml";
  // The scratch directory may still hold a FIFO from an earlier run, and mkfifo fails on a name
  // that exists.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer opens it, and no writer exists here,
  // so a plain open would hang the test.
  r = read_unbinned_spec(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause->message, "not a regular file");

  // Three kinds of row: message set means an unsupported version, cause set means a parse failure
  // with a known reason, and both null means a parse failure whose reason is only checked to be
  // wrapped correctly.
  struct Case {
    const char* name;
    const char* text;
    const char* cause;  // nullptr: the unsupported-version message without a cause
    const char* message;
  };
  // A file with no document at all gives the EOF reason, while a lone --- starts an empty document
  // that then misses its first required key. The version must match exactly: a trailing space or
  // capitals are refused and shown as written, and an unquoted 0.1 is treated as a text version,
  // not as a parse error.
  const Case cases[] = {
      {"empty.yaml", "", "EOF while parsing a value", nullptr},
      {"comments.yaml", "# nothing\n# here\n", "EOF while parsing a value", nullptr},
      {"two.yaml", "schema_version: a\n---\nschema_version: b\n",
       "deserializing from YAML containing more than one document is not supported at line 2 column 1", nullptr},
      {"marker.yaml", "---\n", "missing field `schema_version` at line 2 column 1", nullptr},
      {"bad.yaml", "schema_version: [a\n", nullptr, nullptr},
      {"noversion.yaml", "model: {parameters: []}\nchannels: []\n", "missing field `schema_version` at line 1 column 1",
       nullptr},
      {"space.yaml", "schema_version: 'korvalis_unbinned_spec_v0 '\nmodel: {parameters: []}\nchannels: []\n", nullptr,
       "unsupported schema_version: korvalis_unbinned_spec_v0  (expected korvalis_unbinned_spec_v0)"},
      {"upper.yaml", "schema_version: KORVALIS_UNBINNED_SPEC_V0\nmodel: {parameters: []}\nchannels: []\n", nullptr,
       "unsupported schema_version: KORVALIS_UNBINNED_SPEC_V0 (expected korvalis_unbinned_spec_v0)"},
      {"number.yaml", "schema_version: 0.1\nmodel: {parameters: []}\nchannels: []\n", nullptr,
       "unsupported schema_version: 0.1 (expected korvalis_unbinned_spec_v0)"},
  };
  for (const Case& c : cases) {
    const auto p = write(c.name, c.text);
    r = read_unbinned_spec(p);
    ASSERT_FALSE(r) << c.name;
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().cause, nullptr);
      // Version errors have no cause, so the checks below, which read it, are skipped.
      continue;
    }
    // The lines below dereference the cause, so a missing one has to end the test here.
    ASSERT_NE(r.error().cause, nullptr);
    // The reader's reason (with its line and column) follows the step, and is the cause.
    EXPECT_EQ(r.error().message, "failed to parse unbinned spec (YAML/JSON) from " + p.string() + ": " +
                                     r.error().cause->message)
        << c.name;
    if (c.cause) {
      EXPECT_EQ(r.error().cause->message, c.cause) << c.name;
    }
  }
  // A syntax error carries libyaml's words and the position.
  r = read_unbinned_spec(dir / "bad.yaml");
  EXPECT_EQ(r.error().cause->line, 2u);
}

}  // namespace
