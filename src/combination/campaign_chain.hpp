#pragma once
// The campaign chain: a stored calibration-campaign report is condensed into a summary;
// labelled summaries into a brief; labelled briefs into a family report; a family report
// into a family matrix; labelled matrices into a portfolio report; labelled portfolio
// reports into a portfolio stability report. Each step checks the schema of its inputs
// and builds a new record; each document also renders as Markdown.
//
// Rankings use the report toolkit (report_rank.hpp): larger first under the IEEE 754
// total order, ties by name bytes, and a rank is the 1-based position, so repeated
// names or labels are ranked by position.

#include <string>

#include "combination/campaign_chain_records.hpp"
#include "core/error.hpp"

namespace kr::combination {

Result<MeasurementCombinationCalibrationCampaignDigest> summarize_measurement_combination_calibration_campaign(
    const campaign_input::Report& report);
Result<std::string> render_measurement_combination_calibration_campaign_digest_markdown(
    const MeasurementCombinationCalibrationCampaignDigest& digest);

Result<MeasurementCombinationCalibrationCampaignBrief> build_measurement_combination_calibration_campaign_brief(
    const Labelled<MeasurementCombinationCalibrationCampaignDigest>& summaries);
Result<std::string> render_measurement_combination_calibration_campaign_brief_markdown(
    const MeasurementCombinationCalibrationCampaignBrief& brief);

Result<MeasurementCombinationCalibrationCampaignFamilyReport>
build_measurement_combination_calibration_campaign_family_report(
    const Labelled<MeasurementCombinationCalibrationCampaignBrief>& briefs);
Result<std::string> render_measurement_combination_calibration_campaign_family_report_markdown(
    const MeasurementCombinationCalibrationCampaignFamilyReport& report);

Result<MeasurementCombinationCalibrationCampaignFamilyMatrix>
build_measurement_combination_calibration_campaign_family_matrix(
    const MeasurementCombinationCalibrationCampaignFamilyReport& report);
Result<std::string> render_measurement_combination_calibration_campaign_family_matrix_markdown(
    const MeasurementCombinationCalibrationCampaignFamilyMatrix& matrix);

Result<MeasurementCombinationCalibrationCampaignPortfolioReport>
build_measurement_combination_calibration_campaign_portfolio_report(
    const Labelled<MeasurementCombinationCalibrationCampaignFamilyMatrix>& matrices);
Result<std::string> render_measurement_combination_calibration_campaign_portfolio_markdown(
    const MeasurementCombinationCalibrationCampaignPortfolioReport& report);

Result<MeasurementCombinationCalibrationCampaignPortfolioStabilityReport>
build_measurement_combination_calibration_campaign_portfolio_stability_report(
    const Labelled<MeasurementCombinationCalibrationCampaignPortfolioReport>& portfolios);
Result<std::string> render_measurement_combination_calibration_campaign_portfolio_stability_markdown(
    const MeasurementCombinationCalibrationCampaignPortfolioStabilityReport& report);

}  // namespace kr::combination
