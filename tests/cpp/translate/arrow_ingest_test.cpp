// Yields and modifiers tables as Arrow record batches, IPC streams and Parquet files.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/test_paths.hpp"
#include "translate/arrow/ingest.hpp"
#include "translate/arrow/parquet.hpp"

namespace ka = kr::translate::arrow;
namespace pyhf = kr::translate::pyhf;
using Kind = ka::ArrowIngestError::Kind;

namespace {

// Checks how tables of yields, with or without a table of modifiers, become a pyhf workspace,
// whether they arrive as record batches, an IPC stream or Parquet files. Tests describe columns as
// a name, a type and JSON text, from which a helper builds real Arrow batches; these go straight
// to the ingest or are first serialized to bytes. The Parquet test instead has a Python process
// write its files. Accepted input is checked through the resulting channels, samples, modifiers
// and observations, refused input through error kind and message.
struct Col {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string json;
};

// Turns each column's JSON into an array of exactly the stated type, which lets a test produce
// nulls, empty lists and unsupported types without array builders.
std::shared_ptr<arrow::RecordBatch> batch(const std::vector<Col>& cols) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  int64_t rows = 0;
  for (const auto& c : cols) {
    auto a = arrow::json::ArrayFromJSONString(c.type, c.json);
    EXPECT_TRUE(a.ok()) << a.status().ToString();
    // The row count is that of the last column. RecordBatch::Make does not compare lengths, so
    // every column in a test must list the same number of cells.
    rows = (*a)->length();
    fields.push_back(arrow::field(c.name, c.type));
    arrays.push_back(*a);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

auto utf8() { return arrow::utf8(); }
auto list_f64() { return arrow::list(arrow::float64()); }

// The schema is a separate argument because a stream may hold no batch at all, in which case there
// is nothing to take it from.
std::vector<std::uint8_t> to_ipc(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                 std::shared_ptr<arrow::Schema> schema) {
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto writer = *arrow::ipc::MakeStreamWriter(sink, schema);
  for (const auto& b : batches) EXPECT_TRUE(writer->WriteRecordBatch(*b).ok());
  // Close writes the end-of-stream marker, so it must come before the sink is finished.
  EXPECT_TRUE(writer->Close().ok());
  auto buf = *sink->Finish();
  // Copies the bytes out, since the Arrow buffer is released when this function returns.
  return {buf->data(), buf->data() + buf->size()};
}

ka::ArrowIngestError ingest_error(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto ws = ka::from_record_batches(batches, ka::ArrowIngestConfig{});
  EXPECT_FALSE(ws.has_value());
  return ws.error();
}

// Gives a braced list a vector type that can be compared with ==. The call's parentheses also
// shield the commas inside the braces from the gtest macros, which would otherwise split them into
// extra arguments.
std::vector<pyhf::Modifier> mod_list(std::initializer_list<pyhf::Modifier> m) { return m; }

// The indexes follow the order in the workspace, not the order of the input rows. at() throws on a
// bad index, so a missing channel or sample ends the test instead of reading out of bounds.
const pyhf::Sample& sample(const pyhf::Workspace& ws, std::size_t c, std::size_t s) {
  return ws.channels.at(c).samples.at(s);
}

}  // namespace

TEST(ArrowIngest, ImplicitModifiersObservationsAndChannelOrder) {
  // B comes first in the rows but must come second in the result, as channels are sorted by name.
  // The extra int64 column must be passed over without an error.
  auto b = batch({{"channel", utf8(), R"(["B", "A", "A"])"},
                  {"sample", utf8(), R"(["signal", "signal", "bkg"])"},
                  {"yields", list_f64(), "[[1], [5, 6], [50, 60]]"},
                  {"stat_error", list_f64(), "[null, null, [1, 2]]"},
                  {"ignored", arrow::int64(), "[1, 2, 3]"}});
  auto ws = ka::from_record_batches(std::vector{b}, ka::ArrowIngestConfig{});
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_EQ(ws->channels.size(), 2u);
  EXPECT_EQ(ws->channels[0].name, "A");
  EXPECT_EQ(ws->channels[1].name, "B");
  // Samples keep their row order within a channel, so index 0 is the signal. It gets a norm factor
  // named after the default parameter of interest, and its null stat_error cell adds no modifier.
  EXPECT_EQ(sample(*ws, 0, 0).modifiers, mod_list({pyhf::NormFactor{"mu", std::nullopt}}));
  // The modifier takes its name from the channel, and its data are the cell's values unchanged.
  EXPECT_EQ(sample(*ws, 0, 1).modifiers,
            mod_list({pyhf::StatError{"staterror_A", {1.0, 2.0}}}));
  ASSERT_EQ(ws->observations.size(), 2u);
  EXPECT_EQ(ws->observations[0].name, "A");
  // Without given observations, each bin is the sum over the channel's samples: 5 + 50 = 55 and 6
  // + 60 = 66.
  EXPECT_EQ(ws->observations[0].data, (std::vector<double>{55.0, 66.0}));
  ASSERT_EQ(ws->measurements.size(), 1u);
  EXPECT_EQ(ws->measurements[0].name, "NormalMeasurement");
  EXPECT_EQ(ws->measurements[0].config.poi, "mu");
  EXPECT_EQ(ws->version, "1.0.0");
}

TEST(ArrowIngest, PoiNamesAndGivenObservations) {
  // Three spellings of the signal name are tried together. "sig" and "signal" receive the norm
  // factor, while "Signal" does not, so the match is case-sensitive.
  auto b = batch({{"channel", utf8(), R"(["A", "A", "A", "A"])"},
                  {"sample", utf8(), R"(["sig", "signal", "Signal", "bkg"])"},
                  {"yields", list_f64(), "[[1, 1], [2, 2], [3, 3], [4, 4]]"},
                  {"stat_error", list_f64(), "[null, null, null, []]"}});
  ka::ArrowIngestConfig config;
  config.poi = "sig";
  // A has two bins but is given three values, and Z names a channel that no row has. The ingest
  // must accept both.
  config.observations = std::map<std::string, std::vector<double>>{{"A", {3, 4, 5}}, {"Z", {1}}};
  auto ws = ka::from_record_batches(std::vector{b}, config);
  ASSERT_TRUE(ws) << ws.error().text();
  const pyhf::Modifier norm = pyhf::NormFactor{"sig", std::nullopt};
  EXPECT_EQ(sample(*ws, 0, 0).modifiers, std::vector{norm});
  EXPECT_EQ(sample(*ws, 0, 1).modifiers, std::vector{norm});
  EXPECT_TRUE(sample(*ws, 0, 2).modifiers.empty());
  // An empty stat_error list still adds the modifier, with no data.
  EXPECT_EQ(sample(*ws, 0, 3).modifiers, mod_list({pyhf::StatError{"staterror_A", {}}}));
  // The given values replace the sum, which would have been 1 + 2 + 3 + 4 = 10 in each bin, and
  // they are kept at their own length of three.
  EXPECT_EQ(ws->observations[0].data, (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(ws->measurements[0].config.poi, "sig");
}

TEST(ArrowIngest, LargeTypesAndMixedBatchesConcatenate) {
  // The two batches differ in column order and in offset width, as the large types use 64-bit
  // offsets. Columns must therefore be looked up by name and type for each batch, not once for the
  // whole table.
  auto b1 = batch({{"channel", utf8(), R"(["A"])"}, {"sample", utf8(), R"(["s1"])"}, {"yields", list_f64(), "[[1, 2]]"}});
  auto b2 = batch({{"yields", arrow::large_list(arrow::float64()), "[[3, 4]]"},
                   {"sample", arrow::large_utf8(), R"(["s2"])"},
                   {"channel", arrow::large_utf8(), R"(["A"])"}});
  auto ws = ka::from_record_batches(std::vector{b1, b2}, ka::ArrowIngestConfig{});
  ASSERT_TRUE(ws) << ws.error().text();
  // Both batches name channel A, so their rows join in one channel, in batch order.
  ASSERT_EQ(ws->channels[0].samples.size(), 2u);
  EXPECT_EQ(sample(*ws, 0, 1).name, "s2");
  EXPECT_EQ(sample(*ws, 0, 1).data, (std::vector<double>{3, 4}));
}

TEST(ArrowIngest, RefusedTablesCarryTheirMessages) {
  // The description appears in failure output, which tells the cases of the loop apart.
  struct Case {
    const char* what;
    std::vector<Col> cols;
    Kind kind;
    std::string text;
  };
  // Types are matched strictly: the large variants are accepted elsewhere, but string views,
  // fixed-size lists and lists of int32 are refused. Row numbers start at 0, so the empty list in
  // the second row is reported as row 1. A null cell counts as empty, while a null inside a list
  // has its own kind. For bins, the channel's first row sets the expected count: [1, 2, 3]
  // followed by [1, 2] gives "expected 3, got 2".
  const std::vector<Case> cases = {
      {"no sample column",
       {{"channel", utf8(), R"(["A"])"}, {"yields", list_f64(), "[[1]]"}},
       Kind::MissingColumn,
       "missing required column: sample"},
      {"case-sensitive names",
       {{"Channel", utf8(), R"(["A"])"}, {"sample", utf8(), R"(["s"])"}, {"yields", list_f64(), "[[1]]"}},
       Kind::MissingColumn,
       "missing required column: channel"},
      {"integer channel",
       {{"channel", arrow::int64(), "[1]"}, {"sample", utf8(), R"(["s"])"}, {"yields", list_f64(), "[[1]]"}},
       Kind::WrongType,
       "column 'channel' has wrong type: expected Utf8, got int64"},
      {"utf8 view",
       {{"channel", arrow::utf8_view(), R"(["A"])"}, {"sample", utf8(), R"(["s"])"}, {"yields", list_f64(), "[[1]]"}},
       Kind::WrongType,
       "column 'channel' has wrong type: expected Utf8, got string_view"},
      {"list of int32",
       {{"channel", utf8(), R"(["A"])"}, {"sample", utf8(), R"(["s"])"},
        {"yields", arrow::list(arrow::int32()), "[[1]]"}},
       Kind::WrongType,
       "column 'yields' has wrong type: expected List<Float64>, got List<int32>"},
      {"fixed-size list",
       {{"channel", utf8(), R"(["A"])"}, {"sample", utf8(), R"(["s"])"},
        {"yields", arrow::fixed_size_list(arrow::float64(), 1), "[[1]]"}},
       Kind::WrongType,
       "column 'yields' has wrong type: expected List<Float64>, got fixed_size_list<item: double>[1]"},
      {"empty yields",
       {{"channel", utf8(), R"(["A", "A"])"}, {"sample", utf8(), R"(["s", "bkg"])"},
        {"yields", list_f64(), "[[1], []]"}},
       Kind::EmptyYields,
       "row 1: yields list is null or empty for channel=A, sample=bkg"},
      {"null yields cell",
       {{"channel", utf8(), R"(["A"])"}, {"sample", utf8(), R"(["s"])"}, {"yields", list_f64(), "[null]"}},
       Kind::EmptyYields,
       "row 0: yields list is null or empty for channel=A, sample=s"},
      {"inconsistent bins",
       {{"channel", utf8(), R"(["A", "A"])"}, {"sample", utf8(), R"(["sig", "bkg"])"},
        {"yields", list_f64(), "[[1, 2, 3], [1, 2]]"}},
       Kind::InconsistentBins,
       "inconsistent bin count in channel 'A': expected 3, got 2 (sample 'bkg')"},
      {"null item inside yields",
       {{"channel", utf8(), R"(["A"])"}, {"sample", utf8(), R"(["s"])"}, {"yields", list_f64(), "[[1, null]]"}},
       Kind::NullItem,
       "row 0: yields list holds a null item for channel=A, sample=s"},
  };
  for (const auto& c : cases) {
    auto e = ingest_error({batch(c.cols)});
    EXPECT_EQ(e.kind(), c.kind) << c.what;
    // The whole text is compared, so any change of wording, quoting or type name in a message has
    // to be made here too.
    EXPECT_EQ(e.text(), c.text) << c.what;
  }
}

TEST(ArrowIngest, EmptyYieldsRowIndexIsWithinItsBatch) {
  auto good = batch({{"channel", utf8(), R"(["A"])"}, {"sample", utf8(), R"(["s"])"}, {"yields", list_f64(), "[[1]]"}});
  auto bad = batch({{"channel", utf8(), R"(["A","A","A","A","A"])"},
                    {"sample", utf8(), R"(["a","b","c","d","bkg"])"},
                    {"yields", list_f64(), "[[1],[1],[1],[1],[]]"}});
  // The bad cell is the sixth row overall but the fifth of its own batch, so it is reported as row
  // 4, not row 5.
  EXPECT_EQ(ingest_error({good, bad}).text(), "row 4: yields list is null or empty for channel=A, sample=bkg");
}

TEST(ArrowIngest, ModifiersTableReplacesImplicitModifiers) {
  // Both rows carry stat_error values and one sample is named "signal", so implicit modifiers
  // would show up in the result if the second table did not replace them.
  auto yields = batch({{"channel", utf8(), R"(["A", "A"])"},
                       {"sample", utf8(), R"(["signal", "bkg"])"},
                       {"yields", list_f64(), "[[1, 2], [3, 4]]"},
                       {"stat_error", list_f64(), "[[1, 1], [1, 1]]"}});
  // Several rows must be dropped without an error: beta has an empty data_lo, gamma has a null
  // data_lo, "L" has the type "Lumi" in the wrong case, and x belongs to channel B, which the
  // yields do not have.
  auto mods = batch({{"channel", utf8(), R"(["A", "A", "A", "A", "A", "A", "A", "A", "B"])"},
                     {"sample", utf8(), R"(["bkg", "bkg", "bkg", "bkg", "bkg", "bkg", "signal", "signal", "bkg"])"},
                     {"modifier_name", utf8(), R"(["alpha", "beta", "gamma", "l", "L", "h", "mu", "ss", "x"])"},
                     {"modifier_type", utf8(),
                      R"(["normsys", "normsys", "histosys", "lumi", "Lumi", "histosys", "normfactor", "shapesys", "lumi"])"},
                     {"data_hi", list_f64(), "[[1.1, 9.9], [1.2], [5, 6], [1], null, [1, 2], null, null, null]"},
                     {"data_lo", list_f64(), "[[0.9], [], null, [1], null, [0, 1], null, null, null]"},
                     {"data", list_f64(), "[null, null, null, [1], null, null, null, [0.1, 0.2], null]"}});
  auto ws = ka::from_record_batches_with_modifiers(std::vector{yields}, std::vector{mods}, ka::ArrowIngestConfig{});
  ASSERT_TRUE(ws) << ws.error().text();
  // The factor "mu" here comes from its row in the modifiers table. No stat error appears,
  // although the yields table has values for one.
  EXPECT_EQ(sample(*ws, 0, 0).modifiers,
            (mod_list({pyhf::NormFactor{"mu", std::nullopt}, pyhf::ShapeSys{"ss", {0.1, 0.2}}})));
  // For normsys the first item of each list counts, so [1.1, 9.9] and [0.9] become 1.1 and 0.9.
  // The order l before h shows that modifiers keep their row order and are not sorted by name. The
  // lumi modifier carries no data even though its row has some.
  EXPECT_EQ(sample(*ws, 0, 1).modifiers,
            (mod_list({pyhf::NormSys{"alpha", {1.1, 0.9}}, pyhf::Lumi{"l", std::nullopt},
                                         pyhf::HistoSys{"h", {{1, 2}, {0, 1}}}})));
}

TEST(ArrowIngest, EmptyModifiersTableKeepsImplicitModifiers) {
  auto yields = batch({{"channel", utf8(), R"(["A"])"}, {"sample", utf8(), R"(["signal"])"},
                       {"yields", list_f64(), "[[1]]"}});
  // Has the four required columns and none of the data columns, which are optional.
  auto no_rows = batch({{"channel", utf8(), "[]"}, {"sample", utf8(), "[]"}, {"modifier_name", utf8(), "[]"},
                        {"modifier_type", utf8(), "[]"}});
  // No batch at all and a batch without rows must behave alike: neither counts as a modifiers
  // table, so the signal keeps its implicit factor.
  for (const auto& mods : {std::vector<ka::RecordBatchPtr>{}, std::vector{no_rows}}) {
    auto ws = ka::from_record_batches_with_modifiers(std::vector{yields}, mods, ka::ArrowIngestConfig{});
    ASSERT_TRUE(ws);
    EXPECT_EQ(sample(*ws, 0, 0).modifiers, mod_list({pyhf::NormFactor{"mu", std::nullopt}}));
  }
  // Columns are checked even when the batch has no rows. The suffix in the message tells which of
  // the two tables lacks the column.
  auto missing = batch({{"channel", utf8(), "[]"}, {"modifier_name", utf8(), "[]"}, {"modifier_type", utf8(), "[]"}});
  auto e = ka::from_record_batches_with_modifiers(std::vector{yields}, std::vector{missing}, ka::ArrowIngestConfig{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "missing required column: sample (modifiers)");
}

TEST(ArrowIngest, IpcStreams) {
  auto b = batch({{"channel", utf8(), R"(["A"])"}, {"sample", utf8(), R"(["s"])"}, {"yields", list_f64(), "[[1, 2]]"}});
  auto ws = ka::from_arrow_ipc(to_ipc({b}, b->schema()), ka::ArrowIngestConfig{});
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(sample(*ws, 0, 0).data, (std::vector<double>{1, 2}));

  // A schema without batches checks no column and gives an empty workspace.
  auto schema_only = ka::from_arrow_ipc(to_ipc({}, arrow::schema({arrow::field("x", arrow::int64())})),
                                        ka::ArrowIngestConfig{});
  ASSERT_TRUE(schema_only);
  EXPECT_TRUE(schema_only->channels.empty());
  // The measurement is created even when there are no channels.
  EXPECT_EQ(schema_only->measurements.size(), 1u);

  // Covers input with no bytes and input too garbled to hold a schema message. Both must come back
  // as a decode error, not as an empty workspace.
  for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
    auto e = ka::from_arrow_ipc(bytes, ka::ArrowIngestConfig{});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), Kind::IpcDecode);
    EXPECT_TRUE(e.error().text().starts_with("Arrow IPC deserialization failed: ")) << e.error().text();
  }
  // A stream cut in the middle of its batch is refused, never read past its end.
  auto full = to_ipc({b}, b->schema());
  // The step of 7 shares no factor with the 8-byte alignment of IPC messages, so the cuts fall at
  // changing positions within a word.
  for (std::size_t cut = 1; cut < full.size(); cut += 7) {
    std::vector<std::uint8_t> part(full.begin(), full.begin() + cut);
    auto r = ka::from_arrow_ipc(part, ka::ArrowIngestConfig{});
    // Some cuts may still decode, for instance one that falls after the complete batch and loses
    // just part of the end marker. Success is therefore allowed, and the kind is checked when
    // there is an error.
    if (!r) {
      EXPECT_EQ(r.error().kind(), Kind::IpcDecode);
    }
  }
  // A list offset pointing far past the values buffer is refused before any cell is read.
  const std::uint8_t offsets[8] = {0, 0, 0, 0, 2, 0, 0, 0};
  // Searching backwards with the pattern reversed finds the last match, which lies in the batch
  // body rather than in an earlier part of the stream where the same bytes could occur.
  auto at = std::search(full.rbegin(), full.rend(), std::rbegin(offsets), std::rend(offsets));
  ASSERT_NE(at, full.rend());
  std::vector<std::uint8_t> bad = full;
  // The distance to rend is the position just past the match. If the match fills bytes 200 to 207,
  // the distance is 208 and the end offset starts at 204.
  const std::size_t last = static_cast<std::size_t>(full.rend() - at) - 4;  // the end offset, 2
  // Sets the highest byte of the offset, turning 2 into 0x40000002, or 1073741826. The number
  // stays positive as a signed 32-bit value, so a check for negative offsets alone would not catch
  // it.
  bad[last + 3] = 0x40;
  auto r = ka::from_arrow_ipc(bad, ka::ArrowIngestConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::IpcDecode);
}

TEST(ParquetIngest, FilesWrittenByPyarrow) {
  const auto dir = kr::test::scratch_dir("parquet_ingest");
  // The files come from pyarrow, so the reader is tested against column layouts that this program
  // did not write. The raw string prefix keeps backslashes in the directory path from being read
  // as escapes.
  const std::string code = "import pyarrow as pa, pyarrow.parquet as pq\n"
                           "d = r'" + dir.string() + "'\n"
                           "pq.write_table(pa.table({'channel': ['A', 'A'], 'sample': ['signal', 'bkg'],\n"
                           "  'yields': [[5.0, 6.0], [50.0, 60.0]]}), d + '/yields.parquet')\n"
                           "pq.write_table(pa.table({'channel': ['A'], 'sample': ['bkg'], 'modifier_name': ['a'],\n"
                           "  'modifier_type': ['normsys'], 'data_hi': [[1.1]], 'data_lo': [[0.9]]}), d + '/mods.parquet')\n";
  // Stops the test here if Python or pyarrow is not available, since everything below needs the
  // files.
  ASSERT_EQ(kr::test::run_python(code), 0);
  const std::string yields = (dir / "yields.parquet").string();
  auto ws = ka::from_parquet(yields, ka::ArrowIngestConfig{});
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(ws->observations[0].data, (std::vector<double>{55.0, 66.0}));
  auto with = ka::from_parquet_with_modifiers(yields, (dir / "mods.parquet").string(), ka::ArrowIngestConfig{});
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_EQ(sample(*with, 0, 1).modifiers, mod_list({pyhf::NormSys{"a", {1.1, 0.9}}}));
  // The modifiers file has a row, for bkg alone, so the signal loses its implicit factor and is
  // left with no modifier.
  EXPECT_TRUE(sample(*with, 0, 0).modifiers.empty());

  {
    // The temporary streams close at the end of their statements, so both files are complete on
    // disk before they are read.
    std::ofstream(dir / "empty.parquet");
    std::ofstream(dir / "text.parquet") << "not a parquet file at all";
  }
  using PK = ka::ParquetError::Kind;
  struct Case {
    std::string path;
    PK kind;
    std::string prefix;
  };
  // A path that cannot be opened as a file is an IO error, and a file that opens but holds no
  // Parquet data is a Parquet error. The length 3 is needed for the second path, because a string
  // built from the literal alone would end at the zero byte and become "a".
  for (const auto& c : std::vector<Case>{{(dir / "missing.parquet").string(), PK::Io, "IO error: "},
                                         {std::string("a\0b", 3), PK::Io, "IO error: "},
                                         {dir.string(), PK::Io, "IO error: "},
                                         {(dir / "empty.parquet").string(), PK::Parquet, "Parquet read/write error: "},
                                         {(dir / "text.parquet").string(), PK::Parquet, "Parquet read/write error: "}}) {
    auto e = ka::from_parquet(c.path, ka::ArrowIngestConfig{});
    ASSERT_FALSE(e) << c.path;
    EXPECT_EQ(e.error().kind(), c.kind) << c.path;
    EXPECT_TRUE(e.error().text().starts_with(c.prefix)) << e.error().text();
    // The path must come back unchanged, including the one with the embedded zero byte.
    EXPECT_EQ(e.error().path(), c.path);
  }
  // The modifiers file is not read when the yields file fails; each failure names its file.
  auto mods = ka::from_parquet_with_modifiers(yields, dir.string(), ka::ArrowIngestConfig{});
  ASSERT_FALSE(mods);
  EXPECT_EQ(mods.error().path(), dir.string());
  // Both paths are bad in different ways, so the result shows which was tried first: reading the
  // text file would have given the Parquet kind and the other path.
  auto e = ka::from_parquet_with_modifiers((dir / "missing.parquet").string(), (dir / "text.parquet").string(),
                                           ka::ArrowIngestConfig{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), PK::Io);
  EXPECT_EQ(e.error().path(), (dir / "missing.parquet").string());
  // A readable Parquet file with the wrong columns gets past the file layer and fails in the
  // ingest, whose own message follows the prefix.
  auto ingest = ka::from_parquet((dir / "mods.parquet").string(), ka::ArrowIngestConfig{});
  ASSERT_FALSE(ingest);
  EXPECT_EQ(ingest.error().text(), "Ingest error: missing required column: yields");
  EXPECT_EQ(ingest.error().path(), "");
}
