/*
 * Condenses calibration campaigns step by step: a campaign report becomes a digest, labelled
 * digests a brief, briefs a family report, that report a matrix, matrices a portfolio report and
 * portfolio reports a stability report. Each builder first checks the schema text of its input,
 * copies or reduces the inflation ratios, and names leaders through the ranking helpers. The last
 * three builders also compare their entries pair by pair, after a memory check and with a cancel
 * test before each row. Each document has a Markdown renderer that accepts that document's schema
 * and no other. The functions share no mutable state here, so the documents passed between them
 * carry everything.
 */
#include "combination/campaign_chain.hpp"

#include <cmath>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "combination/report_rank.hpp"
#include "core/try.hpp"
#include "platform/background.hpp"
#include "platform/cancel.hpp"
#include "platform/memory.hpp"
#include "platform/number_text.hpp"

namespace kr::combination {

namespace {

namespace rr = report;

// The n (n - 1) / 2 pairwise relations of n entries: each a record, and about 320 bytes of
// JSON text twice over (the writer's text and the caller's copy), besides its two labels.
// Refused by their size when they cannot fit in memory, before the first one is built.
template <class Relation, class Entries, class LabelOf>
Result<void> check_pairs_fit(const Entries& entries, LabelOf label_of, const char* what) {
  // The size is worked out in double because n (n - 1) and the byte total could wrap in an integer
  // type, and a wrapped total would pass the check.
  const double n = static_cast<double>(entries.size());
  if (n < 2.0) return {};
  double label_bytes = 0.0;
  for (const auto& e : entries) label_bytes += static_cast<double>(std::string_view(label_of(e)).size());
  const double pairs = n * (n - 1.0) / 2.0;
  // Each label occurs in n - 1 pairs and is counted three times, once for the record and once for
  // each text. Four entries with 40 label bytes in total make 6 pairs and add 3 * 40 * 3 = 360
  // bytes. For 1000 entries there are 499500 pairs, whose text alone is put at about 320 million
  // bytes.
  const double need = pairs * (static_cast<double>(sizeof(Relation)) + 640.0) + (n - 1.0) * label_bytes * 3.0;
  if (need <= static_cast<double>(platform::available_memory_bytes())) return {};
  return fail(Error::validation(std::string(what) + ": " + std::to_string(entries.size()) + " entries make " +
                                platform::plain_float(pairs) + " pairwise relations, about " +
                                platform::plain_float(need) + " bytes, more than the memory available"));
}

// Between rows of a pairwise list: a cancel request drops the document built so far (freed
// off the caller's path once it has answered: millions of relations) and ends the build.
template <class Doc>
bool cancelled_during(Doc& doc) {
  // True means that the document has been moved away, so the caller must return at once and not
  // touch it or any reference into it.
  if (!platform::cancel::cancelled()) return false;
  platform::background::release(std::move(doc), platform::background::kAfterCancel);
  return true;
}

// Half the width of the band around a ratio of 1 in which a calibration counts as neutral. It
// decides both the digest's neutral labels and its list of near-neutral scenarios, and through
// that list the flags of the brief and the family report.
constexpr double kNeutralTolerance = 0.001;

Error invalid(std::string message) { return Error::validation(std::move(message)); }

// The bare unexpected value converts to whatever Result the caller returns, so builders and
// renderers with different result types can return it directly.
std::unexpected<Error> unsupported(std::string_view kind, const std::string& found) {
  return fail(invalid("unsupported " + std::string(kind) + " schema_version '" + found + "'"));
}

// The same for one of several labelled inputs, where the label tells the caller which input to
// replace.
std::unexpected<Error> unsupported_for(std::string_view kind, const std::string& found, const std::string& label) {
  return fail(invalid("unsupported " + std::string(kind) + " schema_version '" + found + "' for '" + label + "'"));
}

// The schema of every labelled input, in order; the first mismatch names its label.
template <class T>
Result<void> check_labelled(const Labelled<T>& inputs, const char* expected, std::string_view kind,
                            const char* empty_message) {
  // Callers rely on this refusal of an empty list: the portfolio and stability builders subtract 1
  // from the number of entries, and the latter also takes the first run as its reference.
  if (inputs.empty()) return fail(invalid(empty_message));
  for (const auto& [label, record] : inputs) {
    if (record.schema_version != expected) return unsupported_for(kind, record.schema_version, label);
  }
  return {};
}

// The three constant texts of a document made by this module.
template <class Doc>
void stamp(Doc& doc, const char* schema, const char* source) {
  // Each document built from an earlier document gets the same stability text here, whatever its
  // inputs carry. The digest doesn't go through this function and copies the campaign's own text
  // instead.
  doc.schema_version = schema;
  doc.source_schema_version = source;
  doc.stability = kResearchGrade;
}

// Centers of 1.0008 and 0.9995 are neutral, 1.002 is not. A NaN center fails the comparison and so
// isn't neutral.
bool near_neutral(double center) { return std::fabs(center - 1.0) <= kNeutralTolerance; }

// Candidates over a list of records: (name_of(r), value_of(r)).
template <class List, class Name, class Value>
std::vector<rr::Candidate> candidates(const List& list, Name name_of, Value value_of) {
  // The names are views into the records of the list, so the list must outlive the candidates and
  // must not grow or be moved from while they are in use. Candidate i belongs to record i, which
  // lets ranks be looked up by the record's index.
  std::vector<rr::Candidate> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back({name_of(r), value_of(r)});
  return out;
}

// Copies the leader's name out of its view, so the result can be stored in the document. Without a
// leader the name is an empty string.
std::string leader_name(const std::vector<rr::Candidate>& c) {
  auto i = rr::leader_index(c);
  return i ? std::string(c[*i].name) : std::string();
}

// Works for any relation record with these six fields, which the matrix and the portfolio report
// share. Differences are left minus right, so a positive one means more inflation on the left:
// fits of 1.30 and 1.10 give 0.20. The joint values are passed in because a portfolio's joint
// maximum isn't the product of its other two maxima.
template <class Relation>
void fill_dominance(Relation& rel, double fit_a, double fit_b, double cal_a, double cal_b, double joint_a,
                    double joint_b) {
  rel.lhs_fit_minus_rhs = fit_a - fit_b;
  rel.lhs_calibration_minus_rhs = cal_a - cal_b;
  rel.lhs_joint_minus_rhs = joint_a - joint_b;
  rel.fit_dominance = rr::dominance(fit_a, fit_b);
  rel.calibration_dominance = rr::dominance(cal_a, cal_b);
  rel.joint_dominance = rr::dominance(joint_a, joint_b);
}

// "- Name: `a`, `b`" or "- Name: none".
void append_list_or_none(std::string& out, std::string_view name, const std::vector<std::string>& items) {
  out += "- ";
  out += name;
  out += ": ";
  out += items.empty() ? std::string("none") : rr::backticked(items);
  out += "\n";
}

template <class Relation>
void append_pairwise_table(std::string& out, const std::vector<Relation>& pairwise) {
  // A single entry has no pairs, and the table is then left out, heading included. The newline
  // that opens the heading sets the table apart from the one before it.
  if (pairwise.empty()) return;
  out +=
      "\n| LHS | RHS | Fit dominance | Calibration dominance | Joint dominance | LHS fit minus RHS | LHS calibration "
      "minus RHS | LHS joint minus RHS | Same POI coverage |\n";
  out += "| --- | --- | --- | --- | --- | ---: | ---: | ---: | --- |\n";
  for (const auto& r : pairwise) {
    rr::append_row(out, {r.lhs, r.rhs, r.fit_dominance, r.calibration_dominance, r.joint_dominance,
                         rr::fixed6(r.lhs_fit_minus_rhs), rr::fixed6(r.lhs_calibration_minus_rhs),
                         rr::fixed6(r.lhs_joint_minus_rhs), rr::yes_no(r.same_poi_coverage)});
  }
}

}  // namespace

// ---- campaign summary -----------------------------------------------------------------

Result<MeasurementCombinationCalibrationCampaignDigest> summarize_measurement_combination_calibration_campaign(
    const MeasurementCombinationCalibrationCampaignReport& report) {
  // The schema text is tested before anything else is read, so a report of another layout isn't
  // interpreted under this one's rules.
  if (report.schema_version != kCampaignSchema) return unsupported("calibration campaign", report.schema_version);
  if (report.scenarios.empty()) return fail(invalid("calibration campaign summary requires at least one scenario"));
  const auto& scenarios = report.scenarios;
  auto name = [](const MeasurementCombinationCalibrationCampaignScenario& s) -> std::string_view { return s.name; };
  // The order lists scenario indices with the largest ratio first, and the ranks invert it into
  // one rank per scenario, counted from 1. Ratios 1.1, 1.4, 1.2 give the ranks 3, 1, 2.
  const auto fit_rank = rr::ranks_of(rr::rank_order(
      candidates(scenarios, name, [](const auto& s) { return s.comparison.fit_sigma_ratio_to_baseline; })));
  // Ranked by the highest ratio over the seeds, whereas the neutral test below uses the midpoint
  // of the lowest and the highest. A scenario can therefore lead this ranking and still be
  // neutral.
  const auto cal_rank = rr::ranks_of(rr::rank_order(candidates(
      scenarios, name, [](const auto& s) { return s.comparison.calibration_max_mean_sigma_star_to_sigma_ratio; })));

  MeasurementCombinationCalibrationCampaignDigest d;
  d.schema_version = kCampaignSummarySchema;
  d.source_schema_version = report.schema_version;
  d.poi = report.poi;
  d.ci_level = report.ci_level;
  d.stability = report.stability;
  d.baseline_mu_hat = report.baseline.mu_hat;
  d.baseline_sigma = report.baseline.confidence_interval.sigma;
  // Both names are taken over from the campaign's aggregate. There the interval width chose the
  // fit leader, while the rows below are ranked by the sigma ratio.
  d.dominant_fit_scenario = report.aggregate.widest_fit_interval_scenario;
  d.dominant_calibration_scenario = report.aggregate.highest_calibration_sigma_ratio_scenario;
  d.aggregate.n_scenarios = report.aggregate.n_scenarios;
  d.aggregate.max_fit_sigma_ratio_to_baseline = report.aggregate.max_fit_sigma_ratio_to_baseline;
  d.aggregate.max_calibration_mean_sigma_star_to_sigma_ratio =
      report.aggregate.max_calibration_mean_sigma_star_to_sigma_ratio;
  d.scenarios.reserve(scenarios.size());
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const auto& s = scenarios[i];
    const auto& c = s.comparison;
    MeasurementCombinationCalibrationCampaignDigestScenario row;
    row.name = s.name;
    row.n_assignments = s.assignments.size();
    row.fit_rank_by_sigma = fit_rank[i];
    row.calibration_rank_by_sigma_ratio = cal_rank[i];
    row.fit_sigma_ratio_to_baseline = c.fit_sigma_ratio_to_baseline;
    // The same ratio as a signed relative change: 1.25 becomes 0.25, and a fit narrower than the
    // baseline gives a negative number.
    row.fit_sigma_delta_from_baseline = c.fit_sigma_ratio_to_baseline - 1.0;
    row.fit_interval_width_ratio_to_baseline = c.fit_interval_width_ratio_to_baseline;
    // The midpoint of the two extremes over the seeds, not a mean over all seeds. Extremes of 1.00
    // and 1.04 give a center of 1.02 and a span of 0.04, and a single seed gives a span of 0.
    const double center =
        (c.calibration_min_mean_sigma_star_to_sigma_ratio + c.calibration_max_mean_sigma_star_to_sigma_ratio) * 0.5;
    row.calibration_mean_sigma_star_to_sigma_ratio_center = center;
    row.calibration_mean_sigma_star_to_sigma_ratio_span =
        c.calibration_max_mean_sigma_star_to_sigma_ratio - c.calibration_min_mean_sigma_star_to_sigma_ratio;
    row.calibration_min_sigma_star_ge_sigma_fraction = c.calibration_min_sigma_star_ge_sigma_fraction;
    row.bartlett_improves_mean_q_fraction = c.bartlett_improves_mean_q_fraction;
    row.supported_systematics = s.fit.diagnostics.bartlett.supported_systematics;
    const bool neutral = near_neutral(center);
    // The order of these tests matters. The double lead comes first because either single test
    // would also match it, and neutrality comes after the leads, so a leading scenario keeps its
    // dominant label even when its center is 1.
    if (row.fit_rank_by_sigma == 1 && row.calibration_rank_by_sigma_ratio == 1) {
      row.label = "dominant-fit-and-calibration";
    } else if (row.fit_rank_by_sigma == 1) {
      row.label = "dominant-fit";
    } else if (row.calibration_rank_by_sigma_ratio == 1) {
      row.label = "dominant-calibration";
    } else if (neutral) {
      row.label = "calibration-neutral";
    } else {
      // The scenario name is part of this label, so these labels differ from row to row, unlike
      // the four fixed ones above.
      row.label = "secondary:" + s.name;
    }
    // Independent of the label chosen above, so a dominant scenario with a neutral center is
    // listed here too. The number of neutral scenarios can thus exceed the number of rows labelled
    // neutral.
    if (neutral) d.aggregate.near_neutral_calibration_scenarios.push_back(s.name);
    d.scenarios.push_back(std::move(row));
  }
  // Taken from the finished list, so count and list can't disagree. The brief uses the count to
  // decide whether to flag the digest.
  d.aggregate.n_calibration_neutral_scenarios = d.aggregate.near_neutral_calibration_scenarios.size();
  return d;
}

// Prints the digest as it stands: ranks, labels and ratios were settled by the builder and are not
// worked out again. Real numbers go through fixed6, so the text carries less precision than the
// document.
Result<std::string> render_measurement_combination_calibration_campaign_digest_markdown(
    const MeasurementCombinationCalibrationCampaignDigest& d) {
  if (d.schema_version != kCampaignSummarySchema) return unsupported("calibration campaign summary", d.schema_version);
  std::string out;
  rr::append_title(out, "Measurement Combination Calibration Campaign Digest");
  rr::append_bullet(out, "POI", d.poi);
  out += "- Baseline: `mu_hat = " + rr::fixed6(d.baseline_mu_hat) + "` and `sigma = " + rr::fixed6(d.baseline_sigma) +
         "`\n";
  rr::append_bullet(out, "Dominant fit scenario", d.dominant_fit_scenario);
  rr::append_bullet(out, "Dominant calibration scenario", d.dominant_calibration_scenario);
  append_list_or_none(out, "Near-neutral calibration scenarios", d.aggregate.near_neutral_calibration_scenarios);
  // The empty line ends the bullet list. Without it a Markdown reader could take the table heading
  // as part of the last bullet.
  out += "\n";
  out +=
      "| Scenario | Label | Fit Rank | Cal Rank | Fit sigma ratio | Fit delta | Cal center | Cal span | Min "
      "sigma*>=sigma frac | Bartlett improve frac | Supported systs |\n";
  out += "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n";
  for (const auto& s : d.scenarios) {
    // The cells are matched to the headings by position alone, so a new column needs its cell, its
    // heading and its alignment mark at the same place. The row has eleven of each.
    rr::append_row(out, {s.name, s.label, rr::count_text(s.fit_rank_by_sigma),
                         rr::count_text(s.calibration_rank_by_sigma_ratio),
                         rr::fixed6(s.fit_sigma_ratio_to_baseline), rr::fixed6(s.fit_sigma_delta_from_baseline),
                         rr::fixed6(s.calibration_mean_sigma_star_to_sigma_ratio_center),
                         rr::fixed6(s.calibration_mean_sigma_star_to_sigma_ratio_span),
                         rr::fixed6(s.calibration_min_sigma_star_ge_sigma_fraction),
                         rr::fixed6(s.bartlett_improves_mean_q_fraction), rr::list_or_dash(s.supported_systematics)});
  }
  return out;
}

// ---- brief ----------------------------------------------------------------------------

Result<MeasurementCombinationCalibrationCampaignBrief> build_measurement_combination_calibration_campaign_brief(
    const Labelled<MeasurementCombinationCalibrationCampaignDigest>& summaries) {
  // Checks all inputs before building anything, so one digest with a wrong schema fails the whole
  // brief and no partial one is returned.
  auto ok = check_labelled(summaries, kCampaignSummarySchema, "calibration campaign summary",
                           "calibration campaign brief requires at least one digest");
  if (!ok) return fail(ok.error());
  MeasurementCombinationCalibrationCampaignBrief b;
  stamp(b, kCampaignBriefSchema, kCampaignSummarySchema);
  rr::PoiUnion pois;
  b.entries.reserve(summaries.size());
  // Entries and labels are appended in the order of the inputs, and the labels aren't tested for
  // duplicates.
  for (const auto& [label, s] : summaries) {
    pois.add(s.poi);
    b.aggregate.labels.push_back(label);
    if (s.aggregate.n_calibration_neutral_scenarios != 0) {
      b.aggregate.labels_with_near_neutral_calibration.push_back(label);
    }
    MeasurementCombinationCalibrationCampaignBriefEntry e;
    e.label = label;
    e.poi = s.poi;
    e.dominant_fit_scenario = s.dominant_fit_scenario;
    e.dominant_calibration_scenario = s.dominant_calibration_scenario;
    // Both maxima were found by the campaign over its scenarios and pass through the digest
    // unchanged, so the brief compares whole campaigns by their worst scenario.
    e.max_fit_sigma_ratio_to_baseline = s.aggregate.max_fit_sigma_ratio_to_baseline;
    e.max_calibration_mean_sigma_star_to_sigma_ratio = s.aggregate.max_calibration_mean_sigma_star_to_sigma_ratio;
    e.n_near_neutral_calibration_scenarios = s.aggregate.n_calibration_neutral_scenarios;
    e.near_neutral_calibration_scenarios = s.aggregate.near_neutral_calibration_scenarios;
    b.entries.push_back(std::move(e));
  }
  // The return type is spelled out because a plain lambda would return a copy of the string, and
  // the candidate's view would then point into a destroyed temporary.
  auto label = [](const MeasurementCombinationCalibrationCampaignBriefEntry& e) -> std::string_view { return e.label; };
  b.aggregate.n_artifacts = summaries.size();
  // Runs after the loop because the candidates hold views into the entries, which must be complete
  // and stay in place. The artifact with the largest ratio is named: with 1.2 for one label and
  // 1.5 for another, the second.
  b.aggregate.highest_fit_inflation_label =
      leader_name(candidates(b.entries, label, [](const auto& e) { return e.max_fit_sigma_ratio_to_baseline; }));
  b.aggregate.highest_calibration_inflation_label = leader_name(
      candidates(b.entries, label, [](const auto& e) { return e.max_calibration_mean_sigma_star_to_sigma_ratio; }));
  b.pois = pois.list();
  b.shared_poi = pois.shared();
  return b;
}

// Shows the brief without recomputing it: the leaders come from the aggregate and the rows from
// the entries, in the order the digests were given.
Result<std::string> render_measurement_combination_calibration_campaign_brief_markdown(
    const MeasurementCombinationCalibrationCampaignBrief& b) {
  if (b.schema_version != kCampaignBriefSchema) return unsupported("calibration campaign brief", b.schema_version);
  std::string out;
  rr::append_title(out, "Measurement Combination Calibration Campaign Brief");
  rr::append_poi_line(out, b.shared_poi, b.pois);
  rr::append_bullet(out, "Highest fit inflation artifact", b.aggregate.highest_fit_inflation_label);
  rr::append_bullet(out, "Highest calibration inflation artifact", b.aggregate.highest_calibration_inflation_label);
  append_list_or_none(out, "Artifacts with near-neutral calibration", b.aggregate.labels_with_near_neutral_calibration);
  out += "\n";
  out +=
      "| Label | POI | Dominant fit | Dominant calibration | Max fit sigma ratio | Max calibration ratio | "
      "Near-neutral count | Near-neutral scenarios |\n";
  out += "| --- | --- | --- | --- | ---: | ---: | ---: | --- |\n";
  for (const auto& e : b.entries) {
    rr::append_row(out, {e.label, e.poi, e.dominant_fit_scenario, e.dominant_calibration_scenario,
                         rr::fixed6(e.max_fit_sigma_ratio_to_baseline),
                         rr::fixed6(e.max_calibration_mean_sigma_star_to_sigma_ratio),
                         rr::count_text(e.n_near_neutral_calibration_scenarios),
                         rr::list_or_dash(e.near_neutral_calibration_scenarios)});
  }
  return out;
}

// ---- family report --------------------------------------------------------------------

Result<MeasurementCombinationCalibrationCampaignFamilyReport>
build_measurement_combination_calibration_campaign_family_report(
    const Labelled<MeasurementCombinationCalibrationCampaignBrief>& briefs) {
  // A family is one brief, and its artifacts are the digests behind that brief. The schema test
  // covers all briefs before the first one is reduced.
  auto ok = check_labelled(briefs, kCampaignBriefSchema, "calibration campaign brief",
                           "calibration campaign family report requires at least one brief");
  if (!ok) return fail(ok.error());
  MeasurementCombinationCalibrationCampaignFamilyReport r;
  stamp(r, kCampaignFamilyReportSchema, kCampaignBriefSchema);
  rr::PoiUnion pois;
  auto& agg = r.aggregate;
  auto entry_label =
      [](const MeasurementCombinationCalibrationCampaignBriefEntry& e) -> std::string_view { return e.label; };
  r.families.reserve(briefs.size());
  for (const auto& [label, b] : briefs) {
    // Adds all POIs of the brief, not just its shared one, so the union also covers briefs whose
    // artifacts differ in POI.
    pois.add_all(b.pois);
    agg.family_labels.push_back(label);
    MeasurementCombinationCalibrationCampaignFamilyReportEntry f;
    f.label = label;
    f.shared_poi = b.shared_poi;
    f.pois = b.pois;
    f.n_artifacts = b.aggregate.n_artifacts;
    f.artifact_labels = b.aggregate.labels;
    f.labels_with_near_neutral_calibration = b.aggregate.labels_with_near_neutral_calibration;
    f.has_mixed_pois = rr::mixes_pois(b.shared_poi, b.pois);
    if (f.has_mixed_pois) agg.families_with_mixed_pois.push_back(label);
    if (!f.labels_with_near_neutral_calibration.empty()) agg.families_with_near_neutral_calibration.push_back(label);
    // Declared inside the loop so that each family starts afresh. Declared outside, a large value
    // of one family would carry over into the next ones.
    rr::RunningMax fit_max;
    rr::RunningMax cal_max;
    for (const auto& e : b.entries) {
      fit_max.offer(e.max_fit_sigma_ratio_to_baseline);
      cal_max.offer(e.max_calibration_mean_sigma_star_to_sigma_ratio);
    }
    f.highest_fit_inflation_value = fit_max.value;
    f.highest_calibration_inflation_value = cal_max.value;
    // Without entries there is nothing to rank, so the names recorded in the brief's aggregate are
    // used. Otherwise the names are found again from the same entries that gave the two maxima,
    // which keeps each name in step with its value.
    if (b.entries.empty()) {
      f.highest_fit_inflation_artifact = b.aggregate.highest_fit_inflation_label;
      f.highest_calibration_inflation_artifact = b.aggregate.highest_calibration_inflation_label;
    } else {
      f.highest_fit_inflation_artifact = leader_name(
          candidates(b.entries, entry_label, [](const auto& e) { return e.max_fit_sigma_ratio_to_baseline; }));
      f.highest_calibration_inflation_artifact = leader_name(candidates(
          b.entries, entry_label, [](const auto& e) { return e.max_calibration_mean_sigma_star_to_sigma_ratio; }));
    }
    // Adds the count each brief states for itself: briefs with 3 and 2 artifacts make 5. An
    // artifact that occurs in two briefs counts twice.
    agg.n_total_artifacts += f.n_artifacts;
    r.families.push_back(std::move(f));
  }
  auto label =
      [](const MeasurementCombinationCalibrationCampaignFamilyReportEntry& f) -> std::string_view { return f.label; };
  agg.n_families = briefs.size();
  // Compares families by the maxima just stored, once the list is complete. The two leaders are
  // chosen separately and can be different families.
  agg.family_with_highest_fit_inflation =
      leader_name(candidates(r.families, label, [](const auto& f) { return f.highest_fit_inflation_value; }));
  agg.family_with_highest_calibration_inflation =
      leader_name(candidates(r.families, label, [](const auto& f) { return f.highest_calibration_inflation_value; }));
  r.pois = pois.list();
  r.shared_poi = pois.shared();
  return r;
}

// Prints one row per family with its two worst artifacts. They stand in separate columns because
// the fit and the calibration maximum may come from different artifacts.
Result<std::string> render_measurement_combination_calibration_campaign_family_report_markdown(
    const MeasurementCombinationCalibrationCampaignFamilyReport& r) {
  if (r.schema_version != kCampaignFamilyReportSchema) {
    return unsupported("calibration campaign family report", r.schema_version);
  }
  std::string out;
  rr::append_title(out, "Measurement Combination Calibration Campaign Family Report");
  rr::append_poi_line(out, r.shared_poi, r.pois);
  rr::append_bullet(out, "Family with highest fit inflation", r.aggregate.family_with_highest_fit_inflation);
  rr::append_bullet(out, "Family with highest calibration inflation",
                    r.aggregate.family_with_highest_calibration_inflation);
  append_list_or_none(out, "Families with mixed POIs", r.aggregate.families_with_mixed_pois);
  append_list_or_none(out, "Families with near-neutral calibration",
                      r.aggregate.families_with_near_neutral_calibration);
  out += "\n";
  out +=
      "| Family | POIs | Artifacts | Highest fit artifact | Max fit sigma ratio | Highest calibration artifact | Max "
      "calibration ratio | Mixed POIs | Near-neutral artifacts |\n";
  out += "| --- | --- | --- | --- | ---: | --- | ---: | --- | --- |\n";
  for (const auto& f : r.families) {
    rr::append_row(out, {f.label, rr::poi_cell(f.shared_poi, f.pois), rr::join(f.artifact_labels, ", "),
                         f.highest_fit_inflation_artifact, rr::fixed6(f.highest_fit_inflation_value),
                         f.highest_calibration_inflation_artifact, rr::fixed6(f.highest_calibration_inflation_value),
                         rr::yes_no(f.has_mixed_pois), rr::list_or_dash(f.labels_with_near_neutral_calibration)});
  }
  return out;
}

// ---- family matrix --------------------------------------------------------------------

Result<MeasurementCombinationCalibrationCampaignFamilyMatrix>
build_measurement_combination_calibration_campaign_family_matrix(
    const MeasurementCombinationCalibrationCampaignFamilyReport& report) {
  // The input is a single report and not a labelled list, so there is no refusal of an empty one
  // here: a report without families gives a matrix without rows or pairs.
  if (report.schema_version != kCampaignFamilyReportSchema) {
    return unsupported("calibration campaign family report", report.schema_version);
  }
  const auto& fams = report.families;
  const std::size_t n = fams.size();
  std::vector<double> joint(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The joint severity multiplies the two worst ratios of a family: 1.20 and 1.05 give 1.26.
    // They may stem from different artifacts, so the product needn't belong to any single one.
    joint[i] = fams[i].highest_fit_inflation_value * fams[i].highest_calibration_inflation_value;
  }

  auto label =
      [](const MeasurementCombinationCalibrationCampaignFamilyReportEntry& f) -> std::string_view { return f.label; };
  const auto fit_c = candidates(fams, label, [](const auto& f) { return f.highest_fit_inflation_value; });
  const auto cal_c = candidates(fams, label, [](const auto& f) { return f.highest_calibration_inflation_value; });
  // Copying the fit candidates takes over the names and their positions, and then only the values
  // are replaced. Index i thus means the same family in all three lists.
  std::vector<rr::Candidate> joint_c = fit_c;
  for (std::size_t i = 0; i < n; ++i) joint_c[i].value = joint[i];
  // The orders are kept besides the ranks because both are needed: ranks are looked up by family
  // index for the rows, orders give the name lists of the aggregate. The order 2, 0, 1 corresponds
  // to the ranks 2, 3, 1.
  const auto fit_order = rr::rank_order(fit_c);
  const auto cal_order = rr::rank_order(cal_c);
  const auto joint_order = rr::rank_order(joint_c);
  const auto fit_rank = rr::ranks_of(fit_order);
  const auto cal_rank = rr::ranks_of(cal_order);
  const auto joint_rank = rr::ranks_of(joint_order);

  MeasurementCombinationCalibrationCampaignFamilyMatrix m;
  stamp(m, kCampaignFamilyMatrixSchema, kCampaignFamilyReportSchema);
  m.shared_poi = report.shared_poi;
  m.pois = report.pois;
  m.families.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = fams[i];
    // The values fill the record by position. Several neighbours have the same type, so reordering
    // the record's fields without this list would still compile and swap numbers silently.
    m.families.push_back({f.label, f.highest_fit_inflation_value, f.highest_calibration_inflation_value, joint[i],
                          fit_rank[i], cal_rank[i], joint_rank[i], f.n_artifacts, f.has_mixed_pois});
  }
  // Must come before the reserve below, which already asks for the memory of all the relations.
  // Too many families end in a validation error here instead of a failed allocation.
  KR_TRY((check_pairs_fit<MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation>(
      fams, [](const auto& f) -> std::string_view { return f.label; }, "calibration campaign family matrix")));
  // Room for exactly the pairs built below, for example 6 for 4 families, so the list never has to
  // be copied to a larger block while it grows.
  m.pairwise.reserve(n < 2 ? 0 : n * (n - 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    // Tested once per row and not per pair, which keeps the inner loop cheap. After a cancel the
    // matrix has been handed off, so nothing may follow but the return.
    if (cancelled_during(m)) return fail(platform::cancel::cancelled_error());
    // Starting at i + 1 skips the pairing of a family with itself and gives each pair once, with
    // the earlier family on the left. For three families the pairs are 0-1, 0-2 and 1-2.
    for (std::size_t j = i + 1; j < n; ++j) {
      MeasurementCombinationCalibrationCampaignFamilyPairwiseRelation rel;
      rel.lhs = fams[i].label;
      rel.rhs = fams[j].label;
      fill_dominance(rel, fams[i].highest_fit_inflation_value, fams[j].highest_fit_inflation_value,
                     fams[i].highest_calibration_inflation_value, fams[j].highest_calibration_inflation_value, joint[i],
                     joint[j]);
      rel.same_poi_coverage = fams[i].pois == fams[j].pois;
      m.pairwise.push_back(std::move(rel));
    }
  }
  auto& agg = m.aggregate;
  agg.n_families = report.aggregate.n_families;
  // The names are copied from views into the report's families, so the report has to be intact up
  // to this point.
  agg.fit_order = rr::names_in_order(fit_c, fit_order);
  agg.calibration_order = rr::names_in_order(cal_c, cal_order);
  agg.joint_order = rr::names_in_order(joint_c, joint_order);
  // The guard covers a report without families, where reading the front element would be
  // undefined. The leader is then an empty string.
  agg.family_with_highest_joint_severity = agg.joint_order.empty() ? std::string() : agg.joint_order.front();
  agg.families_with_mixed_pois = report.aggregate.families_with_mixed_pois;
  return m;
}

// Prints the orders, the rows and the pairwise table from the finished matrix. The rows keep the
// order of the family report, so the ranks have to be read from their columns.
Result<std::string> render_measurement_combination_calibration_campaign_family_matrix_markdown(
    const MeasurementCombinationCalibrationCampaignFamilyMatrix& m) {
  if (m.schema_version != kCampaignFamilyMatrixSchema) {
    return unsupported("calibration campaign family matrix", m.schema_version);
  }
  std::string out;
  rr::append_title(out, "Measurement Combination Calibration Campaign Family Matrix");
  rr::append_poi_line(out, m.shared_poi, m.pois);
  out += "- Fit order: " + rr::backticked(m.aggregate.fit_order) + "\n";
  out += "- Calibration order: " + rr::backticked(m.aggregate.calibration_order) + "\n";
  rr::append_bullet(out, "Joint severity leader", m.aggregate.family_with_highest_joint_severity);
  out += "\n";
  out +=
      "| Family | Fit rank | Calibration rank | Joint rank | Fit sigma ratio | Calibration ratio | Joint severity | "
      "Artifacts | Mixed POIs |\n";
  out += "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n";
  for (const auto& f : m.families) {
    rr::append_row(out, {f.label, rr::count_text(f.fit_rank), rr::count_text(f.calibration_rank),
                         rr::count_text(f.joint_rank),
                         rr::fixed6(f.highest_fit_inflation_value), rr::fixed6(f.highest_calibration_inflation_value),
                         rr::fixed6(f.joint_severity_score), rr::count_text(f.n_artifacts),
                         rr::yes_no(f.has_mixed_pois)});
  }
  append_pairwise_table(out, m.pairwise);
  return out;
}

// ---- portfolio report -----------------------------------------------------------------

Result<MeasurementCombinationCalibrationCampaignPortfolioReport>
build_measurement_combination_calibration_campaign_portfolio_report(
    const Labelled<MeasurementCombinationCalibrationCampaignFamilyMatrix>& matrices) {
  // A portfolio is one family matrix under a label. At least one matrix is certain after this
  // check, which the pair count further down depends on.
  auto ok = check_labelled(matrices, kCampaignFamilyMatrixSchema, "calibration campaign family matrix",
                           "calibration campaign portfolio report requires at least one family matrix");
  if (!ok) return fail(ok.error());
  MeasurementCombinationCalibrationCampaignPortfolioReport r;
  stamp(r, kCampaignPortfolioSchema, kCampaignFamilyMatrixSchema);
  rr::PoiUnion pois;
  auto& agg = r.aggregate;
  r.entries.reserve(matrices.size());
  for (const auto& [label, m] : matrices) {
    pois.add_all(m.pois);
    agg.portfolio_labels.push_back(label);
    MeasurementCombinationCalibrationCampaignPortfolioEntry e;
    e.label = label;
    e.shared_poi = m.shared_poi;
    e.pois = m.pois;
    e.n_families = m.aggregate.n_families;
    // The leader is the first name in the matrix's joint order, so it goes with the joint maximum
    // and not necessarily with the fit or calibration maximum.
    e.family_leader = m.aggregate.family_with_highest_joint_severity;
    rr::RunningMax fit_max;
    rr::RunningMax cal_max;
    rr::RunningMax joint_max;
    // The three maxima are taken independently. Families with ratios (1.5, 1.0) and (1.1, 1.2)
    // give 1.5 for the fit, 1.2 for the calibration and 1.5 for the joint severity, not the
    // product 1.8.
    for (const auto& f : m.families) {
      fit_max.offer(f.highest_fit_inflation_value);
      cal_max.offer(f.highest_calibration_inflation_value);
      joint_max.offer(f.joint_severity_score);
    }
    e.max_fit_inflation = fit_max.value;
    e.max_calibration_inflation = cal_max.value;
    e.max_joint_severity = joint_max.value;
    e.fit_order = m.aggregate.fit_order;
    e.calibration_order = m.aggregate.calibration_order;
    e.joint_order = m.aggregate.joint_order;
    e.has_mixed_pois = rr::mixes_pois(m.shared_poi, m.pois);
    if (e.has_mixed_pois) agg.portfolios_with_mixed_pois.push_back(label);
    r.entries.push_back(std::move(e));
  }
  // A reference into the report, taken after the last entry was added. From here on the entries
  // must not change, since the candidates hold views into them.
  const auto& es = r.entries;
  auto label =
      [](const MeasurementCombinationCalibrationCampaignPortfolioEntry& e) -> std::string_view { return e.label; };
  agg.n_portfolios = matrices.size();
  agg.portfolio_with_highest_fit_inflation =
      leader_name(candidates(es, label, [](const auto& e) { return e.max_fit_inflation; }));
  agg.portfolio_with_highest_calibration_inflation =
      leader_name(candidates(es, label, [](const auto& e) { return e.max_calibration_inflation; }));
  agg.portfolio_with_highest_joint_severity =
      leader_name(candidates(es, label, [](const auto& e) { return e.max_joint_severity; }));
  // Placed before the reserve so that a list of pairs too large for memory is refused by its
  // estimated size rather than by the allocation.
  KR_TRY((check_pairs_fit<MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation>(
      es, label, "calibration campaign portfolio report")));
  // The subtraction can't wrap because the check at the top leaves at least one entry. One
  // portfolio reserves 0 pairs and three reserve 3.
  r.pairwise.reserve(es.size() * (es.size() - 1) / 2);
  for (std::size_t i = 0; i < es.size(); ++i) {
    // A cancel moves the whole report away, and es refers into it, so the function has to return
    // without reading es again.
    if (cancelled_during(r)) return fail(platform::cancel::cancelled_error());
    for (std::size_t j = i + 1; j < es.size(); ++j) {
      MeasurementCombinationCalibrationCampaignPortfolioPairwiseRelation rel;
      rel.lhs = es[i].label;
      rel.rhs = es[j].label;
      // The joint figures are the stored maxima over each portfolio's families, so a portfolio can
      // trail in the fit and the calibration difference and still lead in the joint one.
      fill_dominance(rel, es[i].max_fit_inflation, es[j].max_fit_inflation, es[i].max_calibration_inflation,
                     es[j].max_calibration_inflation, es[i].max_joint_severity, es[j].max_joint_severity);
      rel.same_poi_coverage = es[i].pois == es[j].pois;
      r.pairwise.push_back(std::move(rel));
    }
  }
  r.pois = pois.list();
  r.shared_poi = pois.shared();
  return r;
}

// Prints one row per portfolio, then the pairwise table in the layout it shares with the family
// matrix.
Result<std::string> render_measurement_combination_calibration_campaign_portfolio_markdown(
    const MeasurementCombinationCalibrationCampaignPortfolioReport& r) {
  if (r.schema_version != kCampaignPortfolioSchema) {
    return unsupported("calibration campaign portfolio", r.schema_version);
  }
  std::string out;
  rr::append_title(out, "Measurement Combination Calibration Campaign Portfolio Report");
  rr::append_poi_line(out, r.shared_poi, r.pois);
  rr::append_bullet(out, "Portfolio with highest fit inflation", r.aggregate.portfolio_with_highest_fit_inflation);
  rr::append_bullet(out, "Portfolio with highest calibration inflation",
                r.aggregate.portfolio_with_highest_calibration_inflation);
  rr::append_bullet(out, "Portfolio with highest joint severity", r.aggregate.portfolio_with_highest_joint_severity);
  out += "\n";
  out +=
      "| Portfolio | POIs | Families | Joint leader | Max fit inflation | Max calibration inflation | Max joint "
      "severity | Mixed POIs |\n";
  out += "| --- | --- | ---: | --- | ---: | ---: | ---: | --- |\n";
  for (const auto& e : r.entries) {
    rr::append_row(out, {e.label, rr::poi_cell(e.shared_poi, e.pois), rr::count_text(e.n_families), e.family_leader,
                         rr::fixed6(e.max_fit_inflation), rr::fixed6(e.max_calibration_inflation),
                         rr::fixed6(e.max_joint_severity), rr::yes_no(e.has_mixed_pois)});
  }
  append_pairwise_table(out, r.pairwise);
  return out;
}

// ---- portfolio stability --------------------------------------------------------------

Result<MeasurementCombinationCalibrationCampaignPortfolioStabilityReport>
build_measurement_combination_calibration_campaign_portfolio_stability_report(
    const Labelled<MeasurementCombinationCalibrationCampaignPortfolioReport>& portfolios) {
  // A run is one portfolio report, and the stability report asks whether leaders and orders stay
  // the same from run to run. The list can't be empty after this check.
  auto ok = check_labelled(portfolios, kCampaignPortfolioSchema, "calibration campaign portfolio",
                           "calibration campaign portfolio stability report requires at least one portfolio");
  if (!ok) return fail(ok.error());
  MeasurementCombinationCalibrationCampaignPortfolioStabilityReport r;
  stamp(r, kCampaignPortfolioStabilitySchema, kCampaignPortfolioSchema);
  rr::PoiUnion pois;
  auto& agg = r.aggregate;
  auto label =
      [](const MeasurementCombinationCalibrationCampaignPortfolioEntry& e) -> std::string_view { return e.label; };
  r.runs.reserve(portfolios.size());
  for (const auto& [run_label, p] : portfolios) {
    pois.add_all(p.pois);
    agg.run_labels.push_back(run_label);
    MeasurementCombinationCalibrationCampaignPortfolioStabilityRun run;
    run.label = run_label;
    run.shared_poi = p.shared_poi;
    run.pois = p.pois;
    run.n_portfolios = p.aggregate.n_portfolios;
    // The leaders are copied from the run's aggregate, while the orders below are ranked anew from
    // its entries, because the portfolio report's aggregate isn't read for an order.
    run.fit_leader = p.aggregate.portfolio_with_highest_fit_inflation;
    run.calibration_leader = p.aggregate.portfolio_with_highest_calibration_inflation;
    run.joint_leader = p.aggregate.portfolio_with_highest_joint_severity;
    const auto fit_c = candidates(p.entries, label, [](const auto& e) { return e.max_fit_inflation; });
    const auto cal_c = candidates(p.entries, label, [](const auto& e) { return e.max_calibration_inflation; });
    const auto joint_c = candidates(p.entries, label, [](const auto& e) { return e.max_joint_severity; });
    // Each order lists the portfolio names from the largest value to the smallest, so comparing
    // two such lists compares the rankings and ignores how far the values moved.
    run.fit_order = rr::names_in_order(fit_c, rr::rank_order(fit_c));
    run.calibration_order = rr::names_in_order(cal_c, rr::rank_order(cal_c));
    run.joint_order = rr::names_in_order(joint_c, rr::rank_order(joint_c));
    run.has_mixed_pois = rr::mixes_pois(p.shared_poi, p.pois);
    if (run.has_mixed_pois) agg.runs_with_mixed_pois.push_back(run_label);
    r.runs.push_back(std::move(run));
  }
  const auto& runs = r.runs;
  KR_TRY((check_pairs_fit<MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation>(
      runs, [](const auto& run) -> std::string_view { return run.label; },
      "calibration campaign portfolio stability report")));
  // At least one run is certain here, so the subtraction can't wrap. A single run reserves nothing
  // and builds no pairs.
  r.pairwise.reserve(runs.size() * (runs.size() - 1) / 2);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (cancelled_during(r)) return fail(platform::cancel::cancelled_error());
    const auto& a = runs[i];
    // Built once per row and reused for all runs to its right. The fit order serves as the source
    // of the run's portfolio labels.
    const std::set<std::string> labels_a(a.fit_order.begin(), a.fit_order.end());
    for (std::size_t j = i + 1; j < runs.size(); ++j) {
      const auto& b = runs[j];
      MeasurementCombinationCalibrationCampaignPortfolioStabilityPairwiseRelation rel;
      rel.lhs = a.label;
      rel.rhs = b.label;
      rel.same_poi_coverage = a.pois == b.pois;
      // Sets ignore order and duplicates. Orders A, B and B, A therefore have the same labels but
      // not the same fit order, which tells a changed ranking from a changed choice of portfolios.
      rel.same_portfolio_labels = labels_a == std::set<std::string>(b.fit_order.begin(), b.fit_order.end());
      rel.same_fit_leader = a.fit_leader == b.fit_leader;
      rel.same_calibration_leader = a.calibration_leader == b.calibration_leader;
      rel.same_joint_leader = a.joint_leader == b.joint_leader;
      rel.same_fit_order = a.fit_order == b.fit_order;
      rel.same_calibration_order = a.calibration_order == b.calibration_order;
      rel.same_joint_order = a.joint_order == b.joint_order;
      // One differing pair turns a flag false for good. With a single run there are no pairs, so
      // the three order flags keep the values the record starts with.
      agg.stable_fit_order = agg.stable_fit_order && rel.same_fit_order;
      agg.stable_calibration_order = agg.stable_calibration_order && rel.same_calibration_order;
      agg.stable_joint_order = agg.stable_joint_order && rel.same_joint_order;
      r.pairwise.push_back(std::move(rel));
    }
  }
  // The first run given is the reference, so the order of the inputs decides which run is named as
  // such.
  const auto& first = runs.front();
  agg.n_runs = runs.size();
  agg.reference_run = first.label;
  for (const auto& run : runs) {
    // Comparing each run with the first is enough: if all equal it, they also equal each other.
    // The first run is compared with itself, which changes nothing.
    agg.stable_fit_leader = agg.stable_fit_leader && run.fit_leader == first.fit_leader;
    agg.stable_calibration_leader = agg.stable_calibration_leader && run.calibration_leader == first.calibration_leader;
    agg.stable_joint_leader = agg.stable_joint_leader && run.joint_leader == first.joint_leader;
  }
  r.pois = pois.list();
  r.shared_poi = pois.shared();
  return r;
}

// The three bullets cover the fit leader, the calibration leader and the joint order. The leaders
// of each run stand in the first table, and the comparison of single pairs in the second.
Result<std::string> render_measurement_combination_calibration_campaign_portfolio_stability_markdown(
    const MeasurementCombinationCalibrationCampaignPortfolioStabilityReport& r) {
  if (r.schema_version != kCampaignPortfolioStabilitySchema) {
    return unsupported("calibration campaign portfolio stability", r.schema_version);
  }
  std::string out;
  rr::append_title(out, "Measurement Combination Calibration Campaign Portfolio Stability");
  rr::append_poi_line(out, r.shared_poi, r.pois);
  rr::append_bullet(out, "Stable fit leader", rr::yes_no(r.aggregate.stable_fit_leader));
  rr::append_bullet(out, "Stable calibration leader", rr::yes_no(r.aggregate.stable_calibration_leader));
  rr::append_bullet(out, "Stable joint order", rr::yes_no(r.aggregate.stable_joint_order));
  out += "\n";
  out += "| Run | POIs | Portfolios | Fit leader | Calibration leader | Joint leader | Mixed POIs |\n";
  out += "| --- | --- | ---: | --- | --- | --- | --- |\n";
  for (const auto& run : r.runs) {
    rr::append_row(out, {run.label, rr::poi_cell(run.shared_poi, run.pois), rr::count_text(run.n_portfolios),
                         run.fit_leader, run.calibration_leader, run.joint_leader, rr::yes_no(run.has_mixed_pois)});
  }
  // These relations hold yes or no answers instead of differences, so they need a table of their
  // own. As in the other documents, it is left out when there are no pairs.
  if (!r.pairwise.empty()) {
    out +=
        "\n| LHS | RHS | Same POIs | Same labels | Same fit leader | Same calibration leader | Same joint leader | "
        "Same fit order | Same calibration order | Same joint order |\n";
    out += "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n";
    for (const auto& p : r.pairwise) {
      // Ten cells in the order of the ten headings above. The match is by position, so both have
      // to be changed together.
      rr::append_row(out, {p.lhs, p.rhs, rr::yes_no(p.same_poi_coverage), rr::yes_no(p.same_portfolio_labels),
                           rr::yes_no(p.same_fit_leader), rr::yes_no(p.same_calibration_leader),
                           rr::yes_no(p.same_joint_leader), rr::yes_no(p.same_fit_order),
                           rr::yes_no(p.same_calibration_order), rr::yes_no(p.same_joint_order)});
    }
  }
  return out;
}

}  // namespace kr::combination
