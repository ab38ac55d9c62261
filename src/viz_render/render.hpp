#pragma once
// The render entry: an artifact drawn to SVG by its kind's renderer, then returned as
// SVG text or converted to PNG or PDF.

#include <cstdint>
#include <string>
#include <string_view>

#include "viz_render/config.hpp"
#include "viz_render/error.hpp"

namespace kr::viz_render {

// Parses the artifact text into the kind's record and draws it. A kind that no renderer
// handles is the UnknownKind error naming it.
RenderResult<std::string> render_svg(std::string_view artifact_json, std::string_view kind, const VizConfig& config);

// render_svg, then the figure in `format` ("svg", "png" or "pdf", exactly).
RenderResult<std::string> render_to_bytes(std::string_view artifact_json, std::string_view kind,
                                          std::string_view format, const VizConfig& config);

// The SVG documents of the canvas drawn with cairo using only the embedded Inter faces:
// a PNG at dpi/72 pixels per unit on white, and a one-page PDF of 72 units per inch.
RenderResult<std::string> svg_to_png(std::string_view svg, std::uint32_t dpi);
// Whether svg_to_png draws a document of this width and height (in units) at `dpi`: a raster
// beyond its pixel limits is refused with the PNG error kPixmapRefused.
bool png_fits(double width, double height, std::uint32_t dpi);
inline constexpr const char* kPixmapRefused = "failed to create pixmap";
RenderResult<std::string> svg_to_pdf(std::string_view svg);

}  // namespace kr::viz_render
