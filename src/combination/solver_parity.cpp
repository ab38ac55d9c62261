/*
 * Measures how closely two solvers agree on the same scenario study or calibration campaign. Both
 * halves follow one path: run each solver on identical inputs, compare the two reports, summarize
 * the comparison into a ranked and labelled digest, and render either stage as Markdown. The
 * comparison pairs scenarios by position and refuses reports whose headers, counts or names
 * differ, so each gap is taken between fits of the same scenario name. Gaps between two fits all
 * come from compare_fits, and the running maxima begin with the baseline's gaps. Each later stage
 * checks the schema tag of its input before using it, and nothing is kept between calls.
 */
#include "combination/solver_parity.hpp"

#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

#include "combination/campaign.hpp"
#include "combination/report_rank.hpp"
#include "combination/scenario_study.hpp"
#include "platform/background.hpp"
#include "platform/number_text.hpp"

namespace kr::combination {

namespace {

namespace rr = report;

// Absolute tolerance on the confidence level, wide enough for rounding noise: 0.95 against 0.95 +
// 1e-13 still counts as the same level.
constexpr double kLevelTolerance = 1e-12;

// The two helpers separate the error kinds: a validation error for a document that cannot be used
// at all, a computation error for two usable reports that do not belong together.
std::unexpected<Error> invalid(std::string message) { return fail(Error::validation(std::move(message))); }
std::unexpected<Error> mismatch(std::string message) { return fail(Error::computation(std::move(message))); }

std::unexpected<Error> unsupported(std::string_view kind, const std::string& found) {
  return invalid("unsupported " + std::string(kind) + " schema_version '" + found + "'");
}

// The two fits compared (the baseline record's fields).
MeasurementCombinationSolverParityBaseline compare_fits(const MeasurementCombinationResult& l,
                                                        const MeasurementCombinationResult& r) {
  // Apart from the two method names the outcome is symmetric: swapping l and r changes no gap,
  // since each one is an absolute value.
  MeasurementCombinationSolverParityBaseline out;
  out.lhs_optimizer_method = l.optimizer.method;
  out.rhs_optimizer_method = r.optimizer.method;
  out.mu_abs_diff = std::fabs(l.mu_hat - r.mu_hat);
  const double ls = l.confidence_interval.sigma;
  const double rs = r.confidence_interval.sigma;
  // Dividing by the larger sigma keeps the relative gap independent of which side is lhs. Sigmas
  // of 0.10 and 0.12 give 0.02 / 0.12, about 0.1667; two zero sigmas give 0 / 1e-12 = 0.
  out.sigma_abs_diff = std::fabs(ls - rs);
  // The larger magnitude, a NaN side ignored, floored at 1e-12 (NaN included).
  out.sigma_rel_diff = out.sigma_abs_diff / rr::floored(std::fmax(std::fabs(ls), std::fabs(rs)));
  out.chi2_abs_diff = std::fabs(l.goodness_of_fit.chi2 - r.goodness_of_fit.chi2);
  const auto& lq = l.diagnostics.bartlett.q_star;
  const auto& rq = r.diagnostics.bartlett.q_star;
  // Set only when both fits carry a q*. A value on one side alone leaves the gap empty, which
  // tables show as "-" and maxima and ranks count as 0.
  if (lq && rq) out.q_star_abs_diff = std::fabs(*lq - *rq);
  return out;
}

// Lets a missing q* gap take part in maxima and rankings as no gap. The entries themselves keep
// the empty optional, so the tables can still tell missing from zero.
double or_zero(const std::optional<double>& v) { return v ? *v : 0.0; }

// Keeps a missing value apart from a true zero, which prints as 0.000000.
std::string optional_cell(const std::optional<double>& v) { return v ? rr::fixed6(*v) : std::string("-"); }

// The header checks both comparisons share: POI, then the level within 1e-12.
Result<void> check_poi_and_level(std::string_view what, const std::string& lpoi, const std::string& rpoi,
                                 double llevel, double rlevel) {
  if (lpoi != rpoi) {
    return mismatch(std::string(what) + " requires matching POIs: lhs='" + lpoi + "' rhs='" + rpoi + "'");
  }
  // The message below avoids fixed6, because six decimals would show levels such as 0.95 and
  // 0.9500001 as the same text.
  if (std::fabs(llevel - rlevel) > kLevelTolerance) {
    return mismatch(std::string(what) + " requires matching ci_level: lhs=" + kr::platform::plain_float(llevel) +
                    " rhs=" + kr::platform::plain_float(rlevel));
  }
  return {};
}

// Ranks the entries of a list by a chosen figure, returning ranks in list order so that the caller
// can index them alongside the entries. Values 0.1, 0.3, 0.2 sort to positions 1, 2, 0 and give
// ranks 3, 1, 2. Each candidate only views the entry's name, so the list must stay alive and
// unchanged during the call.
template <class List, class Value>
std::vector<std::uint64_t> ranks_by(const List& list, Value value_of) {
  std::vector<rr::Candidate> c;
  c.reserve(list.size());
  for (const auto& e : list) c.push_back({e.name, value_of(e)});
  // These ranks need not agree with a NamedMax holder. For "b" and then "a", both at 0.2, NamedMax
  // keeps "b" as the earlier one, while the ranking breaks the tie by name and puts "a" first. A
  // NaN with a clear sign bit ranks first here but never replaces a NamedMax holder.
  return rr::ranks_of(rr::rank_order(c));
}

// The identity a digest copies from its report.
template <class Digest, class Report>
void copy_identity(Digest& d, const Report& r, const char* schema) {
  // The digest gets its own schema tag, and the tag of the report it was made from is kept beside
  // it as the source. Both digest kinds go through here, so a field added to this list must exist
  // in both of them and in both reports.
  d.schema_version = schema;
  d.source_schema_version = r.schema_version;
  d.poi = r.poi;
  d.ci_level = r.ci_level;
  d.lhs_solver = r.lhs_solver;
  d.rhs_solver = r.rhs_solver;
  d.stability = r.stability;
  d.baseline = r.baseline;
}

// "`a`, `b`", or "`none`" for an empty list (the digests' summary lines).
std::string backticked_or_none(const std::vector<std::string>& items) {
  // On its own, backticked would render an empty list as two bare backticks, which reads poorly in
  // a summary line.
  return items.empty() ? std::string("`none`") : rr::backticked(items);
}

}  // namespace

// ---- scenario-study parity ------------------------------------------------------------

Result<MeasurementCombinationScenarioStudySolverParityReport> compare_measurement_combination_scenario_study_reports(
    const MeasurementCombinationScenarioStudyReport& lhs, const MeasurementCombinationScenarioStudyReport& rhs,
    const std::string& lhs_label, const std::string& rhs_label) {
  // The tags are checked before anything else is compared, each side under its own name so that
  // the message tells which report was refused.
  if (lhs.schema_version != kScenarioStudySchema) return unsupported("lhs scenario study", lhs.schema_version);
  if (rhs.schema_version != kScenarioStudySchema) return unsupported("rhs scenario study", rhs.schema_version);
  auto header = check_poi_and_level("scenario solver parity", lhs.poi, rhs.poi, lhs.ci_level, rhs.ci_level);
  if (!header) return fail(header.error());
  // The loop below walks lhs and uses the same index in rhs, so equal counts are what keeps that
  // access in range.
  if (lhs.scenarios.size() != rhs.scenarios.size()) {
    return mismatch("scenario solver parity reports produced different scenario counts");
  }
  MeasurementCombinationScenarioStudySolverParityReport out;
  out.schema_version = kScenarioParitySchema;
  out.poi = lhs.poi;
  out.ci_level = lhs.ci_level;
  out.lhs_solver = lhs_label;
  out.rhs_solver = rhs_label;
  out.stability = kResearchGrade;
  out.baseline = compare_fits(lhs.baseline, rhs.baseline);
  // The baseline opens each maximum as its first holder, and a scenario must strictly exceed it to
  // take over. With a baseline gap of 0.02 and scenario gaps of 0.02 and 0.01, the reported holder
  // stays "baseline".
  rr::NamedMax mu{out.baseline.mu_abs_diff, "baseline"};
  rr::NamedMax sigma{out.baseline.sigma_rel_diff, "baseline"};
  rr::NamedMax q_star{or_zero(out.baseline.q_star_abs_diff), "baseline"};
  // Covers the two baseline fits as well, so the summary flag is true only if the baseline and
  // every scenario converged on both sides.
  bool converged = lhs.baseline.converged && rhs.baseline.converged;
  out.scenarios.reserve(lhs.scenarios.size());
  for (std::size_t i = 0; i < lhs.scenarios.size(); ++i) {
    const auto& a = lhs.scenarios[i];
    const auto& b = rhs.scenarios[i];
    // Pairing is by position, so the same scenarios listed in a different order are refused rather
    // than matched up by name. The partly filled report is dropped on this return.
    if (a.name != b.name) {
      return mismatch("scenario solver parity mismatch: lhs='" + a.name + "' rhs='" + b.name + "'");
    }
    // The scenario fits go through the same function as the baselines, which makes their gaps
    // directly comparable within the maxima.
    const MeasurementCombinationSolverParityBaseline gaps = compare_fits(a.result, b.result);
    MeasurementCombinationScenarioSolverParityEntry e;
    e.name = a.name;
    e.assignments = a.assignments;
    e.lhs_optimizer_method = gaps.lhs_optimizer_method;
    e.rhs_optimizer_method = gaps.rhs_optimizer_method;
    e.mu_abs_diff = gaps.mu_abs_diff;
    e.sigma_abs_diff = gaps.sigma_abs_diff;
    e.sigma_rel_diff = gaps.sigma_rel_diff;
    e.chi2_abs_diff = gaps.chi2_abs_diff;
    e.q_star_abs_diff = gaps.q_star_abs_diff;
    e.lhs_supported_systematics = a.comparison.supported_systematics;
    e.rhs_supported_systematics = b.comparison.supported_systematics;
    e.same_supported_systematics = e.lhs_supported_systematics == e.rhs_supported_systematics;
    e.lhs_all_perturbative_within_threshold = a.comparison.all_perturbative_within_threshold;
    e.rhs_all_perturbative_within_threshold = b.comparison.all_perturbative_within_threshold;
    // The offers must precede the push_back below, which moves the entry and with it the name that
    // the offers copy from.
    mu.offer(e.mu_abs_diff, e.name);
    sigma.offer(e.sigma_rel_diff, e.name);
    q_star.offer(or_zero(e.q_star_abs_diff), e.name);
    converged = converged && a.result.converged && b.result.converged;
    out.scenarios.push_back(std::move(e));
  }
  auto& agg = out.aggregate;
  agg.n_scenarios = out.scenarios.size();
  // Each maximum travels with the name of its holder. That name can be "baseline", so a reader
  // cannot assume that it is found among the scenarios.
  agg.max_mu_abs_diff = mu.value;
  agg.max_mu_abs_diff_scenario = mu.name;
  agg.max_sigma_rel_diff = sigma.value;
  agg.max_sigma_rel_diff_scenario = sigma.name;
  agg.max_q_star_abs_diff = q_star.value;
  agg.max_q_star_abs_diff_scenario = q_star.name;
  agg.all_scenarios_converged = converged;
  return out;
}

// Runs the whole study once per solver, one after the other, on the same spec, study and level. An
// lhs failure returns before any rhs work begins.
Result<MeasurementCombinationScenarioStudySolverParityReport> compare_measurement_combination_scenario_study_solvers(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioStudySpec& study, double ci_level,
    MeasurementCombineSolver lhs_solver, MeasurementCombineSolver rhs_solver) {
  auto lhs = study_measurement_combination_scenarios_with_solver(spec, study, lhs_solver, ci_level);
  if (!lhs) return fail(lhs.error());
  auto rhs = study_measurement_combination_scenarios_with_solver(spec, study, rhs_solver, ci_level);
  if (!rhs) {
    // Typically a cancel: the finished study is freed off the caller's path.
    kr::platform::background::release(std::move(*lhs));
    return fail(rhs.error());
  }
  // The solver names become the side labels, which the reports and both renderings show as the
  // solver pair.
  return compare_measurement_combination_scenario_study_reports(*lhs, *rhs, std::string(solver_name(lhs_solver)),
                                                                std::string(solver_name(rhs_solver)));
}

Result<std::string> render_measurement_combination_scenario_study_solver_parity_markdown(
    const MeasurementCombinationScenarioStudySolverParityReport& r) {
  // Checked before any text is built, so a report with a foreign tag yields an error and no
  // partial document.
  if (r.schema_version != kScenarioParitySchema) return unsupported("scenario-study solver parity", r.schema_version);
  std::string out;
  rr::append_title(out, "Measurement Combination Scenario Study Solver Parity");
  rr::append_bullet(out, "POI", r.poi);
  // Built by hand because append_bullet takes a single value and this line quotes two.
  out += "- Solver pair: `" + r.lhs_solver + "` vs `" + r.rhs_solver + "`\n";
  rr::append_bullet(out, "Baseline mu abs diff", rr::fixed6(r.baseline.mu_abs_diff));
  rr::append_bullet(out, "Baseline sigma rel diff", rr::fixed6(r.baseline.sigma_rel_diff));
  // The empty line ends the bullet list; without it Markdown could read the table header as a
  // continuation of the last bullet.
  out += "\n";
  out +=
      "| Scenario | LHS method | RHS method | Mu abs diff | Sigma abs diff | Sigma rel diff | q* abs diff | Same "
      "supported systs |\n";
  // A trailing colon aligns a column to the right, used here for the numbers. Header, this line
  // and the rows must keep the same eight columns in the same order.
  out += "| --- | --- | --- | ---: | ---: | ---: | ---: | --- |\n";
  for (const auto& e : r.scenarios) {
    rr::append_row(out, {e.name, e.lhs_optimizer_method, e.rhs_optimizer_method, rr::fixed6(e.mu_abs_diff),
                         rr::fixed6(e.sigma_abs_diff), rr::fixed6(e.sigma_rel_diff), optional_cell(e.q_star_abs_diff),
                         rr::yes_no(e.same_supported_systematics)});
  }
  return out;
}

Result<MeasurementCombinationScenarioStudySolverParityDigest>
summarize_measurement_combination_scenario_study_solver_parity(
    const MeasurementCombinationScenarioStudySolverParityReport& r) {
  if (r.schema_version != kScenarioParitySchema) return unsupported("scenario-study solver parity", r.schema_version);
  // A comparison may be empty, but a digest exists to rank scenarios and has nothing to say about
  // none.
  if (r.scenarios.empty()) return invalid("scenario-study solver parity digest requires at least one scenario");
  const auto& es = r.scenarios;
  // All rankings are taken over the complete list before the rows are built, since a rank depends
  // on the other entries. Each result is indexed by the position of its entry.
  const auto mu_rank =
      ranks_by(es, [](const MeasurementCombinationScenarioSolverParityEntry& e) { return e.mu_abs_diff; });
  const auto sigma_rank =
      ranks_by(es, [](const MeasurementCombinationScenarioSolverParityEntry& e) { return e.sigma_rel_diff; });
  // Entries without a q* gap rank together with those whose gap is exactly zero, and names decide
  // the order among them.
  const auto q_rank =
      ranks_by(es, [](const MeasurementCombinationScenarioSolverParityEntry& e) { return or_zero(e.q_star_abs_diff); });

  MeasurementCombinationScenarioStudySolverParityDigest d;
  copy_identity(d, r, kScenarioParityDigestSchema);
  // Taken from the report's maxima, not from rank 1. When no scenario exceeded the baseline's gap
  // the value is "baseline", and that gap then marks a row only if a scenario carries that very
  // name.
  d.dominant_mu_gap_scenario = r.aggregate.max_mu_abs_diff_scenario;
  d.dominant_sigma_gap_scenario = r.aggregate.max_sigma_rel_diff_scenario;
  d.dominant_q_star_gap_scenario = r.aggregate.max_q_star_abs_diff_scenario;
  auto& agg = d.aggregate;
  agg.n_scenarios = r.aggregate.n_scenarios;
  agg.max_mu_abs_diff = r.aggregate.max_mu_abs_diff;
  agg.max_sigma_rel_diff = r.aggregate.max_sigma_rel_diff;
  agg.max_q_star_abs_diff = r.aggregate.max_q_star_abs_diff;
  d.scenarios.reserve(es.size());
  for (std::size_t i = 0; i < es.size(); ++i) {
    const auto& e = es[i];
    const bool both = e.lhs_all_perturbative_within_threshold && e.rhs_all_perturbative_within_threshold;
    // Both lists are filled independently of the label below. A scenario that fails both tests
    // appears in both lists, although its row can show only one label.
    if (!e.same_supported_systematics) agg.supported_systematics_mismatch_scenarios.push_back(e.name);
    if (!both) agg.perturbative_overlap_failure_scenarios.push_back(e.name);
    MeasurementCombinationScenarioStudySolverParityDigestEntry row;
    row.name = e.name;
    row.n_assignments = e.assignments.size();
    row.mu_gap_rank = mu_rank[i];
    row.sigma_gap_rank = sigma_rank[i];
    row.q_star_gap_rank = q_rank[i];
    row.mu_abs_diff = e.mu_abs_diff;
    row.sigma_rel_diff = e.sigma_rel_diff;
    // Stays optional even though its rank was computed with 0, so the table prints "-" beside that
    // rank.
    row.q_star_abs_diff = e.q_star_abs_diff;
    row.same_supported_systematics = e.same_supported_systematics;
    row.both_perturbative_within_threshold = both;
    // The order of the branches is the order of severity: differing supported systematics, then a
    // side beyond the perturbative threshold, then the largest gap. A scenario that leads the mu
    // gap but has only one side within the threshold is labelled "perturbative-overlap-failure",
    // and its lead shows only in the dominant fields. "tight" is what remains, not a test against
    // a limit on the gaps.
    if (!e.same_supported_systematics) {
      row.label = "supported-systematics-mismatch";
    } else if (!both) {
      row.label = "perturbative-overlap-failure";
    } else if (e.name == d.dominant_mu_gap_scenario || e.name == d.dominant_sigma_gap_scenario ||
               e.name == d.dominant_q_star_gap_scenario) {
      row.label = "dominant-gap";
    } else {
      row.label = "tight";
    }
    d.scenarios.push_back(std::move(row));
  }
  // Derived from the finished lists, so counts and names cannot disagree.
  agg.n_supported_systematics_mismatch_scenarios = agg.supported_systematics_mismatch_scenarios.size();
  agg.n_perturbative_overlap_failure_scenarios = agg.perturbative_overlap_failure_scenarios.size();
  return d;
}

Result<std::string> render_measurement_combination_scenario_study_solver_parity_digest_markdown(
    const MeasurementCombinationScenarioStudySolverParityDigest& d) {
  // Expects the digest's own tag; a comparison report's tag is refused here just as a digest's tag
  // is refused by the report renderer.
  if (d.schema_version != kScenarioParityDigestSchema) {
    return unsupported("scenario-study solver parity digest", d.schema_version);
  }
  std::string out;
  rr::append_title(out, "Measurement Combination Scenario Study Solver Parity Digest");
  rr::append_bullet(out, "POI", d.poi);
  out += "- Solver pair: `" + d.lhs_solver + "` vs `" + d.rhs_solver + "`\n";
  rr::append_bullet(out, "Dominant mu gap scenario", d.dominant_mu_gap_scenario);
  rr::append_bullet(out, "Dominant sigma gap scenario", d.dominant_sigma_gap_scenario);
  rr::append_bullet(out, "Dominant q* gap scenario", d.dominant_q_star_gap_scenario);
  out += "- Supported-systematics mismatches: " +
         backticked_or_none(d.aggregate.supported_systematics_mismatch_scenarios) + "\n";
  out += "- Perturbative overlap failures: " + backticked_or_none(d.aggregate.perturbative_overlap_failure_scenarios) +
         "\n\n";
  out +=
      "| Scenario | Label | Assignments | Mu rank | Sigma rank | q* rank | Mu abs diff | Sigma rel diff | q* abs "
      "diff | Same supported systs | Both perturbative |\n";
  // Eleven columns, matching the header above and the cells below: two of text, seven
  // right-aligned numbers and two yes/no answers.
  out += "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- | --- |\n";
  for (const auto& e : d.scenarios) {
    rr::append_row(out, {e.name, e.label, rr::count_text(e.n_assignments), rr::count_text(e.mu_gap_rank),
                         rr::count_text(e.sigma_gap_rank), rr::count_text(e.q_star_gap_rank), rr::fixed6(e.mu_abs_diff),
                         rr::fixed6(e.sigma_rel_diff), optional_cell(e.q_star_abs_diff),
                         rr::yes_no(e.same_supported_systematics), rr::yes_no(e.both_perturbative_within_threshold)});
  }
  return out;
}

// ---- calibration-campaign parity ------------------------------------------------------

Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
compare_measurement_combination_calibration_campaign_reports(
    const MeasurementCombinationCalibrationCampaignReport& lhs, const MeasurementCombinationCalibrationCampaignReport& rhs,
    const std::string& lhs_label, const std::string& rhs_label) {
  // Follows the scenario-study comparison, with further header checks for the toy settings and a
  // fourth maximum for the calibration.
  if (lhs.schema_version != kCampaignSchema) return unsupported("lhs calibration campaign", lhs.schema_version);
  if (rhs.schema_version != kCampaignSchema) return unsupported("rhs calibration campaign", rhs.schema_version);
  auto header = check_poi_and_level("campaign solver parity", lhs.poi, rhs.poi, lhs.ci_level, rhs.ci_level);
  if (!header) return fail(header.error());
  // Toy counts and seeds must agree, because the calibration figures come from generated toys:
  // with other settings a gap would mix the choice of toys with the choice of solver.
  if (lhs.n_toys != rhs.n_toys) {
    return mismatch("campaign solver parity requires matching n_toys: lhs=" + rr::count_text(lhs.n_toys) +
                    " rhs=" + rr::count_text(rhs.n_toys));
  }
  if (lhs.seeds != rhs.seeds) return mismatch("campaign solver parity requires matching seeds");
  if (lhs.scenarios.size() != rhs.scenarios.size()) {
    return mismatch("campaign solver parity reports produced different scenario counts");
  }
  MeasurementCombinationCalibrationCampaignSolverParityReport out;
  out.schema_version = kCampaignParitySchema;
  out.poi = lhs.poi;
  out.ci_level = lhs.ci_level;
  out.n_toys = lhs.n_toys;
  out.seeds = lhs.seeds;
  out.lhs_solver = lhs_label;
  out.rhs_solver = rhs_label;
  out.stability = kResearchGrade;
  out.baseline = compare_fits(lhs.baseline, rhs.baseline);
  rr::NamedMax mu{out.baseline.mu_abs_diff, "baseline"};
  rr::NamedMax sigma{out.baseline.sigma_rel_diff, "baseline"};
  rr::NamedMax q_star{or_zero(out.baseline.q_star_abs_diff), "baseline"};
  // Unlike the other three, this maximum starts at zero with no holder, because the baseline is
  // compared only as a fit here. If no scenario shows a centre gap above zero, the name stays
  // empty.
  rr::NamedMax centre{0.0, ""};
  bool converged = lhs.baseline.converged && rhs.baseline.converged;
  // Midpoint of the smallest and largest mean ratio, one number for the whole range. Ranges 1.0 to
  // 1.2 and 1.1 to 1.3 have centres 1.1 and 1.2, a gap of 0.1; ranges 0.9 to 1.3 and 1.0 to 1.2
  // share the centre 1.1 and show no gap despite their different widths.
  auto ratio_centre = [](const MeasurementCombinationCalibrationStudySummary& c) {
    return (c.min_mean_sigma_star_to_sigma_ratio + c.max_mean_sigma_star_to_sigma_ratio) * 0.5;
  };
  out.scenarios.reserve(lhs.scenarios.size());
  for (std::size_t i = 0; i < lhs.scenarios.size(); ++i) {
    const auto& a = lhs.scenarios[i];
    const auto& b = rhs.scenarios[i];
    if (a.name != b.name) {
      return mismatch("campaign solver parity mismatch: lhs='" + a.name + "' rhs='" + b.name + "'");
    }
    const MeasurementCombinationSolverParityBaseline gaps = compare_fits(a.fit, b.fit);
    MeasurementCombinationCalibrationCampaignSolverParityEntry e;
    e.name = a.name;
    e.assignments = a.assignments;
    e.lhs_fit_optimizer_method = gaps.lhs_optimizer_method;
    e.rhs_fit_optimizer_method = gaps.rhs_optimizer_method;
    e.fit_mu_abs_diff = gaps.mu_abs_diff;
    e.fit_sigma_abs_diff = gaps.sigma_abs_diff;
    e.fit_sigma_rel_diff = gaps.sigma_rel_diff;
    e.fit_q_star_abs_diff = gaps.q_star_abs_diff;
    e.mean_sigma_star_to_sigma_ratio_center_abs_diff =
        std::fabs(ratio_centre(a.calibration) - ratio_centre(b.calibration));
    // Compares the lowest fraction on each side, so it tells how far the two worst cases lie
    // apart, whichever seeds or conditions they come from.
    e.sigma_star_ge_sigma_fraction_abs_diff =
        std::fabs(a.calibration.min_sigma_star_ge_sigma_fraction - b.calibration.min_sigma_star_ge_sigma_fraction);
    e.bartlett_improves_mean_q_fraction_abs_diff =
        std::fabs(a.calibration.bartlett_improves_mean_q_fraction - b.calibration.bartlett_improves_mean_q_fraction);
    e.lhs_toy_generation_method = a.calibration.toy_generation_method;
    e.rhs_toy_generation_method = b.calibration.toy_generation_method;
    // As in the scenario-study loop, the names are copied out before the entry is moved into the
    // report.
    mu.offer(e.fit_mu_abs_diff, e.name);
    sigma.offer(e.fit_sigma_rel_diff, e.name);
    q_star.offer(or_zero(e.fit_q_star_abs_diff), e.name);
    centre.offer(e.mean_sigma_star_to_sigma_ratio_center_abs_diff, e.name);
    // Only the fits decide convergence here; the calibration summaries do not enter the flag.
    converged = converged && a.fit.converged && b.fit.converged;
    out.scenarios.push_back(std::move(e));
  }
  auto& agg = out.aggregate;
  agg.n_scenarios = out.scenarios.size();
  agg.max_fit_mu_abs_diff = mu.value;
  agg.max_fit_mu_abs_diff_scenario = mu.name;
  agg.max_fit_sigma_rel_diff = sigma.value;
  agg.max_fit_sigma_rel_diff_scenario = sigma.name;
  agg.max_fit_q_star_abs_diff = q_star.value;
  agg.max_fit_q_star_abs_diff_scenario = q_star.name;
  agg.max_calibration_ratio_center_abs_diff = centre.value;
  agg.max_calibration_ratio_center_abs_diff_scenario = centre.name;
  agg.all_scenarios_converged = converged;
  return out;
}

Result<MeasurementCombinationCalibrationCampaignSolverParityReport>
compare_measurement_combination_calibration_campaign_solvers(
    const MeasurementCombinationSpec& spec, const MeasurementCombinationScenarioStudySpec& study, double ci_level,
    MeasurementCombineSolver lhs_solver, MeasurementCombineSolver rhs_solver, std::uint64_t n_toys,
    const std::vector<std::uint64_t>& seeds) {
  // Both campaigns receive the same toy count and seeds, which the comparison afterwards requires.
  // They run in sequence, and an error from either ends the call before anything is compared.
  auto lhs = run_measurement_combination_calibration_campaign_with_solver(spec, study, ci_level, lhs_solver, n_toys,
                                                                          seeds);
  if (!lhs) return fail(lhs.error());
  auto rhs = run_measurement_combination_calibration_campaign_with_solver(spec, study, ci_level, rhs_solver, n_toys,
                                                                          seeds);
  if (!rhs) return fail(rhs.error());
  return compare_measurement_combination_calibration_campaign_reports(*lhs, *rhs, std::string(solver_name(lhs_solver)),
                                                                      std::string(solver_name(rhs_solver)));
}

Result<std::string> render_measurement_combination_calibration_campaign_solver_parity_markdown(
    const MeasurementCombinationCalibrationCampaignSolverParityReport& r) {
  if (r.schema_version != kCampaignParitySchema) {
    return unsupported("calibration-campaign solver parity", r.schema_version);
  }
  std::string out;
  rr::append_title(out, "Measurement Combination Calibration Campaign Solver Parity");
  rr::append_bullet(out, "POI", r.poi);
  out += "- Solver pair: `" + r.lhs_solver + "` vs `" + r.rhs_solver + "`\n";
  // The seeds are turned into text first because backticked joins strings. An empty seed list
  // would print as two bare backticks.
  std::vector<std::string> seeds;
  seeds.reserve(r.seeds.size());
  for (std::uint64_t s : r.seeds) seeds.push_back(rr::count_text(s));
  out += "- Seeds: " + rr::backticked(seeds) + "\n";
  rr::append_bullet(out, "Baseline mu abs diff", rr::fixed6(r.baseline.mu_abs_diff));
  rr::append_bullet(out, "Baseline sigma rel diff", rr::fixed6(r.baseline.sigma_rel_diff));
  out += "\n";
  out +=
      "| Scenario | LHS fit method | RHS fit method | Fit mu abs diff | Fit sigma rel diff | Fit q* abs diff | Cal "
      "ratio center abs diff | LHS toy method | RHS toy method |\n";
  // Nine columns: three of text, four right-aligned gaps and the toy method of each side. Header,
  // alignment line and rows have to change together.
  out += "| --- | --- | --- | ---: | ---: | ---: | ---: | --- | --- |\n";
  for (const auto& e : r.scenarios) {
    rr::append_row(out, {e.name, e.lhs_fit_optimizer_method, e.rhs_fit_optimizer_method, rr::fixed6(e.fit_mu_abs_diff),
                         rr::fixed6(e.fit_sigma_rel_diff), optional_cell(e.fit_q_star_abs_diff),
                         rr::fixed6(e.mean_sigma_star_to_sigma_ratio_center_abs_diff), e.lhs_toy_generation_method,
                         e.rhs_toy_generation_method});
  }
  return out;
}

Result<MeasurementCombinationCalibrationCampaignSolverParityDigest>
summarize_measurement_combination_calibration_campaign_solver_parity(
    const MeasurementCombinationCalibrationCampaignSolverParityReport& r) {
  if (r.schema_version != kCampaignParitySchema) {
    return unsupported("calibration-campaign solver parity", r.schema_version);
  }
  if (r.scenarios.empty()) return invalid("calibration-campaign solver parity digest requires at least one scenario");
  const auto& es = r.scenarios;
  // One figure stands for the whole fit here: the relative sigma gap alone sets the fit rank,
  // while the mu and q* gaps are carried along for display. The calibration rank uses the centre
  // gap.
  const auto fit_rank =
      ranks_by(es, [](const auto& e) { return e.fit_sigma_rel_diff; });
  const auto cal_rank =
      ranks_by(es, [](const auto& e) { return e.mean_sigma_star_to_sigma_ratio_center_abs_diff; });

  MeasurementCombinationCalibrationCampaignSolverParityDigest d;
  copy_identity(d, r, kCampaignParityDigestSchema);
  d.n_toys = r.n_toys;
  d.seeds = r.seeds;
  // Can be "baseline", whereas the calibration name below can be empty, since that maximum starts
  // without a holder.
  d.dominant_fit_gap_scenario = r.aggregate.max_fit_sigma_rel_diff_scenario;
  d.dominant_calibration_gap_scenario = r.aggregate.max_calibration_ratio_center_abs_diff_scenario;
  auto& agg = d.aggregate;
  agg.n_scenarios = r.aggregate.n_scenarios;
  agg.max_fit_mu_abs_diff = r.aggregate.max_fit_mu_abs_diff;
  agg.max_fit_sigma_rel_diff = r.aggregate.max_fit_sigma_rel_diff;
  agg.max_fit_q_star_abs_diff = r.aggregate.max_fit_q_star_abs_diff;
  agg.max_calibration_ratio_center_abs_diff = r.aggregate.max_calibration_ratio_center_abs_diff;
  d.scenarios.reserve(es.size());
  for (std::size_t i = 0; i < es.size(); ++i) {
    const auto& e = es[i];
    MeasurementCombinationCalibrationCampaignSolverParityDigestEntry row;
    row.name = e.name;
    row.n_assignments = e.assignments.size();
    row.fit_gap_rank = fit_rank[i];
    row.calibration_gap_rank = cal_rank[i];
    row.fit_mu_abs_diff = e.fit_mu_abs_diff;
    row.fit_sigma_rel_diff = e.fit_sigma_rel_diff;
    row.fit_q_star_abs_diff = e.fit_q_star_abs_diff;
    row.calibration_ratio_center_abs_diff = e.mean_sigma_star_to_sigma_ratio_center_abs_diff;
    row.sigma_star_ge_sigma_fraction_abs_diff = e.sigma_star_ge_sigma_fraction_abs_diff;
    row.bartlett_improves_mean_q_fraction_abs_diff = e.bartlett_improves_mean_q_fraction_abs_diff;
    row.same_toy_generation_method = e.lhs_toy_generation_method == e.rhs_toy_generation_method;
    // Decided by name against the report's maxima, not by rank 1, so a tie marks the scenario that
    // came first in the report.
    const bool fit_lead = e.name == d.dominant_fit_gap_scenario;
    const bool cal_lead = e.name == d.dominant_calibration_gap_scenario;
    // A toy method mismatch outranks any gap, because calibration figures made by different
    // methods do not measure the solvers alone. A scenario leading both gaps with differing
    // methods is therefore labelled "toy-method-mismatch". Otherwise the combined case must be
    // tested before the single ones, or it would never be reached.
    if (!row.same_toy_generation_method) {
      row.label = "toy-method-mismatch";
      agg.toy_generation_method_mismatch_scenarios.push_back(e.name);
    } else if (fit_lead && cal_lead) {
      row.label = "dominant-fit-and-calibration-gap";
    } else if (fit_lead) {
      row.label = "dominant-fit-gap";
    } else if (cal_lead) {
      row.label = "dominant-calibration-gap";
    } else {
      row.label = "tight";
    }
    d.scenarios.push_back(std::move(row));
  }
  // Counted after the loop, once the list it describes is complete.
  agg.n_toy_generation_method_mismatch_scenarios = agg.toy_generation_method_mismatch_scenarios.size();
  return d;
}

Result<std::string> render_measurement_combination_calibration_campaign_solver_parity_digest_markdown(
    const MeasurementCombinationCalibrationCampaignSolverParityDigest& d) {
  // The tag check keeps campaign reports and scenario-study digests from being rendered under this
  // title.
  if (d.schema_version != kCampaignParityDigestSchema) {
    return unsupported("calibration-campaign solver parity digest", d.schema_version);
  }
  std::string out;
  rr::append_title(out, "Measurement Combination Calibration Campaign Solver Parity Digest");
  rr::append_bullet(out, "POI", d.poi);
  out += "- Solver pair: `" + d.lhs_solver + "` vs `" + d.rhs_solver + "`\n";
  rr::append_bullet(out, "Dominant fit gap scenario", d.dominant_fit_gap_scenario);
  rr::append_bullet(out, "Dominant calibration gap scenario", d.dominant_calibration_gap_scenario);
  out += "- Toy-method mismatches: " + backticked_or_none(d.aggregate.toy_generation_method_mismatch_scenarios) +
         "\n\n";
  out +=
      "| Scenario | Label | Assignments | Fit rank | Calibration rank | Fit mu abs diff | Fit sigma rel diff | Fit q* "
      "abs diff | Cal ratio center abs diff | Sigma* frac abs diff | Bartlett improve frac abs diff | Same toy method "
      "|\n";
  // Twelve columns: name and label, nine right-aligned numbers and one yes/no answer. The cells
  // below follow the same order, ranks ahead of the gaps they were made from.
  out += "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n";
  for (const auto& e : d.scenarios) {
    rr::append_row(out, {e.name, e.label, rr::count_text(e.n_assignments), rr::count_text(e.fit_gap_rank),
                         rr::count_text(e.calibration_gap_rank), rr::fixed6(e.fit_mu_abs_diff),
                         rr::fixed6(e.fit_sigma_rel_diff), optional_cell(e.fit_q_star_abs_diff),
                         rr::fixed6(e.calibration_ratio_center_abs_diff),
                         rr::fixed6(e.sigma_star_ge_sigma_fraction_abs_diff),
                         rr::fixed6(e.bartlett_improves_mean_q_fraction_abs_diff),
                         rr::yes_no(e.same_toy_generation_method)});
  }
  return out;
}

}  // namespace kr::combination
