// Markdown of a design report: the report's schema and embedded specification are checked,
// then every line is written from the report's fields (floats with three decimals).
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "design/engine.hpp"
#include "platform/number_text.hpp"

namespace kr::design {

namespace {

// The single place that sets the precision of the report's floating-point values; 0.9754 becomes
// 0.975.
std::string fixed(double v) { return platform::fixed_float(v, 3); }
// Used for the delta columns, where a plus marks a rise. Testing the sign bit instead of v < 0
// also sends -0.0 down the branch without a plus, so a plus is never put before a value that
// carries a minus sign; a positive 0.0 does get one.
std::string signed_fixed(double v) { return std::signbit(v) ? fixed(v) : "+" + fixed(v); }

// The names must match those in the JSON traits, so that both forms of a report show the same
// action. The switch has no default, which lets compilers warn when a new enumerator is not
// handled.
std::string_view action_text(RecommendedAction a) {
  switch (a) {
    case RecommendedAction::StopForSuccess:
      return "stop_for_success";
    case RecommendedAction::StopForFutility:
      return "stop_for_futility";
    case RecommendedAction::Continue:
      break;
  }
  // Reached for Continue, and also for a value outside the enumerators.
  return "continue";
}

// Collects the document in one string. Lines end with a newline, the last one included, and take
// moves the text out, so it must be the final call.
class Lines {
 public:
  // Called without an argument it writes a blank line, which Markdown needs to set tables and
  // lists apart from the text around them.
  void line(std::string_view s = {}) {
    out_.append(s);
    out_.push_back('\n');
  }
  // "| a | b |"
  void row(std::initializer_list<std::string_view> cells) {
    // The cells are views, often of temporary strings built in the call itself. Those live until
    // the end of the full expression, so the row is assembled at once and the views must not be
    // kept.
    std::string s = "| ";
    bool first = true;
    for (std::string_view c : cells) {
      if (!first) s += " | ";
      s += c;
      first = false;
    }
    s += " |";
    line(s);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Overloaded on the specification type, so the renderer can call it without knowing the family. It
// ends with a blank line, because the caller goes straight on to the next heading.
void write_priors(Lines& md, const BetaBinomialDesignSpec& spec) {
  md.line("| Arm | Prior | Prior mean |");
  md.line("| --- | --- | ---: |");
  auto prior_row = [&](std::string_view arm, const BetaPrior& p) {
    // The prior mean is alpha / (alpha + beta): a control prior with alpha 2 and beta 3 gives "|
    // Control | Beta(2.000, 3.000) | 0.400 |".
    md.row({arm, "Beta(" + fixed(p.alpha) + ", " + fixed(p.beta) + ")", fixed(p.alpha / (p.alpha + p.beta))});
  };
  prior_row("Control", spec.control_prior);
  prior_row("Treatment", spec.treatment_prior);
  md.line();
}
// Needs no mean column, as the mean is part of the prior's text. It adds the likelihood section,
// which exists only for this family and also carries the credible interval level.
void write_priors(Lines& md, const NormalNormalDesignSpec& spec) {
  md.line("| Arm | Prior |");
  md.line("| --- | --- |");
  auto prior_row = [&](std::string_view arm, const NormalPrior& p) {
    md.row({arm, "Normal(mean=" + fixed(p.mean) + ", sd=" + fixed(p.sd) + ")"});
  };
  prior_row("Control", spec.control_prior);
  prior_row("Treatment", spec.treatment_prior);
  md.line();
  md.line("### Likelihood");
  md.line();
  md.line("| Control known sd | Treatment known sd | Credible interval level |");
  md.line("| ---: | ---: | ---: |");
  md.row({fixed(spec.likelihood.known_sd_control), fixed(spec.likelihood.known_sd_treatment),
          fixed(spec.analysis.credible_interval_level)});
  md.line();
}

// Shows the credible interval level in both rows, since this family has no likelihood table to
// hold it. Unlike write_priors it leaves the closing blank line to the caller.
void write_criteria(Lines& md, const BetaBinomialDesignSpec& spec) {
  md.line("| Rule | Posterior threshold | Margin | Credible interval level |");
  md.line("| --- | ---: | ---: | ---: |");
  const std::string level = fixed(spec.analysis.credible_interval_level);
  const auto& r = spec.decision_rules;
  md.row({"Success", fixed(r.success.posterior_probability_threshold), fixed(r.success.treatment_effect_margin), level});
  md.row({"Futility", fixed(r.futility.posterior_probability_threshold), fixed(r.futility.treatment_effect_margin),
          level});
}
// Omits the interval level, which write_priors has already shown for this family.
void write_criteria(Lines& md, const NormalNormalDesignSpec& spec) {
  md.line("| Rule | Posterior threshold | Margin |");
  md.line("| --- | ---: | ---: |");
  const auto& r = spec.decision_rules;
  md.row({"Success", fixed(r.success.posterior_probability_threshold), fixed(r.success.treatment_effect_margin)});
  md.row({"Futility", fixed(r.futility.posterior_probability_threshold), fixed(r.futility.treatment_effect_margin)});
}

// The pointer parameter serves only to select the overload by family; it is null in the call and
// is not read.
std::string_view scenario_header(BetaBinomialFamily*) { return "| Scenario | Control rate | Treatment rate |"; }
std::string_view scenario_header(NormalNormalFamily*) { return "| Scenario | Control mean | Treatment mean |"; }

// Counts are printed as exact integers, while the means of the other overload are rounded to three
// decimals.
std::string observed_line(const BetaBinomialObservedData& o) {
  return "- Observed successes: control = " + std::to_string(o.control_successes) +
         ", treatment = " + std::to_string(o.treatment_successes);
}
std::string observed_line(const NormalNormalObservedData& o) {
  return "- Observed means: control = " + fixed(o.control_sample_mean) +
         ", treatment = " + fixed(o.treatment_sample_mean);
}

}  // namespace

// Returns either the whole document or an error, never partial text, because both checks come
// before the first line is written. Past those checks the stored results are printed as they
// stand; nothing is recomputed except the beta prior means.
template <class F>
Result<std::string> render_report_markdown(const DesignReport<F>& report) {
  if (report.schema_version != F::kReportSchema)
    return fail(Error::validation("schema_version must be '" + std::string(F::kReportSchema) + "', got '" +
                                  report.schema_version + "'"));
  // Passes the validation error on unchanged, so the caller sees the same message as from the
  // other engine operations.
  if (auto r = validate_spec<F>(report.design_spec); !r) return fail(r.error());
  const auto& spec = report.design_spec;
  const auto& pv = report.provenance;
  const auto& ca = report.current_analysis;
  const auto& pp = report.posterior_predictive;
  Lines md;
  md.line("# Bayesian Trial Design Report");
  md.line();
  md.line("- Family: " + std::string(F::kFamily));
  md.line("- Design ID: " + ca.design_id);
  md.line("- Stability: " + report.stability);
  // Name and version come from the report's provenance and not from the constants of the running
  // program, so an older report keeps naming the software recorded in it.
  md.line("- Software: " + pv.software_name + " " + pv.software_version);
  md.line("- Simulation: " + std::to_string(pv.n_replicates) + " replicates, seed " +
          std::to_string(pv.simulation_seed));
  md.line();
  md.line("## Provenance");
  md.line();
  md.line("- Report schema: " + report.schema_version);
  md.line("- Design schema: " + pv.design_schema_version);
  md.line("- Analysis schema: " + pv.analysis_schema_version);
  md.line("- Operating characteristics schema: " + pv.operating_characteristics_schema_version);
  md.line("- Posterior predictive schema: " + pv.posterior_predictive_schema_version);
  md.line("- Prior sensitivity campaign schema: " + pv.prior_sensitivity_campaign_schema_version);
  md.line("- Prior sensitivity report schema: " + pv.prior_sensitivity_report_schema_version);
  md.line();
  md.line("## Design Spec");
  md.line();
  md.line("### Priors");
  md.line();
  write_priors(md, spec);
  md.line("### Looks");
  md.line();
  md.line("| Look | N control | N treatment |");
  md.line("| --- | ---: | ---: |");
  for (const auto& look : spec.looks)
    md.row({look.id, std::to_string(look.n_control), std::to_string(look.n_treatment)});
  md.line();
  md.line("### Decision Criteria");
  md.line();
  write_criteria(md, spec);
  md.line();
  md.line("### Simulation Scenarios");
  md.line();
  // Passes a typed null pointer as a tag, which picks the header for the family at compile time.
  md.line(scenario_header(static_cast<F*>(nullptr)));
  md.line("| --- | ---: | ---: |");
  // Takes the scenarios from the operating characteristics, not from the specification, whose
  // simulation block is optional and would have to be tested before use.
  for (const auto& s : report.operating_characteristics.scenarios)
    md.row({s.scenario_id, fixed(s.control), fixed(s.treatment)});
  md.line();
  md.line("## Current Analysis");
  md.line();
  md.line("- Look: " + ca.look.id + " (N control = " + std::to_string(ca.look.n_control) +
          ", N treatment = " + std::to_string(ca.look.n_treatment) + ")");
  md.line(observed_line(ca.observed));
  md.line("- Recommended action: " + std::string(action_text(ca.decision.recommended_action)));
  md.line("- Posterior mean treatment effect: " + fixed(ca.posterior.effect_difference.posterior_mean));
  md.line("- Posterior Pr(effect > margin): " + fixed(ca.decision.posterior_probability_gt_margin));
  md.line();
  md.line("## Operating Characteristics");
  md.line();
  md.line("| Scenario | Success | Futility | No decision | Expected total N |");
  md.line("| --- | ---: | ---: | ---: | ---: |");
  for (const auto& s : report.operating_characteristics.scenarios)
    md.row({s.scenario_id, fixed(s.success_rate), fixed(s.futility_rate), fixed(s.no_decision_rate),
            fixed(s.expected_total_sample_size)});
  md.line();
  md.line("## Posterior Predictive Forecast");
  md.line();
  md.line("| Eventual success | Eventual futility | Eventual no decision | Expected total N | Expected remaining N |");
  md.line("| ---: | ---: | ---: | ---: | ---: |");
  md.row({fixed(pp.eventual_success_probability), fixed(pp.eventual_futility_probability),
          fixed(pp.eventual_no_decision_probability), fixed(pp.expected_total_sample_size),
          fixed(pp.expected_remaining_sample_size)});
  md.line();
  md.line("### Future Looks");
  md.line();
  // With no later look to project, a sentence replaces the table, so no header is left standing
  // without rows.
  if (pp.future_look_summaries.empty()) {
    md.line("_No future looks remain._");
  } else {
    md.line("| Future look | Stop | Success | Futility |");
    md.line("| --- | ---: | ---: | ---: |");
    for (const auto& f : pp.future_look_summaries)
      md.row({f.look_id, fixed(f.conditional_stop_probability), fixed(f.conditional_success_probability),
              fixed(f.conditional_futility_probability)});
  }
  md.line();
  md.line("## Prior Sensitivity");
  md.line();
  // Three columns share the title "Delta vs baseline"; each belongs to the column on its left. The
  // order of cells in the loop below must follow this header.
  md.line(
      "| Variant | Baseline | Action | Posterior Pr(effect > margin) | Delta vs baseline | Eventual success | "
      "Delta vs baseline | Expected total N | Delta vs baseline |");
  md.line("| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |");
  for (const auto& v : report.prior_sensitivity.variants)
    md.row({v.variant_id, v.is_baseline ? "yes" : "no", action_text(v.recommended_action),
            fixed(v.posterior_probability_gt_margin), signed_fixed(v.posterior_probability_delta_vs_baseline),
            fixed(v.eventual_success_probability), signed_fixed(v.eventual_success_probability_delta_vs_baseline),
            fixed(v.expected_total_sample_size), signed_fixed(v.expected_total_sample_size_delta_vs_baseline)});
  return md.take();
}

// The header only declares the template, so these two instantiations are what callers link
// against; a further family would need its own line as well as overloads of the helpers above.
template Result<std::string> render_report_markdown<BetaBinomialFamily>(const DesignReport<BetaBinomialFamily>&);
template Result<std::string> render_report_markdown<NormalNormalFamily>(const DesignReport<NormalNormalFamily>&);

}  // namespace kr::design
