/*
 * Reads the artifact of binned distributions, before and after a fit, from JSON. The field lists
 * form a tree: the artifact holds metadata and channels, and a channel holds its samples, its
 * ratio policy and its per-bin series. read_artifact starts the typed reader at the root, and the
 * reader finds the list of each nested record by its type. A field added to a record is read only
 * once it is also listed here.
 */
#include "viz/distributions.hpp"

#include <string_view>

namespace kr::translate::json {
namespace d = viz::distributions;
template <>
struct RecordTraits<d::ParityMode> {
  using T = d::ParityMode;
  static constexpr std::string_view type_text = "struct ParityMode";
  static constexpr std::array fields = {required<&T::threads>("threads"),
                                        required<&T::stable_ordering>("stable_ordering")};
};
template <>
struct RecordTraits<d::DistributionsInputMeta> {
  using T = d::DistributionsInputMeta;
  static constexpr std::string_view type_text = "struct DistributionsInputMeta";
  // Both digests are optional, so an input record that has neither is still accepted.
  static constexpr std::array fields = {optional_field<&T::workspace_sha256>("workspace_sha256"),
                                        optional_field<&T::fit_result_sha256>("fit_result_sha256")};
};
template <>
struct RecordTraits<d::DistributionsMeta> {
  using T = d::DistributionsMeta;
  static constexpr std::string_view type_text = "struct DistributionsMeta";
  // The input record as a whole may be missing too, unlike the tool, time and parity mode.
  static constexpr std::array fields = {required<&T::tool>("tool"), required<&T::tool_version>("tool_version"),
                                        required<&T::created_unix_ms>("created_unix_ms"),
                                        required<&T::parity_mode>("parity_mode"), optional_field<&T::input>("input")};
};
template <>
struct RecordTraits<d::DistributionsSampleSeries> {
  using T = d::DistributionsSampleSeries;
  static constexpr std::string_view type_text = "struct DistributionsSampleSeries";
  static constexpr std::array fields = {required<&T::name>("name"), required<&T::prefit_y>("prefit_y"),
                                        required<&T::postfit_y>("postfit_y")};
};
template <>
struct RecordTraits<d::RatioPolicy> {
  using T = d::RatioPolicy;
  static constexpr std::string_view type_text = "struct RatioPolicy";
  // A policy must state all three parts; no default stands in for a missing zero_policy.
  static constexpr std::array fields = {required<&T::numerator>("numerator"),
                                        required<&T::denominator>("denominator"),
                                        required<&T::zero_policy>("zero_policy")};
};
template <>
struct RecordTraits<d::BandEnvelope> {
  using T = d::BandEnvelope;
  static constexpr std::string_view type_text = "struct BandEnvelope";
  // An envelope needs both edges, so one with only `lo` is refused.
  static constexpr std::array fields = {required<&T::lo>("lo"), required<&T::hi>("hi")};
};
template <>
struct RecordTraits<d::DistributionsChannelArtifact> {
  using T = d::DistributionsChannelArtifact;
  static constexpr std::string_view type_text = "struct DistributionsChannelArtifact";
  // The order matters when a channel is written as an array: `samples` is the eighth entry, after
  // the two optional data fields, and a field inserted before it would shift it and all that
  // follow. The observed data, the totals and the ratio series are required, while the bands, the
  // stacking order and the observable label may be left out.
  static constexpr std::array fields = {
      required<&T::channel_name>("channel_name"),
      required<&T::bin_edges>("bin_edges"),
      required<&T::data_y>("data_y"),
      required<&T::data_yerr_lo>("data_yerr_lo"),
      required<&T::data_yerr_hi>("data_yerr_hi"),
      optional_field<&T::data_error_model>("data_error_model"),
      optional_field<&T::data_is_blinded>("data_is_blinded"),
      required<&T::samples>("samples"),
      optional_field<&T::stack_order>("stack_order"),
      required<&T::total_prefit_y>("total_prefit_y"),
      required<&T::total_postfit_y>("total_postfit_y"),
      optional_field<&T::mc_band_prefit>("mc_band_prefit"),
      optional_field<&T::mc_band_postfit>("mc_band_postfit"),
      optional_field<&T::mc_band_postfit_stat>("mc_band_postfit_stat"),
      required<&T::ratio_policy>("ratio_policy"),
      required<&T::ratio_y>("ratio_y"),
      required<&T::ratio_yerr_lo>("ratio_yerr_lo"),
      required<&T::ratio_yerr_hi>("ratio_yerr_hi"),
      optional_field<&T::ratio_band>("ratio_band"),
      optional_field<&T::ratio_band_stat>("ratio_band_stat"),
      optional_field<&T::observable_label>("observable_label")};
};
template <>
struct RecordTraits<d::DistributionsArtifact> {
  using T = d::DistributionsArtifact;
  static constexpr std::string_view type_text = "struct DistributionsArtifact";
  // The schema version is only read as a field here; its value is not compared with anything in
  // this reading step.
  static constexpr std::array fields = {required<&T::schema_version>("schema_version"), required<&T::meta>("meta"),
                                        required<&T::channels>("channels")};
};
}  // namespace kr::translate::json

namespace kr::viz {
// Specialized for the root record alone; the nested records are reached through it and have no
// read_artifact of their own here.
template <>
translate::json::ReadResult<distributions::DistributionsArtifact> read_artifact(std::string_view text) {
  return translate::json::read_document<distributions::DistributionsArtifact>(text, true, true);
}
}  // namespace kr::viz
