/*
 * Checks the path from a drawn canvas to finished output bytes: SVG text goes through svg_to_png
 * or svg_to_pdf, and the results are examined as raw file contents. One small figure with a linear
 * and a logarithmic axis feeds the size, chunk and page tests, while the failure tests use
 * hand-written SVG as well. PNG data is unpacked with zlib alone, so the encoder is checked
 * without a second image decoder. Errors are compared by their displayed text, which makes the
 * wording part of what these tests hold fixed.
 */
#include "viz_render/render.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "viz_render/axes.hpp"
#include "viz_render/canvas.hpp"

namespace {

using namespace kr::viz_render;

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // PNG integers are big-endian. Each char goes through uint8_t first, because a signed char such
  // as 0x89 would otherwise sign-extend and spill ones into the higher bytes.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png[24], 8);  // 8-bit samples
  EXPECT_EQ(png[25], 6);  // RGBA
  return {be32(16), be32(20)};
}

std::string figure() {
  const VizConfig style = korvalis2026();
  auto c = Canvas::create(style.figure.width, style.figure.height);
  draw_axes(*c, PlotArea{60, 30, 400, 200}, Axis::auto_linear(0, 1, 6), Axis::auto_log(0.01, 10), style);
  return c->finish_svg();
}

TEST(VizOutput, PngSizes) {
  const std::string svg = figure();
  struct Case {
    std::uint32_t dpi, w, h;
  };
  // The sizes follow dpi / 72 with the fraction dropped: the page is 518.4 x 302.4 units, so 72
  // dpi gives 518 x 302 and 1 dpi gives 7 x 4 (from 7.2 and 4.2). At 150 dpi the height is 630 on
  // paper but 629 is expected, so switching to rounding would break this row.
  for (const Case& c : {Case{220, 1584, 924}, Case{150, 1080, 629}, Case{72, 518, 302}, Case{1, 7, 4}}) {
    const auto png = svg_to_png(svg, c.dpi);
    ASSERT_TRUE(png.has_value()) << c.dpi;
    EXPECT_EQ(png_size(*png), std::make_pair(c.w, c.h)) << c.dpi;
  }
}

// The PNG's chunks by type (IDAT chunks joined), each checked against its CRC.
std::map<std::string, std::string> png_chunks(const std::string& png) {
  std::map<std::string, std::string> out;
  // Starts after the 8-byte signature. Each chunk costs 12 bytes besides its data: length, type
  // and CRC, 4 bytes each.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
    // A length that runs past the end stops the walk before the CRC or data is read out of bounds;
    // the chunks gathered so far are still returned.
    if (at + 12 + n > png.size()) break;
    // The CRC covers the type and the data but not the length field, hence p + 4 and 4 + n bytes.
    const auto crc = static_cast<std::uint32_t>(crc32(0L, p + 4, static_cast<uInt>(4 + n)));
    const auto* c = p + 8 + n;
    EXPECT_EQ(crc, (std::uint32_t(c[0]) << 24) | (std::uint32_t(c[1]) << 16) | (std::uint32_t(c[2]) << 8) | c[3]);
    out[png.substr(at + 4, 4)] += png.substr(at + 8, n);
    at += 12 + n;
  }
  return out;
}

TEST(VizOutput, PngChunksResolutionAndRows) {
  // 150 dpi: 1080 x 629 pixels, stated as 5906 pixels a metre; every chunk's CRC holds and
  // the image data inflates to the rows (a filter byte and 4 samples a pixel), not blank.
  const auto png = svg_to_png(figure(), 150);
  ASSERT_TRUE(png.has_value());
  auto chunks = png_chunks(*png);
  // 150 / 0.0254 is 5905.5, rounded up to 5906 or 0x1712, for both axes; the final 1 marks the
  // unit as metres. The explicit length 9 keeps the zero bytes from ending the string.
  EXPECT_EQ(chunks["pHYs"], std::string("\x00\x00\x17\x12\x00\x00\x17\x12\x01", 9));
  EXPECT_TRUE(chunks.contains("IEND"));
  const uLongf expected = 629 * (1 + 4 * 1080);
  // The spare byte lets a stream that is one byte too long inflate and then fail the size
  // comparison; a longer one fails the Z_OK check.
  std::string rows(expected + 1, '\0');
  uLongf size = rows.size();
  const std::string& idat = chunks["IDAT"];
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &size, reinterpret_cast<const Bytef*>(idat.data()),
                       static_cast<uLong>(idat.size())),
            Z_OK);
  EXPECT_EQ(size, expected);
  rows.resize(size);
  EXPECT_NE(rows.find_first_not_of(std::string("\x01\xff\x00", 3)), std::string::npos);
}

TEST(VizOutput, PngFailures) {
  const std::string svg = figure();
  // Zero dpi leaves no pixels, and the others ask for too many: even 3200 dpi means 23040 x 13440
  // pixels, about 1.2 GB at 4 bytes each.
  for (std::uint32_t dpi : {0u, 4294967295u, 100000u, 3200u}) {
    const auto r = svg_to_png(svg, dpi);
    ASSERT_FALSE(r.has_value()) << dpi;
    EXPECT_EQ(r.error().display(), "PNG encoding error: failed to create pixmap");
  }
  const auto bad = svg_to_png("<svg", 72);
  ASSERT_FALSE(bad.has_value());
  // Only the start of the message is compared, so the parser's own description of the cause may
  // vary.
  EXPECT_EQ(bad.error().display().rfind("PNG encoding error: SVG data parsing failed cause ", 0), 0u);
  for (const char* sized : {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"5\"/>",
                            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"-3\" height=\"5\"/>"}) {
    EXPECT_EQ(svg_to_png(sized, 72).error().display(), "PNG encoding error: SVG has an invalid size");
    EXPECT_EQ(svg_to_pdf(sized).error().display(), "PDF conversion error: SVG has an invalid size");
  }
}

TEST(VizOutput, DeeplyNestedGroups) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">";
  for (int i = 0; i < 300; ++i) svg += "<g>";
  for (int i = 0; i < 300; ++i) svg += "</g>";
  svg += "</svg>";
  EXPECT_EQ(svg_to_png(svg, 72).error().display(), "PNG encoding error: The SVG's nesting depth is too high.");
  EXPECT_EQ(svg_to_pdf(svg).error().display(), "PDF conversion error: The SVG's nesting depth is too high.");
}

TEST(VizOutput, HatchOfAHugeAreaIsDrawnWhereVisible) {
  auto c = Canvas::create(100, 50);
  c->hatch_rect("h", Color{255, 0, 0, 1.0}, -1e9, -1e9, 2e9, 2e9, 0.01);
  const std::string svg = c->finish_svg();
  // The clock starts after the SVG is built, so the ten seconds cover just the two conversions.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(svg_to_png(svg, 72).has_value());
  EXPECT_TRUE(svg_to_pdf(svg).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(VizOutput, PdfPage) {
  const auto pdf = svg_to_pdf(figure());
  ASSERT_TRUE(pdf.has_value());
  EXPECT_EQ(pdf->rfind("%PDF-", 0), 0u);
  // The PDF page keeps the fractional size that the 72 dpi PNG cuts to 518 x 302.
  EXPECT_NE(pdf->find("/MediaBox [ 0 0 518.4 302.4 ]"), std::string::npos);
  EXPECT_NE(pdf->find("/FontFile2"), std::string::npos);  // embedded TrueType subsets
}

TEST(VizOutput, RenderEntryOrderOfErrors) {
  const VizConfig style = korvalis2026();
  // The kind, then the artifact, are judged before the format is looked at.
  const auto r = render_to_bytes("{}", "Pulls", "jpg", style);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "unknown artifact kind: Pulls");
  const auto d = render_to_bytes("{}", "pulls", "jpg", style);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(), "deserialization error: missing field `schema_version` at line 1 column 2");
  // The prefix comes from the error kind alone, and the detail is appended unchanged even when it
  // reads like a format complaint.
  EXPECT_EQ(RenderError({RenderErrorKind::UnknownKind, "format: SVG"}).display(), "unknown artifact kind: format: SVG");
}

}  // namespace
