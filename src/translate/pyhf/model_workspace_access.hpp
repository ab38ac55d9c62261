#pragma once
// A flat, read-only view of a workspace record as the model builder reads it. The
// view points into the record (which must outlive it); only the builder's inputs are
// there: modifier data by kind, observations, and the first measurement.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/histfactory/model.hpp"
#include "translate/pyhf/model_build.hpp"

namespace kr::translate::pyhf {
struct Workspace;
}

namespace kr::translate::pyhf::access {

enum class Kind : std::uint8_t {
  NormFactor,
  NormSys,
  HistoSys,
  ShapeSys,
  ShapeFactor,
  StatError,
  Lumi,
  TemplateMorphing,
  Unknown,
};

struct ModifierView {
  Kind kind = Kind::Unknown;
  std::string_view name;
  double hi = 0.0;                                           // NormSys
  double lo = 0.0;                                           // NormSys
  const std::vector<double>* hi_data = nullptr;              // HistoSys
  const std::vector<double>* lo_data = nullptr;              // HistoSys
  const std::vector<double>* values = nullptr;               // ShapeSys, StatError
  const std::vector<std::vector<double>>* coefficients = nullptr;  // TemplateMorphing
  std::string unknown_type;                                  // Unknown: the "type" text, else "?"
  std::string unknown_name;                                  // Unknown: the "name" text, else "?"
};

struct SampleView {
  std::string_view name;
  const std::vector<double>* data = nullptr;
  std::vector<ModifierView> modifiers;
};

struct ChannelView {
  std::string_view name;
  std::vector<SampleView> samples;
};

struct ObservationView {
  std::string_view name;
  const std::vector<double>* data = nullptr;
};

struct ConstraintView {
  std::string_view type;
  std::optional<double> rel_uncertainty;
};

struct ParameterConfigView {
  std::string_view name;
  const std::vector<double>* inits = nullptr;
  std::vector<std::array<double, 2>> bounds;
  bool fixed = false;
  const std::vector<double>* auxdata = nullptr;
  const std::vector<double>* sigmas = nullptr;
  std::optional<ConstraintView> constraint;
};

struct MeasurementView {
  std::string_view poi;
  std::vector<ParameterConfigView> parameters;
};

struct WorkspaceView {
  std::vector<ChannelView> channels;
  std::vector<ObservationView> observations;
  std::optional<MeasurementView> measurement;  // the first measurement only
};

WorkspaceView view_of(const Workspace& ws);

// The builder over a view (model_from_workspace is this over view_of).
Result<models::histfactory::HistFactoryModel> build_model(const WorkspaceView& view,
                                                          models::histfactory::NormSysInterpCode normsys_interp,
                                                          models::histfactory::HistoSysInterpCode histosys_interp,
                                                          UnusedPoi unused_poi = UnusedPoi::refuse);

}  // namespace kr::translate::pyhf::access
