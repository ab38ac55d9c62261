// Measurement-combination studies from Python: toy calibrations, calibration studies over
// seeds, scenario studies and calibration campaigns, and the solver parity of a scenario
// study or a campaign run under two solvers. Each function reads its documents
// under the interpreter lock, runs the engine without it (interruptible with Ctrl-C; the
// default 128 toys x 3 seeds run for minutes) and writes the report after taking it back.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "combination/calibration.hpp"
#include "combination/campaign.hpp"
#include "combination/documents.hpp"
#include "combination/report_documents.hpp"
#include "combination/scenario_study.hpp"
#include "combination/solver_parity.hpp"
#include "combination/study_documents.hpp"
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
using combination_kit::take_document;
using combination_kit::to_str;

// A seed list: any sequence of counts but a text (None is no list either).
std::vector<std::uint64_t> seed_list(nb::handle seeds) {
  // Python treats both types as sequences, so without this check b"42" would pass as the two
  // counts 52 and 50, and "42" would be walked as the characters "4" and "2".
  if (nb::isinstance<nb::str>(seeds) || nb::isinstance<nb::bytes>(seeds)) {
    raise_arg_type_error("seeds", "a text cannot be taken as a list of seeds");
  }
  return arg_u64_seq(seeds, "seeds");
}

// The prefix goes in front of the reader's error text. The one-document functions pass "Invalid
// JSON: ", while the two-document ones pass a longer prefix that tells the caller which of the two
// inputs was malformed.
kc::MeasurementCombinationSpec read_spec(const std::string& text, std::string_view prefix) {
  return take_document(kc::read_combination_document<kc::MeasurementCombinationSpec>(text), prefix);
}

// The combination input and the scenario study of the two-document functions, in that order.
std::pair<kc::MeasurementCombinationSpec, kc::MeasurementCombinationScenarioStudySpec> read_spec_and_study(
    const std::string& spec_text, const std::string& study_text) {
  // The combination input is read to the end before the study is looked at, so when both texts are
  // malformed the caller hears about this one.
  auto spec = read_spec(spec_text, "Invalid measurement-combination JSON: ");
  auto study = take_document(kc::read_scenario_study_spec_document(study_text), "Invalid scenario-study JSON: ");
  // Both are named locals, so without the moves the braces would copy two whole parsed documents
  // into the pair.
  return {std::move(spec), std::move(study)};
}

// Shared last step of the calibration, study and campaign functions. Report is deduced from the
// engine's result, and overload resolution then picks the matching write_study_document. It builds
// a Python string, so it must run with the interpreter lock held, that is, outside the lambda
// given to run_interruptible.
template <class Report>
nb::str report_or_raise(kr::Result<Report> report) {
  // The report is dereferenced right after this, so raise_value_error must leave by throwing and
  // never return on a failed result.
  if (!report) raise_value_error(report.error().display());
  return to_str(kc::write_study_document(*report));
}

nb::str calibrate_json(nb::handle spec_json, nb::handle ci_level, nb::handle solver, nb::handle n_toys,
                       nb::handle seed) {
  // Every Python argument is turned into a plain C++ value before any document is parsed. The
  // engine lambda can then run without the interpreter lock because it touches no Python object.
  // It also fixes which error wins: an n_toys of the wrong type is reported ahead of a malformed
  // spec.
  const std::string spec_text = arg_str(spec_json, "spec_json");
  const double level = arg_f64(ci_level, "ci_level");
  const std::string solver_text = arg_str(solver, "solver");
  const std::uint64_t toys = arg_u64(n_toys, "n_toys");
  const std::uint64_t s = arg_u64(seed, "seed");
  const auto spec = read_spec(spec_text, "Invalid JSON: ");
  // The name is mapped after the document is read, so a call with both a bad spec and an unknown
  // solver reports the spec.
  const auto mode = solver_mode(solver_text);
  // The lambda borrows spec and the other locals by reference, so it must not outlive this call.
  // Keep toys before s: both are 64-bit counts, and swapping them would still compile.
  return report_or_raise(
      run_interruptible([&] { return kc::calibrate_measurements_toys_with_solver(spec, mode, toys, s, level); }));
}

nb::str calibrate_study_json(nb::handle spec_json, nb::handle ci_level, nb::handle solver, nb::handle n_toys,
                             nb::handle seeds) {
  const std::string spec_text = arg_str(spec_json, "spec_json");
  const double level = arg_f64(ci_level, "ci_level");
  const std::string solver_text = arg_str(solver, "solver");
  const std::uint64_t toys = arg_u64(n_toys, "n_toys");
  // The list is copied into a C++ vector here, under the lock, so the run never goes back to the
  // caller's Python sequence.
  const std::vector<std::uint64_t> seed_values = seed_list(seeds);
  const auto spec = read_spec(spec_text, "Invalid JSON: ");
  const auto mode = solver_mode(solver_text);
  return report_or_raise(run_interruptible(
      [&] { return kc::calibrate_measurements_toys_study_with_solver(spec, mode, toys, seed_values, level); }));
}

nb::str scenario_study_json(nb::handle spec_json, nb::handle scenario_study, nb::handle ci_level, nb::handle solver) {
  const std::string spec_text = arg_str(spec_json, "spec_json");
  // The label is the keyword name given at registration, not the C++ parameter name, so that an
  // error names the argument as the Python caller knows it.
  const std::string study_text = arg_str(scenario_study, "scenario_study_json");
  const double level = arg_f64(ci_level, "ci_level");
  const std::string solver_text = arg_str(solver, "solver");
  // The bindings name the two halves of one hidden const pair that lives until the function
  // returns, which keeps the references captured by the lambda below valid during the run.
  const auto [spec, study] = read_spec_and_study(spec_text, study_text);
  const auto mode = solver_mode(solver_text);
  return report_or_raise(run_interruptible(
      [&] { return kc::study_measurement_combination_scenarios_with_solver(spec, study, mode, level); }));
}

nb::str calibration_campaign_json(nb::handle spec_json, nb::handle scenario_study, nb::handle ci_level,
                                  nb::handle solver, nb::handle n_toys, nb::handle seeds) {
  const std::string spec_text = arg_str(spec_json, "spec_json");
  const std::string study_text = arg_str(scenario_study, "scenario_study_json");
  const double level = arg_f64(ci_level, "ci_level");
  const std::string solver_text = arg_str(solver, "solver");
  const std::uint64_t toys = arg_u64(n_toys, "n_toys");
  const std::vector<std::uint64_t> seed_values = seed_list(seeds);
  const auto [spec, study] = read_spec_and_study(spec_text, study_text);
  const auto mode = solver_mode(solver_text);
  return report_or_raise(run_interruptible([&] {
    // Here the level comes before the solver mode, whereas the scenario study call takes the mode
    // first. Check the order against the engine function when copying a call.
    return kc::run_measurement_combination_calibration_campaign_with_solver(spec, study, level, mode, toys,
                                                                            seed_values);
  }));
}

// Run-and-compare: both documents are read before either solver name is mapped, lhs first.
template <class Report>
nb::str parity_or_raise(kr::Result<Report> report) {
  if (!report) raise_value_error(report.error().display());
  return to_str(kc::write_report_document(*report));
}

nb::str solver_parity_scenario_study_json(nb::handle spec_json, nb::handle scenario_study, nb::handle ci_level,
                                          nb::handle lhs_solver, nb::handle rhs_solver) {
  const std::string spec_text = arg_str(spec_json, "spec_json");
  const std::string study_text = arg_str(scenario_study, "scenario_study_json");
  const double level = arg_f64(ci_level, "ci_level");
  const std::string lhs_text = arg_str(lhs_solver, "lhs_solver");
  const std::string rhs_text = arg_str(rhs_solver, "rhs_solver");
  const auto [spec, study] = read_spec_and_study(spec_text, study_text);
  const auto lhs = solver_mode(lhs_text);
  const auto rhs = solver_mode(rhs_text);
  // Both modes go into one engine call together with a single parsed spec and study, so the two
  // sides cannot start from different inputs.
  return parity_or_raise(run_interruptible(
      [&] { return kc::compare_measurement_combination_scenario_study_solvers(spec, study, level, lhs, rhs); }));
}

nb::str solver_parity_calibration_campaign_json(nb::handle spec_json, nb::handle scenario_study, nb::handle ci_level,
                                                nb::handle lhs_solver, nb::handle rhs_solver, nb::handle n_toys,
                                                nb::handle seeds) {
  const std::string spec_text = arg_str(spec_json, "spec_json");
  const std::string study_text = arg_str(scenario_study, "scenario_study_json");
  const double level = arg_f64(ci_level, "ci_level");
  const std::string lhs_text = arg_str(lhs_solver, "lhs_solver");
  const std::string rhs_text = arg_str(rhs_solver, "rhs_solver");
  const std::uint64_t toys = arg_u64(n_toys, "n_toys");
  const std::vector<std::uint64_t> seed_values = seed_list(seeds);
  const auto [spec, study] = read_spec_and_study(spec_text, study_text);
  const auto lhs = solver_mode(lhs_text);
  const auto rhs = solver_mode(rhs_text);
  return parity_or_raise(run_interruptible([&] {
    // lhs and rhs have the same type, so a swap would compile and silently exchange the two sides
    // of the comparison.
    return kc::compare_measurement_combination_calibration_campaign_solvers(spec, study, level, lhs, rhs, toys,
                                                                            seed_values);
  }));
}

// The seeds of a study or campaign whose caller leaves them out.
nb::object default_seeds() { return nb::make_tuple(42, 43, 44); }

}  // namespace

void register_combination_studies(nb::module_& m) {
  // nanobind pairs the annotations with the C++ parameters by position. As all of those are plain
  // handles, a wrong order here would compile and pass values to the wrong parameter.
  m.def("measurement_combine_calibrate_json", &calibrate_json, param("spec_json"), nb::kw_only(),
        param("ci_level") = 0.68, param("solver") = "auto", param("n_toys") = 128, param("seed") = 42,
        nb::sig("def measurement_combine_calibrate_json(spec_json, *, ci_level=0.68, solver=\"auto\", n_toys=128, "
                "seed=42)"),
        "Run stable-first toy calibration for scalar measurement combinations.");
  // The signature text is a literal that nanobind does not check against the defaults, so a
  // changed default must be edited in both places.
  m.def("measurement_combine_calibrate_study_json", &calibrate_study_json, param("spec_json"), nb::kw_only(),
        param("ci_level") = 0.68, param("solver") = "auto", param("n_toys") = 128, param("seeds") = default_seeds(),
        nb::sig("def measurement_combine_calibrate_study_json(spec_json, *, ci_level=0.68, solver=\"auto\", "
                "n_toys=128, seeds=...)"),
        "Run a repeated-seed stable-first toy calibration study for scalar measurement combinations.");
  m.def("measurement_combine_scenario_study_json", &scenario_study_json, param("spec_json"),
        param("scenario_study_json"), nb::kw_only(), param("ci_level") = 0.68, param("solver") = "auto",
        nb::sig("def measurement_combine_scenario_study_json(spec_json, scenario_study_json, *, ci_level=0.68, "
                "solver=\"auto\")"),
        "Run a repeated scenario-study for scalar measurement combinations.");
  m.def("measurement_combine_calibration_campaign_json", &calibration_campaign_json, param("spec_json"),
        param("scenario_study_json"), nb::kw_only(), param("ci_level") = 0.68, param("solver") = "auto",
        param("n_toys") = 128, param("seeds") = default_seeds(),
        nb::sig("def measurement_combine_calibration_campaign_json(spec_json, scenario_study_json, *, ci_level=0.68, "
                "solver=\"auto\", n_toys=128, seeds=...)"),
        "Run a repeated-seed calibration campaign across named measurement-combination scenarios.");
  // Unlike the other functions, the defaults name two different solvers rather than "auto", so a
  // call without solver arguments compares two distinct names.
  m.def("measurement_combine_solver_parity_scenario_study_json", &solver_parity_scenario_study_json,
        param("spec_json"), param("scenario_study_json"), nb::kw_only(), param("ci_level") = 0.68,
        param("lhs_solver") = "numerical-paper", param("rhs_solver") = "analytic-perturbative",
        nb::sig("def measurement_combine_solver_parity_scenario_study_json(spec_json, scenario_study_json, *, "
                "ci_level=0.68, lhs_solver=\"numerical-paper\", rhs_solver=\"analytic-perturbative\")"),
        "Compare two solver modes on the same scenario-study input.");
  m.def("measurement_combine_solver_parity_calibration_campaign_json", &solver_parity_calibration_campaign_json,
        param("spec_json"), param("scenario_study_json"), nb::kw_only(), param("ci_level") = 0.68,
        param("lhs_solver") = "numerical-paper", param("rhs_solver") = "analytic-perturbative",
        param("n_toys") = 128, param("seeds") = default_seeds(),
        nb::sig("def measurement_combine_solver_parity_calibration_campaign_json(spec_json, scenario_study_json, *, "
                "ci_level=0.68, lhs_solver=\"numerical-paper\", rhs_solver=\"analytic-perturbative\", "
                "n_toys=128, seeds=...)"),
        "Compare two solver modes on the same calibration-campaign input.");
}

}  // namespace kr::py
