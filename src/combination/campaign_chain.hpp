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

Result<CampaignDigest> summarize_calibration_campaign(const campaign_input::Report& report);
Result<std::string> render_campaign_digest_markdown(const CampaignDigest& digest);

Result<CampaignBrief> build_campaign_brief(const Labelled<CampaignDigest>& summaries);
Result<std::string> render_campaign_brief_markdown(const CampaignBrief& brief);

Result<CampaignFamilyReport> build_campaign_family_report(const Labelled<CampaignBrief>& briefs);
Result<std::string> render_campaign_family_report_markdown(const CampaignFamilyReport& report);

Result<CampaignFamilyMatrix> build_campaign_family_matrix(const CampaignFamilyReport& report);
Result<std::string> render_campaign_family_matrix_markdown(const CampaignFamilyMatrix& matrix);

Result<CampaignPortfolioReport> build_campaign_portfolio_report(const Labelled<CampaignFamilyMatrix>& matrices);
Result<std::string> render_campaign_portfolio_markdown(const CampaignPortfolioReport& report);

Result<CampaignStabilityReport> build_campaign_portfolio_stability_report(
    const Labelled<CampaignPortfolioReport>& portfolios);
Result<std::string> render_campaign_portfolio_stability_markdown(const CampaignStabilityReport& report);

}  // namespace kr::combination
