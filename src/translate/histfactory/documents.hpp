#pragma once
// The two XML documents of a HistFactory export, read into plain records exactly as
// written: the combination file (channel files and measurements) and a channel file
// (observed-data histogram, samples and their modifier elements). No ROOT file is read
// here and nothing is interpreted; absent attributes stay absent.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kr::translate::histfactory {

struct ParamSetting {
  std::optional<double> value;     // Val
  std::vector<std::string> names;  // words of the element's text
  bool is_const = false;           // Const
};

struct ConstraintTermXml {
  std::optional<double> rel_uncertainty;  // RelativeUncertainty
  std::string constraint_type;            // Type, "Gaussian" when absent
  std::vector<std::string> names;
};

struct MeasurementXml {
  std::string name;  // "default" when absent
  std::string poi;   // "mu" when absent
  std::vector<ParamSetting> param_settings;
  std::vector<ConstraintTermXml> constraint_terms;
  // Absent: no luminosity parameter; 0: one held at `lumi` without a constraint, as ROOT
  // builds it.
  std::optional<double> lumi_rel_err;
  double lumi = 1.0;          // the luminosity the histograms are scaled to
};

struct CombinationXml {
  std::vector<std::string> inputs;  // channel file paths as written
  std::vector<MeasurementXml> measurements;
};

struct StatErrorConfigXml {
  std::optional<double> rel_error_threshold;
  std::string constraint_type;  // "Poisson" when absent
};

struct DataRef {
  std::string histo_name;
  std::optional<std::string> input_file;
  std::optional<std::string> histo_path;
};

namespace modifier_xml {
struct NormFactor {
  std::string name;
  double val = 1.0;
  double low = 0.0;
  double high = 10.0;
};
struct OverallSys {
  std::string name;
  double low = 1.0;
  double high = 1.0;
};
struct HistoSys {
  std::string name;
  std::string histo_name_high;
  std::string histo_name_low;
  std::optional<std::string> histo_path_high;
  std::optional<std::string> histo_path_low;
  std::optional<std::string> input_file_high;
  std::optional<std::string> input_file_low;
};
struct ShapeSys {
  std::string name;
  std::string constraint_type;
  std::optional<std::string> histo_name;
  std::optional<std::string> histo_path;
  std::optional<std::string> input_file;
};
struct ShapeFactor {
  std::string name;
};
struct StatError {
  std::optional<std::string> histo_name;
  std::optional<std::string> histo_path;
  std::optional<std::string> input_file;
};
}  // namespace modifier_xml

using ModifierXml = std::variant<modifier_xml::NormFactor, modifier_xml::OverallSys, modifier_xml::HistoSys,
                                 modifier_xml::ShapeSys, modifier_xml::ShapeFactor, modifier_xml::StatError>;

struct SampleXml {
  std::string name;
  std::string histo_name;
  std::vector<ModifierXml> modifiers;
  std::optional<std::string> input_file;
  std::optional<std::string> histo_path;
  bool normalize_by_theory = false;
};

struct ChannelXml {
  std::optional<StatErrorConfigXml> stat_error_config;
  std::string name;
  DataRef data;
  std::vector<SampleXml> samples;
  std::optional<std::string> input_file;
  std::optional<std::string> histo_path;
};

// Read the file at `path`; every failure is an Xml error.
Result<CombinationXml> parse_combination(const std::string& path);
Result<ChannelXml> parse_channel(const std::string& path);

}  // namespace kr::translate::histfactory
