#pragma once
// The pyhf workspace records: channels of samples with their modifiers, the observed
// counts per channel, and the measurements. Every binned input format is turned into a
// Workspace before a model is built. Fields are in declared order, which is the JSON key
// order of the writer and the element order of a record given as a JSON array.
//
// Code that builds records directly represents an absent optional field exactly as the
// reader does: an empty list, false, or no value.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "translate/json/read_error.hpp"
#include "translate/pyhf/modifiers.hpp"

namespace kr::translate::pyhf {

struct Sample {
  std::string name;
  std::vector<double> data;  // nominal yield per bin
  std::vector<Modifier> modifiers;
  bool operator==(const Sample&) const = default;
};

struct Channel {
  std::string name;
  std::vector<Sample> samples;
  bool operator==(const Channel&) const = default;

  // The compact text of this channel alone, exactly as it stands in the compact text of
  // a workspace.
  std::string to_compact_json() const;
};

struct Observation {
  std::string name;          // the channel it belongs to
  std::vector<double> data;  // observed count per bin
  bool operator==(const Observation&) const = default;
};

struct ConstraintSpec {
  std::string type;
  std::optional<double> rel_uncertainty;
  bool operator==(const ConstraintSpec&) const = default;
};

struct ParameterConfig {
  std::string name;
  std::vector<double> inits;
  std::vector<std::array<double, 2>> bounds;  // (lower, upper) pairs
  bool fixed = false;
  std::vector<double> auxdata;
  std::vector<double> sigmas;
  std::optional<ConstraintSpec> constraint;
  bool operator==(const ParameterConfig&) const = default;
};

struct MeasurementConfig {
  std::string poi;  // name of the parameter of interest
  std::vector<ParameterConfig> parameters;
  bool operator==(const MeasurementConfig&) const = default;
};

struct Measurement {
  std::string name;
  MeasurementConfig config;
  bool operator==(const Measurement&) const = default;
};

struct Workspace {
  std::vector<Channel> channels;
  std::vector<Observation> observations;
  std::vector<Measurement> measurements;
  std::optional<std::string> version;
  bool operator==(const Workspace&) const = default;

  // pyhf JSON text, pretty (two-space indentation) or compact (no whitespace). Writing
  // never fails; non-finite numbers are written as null.
  std::string to_pretty_json() const;
  std::string to_compact_json() const;
};

// Reads pyhf JSON text into a Workspace, or gives the JSON reader's error (message with
// line and column). Nothing partly read is returned.
json::ReadResult<Workspace> parse_workspace_json(std::string_view text);

}  // namespace kr::translate::pyhf
