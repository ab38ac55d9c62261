/*
 * Decodes Arrow IPC bytes into record batches, copies their cells into plain row structs and
 * assembles a pyhf workspace from those rows. Column types are checked once per batch before any
 * cell is read, because the cell readers cast without checking. Rows from several batches gather
 * in one vector, so a channel may be spread over batches. Modifiers come either from a modifiers
 * table or, without one, from defaults based on the sample name and stat_error. The first failure
 * ends the work and comes back as an ArrowIngestError with a kind and a text.
 */
#include "translate/arrow/ingest.hpp"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>

#include <string>
#include <utility>

#include "core/try.hpp"

namespace kr::translate::arrow {

// The braced returns in these factories call the private two-argument constructor implicitly, so
// they would stop compiling if it became explicit.
ArrowIngestError ArrowIngestError::ipc_decode(std::string arrow_error) {
  return {Kind::IpcDecode, "Arrow IPC deserialization failed: " + arrow_error};
}
ArrowIngestError ArrowIngestError::missing_column(std::string column) {
  return {Kind::MissingColumn, "missing required column: " + column};
}
ArrowIngestError ArrowIngestError::wrong_type(std::string column, std::string expected, std::string found) {
  return {Kind::WrongType, "column '" + column + "' has wrong type: expected " + expected + ", got " + found};
}
// The row number is the one the caller passes; extract_rows counts from zero within the current
// batch, not across the whole table.
ArrowIngestError ArrowIngestError::empty_yields(std::string channel, std::string sample, std::uint64_t row) {
  return {Kind::EmptyYields,
          "row " + std::to_string(row) + ": yields list is null or empty for channel=" + channel + ", sample=" + sample};
}
// expected is the bin count of the channel's first row and got that of the row for sample. Counts
// of 3 and then 2 give "expected 3, got 2".
ArrowIngestError ArrowIngestError::inconsistent_bins(std::string channel, std::string sample, std::uint64_t expected,
                                                     std::uint64_t got) {
  return {Kind::InconsistentBins, "inconsistent bin count in channel '" + channel + "': expected " + std::to_string(expected) +
                                              ", got " + std::to_string(got) + " (sample '" + sample + "')"};
}
ArrowIngestError ArrowIngestError::null_item(std::string column, std::string channel, std::string sample,
                                             std::uint64_t row) {
  return {Kind::NullItem,
          "row " + std::to_string(row) + ": " + column + " list holds a null item for channel=" + channel +
              ", sample=" + sample};
}

namespace {

using ::arrow::Type;

// Index of the first column called `name`, or -1.
int find_column(const ::arrow::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

// Must pass before string_row_value touches the column, since that function casts on these two
// types alone. Other encodings of text, such as dictionary columns, are refused rather than
// converted.
IngestResult<void> validate_utf8(const ::arrow::RecordBatch& batch, int index, const std::string& name) {
  const auto& type = *batch.column(index)->type();
  if (type.id() == Type::STRING || type.id() == Type::LARGE_STRING) return {};
  return std::unexpected(ArrowIngestError::wrong_type(name, "Utf8", type.ToString()));
}

// Accepts 32-bit and 64-bit offsets, the two layouts list_row_values can read. Fixed-size lists
// are refused, and so are Float32 items: they are not widened, because the values are later read
// as raw doubles.
IngestResult<void> validate_list_f64(const ::arrow::RecordBatch& batch, int index, const std::string& name) {
  const auto& type = *batch.column(index)->type();
  if (type.id() == Type::LIST || type.id() == Type::LARGE_LIST) {
    // BaseListType is the common base of both list types, so one cast serves either.
    const auto& item = *static_cast<const ::arrow::BaseListType&>(type).value_type();
    if (item.id() == Type::DOUBLE) return {};
    return std::unexpected(ArrowIngestError::wrong_type(name, "List<Float64>", "List<" + item.ToString() + ">"));
  }
  return std::unexpected(ArrowIngestError::wrong_type(name, "List<Float64>", type.ToString()));
}

// The text of one cell, read through the offsets without a null check (a null cell gives the
// text its slot spans).
std::string string_row_value(const ::arrow::Array& column, int64_t row) {
  if (column.type_id() == Type::LARGE_STRING) {
    return std::string(static_cast<const ::arrow::LargeStringArray&>(column).GetView(row));
  }
  return std::string(static_cast<const ::arrow::StringArray&>(column).GetView(row));
}

// The values between one cell's offsets. A null item inside the range has no defined value
// and is refused (nullopt).
struct ListCell {
  std::vector<double> values;
  bool has_null_item = false;
};

// Expects a column that passed validate_list_f64 and a row within its length. The cell's own null
// bit is not consulted here, so callers that treat null differently from empty test IsNull first.
ListCell list_row_values(const ::arrow::Array& column, int64_t row) {
  int64_t start = 0, end = 0;
  std::shared_ptr<::arrow::Array> child;
  if (column.type_id() == Type::LARGE_LIST) {
    const auto& list = static_cast<const ::arrow::LargeListArray&>(column);
    start = list.value_offset(row);
    end = list.value_offset(row + 1);
    child = list.values();
  } else {
    const auto& list = static_cast<const ::arrow::ListArray&>(column);
    // value_offset allows for a sliced list array, and the positions it returns index the whole
    // child array. With offsets 0, 2, 5, row 1 covers child items 2, 3 and 4.
    start = list.value_offset(row);
    end = list.value_offset(row + 1);
    child = list.values();
  }
  const auto& values = static_cast<const ::arrow::DoubleArray&>(*child);
  ListCell cell;
  // Returns before any pointer is formed, so an empty cell has no values and no null flag.
  if (end <= start) return cell;
  cell.values.assign(values.raw_values() + start, values.raw_values() + end);
  // null_count covers the whole child array, so it only decides whether a scan is worthwhile. The
  // scan then looks at this cell alone: for child items 1, 2, null, 4 and offsets 0, 2, 4, row 0
  // is accepted and row 1 is flagged.
  if (values.null_count() > 0) {
    for (int64_t j = start; j < end; ++j) {
      if (values.IsNull(j)) {
        cell.has_null_item = true;
        break;
      }
    }
  }
  return cell;
}

}  // namespace

// A stream that holds only a schema gives an empty vector, not an error. One bad batch discards
// the batches read before it.
IngestResult<std::vector<RecordBatchPtr>> read_ipc_batches(std::span<const std::uint8_t> bytes) {
  // This Buffer refers to the caller's memory without owning or copying it, and the batches read
  // from it may point into the same memory. The bytes must therefore outlive the returned batches.
  // from_arrow_ipc meets this by copying the cells into a workspace before it returns.
  auto buffer = std::make_shared<::arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto input = std::make_shared<::arrow::io::BufferReader>(buffer);
  auto opened = ::arrow::ipc::RecordBatchStreamReader::Open(input);
  if (!opened.ok()) return std::unexpected(ArrowIngestError::ipc_decode(opened.status().ToString()));
  std::shared_ptr<::arrow::ipc::RecordBatchStreamReader> reader = *opened;
  std::vector<RecordBatchPtr> batches;
  while (true) {
    RecordBatchPtr batch;
    auto st = reader->ReadNext(&batch);
    if (!st.ok()) return std::unexpected(ArrowIngestError::ipc_decode(st.ToString()));
    // ReadNext reports the end of the stream as success with a null batch, so the status has to be
    // tested first.
    if (!batch) break;
    // The reader checks buffer sizes only; offsets taken from the bytes are checked here, before
    // any cell is read through them.
    if (auto valid = batch->ValidateFull(); !valid.ok()) {
      return std::unexpected(ArrowIngestError::ipc_decode(valid.ToString()));
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// Appends to rows and does not clear it, which lets callers accumulate batches. On failure, rows
// already appended from this batch stay there; the callers here drop the whole vector in that
// case.
IngestResult<void> extract_rows(const ::arrow::RecordBatch& batch, std::vector<RowData>& rows) {
  const auto& schema = *batch.schema();
  const int channel = find_column(schema, "channel");
  if (channel < 0) return std::unexpected(ArrowIngestError::missing_column("channel"));
  const int sample = find_column(schema, "sample");
  if (sample < 0) return std::unexpected(ArrowIngestError::missing_column("sample"));
  const int yields = find_column(schema, "yields");
  if (yields < 0) return std::unexpected(ArrowIngestError::missing_column("yields"));
  // The one optional column: -1 means absent, and the later uses test for it.
  const int stat_error = find_column(schema, "stat_error");

  if (auto r = validate_utf8(batch, channel, "channel"); !r) return r;
  if (auto r = validate_utf8(batch, sample, "sample"); !r) return r;
  if (auto r = validate_list_f64(batch, yields, "yields"); !r) return r;
  if (stat_error >= 0) {
    if (auto r = validate_list_f64(batch, stat_error, "stat_error"); !r) return r;
  }

  const auto& channel_col = *batch.column(channel);
  const auto& sample_col = *batch.column(sample);
  const auto& yields_col = *batch.column(yields);
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    RowData row;
    row.channel = string_row_value(channel_col, r);
    row.sample = string_row_value(sample_col, r);
    ListCell y = list_row_values(yields_col, r);
    // Tested before the null flag, so a cell with equal offsets is reported as EmptyYields. It
    // also means a row that gets through has at least one bin.
    if (y.values.empty()) return std::unexpected(ArrowIngestError::empty_yields(row.channel, row.sample, r));
    if (y.has_null_item) return std::unexpected(ArrowIngestError::null_item("yields", row.channel, row.sample, r));
    row.yields = std::move(y.values);
    // A null cell leaves row.stat_error unset, so build_workspace adds no staterror for that
    // sample. This differs from yields, which every row must supply.
    if (stat_error >= 0 && !batch.column(stat_error)->IsNull(r)) {
      ListCell s = list_row_values(*batch.column(stat_error), r);
      if (s.has_null_item) {
        return std::unexpected(ArrowIngestError::null_item("stat_error", row.channel, row.sample, r));
      }
      row.stat_error = std::move(s.values);
    }
    rows.push_back(std::move(row));
  }
  return {};
}

IngestResult<void> extract_modifier_rows(const ::arrow::RecordBatch& batch, std::vector<ModifierRow>& rows) {
  const auto& schema = *batch.schema();
  const int channel = find_column(schema, "channel");
  // The suffix tells this apart from the same column missing in the yields table; the lookup
  // itself uses the plain name.
  if (channel < 0) return std::unexpected(ArrowIngestError::missing_column("channel (modifiers)"));
  const int sample = find_column(schema, "sample");
  if (sample < 0) return std::unexpected(ArrowIngestError::missing_column("sample (modifiers)"));
  const int name = find_column(schema, "modifier_name");
  if (name < 0) return std::unexpected(ArrowIngestError::missing_column("modifier_name"));
  const int type = find_column(schema, "modifier_type");
  if (type < 0) return std::unexpected(ArrowIngestError::missing_column("modifier_type"));

  if (auto r = validate_utf8(batch, channel, "channel"); !r) return r;
  if (auto r = validate_utf8(batch, sample, "sample"); !r) return r;
  if (auto r = validate_utf8(batch, name, "modifier_name"); !r) return r;
  if (auto r = validate_utf8(batch, type, "modifier_type"); !r) return r;
  // The order must match slots in the row loop, because index k links column name, column index
  // and destination field.
  static constexpr const char* kDataColumns[] = {"data_hi", "data_lo", "data"};
  int data_index[3];
  for (int k = 0; k < 3; ++k) {
    data_index[k] = find_column(schema, kDataColumns[k]);
    if (data_index[k] >= 0) {
      if (auto r = validate_list_f64(batch, data_index[k], kDataColumns[k]); !r) return r;
    }
  }

  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    ModifierRow row;
    row.channel = string_row_value(*batch.column(channel), r);
    row.sample = string_row_value(*batch.column(sample), r);
    row.modifier_name = string_row_value(*batch.column(name), r);
    row.modifier_type = string_row_value(*batch.column(type), r);
    std::optional<std::vector<double>>* slots[3] = {&row.data_hi, &row.data_lo, &row.data};
    for (int k = 0; k < 3; ++k) {
      // An absent column or a null cell leaves the optional unset, while an empty list sets it to
      // an empty vector. modifier_from_row relies on that difference.
      if (data_index[k] < 0 || batch.column(data_index[k])->IsNull(r)) continue;
      ListCell cell = list_row_values(*batch.column(data_index[k]), r);
      if (cell.has_null_item) {
        return std::unexpected(ArrowIngestError::null_item(kDataColumns[k], row.channel, row.sample, r));
      }
      *slots[k] = std::move(cell.values);
    }
    rows.push_back(std::move(row));
  }
  return {};
}

namespace {

// A modifiers row as a pyhf modifier, or nothing when its type is unknown or lacks its data.
std::optional<pyhf::Modifier> modifier_from_row(const ModifierRow& row) {
  const std::string& t = row.modifier_type;
  // The three factor types need only a name, so data lists on such rows are ignored.
  if (t == "normfactor") return pyhf::Modifier(pyhf::NormFactor{row.modifier_name, std::nullopt});
  if (t == "shapefactor") return pyhf::Modifier(pyhf::ShapeFactor{row.modifier_name, std::nullopt});
  if (t == "lumi") return pyhf::Modifier(pyhf::Lumi{row.modifier_name, std::nullopt});
  if (t == "normsys") {
    // front() needs an element, and a list may be present yet empty, so both conditions are
    // tested. Only the first item of each list is used: data_hi [1.1] and data_lo [0.9] give the
    // pair 1.1, 0.9, high first.
    if (!row.data_hi || !row.data_lo || row.data_hi->empty() || row.data_lo->empty()) return std::nullopt;
    return pyhf::Modifier(pyhf::NormSys{row.modifier_name, {row.data_hi->front(), row.data_lo->front()}});
  }
  if (t == "histosys") {
    // Here the lists are copied whole, one value per bin, instead of being reduced to their first
    // item.
    if (!row.data_hi || !row.data_lo) return std::nullopt;
    return pyhf::Modifier(pyhf::HistoSys{row.modifier_name, {*row.data_hi, *row.data_lo}});
  }
  if (t == "shapesys") {
    if (!row.data) return std::nullopt;
    return pyhf::Modifier(pyhf::ShapeSys{row.modifier_name, *row.data});
  }
  if (t == "staterror") {
    if (!row.data) return std::nullopt;
    return pyhf::Modifier(pyhf::StatError{row.modifier_name, *row.data});
  }
  return std::nullopt;
}

using ModifierMap = std::map<std::pair<std::string, std::string>, std::vector<const ModifierRow*>>;

// A null modifiers pointer selects the default modifiers; a non-null one makes the map the only
// source, and stat_error and the signal rule are then not used. Empty rows give a workspace
// without channels that still has its measurement and version.
IngestResult<pyhf::Workspace> build_workspace(const std::vector<RowData>& rows, const ArrowIngestConfig& config,
                                              const ModifierMap* modifiers) {
  // Holds pointers into rows, which stays unchanged during this call. Within a channel the samples
  // keep their table order.
  std::map<std::string, std::vector<const RowData*>> by_channel;
  for (const auto& row : rows) by_channel[row.channel].push_back(&row);

  pyhf::Workspace ws;
  for (const auto& [name, channel_rows] : by_channel) {
    // An entry exists only once a row has been pushed into it, so front() is valid. The first row
    // sets the bin count for the channel.
    const std::size_t n = channel_rows.front()->yields.size();
    pyhf::Channel channel{name, {}};
    for (std::size_t k = 0; k < channel_rows.size(); ++k) {
      const RowData& row = *channel_rows[k];
      if (k > 0 && row.yields.size() != n) {
        return std::unexpected(ArrowIngestError::inconsistent_bins(name, row.sample, n, row.yields.size()));
      }
      pyhf::Sample sample{row.sample, row.yields, {}};
      if (modifiers) {
        // Looked up by channel and sample together, so samples of the same name in two channels
        // can carry different modifiers. A pair not in the map gets none.
        auto it = modifiers->find({row.channel, row.sample});
        if (it != modifiers->end()) {
          for (const ModifierRow* m : it->second) {
            if (auto mod = modifier_from_row(*m)) sample.modifiers.push_back(std::move(*mod));
          }
        }
      } else {
        // With poi "mu", a sample called "mu" or "signal" is scaled by a normfactor named "mu",
        // the same name the measurement below uses as its parameter of interest.
        if (row.sample == config.poi || row.sample == "signal") {
          sample.modifiers.push_back(pyhf::NormFactor{config.poi, std::nullopt});
        }
        // The name depends on the channel alone: samples with errors in channel "SR" all carry
        // "staterror_SR".
        if (row.stat_error) sample.modifiers.push_back(pyhf::StatError{"staterror_" + name, *row.stat_error});
      }
      channel.samples.push_back(std::move(sample));
    }
    std::vector<double> observed;
    const std::vector<double>* given = nullptr;
    // An empty map acts like no map. A map without this channel also leaves given null, so
    // observed and summed channels can be mixed in one workspace.
    if (config.observations && !config.observations->empty()) {
      auto it = config.observations->find(name);
      if (it != config.observations->end()) given = &it->second;
    }
    if (given) {
      observed = *given;
    } else {
      // Sums the nominal yields, untouched by modifiers: samples {1, 2} and {3, 4} give {4, 6}.
      // The bin count check above keeps s.data[b] in range.
      observed.assign(n, 0.0);
      for (const auto& s : channel.samples) {
        for (std::size_t b = 0; b < n; ++b) observed[b] += s.data[b];
      }
    }
    // The move empties channel, so it has to follow the sum over channel.samples.
    ws.channels.push_back(std::move(channel));
    ws.observations.push_back(pyhf::Observation{name, std::move(observed)});
  }
  // std::map visits names in byte order, so channels and observations are already sorted.
  ws.measurements.push_back(pyhf::Measurement{config.measurement_name, pyhf::MeasurementConfig{config.poi, {}}});
  ws.version = "1.0.0";
  return ws;
}

}  // namespace

IngestResult<pyhf::Workspace> from_record_batches(std::span<const RecordBatchPtr> batches,
                                                  const ArrowIngestConfig& config) {
  std::vector<RowData> rows;
  for (const auto& batch : batches) {
    KR_TRY(extract_rows(*batch, rows));
  }
  return build_workspace(rows, config, nullptr);
}

IngestResult<pyhf::Workspace> from_record_batches_with_modifiers(std::span<const RecordBatchPtr> yield_batches,
                                                                 std::span<const RecordBatchPtr> modifier_batches,
                                                                 const ArrowIngestConfig& config) {
  std::vector<RowData> rows;
  for (const auto& batch : yield_batches) {
    KR_TRY(extract_rows(*batch, rows));
  }
  std::vector<ModifierRow> modifier_rows;
  for (const auto& batch : modifier_batches) {
    KR_TRY(extract_modifier_rows(*batch, modifier_rows));
  }
  // Without a single modifier row the result equals that of from_record_batches. One row anywhere
  // is enough to turn the defaults off for every sample, including those the modifiers table does
  // not mention.
  if (modifier_rows.empty()) return build_workspace(rows, config, nullptr);
  ModifierMap grouped;
  // The map stores pointers into modifier_rows, so grouping waits until extraction is complete: a
  // later push_back could reallocate the vector and leave them dangling. Each group keeps table
  // order, which becomes the order of the sample's modifiers.
  for (const auto& m : modifier_rows) grouped[{m.channel, m.sample}].push_back(&m);
  return build_workspace(rows, config, &grouped);
}

// Handles a yields table alone; a caller with a modifiers table decodes both streams with
// read_ipc_batches and uses from_record_batches_with_modifiers.
IngestResult<pyhf::Workspace> from_arrow_ipc(std::span<const std::uint8_t> bytes, const ArrowIngestConfig& config) {
  auto batches = read_ipc_batches(bytes);
  KR_TRY(batches);
  return from_record_batches(*batches, config);
}

}  // namespace kr::translate::arrow
