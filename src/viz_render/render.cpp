#include "viz_render/render.hpp"

namespace kr::viz_render {

RenderResult<std::string> render_svg(std::string_view artifact_json, std::string_view kind, const VizConfig& config) {
  // Plot renderers register here by kind as they land.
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
