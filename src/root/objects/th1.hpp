#pragma once
// One-dimensional histograms (TH1D, TH1F) read from the payload of their key.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "root/error.hpp"
#include "root/rbuffer.hpp"

namespace kr::root {

struct Histogram {
  std::string name;
  std::string title;
  std::vector<double> bin_edges;
  std::vector<double> bin_content;            // the n_bins in-range contents
  std::optional<std::vector<double>> sumw2;   // per-bin sums of squared weights, when stored
  std::uint64_t n_bins = 0;
  double x_min = 0.0;
  double x_max = 0.0;
  double integral = 0.0;                      // in-range contents added in bin order
};

struct HistogramWithFlows {
  std::string name;
  std::string title;
  std::vector<double> bin_edges;
  std::vector<double> bin_content;
  std::optional<std::vector<double>> sumw2;
  std::uint64_t n_bins = 0;
  double x_min = 0.0;
  double x_max = 0.0;
  double integral = 0.0;
  std::optional<double> underflow_sumw2;
  std::optional<double> overflow_sumw2;
  double underflow = 0.0;
  double overflow = 0.0;

  Histogram without_flows() &&;
};

namespace objects {

RootResult<Histogram> read_histogram(std::span<const std::uint8_t> payload, std::string_view class_name);
RootResult<HistogramWithFlows> read_histogram_with_flows(std::span<const std::uint8_t> payload,
                                                         std::string_view class_name);

// Steps over one versioned record (byte count and version, or a bare version), never
// past the end of the buffer.
RootResult<void> skip_versioned_object(RBuffer& r);

}  // namespace objects
}  // namespace kr::root
