#pragma once
// The yields artifact: per channel the observed count and the pre-fit and post-fit
// yields of its samples and of their total.

#include <optional>
#include <string>
#include <vector>

#include "translate/json/reader.hpp"
#include "viz/artifact.hpp"

namespace kr::viz::yields {

struct YieldsParityMode {
  std::uint64_t threads = 0;
  bool stable_ordering = false;
};

struct YieldsMeta {
  std::string tool;
  std::string tool_version;
  translate::json::U128 created_unix_ms = 0;
  YieldsParityMode parity_mode;
};

struct YieldsSample {
  std::string name;
  double prefit = 0.0;
  double postfit = 0.0;
};

struct YieldsChannel {
  std::string channel_name;
  double data = 0.0;
  std::optional<bool> data_is_blinded;
  std::vector<YieldsSample> samples;
  double total_prefit = 0.0;
  double total_postfit = 0.0;
};

struct YieldsArtifact {
  std::string schema_version;
  YieldsMeta meta;
  std::vector<YieldsChannel> channels;
};

}  // namespace kr::viz::yields

namespace kr::viz {
template <>
translate::json::ReadResult<yields::YieldsArtifact> read_artifact(std::string_view text);
}  // namespace kr::viz
