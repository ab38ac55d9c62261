// Plot rendering: render_viz.
#include <cstdint>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "registry.hpp"
#include "viz_render/config.hpp"
#include "viz_render/render.hpp"

#ifdef KR_PY_TEST_HOOKS
#include <cmath>
#include <vector>

#include "viz_render/axes.hpp"
#include "viz_render/canvas.hpp"
#include "viz_render/legend.hpp"
#endif

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace vr = kr::viz_render;

// Pointer and length are passed together because PNG and PDF output can hold zero bytes, where a
// C-string constructor would stop early.
nb::bytes to_bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

// Being noreturn lets callers dereference their result right after the failure check. Rendering
// failures surface as RuntimeError, while a bad configuration in render_viz becomes ValueError.
[[noreturn]] void raise_render_error(const vr::RenderError& err) {
  raise_python(PyExc_RuntimeError, err.display());
}

// Every Python argument becomes a plain C++ value before drawing starts. The lambda below runs
// without the interpreter lock, so it must touch no Python object; it reads just these locals,
// which outlive the call.
nb::bytes render_viz(nb::handle artifact_obj, nb::handle kind_obj, nb::handle format_obj, nb::handle config_obj,
                     nb::handle dpi_obj) {
  const std::string artifact = arg_str(artifact_obj, "artifact_json");
  const std::string kind = arg_str(kind_obj, "kind");
  const std::string format = arg_str(format_obj, "format");
  const std::optional<std::string> config_yaml = arg_opt_str(config_obj, "config_yaml");
  const std::optional<std::uint32_t> dpi = arg_opt_u32(dpi_obj, "dpi");
  auto config = vr::resolve_config(config_yaml);
  if (!config) raise_value_error(config.error().display());
  // Applied after the configuration is resolved, so an explicit dpi argument wins over the one in
  // the YAML; when it is None the resolved value stays.
  if (dpi) config->output.dpi = *dpi;
  // Large figures take seconds: drawn without the lock, and Ctrl-C stops them.
  auto out = run_interruptible([&] { return vr::render_to_bytes(artifact, kind, format, *config); });
  if (!out) raise_render_error(out.error());
  return to_bytes(*out);
}

#ifdef KR_PY_TEST_HOOKS

// Figures drawn with the canvas, axes, legend and header alone, for the tests that
// compare our raster with a browser's rendering of the same SVG.
std::string test_figure(const std::string& name) {
  // A local copy, so the changes made for the "log" figure do not reach the others.
  vr::VizConfig style = vr::korvalis2026();
  if (name == "log") {
    style.axes.tick_direction = "out";
    style.grid.show = false;
    style.experiment.status = "";
  }
  auto canvas = vr::Canvas::create(style.figure.width, style.figure.height);
  if (!canvas) raise_render_error(canvas.error());
  // Margins are 62 left, 16 right, 30 top and 42 bottom. A 600 by 400 figure would leave a plot
  // area of 522 by 328.
  const vr::PlotArea area{62, 30, style.figure.width - 62 - 16, style.figure.height - 30 - 42};
  const vr::Color observed = style.colors.observed;
  const vr::Color expected = style.colors.expected;
  auto map_x = [&](const vr::Axis& a, double v) { return area.x + a.fraction(v) * area.w; };
  // SVG y grows downwards, so the fraction is subtracted from the bottom edge: larger values land
  // at smaller y.
  auto map_y = [&](const vr::Axis& a, double v) { return area.bottom() - a.fraction(v) * area.h; };
  if (name == "axes") {
    vr::Axis xa = vr::Axis::auto_linear(0.0, 1.0, 6);
    vr::Axis ya = vr::Axis::auto_linear(-2.5, 7.3, 5);
    xa.label = "\xCE\xBC (signal strength)";
    ya.label = "\xCF\x83 / events";
    vr::draw_experiment_header(*canvas, area, style);
    vr::draw_axes(*canvas, area, xa, ya, style);
    std::vector<double> xs, lo, hi;
    std::vector<vr::Point> curve;
    // 41 points cover x from 0 to 1 inclusive. At x = 0 the curve is 6 - 1.5 = 4.5 and its band
    // runs from 3.7 to 5.3, inside the -2.5 to 7.3 given to the y axis.
    for (int i = 0; i <= 40; ++i) {
      const double x = i / 40.0;
      const double y = 6.0 * std::exp(-3.0 * x) - 1.5 + 2.0 * x;
      xs.push_back(map_x(xa, x));
      lo.push_back(map_y(ya, y - 0.8));
      hi.push_back(map_y(ya, y + 0.8));
      curve.emplace_back(map_x(xa, x), map_y(ya, y));
    }
    canvas->fill_between(xs, lo, hi, vr::ShapeStyle{style.colors.band_1sigma, std::nullopt, 0.0, 0.8});
    canvas->polyline(curve, vr::LineStyle{std::string("6 3"), expected, 1.5});
    // The clip starts after the band and curve, so it covers the error bars, markers and hatch. It
    // must be popped before the legend, or the legend would be clipped as well.
    canvas->push_clip(area.x, area.y, area.w, area.h);
    for (int i = 0; i < 6; ++i) {
      const double x = 0.1 + 0.16 * i;
      // Points sit off the curve by turns: 0.3 below for even i, 0.4 above for odd i. x runs from
      // 0.1 to 0.9.
      const double y = 6.0 * std::exp(-3.0 * x) - 1.5 + 2.0 * x + (i % 2 ? 0.4 : -0.3);
      canvas->error_bar(vr::LineStyle{std::nullopt, observed, 1.0}, map_x(xa, x), map_y(ya, y - 0.6),
                        map_y(ya, y + 0.6), 4);
      // The third value is 3 for even i and 0 for odd i, and the last flag is set for i = 1 and 5,
      // so the six markers show three different styles.
      canvas->marker(vr::MarkerStyle{observed, 3.0, static_cast<std::uint8_t>(i % 2 ? 0 : 3), i % 4 == 1},
                     map_x(xa, x), map_y(ya, y));
    }
    canvas->hatch_rect("band_hatch", style.colors.signal, map_x(xa, 0.62), map_y(ya, 1.0), 60, 30, 4);
    canvas->pop_clip();
    // In the band label the literal is split before the digit 1, because a hex escape takes every
    // hex digit that follows and would swallow it.
    vr::draw_legend(*canvas, area,
                    {{"Observed", vr::LegendEntry::Marker{observed}},
                     {"Expected", vr::LegendEntry::Line{expected, std::string("6 3")}},
                     {"\xC2\xB1" "1\xCF\x83 band", vr::LegendEntry::Box{style.colors.band_1sigma}},
                     {"Signal", vr::LegendEntry::Hatch{style.colors.signal}}},
                    style.font.size);
  } else if (name == "log") {
    vr::Axis xa = vr::Axis::auto_linear(100.0, 1000.0, 6);
    vr::Axis ya = vr::Axis::auto_log(0.002, 50.0);
    xa.label = "m [GeV]";
    ya.label = "Events / bin";
    vr::draw_experiment_header(*canvas, area, style);
    vr::draw_axes(*canvas, area, xa, ya, style);
    std::vector<vr::Point> steps;
    for (int i = 0; i < 18; ++i) {
      const double x0 = 100.0 + 50.0 * i;
      // The added 0.004 keeps the tail above the axis minimum of 0.002, and a log axis needs
      // positive values. The steps fall from 40.004 at i = 0 to about 0.049 at i = 17.
      const double v = 40.0 * std::exp(-i / 2.5) + 0.004;
      // Two points at one height draw the flat top of a bin, and the jump to the next bin's first
      // point draws the vertical edge. 18 bins of width 50 fill 100 to 1000.
      steps.emplace_back(map_x(xa, x0), map_y(ya, v));
      steps.emplace_back(map_x(xa, x0 + 50.0), map_y(ya, v));
    }
    canvas->polyline(steps, vr::LineStyle{std::nullopt, style.colors.signal, 1.2});
    canvas->polygon({{map_x(xa, 500), map_y(ya, 1.0)}, {map_x(xa, 600), map_y(ya, 10.0)}, {map_x(xa, 700), map_y(ya, 1.0)}},
                    vr::ShapeStyle{expected.with_alpha(0.35), expected, 1.0, 1.0});
    // The path is in canvas coordinates and skips the axis mapping. The arc's ends are about 55.9
    // apart, more than twice the radius of 25, so by SVG's rule the radius is scaled up to about
    // 27.95.
    canvas->push(vr::svg::Path{vr::ShapeStyle{style.colors.band_2sigma, observed, 0.8, 0.9},
                               "M380.00,80.00 L430.00,80.00 A25.00,25.00 0 0 1 380.00,105.00Z"});
    vr::draw_legend(*canvas, area, {{"Signal", vr::LegendEntry::Line{style.colors.signal, std::nullopt}}},
                    style.font.size);
  } else if (name == "text") {
    const vr::Color black{0, 0, 0, 1.0};
    const vr::TextAnchor anchors[] = {vr::TextAnchor::Start, vr::TextAnchor::Middle, vr::TextAnchor::End};
    const vr::TextBaseline baselines[] = {vr::TextBaseline::Auto, vr::TextBaseline::Central,
                                          vr::TextBaseline::Hanging};
    // The anchor changes by column and the baseline by row; rows 1 and 2 also set one style flag
    // each.
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const double x = 90.0 + 170.0 * i;
        const double y = 50.0 + 60.0 * j;
        // A grey guide line through the text's y makes its baseline offset visible.
        canvas->push(vr::svg::Line{vr::LineStyle{std::nullopt, vr::Color{200, 200, 200, 1.0}, 0.5}, x - 60, y,
                                   x + 60, y});
        vr::svg::Text t{std::nullopt, "Fit \xCE\xBC=1.2 \xCF\x83", black, 12.0, anchors[i], baselines[j],
                        j == 1, j == 2, x, y};
        canvas->push(std::move(t));
      }
    }
    canvas->push(vr::svg::Text{-90.0, "rotated \xE2\x81\xBB\xC2\xB9", black, 11.0, vr::TextAnchor::Middle,
                               vr::TextBaseline::Auto, false, false, 30.0, 150.0});
    // Holds <, & and both kinds of quote, which need care in SVG because it is XML.
    canvas->push(vr::svg::Text{std::nullopt, "a<b & \"c\" 'd' \xE2\x88\x9As = 13.6 TeV, 140 fb\xE2\x81\xBB\xC2\xB9",
                               vr::Color{17, 24, 39, 0.55}, 14.0, vr::TextAnchor::Start, vr::TextBaseline::Auto,
                               false, false, 60.0, 250.0});
  } else if (name == "marks") {
    // Combining circumflexes over Greek letters (no anchors in the face) and over a Latin
    // one (anchored by the face), each alone at a large size, in the three faces.
    const char* texts[] = {"\xCE\xB8\xCC\x82", "\xCE\xBC\xCC\x82", "a\xCC\x82"};
    // The text changes by column and the face by row, at x = 40, 200, 360 and y = 70, 160, 250.
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        canvas->push(vr::svg::Text{std::nullopt, texts[i], vr::Color{0, 0, 0, 1.0}, 48.0, vr::TextAnchor::Start,
                                   vr::TextBaseline::Auto, j == 1, j == 2, 40.0 + 160.0 * i, 70.0 + 90.0 * j});
      }
    }
  } else {
    // Reached after the canvas exists, so a failure to create it is reported ahead of an unknown
    // name.
    raise_value_error("unknown test figure: " + name);
  }
  return canvas->finish_svg();
}

void register_viz_test_hooks(nb::module_& m) {
  // Returns a std::string, which the included string caster turns into a Python str; the
  // conversion hooks below return bytes.
  m.def("_viz_test_figure", [](nb::handle name) { return test_figure(arg_str(name, "name")); }, param("name"));
  m.def(
      "_viz_svg_to_png",
      [](nb::handle svg, nb::handle dpi) {
        auto out = vr::svg_to_png(arg_str(svg, "svg"), arg_u32(dpi, "dpi"));
        if (!out) raise_render_error(out.error());
        return to_bytes(*out);
      },
      param("svg"), param("dpi"));
  m.def(
      "_viz_svg_to_pdf",
      [](nb::handle svg) {
        auto out = vr::svg_to_pdf(arg_str(svg, "svg"));
        if (!out) raise_render_error(out.error());
        return to_bytes(*out);
      },
      param("svg"));
  m.def(
      "_viz_font_file",
      [](nb::handle face) {
        // The remainder keeps the cast within 0 to 2, so a face of 4 selects face 1 instead of
        // raising.
        const auto f = vr::font_file(static_cast<vr::FontFace>(arg_u32(face, "face") % 3));
        return nb::bytes(reinterpret_cast<const char*>(f.data()), f.size());
      },
      param("face"));
  m.def(
      "_viz_measure_text",
      [](nb::handle face, nb::handle text, nb::handle size) {
        auto font = vr::FontHandle::embedded();
        if (!font) raise_render_error(font.error());
        const auto m = font->measure_text(static_cast<vr::FontFace>(arg_u32(face, "face") % 3),
                                          arg_str(text, "text"), arg_f64(size, "size"));
        // Tests unpack this by position: width, height, ascent.
        return nb::make_tuple(m.width, m.height, m.ascent);
      },
      param("face"), param("text"), param("size"));
}

#endif  // KR_PY_TEST_HOOKS

}  // namespace

void register_viz(nb::module_& m) {
  // The handler takes bare handles, from which nanobind cannot derive useful types, so the
  // signature is written out. Its names and defaults must be kept in step with the nb::arg entries
  // by hand.
  m.def("render_viz", &render_viz, param("artifact_json"), param("kind"), nb::arg("format") = "svg",
        nb::arg("config_yaml").none() = nb::none(), nb::arg("dpi").none() = nb::none(),
        nb::sig("def render_viz(artifact_json: str, kind: str, format: str = 'svg', config_yaml: str | None = None, "
                "dpi: int | None = None) -> bytes"),
        "Native visualisation renderer: draws a plot artifact and returns the figure as bytes in the "
        "requested format (svg, pdf or png).");
#ifdef KR_PY_TEST_HOOKS
  register_viz_test_hooks(m);
#endif
}

}  // namespace kr::py
