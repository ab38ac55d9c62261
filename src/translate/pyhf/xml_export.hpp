#pragma once
// A pyhf Workspace written as HistFactory XML texts: one combination file and one channel
// file per channel, with their file names under an output prefix. Nothing is written to
// disk and no histogram is produced; the workspace's numbers appear in XML comments.

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "translate/pyhf/workspace.hpp"

namespace kr::translate::pyhf {

// (file name, text) pairs: the combination file first, then the channel files in channel
// order. Every name is escaped in the texts; a channel name that would not lie directly
// under the prefix as a file name ("/", "\", NUL, "." or "..") is refused.
Result<std::vector<std::pair<std::string, std::string>>> workspace_to_xml(const Workspace& ws,
                                                                          const std::string& output_prefix);

}  // namespace kr::translate::pyhf
