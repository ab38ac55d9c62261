#pragma once
// The binned model built from a workspace record: parameters with their defaults and
// the measurement configuration, compiled modifiers with the ShapeSys auxiliary
// constraints, and the length checks. Every reader of a binned format (pyhf JSON,
// HistFactory XML, HS3, Arrow) reaches the model through this builder.

#include <cstdint>

#include "core/error.hpp"
#include "models/histfactory/model.hpp"

namespace kr::translate::pyhf {

struct Workspace;

// What becomes of a POI that no modifier names: refused (as pyhf refuses it), or kept as a
// free parameter the likelihood does not depend on (a background-only simplified likelihood).
enum class UnusedPoi : std::uint8_t { refuse, keep };

// Builds the model from a workspace record (every failure is a Validation error).
Result<models::histfactory::HistFactoryModel> model_from_workspace(
    const Workspace& ws, models::histfactory::NormSysInterpCode normsys_interp,
    models::histfactory::HistoSysInterpCode histosys_interp, UnusedPoi unused_poi = UnusedPoi::refuse);

}  // namespace kr::translate::pyhf
