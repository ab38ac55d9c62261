/*
 * Loads events from a Parquet file into an EventStore of Float64 columns with optional weights.
 * Opening the file, reading its record batches and building the store run in that order, and the
 * batches stay in memory until the columns are copied out. The channel variant adds a pass over
 * "_channel" that produces one row mask per batch, which the column copy then applies. Observables
 * come from the caller, else from schema metadata, else from the file's Float64 columns. Expected
 * failures return as errors, and long loops poll for cancellation.
 */
#include "unbinned/event_parquet.hpp"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/regular_file.hpp"

namespace kr::unbinned {
namespace {

using Batches = std::vector<std::shared_ptr<::arrow::RecordBatch>>;
// Schema metadata key whose value is a JSON list of observables with their bounds.
constexpr const char* kMetaKey = "korvalis.observables";
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Opened {
  std::unique_ptr<::parquet::arrow::FileReader> reader;
  std::shared_ptr<::arrow::Schema> schema;
};

// Problems with the path, the Arrow file and the Parquet header are all turned into validation
// errors, so callers have one failure form to handle.
Result<Opened> open_parquet(const std::string& path) {
  // Through the regular-file check: a FIFO or directory fails at once, a NUL byte in the
  // path is refused; the descriptor then belongs to the Arrow file.
  auto fd = kr::platform::open_regular_file(path);
  if (!fd) return fail(Error::validation("failed to open " + path + ": " + fd.error()));
  auto file = ::arrow::io::ReadableFile::Open(*fd);
  if (!file.ok()) return fail(Error::validation("failed to open " + path + ": " + file.status().message()));
  Opened out;
  // Parquet can report trouble by throwing as well as through a status, so both routes are caught
  // and given the same message prefix.
  try {
    auto reader = ::parquet::arrow::OpenFile(*file, ::arrow::default_memory_pool());
    if (!reader.ok()) return fail(Error::validation("failed to read Parquet: " + reader.status().message()));
    out.reader = std::move(*reader);
    auto st = out.reader->GetSchema(&out.schema);
    if (!st.ok()) return fail(Error::validation("failed to read Parquet: " + st.message()));
  } catch (const std::exception& e) {
    return fail(Error::validation(std::string("failed to read Parquet: ") + e.what()));
  }
  return out;
}

// Collects the whole file as batches. Success guarantees at least one batch, which build_store
// relies on when it takes the front one.
Result<Batches> read_batches(Opened& opened) {
  std::unique_ptr<::arrow::RecordBatchReader> reader;
  try {
    auto r = opened.reader->GetRecordBatchReader();
    if (!r.ok()) return fail(Error::validation("failed to build Parquet reader: " + r.status().message()));
    reader = std::move(*r);
  } catch (const std::exception& e) {
    return fail(Error::validation(std::string("failed to build Parquet reader: ") + e.what()));
  }
  Batches out;
  while (true) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    std::shared_ptr<::arrow::RecordBatch> batch;
    ::arrow::Status st;
    try {
      st = reader->ReadNext(&batch);
      // Full validation inspects the array contents, such as string offsets, before later code
      // reads values without further checks. A null batch is skipped because it marks the end.
      if (st.ok() && batch) st = batch->ValidateFull();
    } catch (const std::exception& e) {
      return fail(Error::validation(std::string("failed to read Parquet batches: ") + e.what()));
    }
    if (!st.ok()) return fail(Error::validation("failed to read Parquet batches: " + st.message()));
    // The status is tested first, so a null batch at this point means the stream ended normally
    // rather than failed.
    if (!batch) break;
    out.push_back(std::move(batch));
  }
  if (out.empty()) return fail(Error::validation("Parquet file contains no data"));
  return out;
}

std::string type_name(const std::shared_ptr<::arrow::DataType>& type) {
  // The type's name in the debug style of the messages: Float32, Int64, Utf8 ...
  static const std::map<::arrow::Type::type, std::string> names = {
      {::arrow::Type::FLOAT, "Float32"}, {::arrow::Type::HALF_FLOAT, "Float16"}, {::arrow::Type::INT8, "Int8"},
      {::arrow::Type::INT16, "Int16"},   {::arrow::Type::INT32, "Int32"},        {::arrow::Type::INT64, "Int64"},
      {::arrow::Type::UINT8, "UInt8"},   {::arrow::Type::UINT16, "UInt16"},      {::arrow::Type::UINT32, "UInt32"},
      {::arrow::Type::UINT64, "UInt64"}, {::arrow::Type::BOOL, "Boolean"},       {::arrow::Type::STRING, "Utf8"},
      {::arrow::Type::LARGE_STRING, "LargeUtf8"}, {::arrow::Type::DOUBLE, "Float64"}};
  auto it = names.find(type->id());
  // Types outside the table fall back to Arrow's own spelling.
  return it != names.end() ? it->second : type->ToString();
}

// Has three outcomes: an empty optional when the key is absent, an error when its content is
// malformed, and a list otherwise. An empty JSON array yields an empty list, which
// resolve_observables refuses instead of falling back to the columns.
Result<std::optional<std::vector<ObservableSpec>>> observables_from_metadata(const ::arrow::Schema& schema) {
  const auto meta = schema.metadata();
  if (!meta) return std::nullopt;
  const int at = meta->FindKey(kMetaKey);
  if (at < 0) return std::nullopt;
  const std::string text = meta->value(at);
  auto bad = [](const std::string& why) {
    return fail(Error::validation(std::string("invalid ") + kMetaKey + " metadata: " + why));
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  if (!doc.is_array()) return bad("expected an array");
  std::vector<ObservableSpec> out;
  for (const auto& el : doc) {
    std::string name;
    nlohmann::json bounds;
    // Two spellings are accepted: {"name": "x", "bounds": [0, 10]} and ["x", [0, 10]]. Both end in
    // the same name and bounds values for the check below.
    if (el.is_object()) {
      if (!el.contains("name") || !el["name"].is_string()) return bad("missing field `name`");
      if (!el.contains("bounds")) return bad("missing field `bounds`");
      name = el["name"].get<std::string>();
      bounds = el["bounds"];
    } else if (el.is_array() && el.size() == 2 && el[0].is_string()) {
      name = el[0].get<std::string>();
      bounds = el[1];
    } else {
      return bad("expected an object or a [name, bounds] pair");
    }
    // Integers count as numbers here and are converted to double.
    if (!bounds.is_array() || bounds.size() != 2 || !bounds[0].is_number() || !bounds[1].is_number()) {
      return bad("bounds must be an array of two numbers");
    }
    out.push_back(ObservableSpec::branch(name, bounds[0].get<double>(), bounds[1].get<double>()));
  }
  return std::optional<std::vector<ObservableSpec>>(std::move(out));
}

// Tries the sources in order of precedence: a caller's list replaces the metadata, and metadata
// replaces guessing from the columns. Malformed metadata is an error, not a reason to guess.
Result<std::vector<ObservableSpec>> resolve_observables(const ::arrow::Schema& schema,
                                                        const std::optional<std::vector<ObservableSpec>>& given) {
  std::vector<ObservableSpec> obs;
  if (given) {
    obs = *given;
  } else {
    auto meta = observables_from_metadata(schema);
    KR_TRY(meta);
    if (*meta) {
      obs = std::move(**meta);
    } else {
      for (const auto& f : schema.fields()) {
        // Columns of other types are passed over silently, and the reserved names are kept from
        // becoming observables. The rest get unlimited bounds, since the file states none.
        if (f->type()->id() == ::arrow::Type::DOUBLE && f->name() != "_weight" && f->name() != "_channel") {
          obs.push_back(ObservableSpec::branch(f->name(), -kInf, kInf));
        }
      }
    }
  }
  // Also catches an empty list passed by the caller.
  if (obs.empty()) return fail(Error::validation("no observable columns found in RecordBatch"));
  return obs;
}

// Copies column `name` of every batch at the kept rows (all rows when `keep` is empty),
// refusing a null at a kept row.
Result<std::vector<double>> gather_f64(const Batches& batches, const std::string& name, bool observable,
                                       const std::vector<std::vector<bool>>& keep) {
  std::vector<double> out;
  // Counts rows of earlier batches, so an error names the position in the whole file: with 100
  // rows in the first batch, row 5 of the second is reported as row 105.
  std::uint64_t row_base = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    const auto& batch = *batches[b];
    const int at = batch.schema()->GetFieldIndex(name);
    if (at < 0) {
      return fail(Error::validation(observable ? "missing observable column '" + name + "' in RecordBatch"
                                               : "inconsistent schema: " + name + " missing in some batches"));
    }
    const auto& type = batch.schema()->field(at)->type();
    // The type must be confirmed before the cast below, which performs no check of its own.
    if (type->id() != ::arrow::Type::DOUBLE) {
      return fail(Error::validation("column '" + name + "' has type " + type_name(type) + ", expected Float64"));
    }
    const auto& arr = static_cast<const ::arrow::DoubleArray&>(*batch.column(at));
    for (std::int64_t r = 0; r < arr.length(); ++r) {
      // Masks are indexed by batch and then by row within it. Skipping comes before the null test,
      // so a null in another channel's row does not stop the read.
      if (!keep.empty() && !keep[b][static_cast<std::size_t>(r)]) continue;
      if (arr.IsNull(r)) {
        return fail(Error::validation("row " + std::to_string(row_base + static_cast<std::uint64_t>(r)) + ": '" + name +
                                      "' must not be null"));
      }
      out.push_back(arr.Value(r));
    }
    row_base += static_cast<std::uint64_t>(arr.length());
  }
  return out;
}

// The same keep masks are applied to each observable and to the weights, so the copied columns
// agree in length and row order. The first batch's schema decides which observables and weights
// are sought, and gather_f64 then insists on them in the remaining batches.
Result<EventStore> build_store(const Batches& batches, const std::optional<std::vector<ObservableSpec>>& given,
                               const std::vector<std::vector<bool>>& keep) {
  auto obs = resolve_observables(*batches.front()->schema(), given);
  KR_TRY(obs);
  std::vector<EventStore::Column> columns;
  for (const auto& o : *obs) {
    auto col = gather_f64(batches, o.name, true, keep);
    KR_TRY(col);
    columns.emplace_back(o.name, std::move(*col));
  }
  std::optional<std::vector<double>> weights;
  if (batches.front()->schema()->GetFieldIndex("_weight") >= 0) {
    auto w = gather_f64(batches, "_weight", false, keep);
    KR_TRY(w);
    weights = std::move(*w);
  }
  // The observables are moved here, after the loop that reads their names has finished.
  return EventStore::from_columns(std::move(*obs), std::move(columns), std::move(weights));
}

bool blank(const std::string& s) {
  // The unsigned char parameter matters: std::isspace is undefined for negative values other than
  // EOF. An empty string counts as blank.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

Result<EventStore> read_event_parquet(const std::string& path, const std::optional<std::vector<ObservableSpec>>& observables) {
  auto opened = open_parquet(path);
  KR_TRY(opened);
  auto batches = read_batches(*opened);
  KR_TRY(batches);
  // An empty mask list tells gather_f64 to keep each row.
  return build_store(*batches, observables, {});
}

Result<EventStore> read_event_parquet_channel(const std::string& path,
                                              const std::optional<std::vector<ObservableSpec>>& observables,
                                              const std::string& channel) {
  if (blank(channel)) return fail(Error::validation("channel must be non-empty"));
  auto opened = open_parquet(path);
  KR_TRY(opened);
  // Tested on the file schema before the batches are loaded, so a file without channels fails
  // without reading its data.
  if (opened->schema->GetFieldIndex("_channel") < 0) {
    return fail(Error::validation("Parquet file has no '_channel' column; cannot select channel='" + channel + "'"));
  }
  auto batches = read_batches(*opened);
  KR_TRY(batches);
  // Gains exactly one mask per batch, in batch order, as gather_f64 expects.
  std::vector<std::vector<bool>> keep;
  // Gathers distinct labels in sorted order for the error message, whatever order the rows have.
  std::set<std::string> labels;
  bool found = false;
  for (const auto& batch : *batches) {
    const int at = batch->schema()->GetFieldIndex("_channel");
    if (at < 0) return fail(Error::validation("inconsistent schema: _channel missing in some batches"));
    const auto& col = *batch->column(at);
    // Rows start as excluded and are switched on by an exact label match.
    std::vector<bool> k(static_cast<std::size_t>(batch->num_rows()), false);
    for (std::int64_t r = 0; r < col.length(); ++r) {
      if (col.IsNull(r)) return fail(Error::validation("row " + std::to_string(r) + ": '_channel' must not be null"));
      std::string label;
      // Both string types are supported, each with its own cast because their offset widths
      // differ.
      if (col.type_id() == ::arrow::Type::STRING) {
        label = std::string(static_cast<const ::arrow::StringArray&>(col).GetView(r));
      } else if (col.type_id() == ::arrow::Type::LARGE_STRING) {
        label = std::string(static_cast<const ::arrow::LargeStringArray&>(col).GetView(r));
      } else {
        return fail(Error::validation("column '_channel' has type " + type_name(col.type()) +
                                      ", expected Utf8/LargeUtf8"));
      }
      if (label == channel) {
        k[static_cast<std::size_t>(r)] = true;
        found = true;
      }
      labels.insert(std::move(label));
    }
    keep.push_back(std::move(k));
  }
  // Without this check an unknown channel would give a store with no rows. The message lists what
  // exists, for example ["CR", "SR"].
  if (!found) {
    std::string list = "[";
    bool first = true;
    for (const auto& l : labels) {
      list += (first ? "\"" : ", \"") + l + "\"";
      first = false;
    }
    list += "]";
    return fail(Error::validation("requested channel='" + channel +
                                  "' not found in Parquet file; available channels: " + list));
  }
  return build_store(*batches, observables, keep);
}

}  // namespace kr::unbinned
