#include "viz_render/render.hpp"

#include "viz/artifact.hpp"
#include "viz_render/plots/cls_curve.hpp"
#include "viz_render/plots/corr.hpp"
#include "viz_render/plots/distributions.hpp"
#include "viz_render/plots/profile.hpp"
#include "viz_render/plots/pulls.hpp"
#include "viz_render/plots/ranking.hpp"
#include "viz_render/plots/yields.hpp"

namespace kr::viz_render {

namespace {

// Reads the whole text as the kind's record and hands it to the kind's renderer.
template <class Artifact, class Renderer>
RenderResult<std::string> read_and_render(std::string_view text, const VizConfig& config, Renderer render) {
  auto artifact = viz::read_artifact<Artifact>(text);
  if (!artifact) return render_error(RenderErrorKind::Deserialization, artifact.error().display());
  return render(*artifact, config);
}

}  // namespace

RenderResult<std::string> render_svg(std::string_view artifact_json, std::string_view kind, const VizConfig& config) {
  if (kind == "pulls") return read_and_render<viz::pulls::PullsArtifact>(artifact_json, config, plots::pulls::render);
  if (kind == "corr") return read_and_render<viz::corr::CorrArtifact>(artifact_json, config, plots::corr::render);
  if (kind == "distributions")
    return read_and_render<viz::distributions::DistributionsArtifact>(artifact_json, config,
                                                                      plots::distributions::render);
  if (kind == "yields") return read_and_render<viz::yields::YieldsArtifact>(artifact_json, config, plots::yields::render);
  if (kind == "ranking")
    return read_and_render<viz::ranking::RankingArtifact>(artifact_json, config, plots::ranking::render);
  if (kind == "profile")
    return read_and_render<viz::profile::ProfileCurveArtifact>(artifact_json, config, plots::profile::render);
  if (kind == "cls" || kind == "cls_curve")
    return read_and_render<viz::cls::ClsCurveArtifact>(artifact_json, config, plots::cls_curve::render);
  return render_error(RenderErrorKind::UnknownKind, std::string(kind));
}

RenderResult<std::string> render_to_bytes(std::string_view artifact_json, std::string_view kind,
                                          std::string_view format, const VizConfig& config) {
  auto svg = render_svg(artifact_json, kind, config);
  if (!svg) return svg;
  if (format == "svg") return svg;
  if (format == "png") return svg_to_png(*svg, config.output.dpi);
  if (format == "pdf") return svg_to_pdf(*svg);
  return render_error(RenderErrorKind::UnknownKind, "format: " + std::string(format));
}

}  // namespace kr::viz_render
