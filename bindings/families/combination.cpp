// Measurement combination from Python: JSON documents in, pretty JSON documents out.
//
// A combination runs without the interpreter lock on its copied input document and stays
// interruptible, as do the table and manifest builders (on workers that a cancel leaves behind).
#include <optional>
#include <string>
#include <type_traits>

#include <nanobind/nanobind.h>

#include "combination/documents.hpp"
#include "combination/driver.hpp"
#include "combination/tables.hpp"
#include "platform/background.hpp"
#include "combination_kit.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace kc = kr::combination;

using combination_kit::solver_mode;
using combination_kit::to_str;

nb::str measurement_combine_json(nb::handle spec_json, nb::handle ci_level, nb::handle solver) {
  std::string spec_text = arg_str(spec_json, "spec_json");
  const double level = arg_f64(ci_level, "ci_level");
  const std::string solver_text = arg_str(solver, "solver");
  const auto mode = kc::parse_solver(solver_text);
  // The document is read and combined without the lock. The reader does not poll for a
  // cancel, so it runs on a worker of its own (owning the text) that a cancel leaves behind.
  // A refused document is reported before a refused solver name.
  struct Outcome {
    std::string refused;                                                     // the document's fault
    std::optional<kr::Result<kc::MeasurementCombinationResult>> combined;   // none: unknown solver
  };
  auto outcome = run_interruptible([&]() -> Outcome {
    auto read = kr::platform::background::run_cancellable(
        [text = std::move(spec_text)] { return kc::read_combination_document<kc::MeasurementCombinationSpec>(text); });
    if (!read) return {read.error().display(), std::nullopt};  // cancelled: the interrupt is raised instead
    if (!*read) return {"Invalid JSON: " + read->error().display(), std::nullopt};
    if (!mode) return {};
    return {{}, kc::combine_measurements_with_solver(**read, *mode, level)};
  });
  if (!outcome.refused.empty()) raise_value_error(outcome.refused);
  if (!outcome.combined) solver_mode(solver_text);  // raises
  const auto& result = *outcome.combined;
  if (!result) raise_value_error(result.error().display());
  return to_str(kc::write_combination_document(*result));
}

// The document of the spec that build() makes, both made without the lock; or ValueError
// with the build's refusal.
template <class F>
nb::str written_off_lock(F build) {
  auto written = run_detached([build = std::move(build)]() -> kr::Result<std::string> {
    auto spec = build();
    if (!spec) return fail(std::move(spec.error()));
    return kc::write_combination_document(*spec);
  });
  if (!written) raise_value_error(written.error().display());
  return to_str(*written);
}

nb::str measurement_combine_build_spec_json(nb::handle measurements_table, nb::handle stat_covariance_table,
                                            nb::handle poi, nb::handle systematics_table,
                                            nb::handle correlations_table) {
  const std::string measurements = arg_str(measurements_table, "measurements_table");
  const std::string stat_covariance = arg_str(stat_covariance_table, "stat_covariance_table");
  const std::string poi_text = arg_str(poi, "poi");
  const std::optional<std::string> systematics = arg_opt_str(systematics_table, "systematics_table");
  const std::optional<std::string> correlations = arg_opt_str(correlations_table, "correlations_table");
  // Tables of thousands of measurements take seconds to parse and write, without a look for
  // a cancel: on a worker of its own (owning the texts) that a cancel leaves behind.
  return written_off_lock([=] {
    return kc::build_measurement_combination_spec_from_tables(poi_text, measurements, stat_covariance, systematics,
                                                              correlations);
  });
}

nb::str measurement_combine_build_spec_from_manifest_json(nb::handle manifest_path) {
  const std::string path = arg_path(manifest_path, "manifest_path");
  return written_off_lock([path] { return kc::build_measurement_combination_spec_from_manifest_path(path); });
}

#ifdef KR_PY_TEST_HOOKS
// Reads one document of the named record and writes it back (tests of the record rules).
nb::str rewrite_document(nb::handle record, nb::handle text_obj) {
  const std::string kind = arg_str(record, "record");
  const std::string text = arg_str(text_obj, "text");
  auto rewrite = [&]<class T>(std::type_identity<T>) -> nb::str {
    auto r = kc::read_combination_document<T>(text);
    if (!r) raise_value_error(r.error().display());
    return to_str(kc::write_combination_document(*r));
  };
  if (kind == "spec") return rewrite(std::type_identity<kc::MeasurementCombinationSpec>{});
  if (kind == "result") return rewrite(std::type_identity<kc::MeasurementCombinationResult>{});
  if (kind == "manifest") return rewrite(std::type_identity<kc::MeasurementCombinationManifest>{});
  if (kind == "systematic") return rewrite(std::type_identity<kc::SystematicSource>{});
  if (kind == "diagnostics") return rewrite(std::type_identity<kc::ResearchDiagnostics>{});
  raise_value_error("unknown record '" + kind + "'");
}
#endif

}  // namespace

void register_combination(nb::module_& m) {
  m.def("measurement_combine_json", &measurement_combine_json, param("spec_json"), nb::kw_only(),
        param("ci_level") = 0.68, param("solver") = "auto",
        nb::sig("def measurement_combine_json(spec_json, *, ci_level=0.68, solver=\"auto\")"),
        "Combine scalar measurements with correlated systematics (stable-first).");
  m.def("measurement_combine_build_spec_json", &measurement_combine_build_spec_json, param("measurements_table"),
        param("stat_covariance_table"), nb::kw_only(), param("poi") = "mu", param("systematics_table") = nb::none(),
        param("correlations_table") = nb::none(),
        nb::sig("def measurement_combine_build_spec_json(measurements_table, stat_covariance_table, *, poi=\"mu\", "
                "systematics_table=None, correlations_table=None)"),
        "Build a stable-first measurement-combination spec from tabular tables.");
  m.def("measurement_combine_build_spec_from_manifest_json", &measurement_combine_build_spec_from_manifest_json,
        param("manifest_path"), nb::sig("def measurement_combine_build_spec_from_manifest_json(manifest_path)"),
        "Build a stable-first measurement-combination spec from a YAML/JSON manifest path.");
#ifdef KR_PY_TEST_HOOKS
  m.def("_measurement_combine_rewrite_document", &rewrite_document, param("record"), param("text"));
#endif
}

}  // namespace kr::py
