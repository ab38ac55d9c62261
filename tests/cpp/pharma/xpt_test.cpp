/*
 * Tests the SAS transport writer and reader against each other and against fixed bytes, from
 * single IBM floating-point numbers up to whole files. Most file tests write a small valid
 * dataset, then cut, patch or extend its bytes and read it again, so their offsets depend on the
 * layout pinned in FileLayout. That layout is built from 80-byte records, with blanks filling up
 * the last one of a block. Several tests cover what follows from this padding: which rows at the
 * end count as data and where the next member begins.
 */
#include "pharma/xpt/xpt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kr::pharma::xpt;
using Bytes = std::vector<std::uint8_t>;
using Ibm = std::array<std::uint8_t, 8>;

// The length is what the descriptor asks for; the writer still stores a numeric as 8 bytes, as the
// round trip shows.
XptVariable num(std::string name, std::uint64_t length = 8) {
  return {std::move(name), "", "", length, XptVarType::Numeric};
}
XptVariable chr(std::string name, std::uint64_t length) {
  return {std::move(name), "", "", length, XptVarType::Character};
}

// A refusal is a non-fatal failure and gives empty bytes, which the reader then reports as an
// unexpected end of file.
Bytes write(const std::vector<XptDataset>& ds) {
  auto r = write_xpt_bytes(ds);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : Bytes{};
}

std::vector<XptDataset> read_ok(const Bytes& b) {
  auto r = read_xpt_bytes(b);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : std::vector<XptDataset>{};
}

std::string read_error(const Bytes& b) {
  auto r = read_xpt_bytes(b);
  return r ? "ok" : r.error().display();
}

// Does no bounds check: from + n must lie within b, so the file size is asserted before the layout
// is read.
std::string text_at(const Bytes& b, std::size_t from, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()) + from, n);
}

// Overwrites in place and leaves the size alone, so later offsets stay valid. The text must fit
// between at and the end of b.
void put_text(Bytes& b, std::size_t at, std::string_view text) { std::memcpy(b.data() + at, text.data(), text.size()); }

// Byte vectors of the IBM format (System/370 Principles of Operation, hexadecimal floating point).
TEST(Xpt, IbmBytes) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0x2E is the character '.', the code of an ordinary missing value, followed by a zero fraction.
  const Ibm missing{0x2E, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    double x;
    Ibm bytes;
  };
  // The first byte is the sign bit and a power of 16 offset by 64; the rest is a fraction. For
  // -2.5, 0xC1 is the sign plus 65, so 16^1, and 0x28/256 is 0.15625, which times 16 is 2.5.
  // Values too large or too small for this format become missing, not the nearest number.
  const std::vector<Case> cases = {
      {1.0, {0x41, 0x10, 0, 0, 0, 0, 0, 0}},
      {0.5, {0x40, 0x80, 0, 0, 0, 0, 0, 0}},
      {-2.5, {0xC1, 0x28, 0, 0, 0, 0, 0, 0}},
      {100.0, {0x42, 0x64, 0, 0, 0, 0, 0, 0}},
      {0.0, {}},
      {-0.0, {}},  // a sign bit with a zero fraction would be read as a missing code
      {std::numeric_limits<double>::quiet_NaN(), missing},
      {inf, missing},
      {-inf, missing},  // 0xAE... would read as a tiny negative number elsewhere
      {1e76, missing},
      {-1e76, missing},
      {1e-80, missing},
      {-std::numeric_limits<double>::denorm_min(), missing},
  };
  for (const auto& c : cases) EXPECT_EQ(ieee_to_ibm(c.x), c.bytes) << c.x;
}

// The 56-bit fraction loses at most three leading bits to its first hexadecimal digit, which
// leaves the 53 a double needs, so equality is exact. The fixed seed repeats the same values on
// each run.
TEST(Xpt, IbmRoundTripIsExactInRange) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t mant = rng() & ((std::uint64_t{1} << 52) - 1);
    // The biased exponent runs from 764 to 1270, so the draw is never a zero, a subnormal, an
    // infinity or a NaN.
    const std::uint64_t exp = 1023 - 259 + rng() % (248 + 259);  // 2^-259 .. 2^247
    const std::uint64_t sign = rng() & 1;
    const double x = std::bit_cast<double>((sign << 63) | (exp << 52) | mant);
    const Ibm b = ieee_to_ibm(x);
    ASSERT_EQ(ibm_to_ieee(b), x) << x;
  }
  // The extremes of the IBM range.
  const double largest = std::ldexp(1.0, 252) * (1.0 - std::ldexp(1.0, -53));
  EXPECT_EQ(ibm_to_ieee(ieee_to_ibm(largest)), largest);
  // 2^-260 is 1/16 times 16^-64, the smallest normalized number; the next double below it is
  // written as missing and not with a leading zero digit.
  EXPECT_EQ(ibm_to_ieee(ieee_to_ibm(std::ldexp(1.0, -260))), std::ldexp(1.0, -260));
  EXPECT_EQ(ieee_to_ibm(std::ldexp(1.0, 252))[0], 0x2E);
  EXPECT_EQ(ieee_to_ibm(std::nextafter(std::ldexp(1.0, -260), 0.0))[0], 0x2E);
}

TEST(Xpt, FileLayout) {
  // With no datasets, the library header and its two records remain: three times 80 bytes.
  EXPECT_EQ(write({}).size(), 240u);
  XptDataset ds{"DEMOGRAPHICS", "A label", {num("A"), num("B")}, {{1.0, 2.0}}};
  const Bytes b = write({ds});
  // Library records, member header, descriptor header, two member records, namestr
  // header, 280 + 40 bytes of namestr, observation header, 16 + 64 bytes of data.
  ASSERT_EQ(b.size(), 1120u);
  // The 140 near the end is the size of one variable descriptor, the stride used for the offsets
  // below.
  EXPECT_EQ(text_at(b, 240, 80), "HEADER RECORD*******MEMBER  HEADER RECORD!!!!!!!000000000000000001600000000140  ");
  EXPECT_EQ(text_at(b, 320, 80), "HEADER RECORD*******DSCRPTR HEADER RECORD!!!!!!!000000000000000000000000000000  ");
  // The dataset name is cut to its 8-byte field.
  EXPECT_EQ(text_at(b, 400, 16), "SAS     DEMOGRAP");
  EXPECT_EQ(text_at(b, 480, 80), "01JAN26:00:00:00" + std::string(16, ' ') + "A label" + std::string(41, ' '));
  // The variable count is the four digits at offset 54 of this record, byte 614 of the file, which
  // ReaderMessages patches. Four digits are also why 9999 variables is the limit.
  EXPECT_EQ(text_at(b, 560, 80), "HEADER RECORD*******NAMESTR HEADER RECORD!!!!!!!000000000200000000000000000000  ");
  EXPECT_EQ(b[640 + 140 + 7], 1);  // the second variable is number 1
  EXPECT_EQ(text_at(b, 960, 13), "HEADER RECORD");
  EXPECT_EQ(Bytes(b.begin() + 1040, b.begin() + 1048), Bytes({0x41, 0x10, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(text_at(b, 1056, 64), std::string(64, ' '));
}

TEST(Xpt, RoundTripKeepsWhatTheFormatHolds) {
  XptDataset a{"LONGNAME9", std::string(45, 'L'), {chr("USUBJID", 6), num("DV"), num("LEN4", 4)}, {}};
  a.variables[0].label = "Subject";
  a.variables[1].format = "BEST12";
  // Each row loses something known: trailing blanks but not leading ones, text beyond 6 bytes, the
  // sign of zero, a number out of range, and the difference between a missing and an empty string.
  a.data = {{std::string("  x  "), 1.5, XptMissing{}},
            {std::string("abcdefgh"), -0.0, 1e76},
            {std::string(""), 0.0, 0.0},
            {XptMissing{}, 0.0, 0.0}};
  // Two rows of zeros take 16 bytes, and the 64 blanks after them would make eight more rows. Zero
  // bytes are not blanks, which is how the reader tells them apart.
  XptDataset b{"B", "", {num("X")}, {{0.0}, {0.0}}};
  const auto back = read_ok(write({a, b}));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, "LONGNAME");
  EXPECT_EQ(back[0].label, std::string(40, 'L'));
  EXPECT_EQ(back[0].variables[0].label, "Subject");
  EXPECT_EQ(back[0].variables[1].format, "BEST12");
  EXPECT_EQ(back[0].variables[2].length, 8u);  // numerics are always written as 8 bytes
  const std::vector<std::vector<XptValue>> expected = {
      {std::string("  x"), 1.5, XptMissing{}},
      {std::string("abcdef"), 0.0, XptMissing{}},
      {std::string(""), 0.0, 0.0},
      {std::string(""), 0.0, 0.0},  // a row of zeros and blanks at the end is data, not padding
  };
  EXPECT_EQ(back[0].data, expected);
  EXPECT_EQ(back[1].data.size(), 2u);
}

TEST(Xpt, TrailingBlankRowsArePadding) {
  // Four rows of 4 bytes leave 64 blank bytes in the record, so the fourth row merges with 16
  // blank rows of padding.
  XptDataset ds{"C", "", {chr("S", 4)}, {{std::string("a")}, {std::string("")}, {std::string("b")}, {std::string("")}}};
  const auto back = read_ok(write({ds}));
  ASSERT_EQ(back.size(), 1u);
  // The last blank row cannot be told from padding; the inner one is kept.
  EXPECT_EQ(back[0].data.size(), 3u);
}

TEST(Xpt, ReadsThePublishedAndTheOlderMemberLayout) {
  XptDataset ds{"DS", "The label", {num("X")}, {{2.0}}};
  Bytes b = write({ds});
  // Without the descriptor header and with the label at the start of the second record.
  b.erase(b.begin() + 320, b.begin() + 400);
  std::memset(b.data() + 400, ' ', 80);
  put_text(b, 400, "Old label");
  const auto back = read_ok(b);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].label, "Old label");
  EXPECT_EQ(back[0].data, (std::vector<std::vector<XptValue>>{{2.0}}));
}

TEST(Xpt, ShortNumericsArePaddedWithZeros) {
  XptDataset ds{"DS", "", {num("X")}, {{1.0}}};
  Bytes b = write({ds});
  // One 140-byte descriptor is padded to 160, so it runs from 640 to 800; the observation header
  // follows, and data starts at 880.
  const std::size_t namestr = 640, data = 880;
  // Halving the length turns the 8 bytes of one row into two rows of 4. The second, 0x42 0x64
  // 0x80, is 0x64.80 in hexadecimal, or 100.5, once the missing low bytes are taken as zeros.
  b[namestr + 5] = 4;  // length 4
  const std::uint8_t rows[] = {0x41, 0x10, 0, 0, 0x42, 0x64, 0x80, 0};
  std::memcpy(b.data() + data, rows, 8);
  const auto back = read_ok(b);
  ASSERT_EQ(back[0].data.size(), 2u);
  EXPECT_EQ(back[0].data[0][0], XptValue(1.0));
  EXPECT_EQ(back[0].data[1][0], XptValue(100.5));
  b[namestr + 5] = 0;  // length 0 is taken as 8
  EXPECT_EQ(read_ok(b)[0].variables[0].length, 8u);
}

TEST(Xpt, WriterRefusals) {
  struct Case {
    XptDataset ds;
    std::string message;
  };
  std::vector<XptVariable> many(10000, num("X"));
  // Rows and columns in the messages are zero-based. The offending value is quoted with its type
  // and with escapes, so a quote inside the text appears as \".
  const std::vector<Case> cases = {
      {{"D", "", {num("A"), num("B")}, {{1.0}}}, "row 0 has 1 values but 2 variables defined"},
      {{"D", "", {num("A"), chr("S", 2)}, {{1.0, 2.0}}},
       "type mismatch at row 0 col 1: value is Numeric(2.0) but variable 'S' is Character"},
      {{"D", "", {num("A")}, {{1.0}, {std::string("a\"b")}}},
       "type mismatch at row 1 col 0: value is Character(\"a\\\"b\") but variable 'A' is Numeric"},
      {{"D", "", {chr("S", 65536)}, {}}, "variable 'S' has length 65536; a transport file holds at most 65535"},
      {{"D", "", many, {}}, "dataset 'D' has 10000 variables; a transport file holds at most 9999"},
      {{"D", "", {chr("S", 40)}, {{std::string("x HEADER RECORD")}}},
       "character value at row 0 col 0 contains \"HEADER RECORD\", which a transport file cannot hold"},
  };
  for (const auto& c : cases) {
    auto r = write_xpt_bytes(std::vector<XptDataset>{c.ds});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), "Validation error: " + c.message);
  }
  // The refused text cut off by the length is written.
  EXPECT_TRUE(write_xpt_bytes(std::vector<XptDataset>{{"D", "", {chr("S", 4)}, {{std::string("x HEADER RECORD")}}}}));
}

TEST(Xpt, ReaderMessages) {
  // Same shape as in FileLayout, 1120 bytes: member header at 240, namestr header at 560,
  // descriptors at 640, observation header at 960.
  const Bytes good = write({XptDataset{"D", "", {num("A"), num("B")}, {{1.0, 2.0}}}});
  // Works on a copy, so the cases do not build on one another.
  auto patched = [&](std::size_t at, std::string_view text) {
    Bytes b = good;
    put_text(b, at, text);
    return b;
  };
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  EXPECT_EQ(read_error({}), "Validation error: unexpected end of file at offset 0 (need 80 bytes, have 0)");
  EXPECT_EQ(read_error(cut(79)), "Validation error: unexpected end of file at offset 0 (need 80 bytes, have 79)");
  EXPECT_EQ(read_error(patched(0, "HEADER RECORD*******LIBRARX")),
            "Validation error: not a valid SAS Transport file: expected library header, got "
            "\"HEADER RECORD*******LIBRARX HEADER RECOR\"");
  // The message quotes the first 40 bytes of the record and escapes the tab.
  EXPECT_EQ(read_error(patched(240, "x\t")), "Validation error: expected member header at offset 240, got "
                                              "\"x\\tADER RECORD*******MEMBER  HEADER RECOR\"");
  EXPECT_EQ(read_error(patched(560, "NOT A HEADER")),
            "Validation error: expected namestr header, got \"NOT A HEADERD*******NAMESTR HEADER RECOR\"");
  EXPECT_EQ(read_error(patched(614, "-002")), "Validation error: cannot parse variable count from namestr header: \"-002\"");
  EXPECT_EQ(read_error(patched(614, "2a  ")), "Validation error: cannot parse variable count from namestr header: \"2a\"");
  EXPECT_EQ(read_error(patched(614, "    ")), "Validation error: cannot parse variable count from namestr header: \"\"");
  EXPECT_EQ(read_ok(patched(614, "+002")).at(0).variables.size(), 2u);
  // A crafted count is checked against the bytes left before anything is allocated.
  EXPECT_EQ(read_error(patched(614, "9999")),
            "Validation error: truncated namestr block: need 1399920 bytes at offset 640, have 480");
  Bytes bad_type = good;
  bad_type[640 + 1] = 3;
  EXPECT_EQ(read_error(bad_type), "Validation error: unknown variable type 3 in namestr");
  EXPECT_EQ(read_error(patched(960, "HEADER RECORD*******OBX")),
            "Validation error: expected observation header, got \"HEADER RECORD*******OBX     HEADER RECOR\"");
  // The cut falls right after the descriptor header, so the first member record is the one not
  // found.
  EXPECT_EQ(read_error(cut(400)), "Validation error: unexpected end of file at offset 400 (need 80 bytes, have 0)");
}

TEST(Xpt, EndsOfFiles) {
  Bytes lib = write({});
  EXPECT_TRUE(read_ok(lib).empty());
  Bytes blank = lib;
  // A whole blank record after the library is skipped, and a tail shorter than one record, 79
  // bytes below, is ignored whatever it holds.
  blank.insert(blank.end(), 80, ' ');
  EXPECT_TRUE(read_ok(blank).empty());
  Bytes leftover = lib;
  leftover.insert(leftover.end(), 79, 'x');
  EXPECT_TRUE(read_ok(leftover).empty());
  // Observation data ends at the next member header on a record boundary only.
  XptDataset a{"A", "", {chr("S", 80)}, {{std::string("x")}}};
  XptDataset b{"B", "", {num("X")}, {{3.0}}};
  const auto back = read_ok(write({a, b}));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].data.size(), 1u);
  EXPECT_EQ(back[1].data[0][0], XptValue(3.0));
}

TEST(Xpt, ZeroWidthVariablesCannotInflateTheRows) {
  // 9998 character variables of length 0 and one of length 1: one value per byte of data
  // would be 9999 values per byte.
  XptDataset ds{"D", "", std::vector<XptVariable>(9998, chr("Z", 0)), {}};
  ds.variables.push_back(chr("S", 1));
  Bytes b = write({ds});
  b.insert(b.end(), 8000, 'x');
  auto r = read_xpt_bytes(b);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("exceeds the file size"), std::string::npos);
}

}  // namespace
