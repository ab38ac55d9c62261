/*
 * Turns a built model into Arrow tables and those into IPC bytes. The two batch builders query the
 * model, fill column builders row by row and bind the finished arrays to a fixed schema; the two
 * ipc functions chain a batch builder with the shared stream writer. Failures from the model and
 * from Arrow both end as ArrowExportError text, so a caller sees one error type. No state is kept
 * between calls.
 */
#include "translate/arrow/export.hpp"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>

#include "core/try.hpp"
#include "models/histfactory/model.hpp"

namespace kr::translate::arrow {
namespace {

// Status::ToString puts the code name first, so an Invalid status reads "Arrow error: Invalid:
// ..." once ArrowExportError::arrow has added its own prefix.
ArrowExportError from_status(const ::arrow::Status& st) { return ArrowExportError::arrow(st.ToString()); }

// A model's refusal, rendered as Arrow renders a compute error, carrying the full text.
ArrowExportError compute_error(const Error& e) { return ArrowExportError::arrow("Compute error: " + e.display()); }

// Evaluates expr once and leaves the enclosing function on failure, so it fits only functions
// whose return type can be built from std::unexpected<ArrowExportError>. The do/while wrapper
// makes it one statement, usable under an if without braces.
#define KR_ARROW_TRY(expr)                                   \
  do {                                                       \
    ::arrow::Status _st = (expr);                            \
    if (!_st.ok()) return std::unexpected(from_status(_st)); \
  } while (0)

}  // namespace

ExportResult<std::shared_ptr<::arrow::RecordBatch>> yields_to_record_batch(const kr::models::histfactory::HistFactoryModel& model,
                                                                           std::span<const double> params) {
  const std::vector<std::string> names = model.channel_names();
  // Checked before the model is evaluated, so a non-finite parameter is reported as such and
  // expected_data never sees it.
  if (auto finite = model.check_parameters_finite(params); !finite) return std::unexpected(compute_error(finite.error()));
  auto expected = model.expected_data(params);
  if (!expected) {
    return std::unexpected(compute_error(expected.error()));
  }
  ::arrow::StringBuilder channel, sample;
  // Shared with the list builder below: values go in through this pointer, while the list builder
  // records where each row starts.
  auto values = std::make_shared<::arrow::DoubleBuilder>();
  ::arrow::ListBuilder yields(::arrow::default_memory_pool(), values);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto nb = model.channel_bin_count(i);
    if (!nb) return std::unexpected(compute_error(nb.error()));
    // Guards the pointer arithmetic below. With channels of 3 and 2 bins and 5 expected values,
    // the checks are 3 > 5 and 5 > 5, and both pass; with 4 values the second channel fails on 5 >
    // 4. Only a shortage is refused: values past the last channel are left out.
    if (offset + *nb > expected->size()) {
      return std::unexpected(from_status(::arrow::Status::Invalid("expected yields shorter than the channel bins")));
    }
    KR_ARROW_TRY(channel.Append(names[i]));
    KR_ARROW_TRY(sample.Append("total"));
    // Opens the list slot for this row. It must come before AppendValues, because the values added
    // next belong to the slot opened last.
    KR_ARROW_TRY(yields.Append());
    KR_ARROW_TRY(values->AppendValues(expected->data() + offset, static_cast<int64_t>(*nb)));
    offset += *nb;
  }
  std::shared_ptr<::arrow::Array> a_channel, a_sample, a_yields;
  KR_ARROW_TRY(channel.Finish(&a_channel));
  KR_ARROW_TRY(sample.Finish(&a_sample));
  // Finishes the child value builder too, so values needs no Finish of its own.
  KR_ARROW_TRY(yields.Finish(&a_yields));
  auto schema = ::arrow::schema({::arrow::field("channel", ::arrow::utf8(), false),
                                 ::arrow::field("sample", ::arrow::utf8(), false),
                                 ::arrow::field("yields", ::arrow::list(::arrow::field("item", ::arrow::float64(), true)),
                                                false)});
  auto batch = ::arrow::RecordBatch::Make(schema, a_channel->length(), {a_channel, a_sample, a_yields});
  // Make does not check its input; this confirms that column lengths and types agree with the
  // schema before the batch is handed out.
  KR_ARROW_TRY(batch->Validate());
  return batch;
}

ExportResult<std::shared_ptr<::arrow::RecordBatch>> parameters_to_record_batch(
    const kr::models::histfactory::HistFactoryModel& model, std::optional<std::span<const double>> params) {
  const auto names = model.parameter_names();
  const auto init = model.parameter_init();
  const auto bounds = model.parameter_bounds();
  // Keeps (*params)[i] in range in the loop. A longer vector is accepted and its surplus entries
  // are ignored.
  if (params && params->size() < names.size()) {
    return std::unexpected(from_status(::arrow::Status::Invalid(
        "parameter vector too short: expected at least " + std::to_string(names.size()) + ", got " +
        std::to_string(params->size()))));
  }
  ::arrow::StringBuilder name;
  ::arrow::UInt32Builder index;
  ::arrow::DoubleBuilder value, lo, hi, start;
  for (std::size_t i = 0; i < names.size(); ++i) {
    KR_ARROW_TRY(name.Append(names[i]));
    KR_ARROW_TRY(index.Append(static_cast<std::uint32_t>(i)));
    // The value column follows params when given, while the init column below always holds the
    // model's initial value, so a reader can compare the two.
    KR_ARROW_TRY(value.Append(params ? (*params)[i] : init[i]));
    KR_ARROW_TRY(lo.Append(bounds[i].first));
    KR_ARROW_TRY(hi.Append(bounds[i].second));
    KR_ARROW_TRY(start.Append(init[i]));
  }
  // Columns pair with schema fields by position, so the order here must match the field list
  // below. lo, hi and start share one type, and swapping them would raise no type error.
  std::shared_ptr<::arrow::Array> arrays[6];
  KR_ARROW_TRY(name.Finish(&arrays[0]));
  KR_ARROW_TRY(index.Finish(&arrays[1]));
  KR_ARROW_TRY(value.Finish(&arrays[2]));
  KR_ARROW_TRY(lo.Finish(&arrays[3]));
  KR_ARROW_TRY(hi.Finish(&arrays[4]));
  KR_ARROW_TRY(start.Finish(&arrays[5]));
  auto schema = ::arrow::schema({::arrow::field("name", ::arrow::utf8(), false),
                                 ::arrow::field("index", ::arrow::uint32(), false),
                                 ::arrow::field("value", ::arrow::float64(), false),
                                 ::arrow::field("bound_lo", ::arrow::float64(), false),
                                 ::arrow::field("bound_hi", ::arrow::float64(), false),
                                 ::arrow::field("init", ::arrow::float64(), false)});
  return ::arrow::RecordBatch::Make(schema, static_cast<int64_t>(names.size()),
                                    std::vector<std::shared_ptr<::arrow::Array>>(arrays, arrays + 6));
}

ExportResult<std::vector<std::uint8_t>> record_batch_to_ipc(const ::arrow::RecordBatch& batch) {
  auto sink = ::arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return std::unexpected(from_status(sink.status()));
  // Buffers aligned to 64 bytes, as Arrow recommends for SIMD readers.
  ::arrow::ipc::IpcWriteOptions options = ::arrow::ipc::IpcWriteOptions::Defaults();
  options.alignment = 64;
  auto writer = ::arrow::ipc::MakeStreamWriter(*sink, batch.schema(), options);
  if (!writer.ok()) return std::unexpected(from_status(writer.status()));
  KR_ARROW_TRY((*writer)->WriteRecordBatch(batch));
  // Close writes the end-of-stream marker, so it has to run before the sink is finished.
  KR_ARROW_TRY((*writer)->Close());
  auto buffer = (*sink)->Finish();
  if (!buffer.ok()) return std::unexpected(from_status(buffer.status()));
  // Copies the bytes out, so the result does not depend on the lifetime of the Arrow buffer.
  return std::vector<std::uint8_t>((*buffer)->data(), (*buffer)->data() + (*buffer)->size());
}

ExportResult<std::vector<std::uint8_t>> yields_to_ipc(const kr::models::histfactory::HistFactoryModel& model,
                                                      std::span<const double> params) {
  auto batch = yields_to_record_batch(model, params);
  KR_TRY(batch);
  // The first dereference opens the expected, the second the shared pointer; the batch stays alive
  // in this local while it is written.
  return record_batch_to_ipc(**batch);
}

ExportResult<std::vector<std::uint8_t>> parameters_to_ipc(const kr::models::histfactory::HistFactoryModel& model,
                                                          std::optional<std::span<const double>> params) {
  auto batch = parameters_to_record_batch(model, params);
  KR_TRY(batch);
  return record_batch_to_ipc(**batch);
}

}  // namespace kr::translate::arrow
