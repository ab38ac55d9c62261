#include "design/api.hpp"

#include <utility>

#include "design/engine.hpp"
#include "design/io.hpp"

namespace kr::design {

namespace {

template <class T>
std::expected<T, std::string> read(std::string_view text) {
  auto r = read_json<T>(text);
  if (!r) return std::unexpected("Invalid JSON: " + r.error());
  return r;
}

template <class T>
TextResult written(const Result<T>& r) {
  if (!r) return std::unexpected(r.error().display());
  return write_json(*r);
}

}  // namespace

template <class F>
TextResult analyze_json(std::string_view spec_json, std::string_view observed_json) {
  auto spec = read<typename F::Spec>(spec_json);
  if (!spec) return std::unexpected(spec.error());
  auto observed = read<typename F::Observed>(observed_json);
  if (!observed) return std::unexpected(observed.error());
  return written(analyze<F>(*spec, *observed));
}

template <class F>
TextResult operating_characteristics_json(std::string_view spec_json) {
  auto spec = read<typename F::Spec>(spec_json);
  if (!spec) return std::unexpected(spec.error());
  return written(operating_characteristics<F>(*spec));
}

template <class F>
TextResult posterior_predictive_json(std::string_view spec_json, std::string_view observed_json) {
  auto spec = read<typename F::Spec>(spec_json);
  if (!spec) return std::unexpected(spec.error());
  auto observed = read<typename F::Observed>(observed_json);
  if (!observed) return std::unexpected(observed.error());
  return written(posterior_predictive<F>(*spec, *observed));
}

template <class F>
TextResult prior_sensitivity_json(std::string_view spec_json, std::string_view observed_json,
                                  std::string_view campaign_json) {
  auto spec = read<typename F::Spec>(spec_json);
  if (!spec) return std::unexpected(spec.error());
  auto observed = read<typename F::Observed>(observed_json);
  if (!observed) return std::unexpected(observed.error());
  auto campaign = read<PriorSensitivityCampaign<F>>(campaign_json);
  if (!campaign) return std::unexpected(campaign.error());
  return written(prior_sensitivity<F>(*spec, *observed, *campaign));
}

template <class F>
TextResult report_json(std::string_view spec_json, std::string_view observed_json, std::string_view campaign_json) {
  auto spec = read<typename F::Spec>(spec_json);
  if (!spec) return std::unexpected(spec.error());
  auto observed = read<typename F::Observed>(observed_json);
  if (!observed) return std::unexpected(observed.error());
  auto campaign = read<PriorSensitivityCampaign<F>>(campaign_json);
  if (!campaign) return std::unexpected(campaign.error());
  return written(design_report<F>(*spec, *observed, *campaign));
}

template <class F>
TextResult report_markdown(std::string_view report_text) {
  auto report = read<DesignReport<F>>(report_text);
  if (!report) return std::unexpected(report.error());
  auto md = render_report_markdown<F>(*report);
  if (!md) return std::unexpected(md.error().display());
  return std::move(*md);
}

#define KR_DESIGN_API(F)                                                                                 \
  template TextResult analyze_json<F>(std::string_view, std::string_view);                               \
  template TextResult operating_characteristics_json<F>(std::string_view);                               \
  template TextResult posterior_predictive_json<F>(std::string_view, std::string_view);                  \
  template TextResult prior_sensitivity_json<F>(std::string_view, std::string_view, std::string_view);   \
  template TextResult report_json<F>(std::string_view, std::string_view, std::string_view);              \
  template TextResult report_markdown<F>(std::string_view);

KR_DESIGN_API(BetaBinomialFamily)
KR_DESIGN_API(NormalNormalFamily)
#undef KR_DESIGN_API

}  // namespace kr::design
