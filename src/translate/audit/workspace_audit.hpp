#pragma once
// What a workspace JSON text holds, for pyhf and simplified-likelihood text: detects the
// format and hands the text to the matching audit. HS3 documents are refused.

#include <memory>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "translate/pyhf/workspace_audit.hpp"
#include "translate/simplified/audit.hpp"

namespace kr::translate::audit {

// The pyhf report, or the simplified-likelihood audit in its own allocation.
using WorkspaceAuditArtifact =
    std::variant<pyhf::WorkspaceAudit, std::unique_ptr<simplified::SimplifiedLikelihoodAudit>>;

// Json errors for text that does not read, NotImplemented for HS3, Validation errors of the
// simplified-likelihood rules.
Result<WorkspaceAuditArtifact> audit_workspace_json(std::string_view text);

// The chosen alternative's own members in one object, keys in ascending byte order.
nlohmann::json workspace_audit_artifact_to_json(const WorkspaceAuditArtifact& artifact);

}  // namespace kr::translate::audit
