#pragma once
// The binned model built from a workspace record: parameters with their defaults and
// the measurement configuration, compiled modifiers with the ShapeSys auxiliary
// constraints, and the length checks. Every reader of a binned format (pyhf JSON,
// HistFactory XML, HS3, Arrow) reaches the model through this builder.

#include "core/error.hpp"
#include "models/histfactory/model.hpp"

namespace kr::translate::pyhf {

struct Workspace;

// Builds the model from a workspace record (every failure is a Validation error).
Result<models::histfactory::HistFactoryModel> model_from_workspace(
    const Workspace& ws, models::histfactory::NormSysInterpCode normsys_interp,
    models::histfactory::HistoSysInterpCode histosys_interp);

}  // namespace kr::translate::pyhf
