/*
 * Builds a complete one-channel workspace from plain per-bin lists, in place of reading one from
 * JSON. Both public functions check their input in the same order: an empty signal, then list
 * lengths against the signal, then the values. Only after that do they call one_channel, which
 * relies on equal lengths and checks nothing itself. The two results differ only in the modifier
 * attached to the background sample.
 */
#include "translate/pyhf/simplemodels.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "platform/number_text.hpp"

namespace kr::translate::pyhf {

namespace {

// Gives no value when the lengths agree. With two signal bins and three in bkg the text is "bkg
// length (3) != signal length (2)".
std::optional<std::string> length_fault(const std::vector<double>& signal, const std::vector<double>& other,
                                        const char* other_name) {
  if (other.size() == signal.size()) return std::nullopt;
  return std::string(other_name) + " length (" + std::to_string(other.size()) + ") != signal length (" +
         std::to_string(signal.size()) + ")";
}

// Yields and their uncertainties are counts: a NaN, an infinity or a negative entry would
// only fail later, when the workspace is read into a model, far from the list that held it.
std::optional<std::string> value_fault(const std::vector<double>& values, const char* name) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The finiteness test is needed for positive infinity, which passes the comparison with zero;
    // NaN fails both. Zero is accepted.
    if (std::isfinite(values[i]) && values[i] >= 0.0) continue;
    return std::string(name) + "[" + std::to_string(i) + "] must be finite and non-negative, got " +
           kr::platform::plain_float(values[i]);
  }
  return std::nullopt;
}

// Checks the lists in the order given, so the first bad entry of the earliest list is the one
// reported. N is deduced from the caller's array.
template <std::size_t N>
std::optional<std::string> first_value_fault(const std::pair<const std::vector<double>*, const char*> (&lists)[N]) {
  for (const auto& [values, name] : lists) {
    if (auto fault = value_fault(*values, name)) return fault;
  }
  return std::nullopt;
}

// Precondition: `bkg` has at least as many entries as `signal`, because the observation loop
// indexes both by the signal's length.
Workspace one_channel(const std::vector<double>& signal, const std::vector<double>& bkg, Modifier background) {
  Workspace ws;
  Channel channel{"singlechannel", {}};
  // This name must equal the parameter of interest in the measurement below, or the fit parameter
  // would not scale the signal.
  channel.samples.push_back(Sample{"signal", signal, {NormFactor{"mu", std::nullopt}}});
  channel.samples.push_back(Sample{"background", bkg, {std::move(background)}});
  ws.channels.push_back(std::move(channel));

  // The observation is tied to its channel by name, so the two literals must stay the same.
  Observation observation{"singlechannel", {}};
  observation.data.reserve(signal.size());
  // The observed counts are the exact sum of both samples, that is the expectation at mu = 1:
  // signal {5, 10} over bkg {50, 60} gives {55, 70}.
  for (std::size_t i = 0; i < signal.size(); ++i) observation.data.push_back(signal[i] + bkg[i]);
  ws.observations.push_back(std::move(observation));

  ws.measurements.push_back(Measurement{"Measurement", MeasurementConfig{"mu", {}}});
  ws.version = "1.0.0";
  return ws;
}

}  // namespace

// The up and down lists become the two variations of a single histosys, so one parameter moves all
// background bins together.
std::expected<Workspace, std::string> correlated_background(const std::vector<double>& signal,
                                                            const std::vector<double>& bkg,
                                                            const std::vector<double>& bkg_up,
                                                            const std::vector<double>& bkg_down) {
  if (signal.empty()) return std::unexpected(std::string("signal must not be empty"));
  if (auto fault = length_fault(signal, bkg, "bkg")) return std::unexpected(std::move(*fault));
  if (auto fault = length_fault(signal, bkg_up, "bkg_up")) return std::unexpected(std::move(*fault));
  if (auto fault = length_fault(signal, bkg_down, "bkg_down")) return std::unexpected(std::move(*fault));
  // The pairs only point at the caller's lists, which outlive this call, so nothing is copied for
  // the check.
  const std::pair<const std::vector<double>*, const char*> lists[] = {
      {&signal, "signal"}, {&bkg, "bkg"}, {&bkg_up, "bkg_up"}, {&bkg_down, "bkg_down"}};
  if (auto fault = first_value_fault(lists)) return std::unexpected(std::move(*fault));
  return one_channel(signal, bkg, HistoSys{"corr_bkguncrt", HistoSysData{bkg_up, bkg_down}});
}

// Here the uncertainties go into a shapesys, where each bin has its own parameter, so bins vary
// independently.
std::expected<Workspace, std::string> uncorrelated_background(const std::vector<double>& signal,
                                                              const std::vector<double>& bkg,
                                                              const std::vector<double>& bkg_uncertainty) {
  if (signal.empty()) return std::unexpected(std::string("signal must not be empty"));
  if (auto fault = length_fault(signal, bkg, "bkg")) return std::unexpected(std::move(*fault));
  if (auto fault = length_fault(signal, bkg_uncertainty, "bkg_uncertainty")) {
    return std::unexpected(std::move(*fault));
  }
  const std::pair<const std::vector<double>*, const char*> lists[] = {
      {&signal, "signal"}, {&bkg, "bkg"}, {&bkg_uncertainty, "bkg_uncertainty"}};
  if (auto fault = first_value_fault(lists)) return std::unexpected(std::move(*fault));
  return one_channel(signal, bkg, ShapeSys{"uncorr_bkguncrt", bkg_uncertainty});
}

}  // namespace kr::translate::pyhf
