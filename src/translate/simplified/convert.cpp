/*
 * Rebuilds a flat, per-bin document as a workspace split by channel. The uncertainty model is
 * first brought to one form, a list of up/down components, either read from the basis or made by
 * factorising the covariance. The bins are then grouped by channel, and the same index list cuts
 * the signal, the background, the component templates and the observations, which keeps them
 * aligned. A single measurement naming the parameter of interest closes the workspace.
 */
#include "translate/simplified/convert.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/try.hpp"
#include "translate/simplified/factorize.hpp"
#include "translate/simplified/validate.hpp"

namespace kr::translate::simplified {
namespace {

struct ChannelBins {
  std::string name;
  std::vector<std::size_t> indices;
};

// Distinct channel texts in order of first appearance, each with its bin indices.
std::vector<ChannelBins> group_bins(const std::vector<SimplifiedLikelihoodBin>& bins) {
  std::vector<ChannelBins> groups;
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    // try_emplace leaves a known channel's position alone and gives a new one the next free slot.
    // Channels A, B, A give A with bins 0 and 2, and B with bin 1, so a channel's bins need not be
    // adjacent.
    auto [it, inserted] = position.try_emplace(bins[i].channel, groups.size());
    if (inserted) groups.push_back(ChannelBins{bins[i].channel, {}});
    groups[it->second].indices.push_back(i);
  }
  return groups;
}

// The access is unchecked: values must hold an entry for each index, so callers pass vectors with
// one entry per bin.
std::vector<double> take(const std::vector<double>& values, const std::vector<std::size_t>& indices) {
  std::vector<double> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(values[i]);
  return out;
}

}  // namespace

Result<pyhf::Workspace> simplified_to_workspace(const SimplifiedLikelihoodWorkspace& doc) {
  KR_TRY(validate_simplified_likelihood(doc));

  // Declared outside the branch because components may point into it until the loop over channels
  // ends. A basis is used in place, without a copy.
  std::vector<SimplifiedBasisComponent> factorised;
  const std::vector<SimplifiedBasisComponent>* components = nullptr;
  if (const auto* basis = std::get_if<SimplifiedBasis>(&doc.uncertainty_model)) {
    components = &basis->components;
  } else {
    auto result = factorize_covariance_workspace(doc);
    KR_TRY(result);
    factorised = std::move(result->components);
    components = &factorised;
  }

  pyhf::Workspace ws;
  for (const ChannelBins& group : group_bins(doc.bins)) {
    pyhf::Channel channel;
    channel.name = group.name;
    if (doc.signal_nominal) {
      pyhf::Sample signal;
      signal.name = std::string(kSignalSample);
      signal.data = take(*doc.signal_nominal, group.indices);
      // Carries the same name as the measurement's parameter of interest below; that match is what
      // ties the signal scale to it in each channel.
      signal.modifiers.emplace_back(pyhf::NormFactor{doc.poi.name, std::nullopt});
      channel.samples.push_back(std::move(signal));
    }
    pyhf::Sample background;
    background.name = std::string(kBackgroundSample);
    background.data = take(doc.background_nominal, group.indices);
    // A component spans the bins of all channels, so each channel gets its own slice under the
    // same name, up template first.
    for (const auto& c : *components) {
      background.modifiers.emplace_back(
          pyhf::HistoSys{c.name, pyhf::HistoSysData{take(c.hi, group.indices), take(c.lo, group.indices)}});
    }
    channel.samples.push_back(std::move(background));
    ws.channels.push_back(std::move(channel));
    ws.observations.push_back(pyhf::Observation{group.name, take(doc.observed, group.indices)});
  }

  pyhf::ParameterConfig poi;
  poi.name = doc.poi.name;
  poi.inits = {doc.poi.init};
  poi.bounds = {doc.poi.bounds};
  pyhf::Measurement measurement;
  measurement.name = std::string(kMeasurementName);
  measurement.config.poi = doc.poi.name;
  measurement.config.parameters.push_back(std::move(poi));
  ws.measurements.push_back(std::move(measurement));
  ws.version = std::string(kSchemaVersion);
  return ws;
}

}  // namespace kr::translate::simplified
