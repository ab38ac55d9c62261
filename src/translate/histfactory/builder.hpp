#pragma once
// A HistFactory export (combination file, channel files, ROOT histograms) turned into a
// canonical pyhf Workspace, and the bin edges of every channel's observed-data histogram.
// Relative paths resolve as hist2workspace resolves them, from the working folder, with the
// combination file's folder as the fallback (see SearchFolders). ROOT files opened during one call are closed when it returns.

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

// The folders a relative path of an export is looked for in, in order: the process's working
// folder, where hist2workspace reads them from (or a base folder the caller names instead),
// then the top file's folder.
struct SearchFolders {
  std::optional<std::string> named;  // the caller's base folder; absent: the working folder
  std::string top;                   // the top file's folder ("" for the working folder)
};
SearchFolders search_folders(const std::string& xml_path, const std::optional<std::string>& basedir);

// The folder of the combination file `xml_path` ("" when it has none), or `basedir`.
std::string base_directory(const std::string& xml_path, const std::optional<std::string>& basedir);
// `path` joined to `base`: absolute paths and an empty base leave it as it is.
std::string join_to_base(const std::string& base, const std::string& path);
// The file a relative path written in an export means: the first of the search folders that
// holds it; for a ROOT file (`by_file_name`) then its file name alone in those folders (an
// export whose ROOT files were moved beside it). Absolute paths, and paths that only one
// candidate can mean, are returned as they are, for the open to report; otherwise, when no
// candidate exists, the error names each one looked for.
Result<std::string> locate(const SearchFolders& folders, const std::string& written, bool by_file_name,
                           Error (*make)(std::string), std::string_view verb);

Result<root::Histogram> resolve_and_read_histogram(const std::string& histo_name,
                                                   const std::optional<std::string>& histo_path,
                                                   const std::optional<std::string>& input_file,
                                                   const SearchFolders& folders, FileCache& cache);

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
