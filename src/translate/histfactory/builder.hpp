#pragma once
// A HistFactory export (combination file, channel files, ROOT histograms) turned into a
// canonical pyhf Workspace, and the bin edges of every channel's observed-data histogram.
// Relative paths resolve against a base directory: the caller's, else the combination
// file's directory. ROOT files opened during one call are closed when it returns.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "root/file.hpp"
#include "translate/histfactory/documents.hpp"
#include "translate/pyhf/workspace.hpp"

namespace kr::translate::histfactory {

// Open ROOT files of one call, keyed by resolved path (compared component by component).
using FileCache = std::map<std::filesystem::path, root::RootFile>;

struct NormFactorSetting {
  double val = 1.0;
  double low = 0.0;
  double high = 10.0;
};

// The base directory of a call for the combination file `xml_path`.
std::string base_directory(const std::string& xml_path, const std::optional<std::string>& basedir);
// `path` joined to `base`: absolute paths and an empty base leave it as it is.
std::string join_to_base(const std::string& base, const std::string& path);
// The file an InputFile text means: as written (joined to the base) when it exists, else
// its file name inside the base directory when that exists, else the joined path.
std::string resolve_input_file_path(const std::string& base, const std::string& input_file);

Result<root::Histogram> resolve_and_read_histogram(const std::string& histo_name,
                                                   const std::optional<std::string>& histo_path,
                                                   const std::optional<std::string>& input_file,
                                                   const std::string& base, FileCache& cache);

// One measurement element with the NormFactor settings and Gamma constraints collected
// over all channels.
pyhf::Measurement measurement_from_xml(const MeasurementXml& m,
                                       const std::map<std::string, NormFactorSetting>& norm_factor_settings,
                                       const std::map<std::string, double>& gamma_constraints);

Result<pyhf::Workspace> from_xml_with_basedir(const std::string& xml_path,
                                              const std::optional<std::string>& basedir = std::nullopt);

Result<std::unordered_map<std::string, std::vector<double>>> bin_edges_by_channel_from_xml_with_basedir(
    const std::string& xml_path, const std::optional<std::string>& basedir = std::nullopt);

}  // namespace kr::translate::histfactory
