#pragma once
// JSON forms of the report documents: the stored campaign and scenario-study reports (read
// only), the six documents of the campaign chain and the four solver-parity documents
// (read and written). The rules are those of the combination documents: object or array
// form, unknown keys skipped, every field required except `shared_poi` and the q*
// differences (null or absent gives none), non-finite floats written as "NaN", "inf" and
// "-inf" and read back.

#include <string>
#include <string_view>

#include "combination/campaign_chain_records.hpp"
#include "combination/solver_parity_records.hpp"
#include "core/error.hpp"
#include "translate/json/read_error.hpp"

namespace kr::combination {

// Reads one whole document of a report record type (MeasurementCombinationCalibrationCampaignReport,
// MeasurementCombinationScenarioStudyReport, a chain document or a solver-parity document).
template <class T>
translate::json::ReadResult<T> read_report_document(std::string_view text);

// Reads a stored campaign or scenario-study report as read_report_document does (the same
// checks, messages and positions), but keeps of each fit only what the campaign summary and
// the solver comparisons read of it: mu_hat, the confidence interval, chi2, converged, the
// optimizer method and the Bartlett q* and supported systematics. The fits are read into
// one scratch record reused from fit to fit, which spares their sequences and long texts.
template <class T>
translate::json::ReadResult<T> read_stored_report_lean(std::string_view text);

// Reads a campaign summary as read_report_document does, every row checked, but keeps no
// row (`scenarios` stays empty): what a brief reads of it.
translate::json::ReadResult<MeasurementCombinationCalibrationCampaignDigest> read_digest_head(std::string_view text);

// Writes a chain or solver-parity document as pretty JSON (two-space indentation, no
// final newline).
template <class T>
std::string write_report_document(const T& record);

// write_report_document into `text` for the documents with a pairwise list (family matrix,
// portfolio and stability reports), which stops at a cancel request with
// cancel::cancelled_error(); `text` then holds the part written, for the caller to drop.
template <class T>
Result<void> write_report_document_or_cancel(const T& record, std::string& text);

}  // namespace kr::combination
