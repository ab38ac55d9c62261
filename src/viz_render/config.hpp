#pragma once
// The plot style: its sections, the default theme, and the reading of a YAML style
// text laid over that theme.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "viz_render/color.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render {

struct FigureConfig {
  double width = 518.4;
  double height = 302.4;
};

struct FontConfig {
  double size = 10.0;
  double label_size = 11.0;
  double tick_size = 8.5;
};

struct AxesConfig {
  std::string tick_direction = "in";
  bool show_top_ticks = true;
  bool show_right_ticks = true;
  double tick_length = 5.0;
  double minor_tick_length = 3.0;
};

struct GridConfig {
  bool show = true;
  Color color = Color::hex("#CBD5E1");
  double alpha = 0.55;
};

struct ExperimentConfig {
  std::string name = "KORVALIS";
  std::string status = "Internal";
  double sqrt_s_tev = 13.6;
  double lumi_fb_inv = 140.0;
};

struct ColorsConfig {
  Color observed = Color::hex("#111827");
  Color expected = Color::hex("#1D4ED8");
  Color band_1sigma = Color::hex("#7BD389");
  Color band_2sigma = Color::hex("#F2D95C");
  Color signal = Color::hex("#DC2626");
  Color positive_pull = Color::hex("#1D4ED8");
  Color negative_pull = Color::hex("#DC2626");
};

struct ChannelConfig {
  bool blinded = false;
};

struct OutputConfig {
  std::string format = "svg";
  std::uint32_t dpi = 220;
};

struct DistributionsConfig {
  bool show_mc_band = true;
  std::string band_hatch = "////";
  std::pair<double, double> ratio_y_range{0.5, 1.5};
};

struct RankingConfig {
  std::optional<std::uint64_t> top_n;
  std::string poi_label = "\xCE\xBC";  // μ
};

struct PullsConfig {
  std::optional<std::uint64_t> max_nps;
};

struct CorrConfig {
  std::string order = "group_base";
  std::string cmap = "RdBu_r";
};

struct VizConfig {
  std::string theme = "korvalis2026";
  FigureConfig figure;
  FontConfig font;
  AxesConfig axes;
  GridConfig grid;
  ExperimentConfig experiment;
  ColorsConfig colors;
  std::string palette = "hep2026";
  std::unordered_map<std::string, Color> sample_colors;
  std::unordered_map<std::string, ChannelConfig> channels;
  OutputConfig output;
  DistributionsConfig distributions;
  RankingConfig ranking;
  PullsConfig pulls;
  CorrConfig corr;
};

// The default theme.
VizConfig korvalis2026();

// The default theme without a style text; otherwise the YAML style laid key by key over
// the default theme. Failures are Config errors carrying the reader's message.
RenderResult<VizConfig> resolve_config(const std::optional<std::string>& style);

}  // namespace kr::viz_render
