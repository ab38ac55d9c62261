/*
 * Picks the audit for a workspace text by its detected format and wraps the result in a variant,
 * which the second function turns into JSON. The two audits have their own error types, converted
 * here to the core error.
 */
#include "translate/audit/workspace_audit.hpp"

#include <nlohmann/json.hpp>

#include "core/try.hpp"
#include "translate/detect/detect.hpp"
#include "translate/json/reader.hpp"
#include "translate/simplified/schema.hpp"

namespace kr::translate::audit {

Result<WorkspaceAuditArtifact> audit_workspace_json(std::string_view text) {
  using detect::WorkspaceFormat;
  switch (detect::detect_format(text)) {
    case WorkspaceFormat::Hs3:
      return fail(Error::not_implemented(
          "workspace audit supports pyhf or simplified-likelihood JSON; HS3 is not supported"));
    case WorkspaceFormat::Simplified: {
      auto doc = simplified::parse_simplified_likelihood(text);
      if (!doc) return fail(doc.error().to_core_error());
      auto report = simplified::audit_simplified_likelihood(*doc);
      KR_TRY(report);
      return WorkspaceAuditArtifact(std::make_unique<simplified::SimplifiedLikelihoodAudit>(std::move(*report)));
    }
    case WorkspaceFormat::Pyhf:
    // Text of no known format goes the pyhf way too, so malformed JSON gets its error from the
    // reader below and not from the detection.
    case WorkspaceFormat::Unknown:
      break;
  }
  auto value = json::read_document<json::Value>(text);
  if (!value) return fail(value.error().to_core_error());
  return WorkspaceAuditArtifact(pyhf::workspace_audit(value->get()));
}

nlohmann::json workspace_audit_artifact_to_json(const WorkspaceAuditArtifact& artifact) {
  if (const auto* report = std::get_if<pyhf::WorkspaceAudit>(&artifact)) return pyhf::workspace_audit_to_json(*report);
  // The variant has just two alternatives, so this must be the other one; its pointer is
  // dereferenced unchecked and must not be null.
  return simplified::audit_to_json(*std::get<std::unique_ptr<simplified::SimplifiedLikelihoodAudit>>(artifact));
}

}  // namespace kr::translate::audit
