// Expected yields and parameters of a model written as Arrow IPC streams.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "translate/arrow/export.hpp"
#include "models/histfactory/model.hpp"
#include "translate/pyhf/model_build.hpp"
#include "translate/pyhf/workspace.hpp"

namespace ka = kr::translate::arrow;
namespace pyhf = kr::translate::pyhf;
namespace hf = kr::models::histfactory;

namespace {

// Checks the Arrow IPC export by writing a small model to bytes, decoding them with Arrow's own
// stream reader and comparing the cells with what the model itself reports. The tests that need
// parameters build the same two-channel model, in which A has three bins and B has two, and the
// systematic "a" is shared by both channels, so the model has two parameters: "mu" and "a".
// Successful exports go through one read-back helper, which also checks the framing of the stream,
// so each test looks just at schema and values. Refused input is checked through the error text.
hf::HistFactoryModel two_channel_model() {
  const char* text = R"({
    "channels": [
      {"name": "A", "samples": [
        {"name": "signal", "data": [1, 2, 3], "modifiers": [{"name": "mu", "type": "normfactor", "data": null}]},
        {"name": "bkg", "data": [10, 20, 30], "modifiers": [{"name": "a", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]},
      {"name": "B", "samples": [
        {"name": "bkg", "data": [5, 6], "modifiers": [{"name": "a", "type": "normsys", "data": {"hi": 1.2, "lo": 0.8}}]}]}],
    "observations": [{"name": "A", "data": [11, 22, 33]}, {"name": "B", "data": [5, 6]}],
    "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
    "version": "1.0.0"})";
  auto ws = pyhf::parse_workspace_json(text);
  EXPECT_TRUE(ws.has_value());
  auto model = kr::translate::pyhf::model_from_workspace(*ws, hf::NormSysInterpCode::Code4,
                                                           hf::HistoSysInterpCode::Code4p);
  EXPECT_TRUE(model.has_value()) << model.error().display();
  return *model;
}

// Reads an IPC stream back; it must hold exactly one batch.
std::shared_ptr<arrow::RecordBatch> read_back(const std::vector<std::uint8_t>& bytes) {
  // This buffer borrows the bytes and the reader slices it without copying, so the returned batch
  // points into the caller's vector. The vector must outlive the batch.
  auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto reader = *arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  std::shared_ptr<arrow::RecordBatch> first, next;
  EXPECT_TRUE(reader->ReadNext(&first).ok());
  // At the end of a stream ReadNext succeeds and sets the batch to null, so a second call that
  // yields null proves that no further batch follows.
  EXPECT_TRUE(reader->ReadNext(&next).ok());
  EXPECT_EQ(next, nullptr);
  // The schema must carry no key-value metadata, so a writer that starts attaching some fails
  // every test that reads a stream back.
  EXPECT_EQ(reader->schema()->metadata(), nullptr);
  // End-of-stream marker: continuation word then a zero length.
  EXPECT_GE(bytes.size(), 8u);
  const std::uint8_t eos[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(eos, eos + 8, bytes.end() - 8));
  return first;
}

}  // namespace

TEST(ArrowExport, YieldsPerChannelAtTheGivenParameters) {
  const auto model = two_channel_model();
  std::vector<double> params = model.parameter_init();
  // Moves one entry to a chosen value, so the yields have to follow the vector passed in rather
  // than the model's defaults.
  params[0] = 0.5;
  auto bytes = ka::yields_to_ipc(model, params);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto batch = read_back(*bytes);
  ASSERT_EQ(batch->num_rows(), 2);
  // Pins names, order, types and nullability in one string. The unchecked static_casts below
  // depend on these column types.
  EXPECT_EQ(batch->schema()->ToString(),
            "channel: string not null\nsample: string not null\nyields: list<item: double> not null");
  // The model returns one flat vector with the channels back to back: entries 0 to 2 are A's bins
  // and entries 3 and 4 are B's.
  const auto expected = *model.expected_data(params);
  const auto& channel = static_cast<const arrow::StringArray&>(*batch->column(0));
  const auto& sample = static_cast<const arrow::StringArray&>(*batch->column(1));
  const auto& yields = static_cast<const arrow::ListArray&>(*batch->column(2));
  const auto& values = static_cast<const arrow::DoubleArray&>(*yields.values());
  EXPECT_EQ(channel.GetString(0), "A");
  EXPECT_EQ(channel.GetString(1), "B");
  // The table has one row per channel, not one per sample: A has two samples but a single row, and
  // the sample column holds the word "total".
  EXPECT_EQ(sample.GetString(1), "total");
  EXPECT_EQ(yields.value_length(0), 3);
  EXPECT_EQ(yields.value_length(1), 2);
  // Reads the child array of the list column straight through, 3 + 2 = 5 values, which lines up
  // with the flat model vector. The comparison is exact, so the export may not round or reorder
  // anything.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(values.Value(i), expected[i]);
  EXPECT_EQ(values.null_count(), 0);
}

TEST(ArrowExport, YieldsRefuseAWrongParameterLength) {
  const auto model = two_channel_model();
  // The model has two parameters, so this vector holds one value.
  std::vector<double> short_params(model.dim() - 1, 1.0);
  auto bytes = ka::yields_to_ipc(model, short_params);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().text().starts_with("Arrow error: ")) << bytes.error().text();
  // Searches inside the text, so the wording between the prefix and the length message is left
  // open, while both lengths in the message are fixed.
  EXPECT_NE(bytes.error().text().find("Parameter length mismatch: expected 2, got 1"), std::string::npos)
      << bytes.error().text();
}

TEST(ArrowExport, ParametersTable) {
  const auto model = two_channel_model();
  const auto names = model.parameter_names();
  const auto init = model.parameter_init();
  const auto bounds = model.parameter_bounds();
  // The first pass gives no values, so the value column must repeat the initial ones; the second
  // passes a vector, and the column must follow it.
  for (bool given : {false, true}) {
    std::vector<double> params = {1.5, 0.25, 99.0};  // the extra value is ignored
    auto bytes = given ? ka::parameters_to_ipc(model, std::span<const double>(params))
                       : ka::parameters_to_ipc(model, std::nullopt);
    ASSERT_TRUE(bytes) << bytes.error().text();
    auto batch = read_back(*bytes);
    ASSERT_EQ(batch->num_rows(), 2);
    EXPECT_EQ(batch->schema()->ToString(),
              "name: string not null\nindex: uint32 not null\nvalue: double not null\nbound_lo: double not null\n"
              "bound_hi: double not null\ninit: double not null");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(static_cast<const arrow::StringArray&>(*batch->column(0)).GetString(i), names[i]);
      EXPECT_EQ(static_cast<const arrow::UInt32Array&>(*batch->column(1)).Value(i), static_cast<std::uint32_t>(i));
      // With a vector given, rows 0 and 1 hold 1.5 and 0.25, and 99.0 shows up nowhere. The init
      // column checked below keeps the model's own values in both passes.
      EXPECT_EQ(static_cast<const arrow::DoubleArray&>(*batch->column(2)).Value(i), given ? params[i] : init[i]);
      EXPECT_EQ(static_cast<const arrow::DoubleArray&>(*batch->column(3)).Value(i), bounds[i].first);
      EXPECT_EQ(static_cast<const arrow::DoubleArray&>(*batch->column(4)).Value(i), bounds[i].second);
      EXPECT_EQ(static_cast<const arrow::DoubleArray&>(*batch->column(5)).Value(i), init[i]);
    }
  }
  // Unlike a surplus value, a missing one is an error: one value cannot fill two rows.
  std::vector<double> too_short = {1.0};
  auto refused = ka::parameters_to_ipc(model, std::span<const double>(too_short));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Arrow error: "));
}

TEST(ArrowExport, ModelWithoutParametersHasTheColumnsAndNoRow) {
  hf::HistFactoryModel empty;
  auto bytes = ka::parameters_to_ipc(empty, std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // The helper hands back the first batch and it is dereferenced here, so the export has to write
  // a batch with zero rows, not just a schema.
  auto batch = read_back(*bytes);
  EXPECT_EQ(batch->num_rows(), 0);
  EXPECT_EQ(batch->num_columns(), 6);
}
