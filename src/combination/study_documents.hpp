#pragma once
// The JSON documents of the studies: the scenario-study input, and the calibration,
// calibration-study, scenario-study and calibration-campaign reports, written by the
// rules of the combination documents (pretty, keys in declaration order, non-finite
// numbers as the texts "NaN", "inf" and "-inf").

#include <string>
#include <string_view>

#include "combination/records.hpp"
#include "translate/json/read_error.hpp"

namespace kr::combination {

translate::json::ReadResult<MeasurementCombinationScenarioStudySpec> read_scenario_study_spec_document(
    std::string_view text);

std::string write_study_document(const MeasurementCombinationCalibrationReport& report);
std::string write_study_document(const MeasurementCombinationCalibrationStudyReport& report);
std::string write_study_document(const MeasurementCombinationScenarioStudyReport& report);
std::string write_study_document(const MeasurementCombinationCalibrationCampaignReport& report);

}  // namespace kr::combination
