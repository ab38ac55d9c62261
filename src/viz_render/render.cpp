/*
 * Turns artifact text into a finished figure in two stages. The first picks a record type and a
 * renderer from the kind string, parses the text and draws SVG. The second wraps that, sets up
 * what the chosen output format needs before drawing starts, and converts the SVG afterwards if it
 * has to. Errors travel back as results through both stages, so a parse or layout failure reaches
 * the caller unconverted.
 */
#include "viz_render/render.hpp"

#include <optional>

#include "platform/cancel.hpp"
#include "viz/artifact.hpp"
#include "viz_render/canvas.hpp"
#include "viz_render/plots/cls_curve.hpp"
#include "viz_render/plots/contour.hpp"
#include "viz_render/plots/corr.hpp"
#include "viz_render/plots/distributions.hpp"
#include "viz_render/plots/gammas.hpp"
#include "viz_render/plots/injection.hpp"
#include "viz_render/plots/morphing.hpp"
#include "viz_render/plots/pie.hpp"
#include "viz_render/plots/profile.hpp"
#include "viz_render/plots/pulls.hpp"
#include "viz_render/plots/ranking.hpp"
#include "viz_render/plots/separation.hpp"
#include "viz_render/plots/significance.hpp"
#include "viz_render/plots/summary.hpp"
#include "viz_render/plots/uncertainty.hpp"
#include "viz_render/plots/unfolding.hpp"
#include "viz_render/plots/yields.hpp"

namespace kr::viz_render {

namespace {

// Reads the whole text as the kind's record and hands it to the kind's renderer.
template <class Artifact, class Renderer>
RenderResult<std::string> read_and_render(std::string_view text, const VizConfig& config, Renderer render) {
  // The artifact is a local that lives until the renderer has returned its string, so a renderer
  // may hold views into it while drawing, but its result must not depend on it. A parse failure
  // ends here with the reader's own message, and the renderer is not called.
  auto artifact = viz::read_artifact<Artifact>(text);
  if (!artifact) return render_error(RenderErrorKind::Deserialization, artifact.error().display());
  return render(*artifact, config);
}

}  // namespace

// Tries the kinds in turn by exact, case-sensitive comparison. Two figures answer to two names:
// "cls" and "cls_curve", and "unfolding" and "unfolded_spectrum". Both unfolding figures come from
// one namespace but have their own record types. To add a kind, pair its record with its renderer
// in a new branch before the final error; an unknown kind is rejected without parsing the text.
RenderResult<std::string> render_svg(std::string_view artifact_json, std::string_view kind, const VizConfig& config) {
  if (kind == "pulls") return read_and_render<viz::pulls::PullsArtifact>(artifact_json, config, plots::pulls::render);
  if (kind == "corr") return read_and_render<viz::corr::CorrArtifact>(artifact_json, config, plots::corr::render);
  if (kind == "distributions")
    return read_and_render<viz::distributions::DistributionsArtifact>(artifact_json, config,
                                                                      plots::distributions::render);
  if (kind == "yields") return read_and_render<viz::yields::YieldsArtifact>(artifact_json, config, plots::yields::render);
  if (kind == "pie") return read_and_render<viz::pie::PieArtifact>(artifact_json, config, plots::pie::render);
  if (kind == "gammas") return read_and_render<viz::gammas::GammasArtifact>(artifact_json, config, plots::gammas::render);
  if (kind == "summary")
    return read_and_render<viz::summary::SummaryArtifact>(artifact_json, config, plots::summary::render);
  if (kind == "separation")
    return read_and_render<viz::separation::SeparationArtifact>(artifact_json, config, plots::separation::render);
  if (kind == "uncertainty")
    return read_and_render<viz::uncertainty::UncertaintyBreakdownArtifact>(artifact_json, config,
                                                                           plots::uncertainty::render);
  if (kind == "significance")
    return read_and_render<viz::significance::SignificanceScanArtifact>(artifact_json, config,
                                                                        plots::significance::render);
  if (kind == "contour")
    return read_and_render<viz::contour::ContourArtifact>(artifact_json, config, plots::contour::render);
  if (kind == "injection")
    return read_and_render<viz::injection::InjectionArtifact>(artifact_json, config, plots::injection::render);
  if (kind == "morphing")
    return read_and_render<viz::morphing::MorphingArtifact>(artifact_json, config, plots::morphing::render);
  if (kind == "ranking")
    return read_and_render<viz::ranking::RankingArtifact>(artifact_json, config, plots::ranking::render);
  if (kind == "profile")
    return read_and_render<viz::profile::ProfileCurveArtifact>(artifact_json, config, plots::profile::render);
  if (kind == "cls" || kind == "cls_curve")
    return read_and_render<viz::cls::ClsCurveArtifact>(artifact_json, config, plots::cls_curve::render);
  if (kind == "unfolding" || kind == "unfolded_spectrum")
    return read_and_render<viz::unfolding::UnfoldedSpectrumArtifact>(artifact_json, config,
                                                                     plots::unfolding::render);
  if (kind == "response_matrix")
    return read_and_render<viz::unfolding::ResponseMatrixArtifact>(artifact_json, config,
                                                                   plots::unfolding::render_matrix);
  return render_error(RenderErrorKind::UnknownKind, std::string(kind));
}

// The order matters: format guards first, then drawing, the cancel test and the conversion. The
// format is passed on neither to the renderers nor to the parser, so what differs between formats
// is set up here.
RenderResult<std::string> render_to_bytes(std::string_view artifact_json, std::string_view kind,
                                          std::string_view format, const VizConfig& config) {
  // Our PNG and PDF drawing sets text in its own faces: no fonts cut and embedded for it.
  std::optional<SvgFontsLeftOut> no_fonts;
  // The guard is an optional so that it can be created under a condition and still live to the end
  // of the function, which covers both the drawing and the conversion. A plain local inside the if
  // would be gone before drawing began.
  if (format == "png" || format == "pdf") no_fonts.emplace();
  std::optional<PngCanvasLimit> png_limit;
  // This takes the same dpi as the conversion below, and it has to exist before the drawing
  // creates its canvas.
  if (format == "png") png_limit.emplace(config.output.dpi);
  auto svg = render_svg(artifact_json, kind, config);
  // A drawing error is returned before the cancel test, so it is reported even if a cancel came in
  // meanwhile.
  if (!svg) return svg;
  // The drawing stops short at a cancel (Ctrl-C): nothing of it is handed back.
  if (kr::platform::cancel::cancelled()) return render_error(RenderErrorKind::Cancelled, "");
  if (format == "svg") return svg;
  if (format == "png") return svg_to_png(*svg, config.output.dpi);
  if (format == "pdf") return svg_to_pdf(*svg);
  // An unknown format is found after the figure has been drawn, so a bad artifact or kind is
  // reported first. It shares the error kind of unknown figures, and the "format: " prefix tells
  // them apart.
  return render_error(RenderErrorKind::UnknownKind, "format: " + std::string(format));
}

}  // namespace kr::viz_render
