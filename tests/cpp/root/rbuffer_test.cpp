/*
 * Checks the lowest reading layer: big-endian integers and floats, length-prefixed and
 * NUL-terminated strings, the TObject and TNamed headers, and arrays, together with the texts of
 * the errors they return. A reader takes a byte buffer and an optional start position, and
 * successful reads advance that position, so several tests read in sequence and then check pos().
 * Failed reads are checked for the exact offset, need and have.
 */
#include "root/rbuffer.hpp"

#include <gtest/gtest.h>

#include "root/error.hpp"

namespace kr::root {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ASSERT_EQ returns from this helper alone, which is enough to skip comparing offsets when the
// error is of another kind.
void expect_underflow(const RootError& e, std::uint64_t offset, std::uint64_t need, std::uint64_t have) {
  ASSERT_EQ(e.kind(), RootErrorKind::BufferUnderflow) << e.display();
  EXPECT_EQ(e.offset(), offset);
  EXPECT_EQ(e.need(), need);
  EXPECT_EQ(e.have(), have);
}

TEST(RootError, DisplayTexts) {
  EXPECT_EQ(RootError::buffer_underflow(10, 4, 2).display(), "unexpected end of buffer at offset 10, need 4 bytes, have 2");
  EXPECT_EQ(RootError::bad_magic().display(), "not a ROOT file (bad magic)");
  EXPECT_EQ(RootError::key_not_found("hpt").display(), "key not found: hpt");
  EXPECT_EQ(RootError::unsupported_version(7).display(), "unsupported ROOT version: 7");
  const std::pair<RootError, const char*> texts[] = {
      {RootError::unsupported_class("TH1I"), "unsupported class: TH1I"},
      {RootError::decompression("x"), "decompression error: x"},
      {RootError::deserialization("x"), "deserialization error: x"},
      {RootError::branch_not_found("x"), "branch not found: x"},
      {RootError::tree_not_found("x"), "tree not found: x"},
      {RootError::expression("x"), "expression error: x"},
      {RootError::type_mismatch("x"), "type mismatch: x"},
      {RootError::histogram_fill("x"), "histogram fill error: x"},
      {RootError::io(std::error_code(ENOENT, std::system_category())), "I/O error: No such file or directory"},
  };
  for (const auto& [e, text] : texts) EXPECT_EQ(e.display(), text);
  EXPECT_EQ(RootError::buffer_underflow(10, 4, 2).debug(), "BufferUnderflow { offset: 10, need: 4, have: 2 }");
  EXPECT_EQ(RootError::bad_magic().debug(), "BadMagic");
  // Errors built through io_message carry a cause; bad_magic stands for the kinds that do not.
  EXPECT_TRUE(RootError::io_message("x").has_cause());
  EXPECT_FALSE(RootError::bad_magic().has_cause());
}

TEST(RBuffer, FixedWidthReadsAndUnderflow) {
  Bytes b = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  RBuffer r(b);
  EXPECT_EQ(*r.read_u8(), 0);
  // The reads are packed without alignment: 1 + 2 + 4 bytes leave the position at 7.
  EXPECT_EQ(*r.read_i16(), 0x0102);
  EXPECT_EQ(*r.read_u32(), 0x03040506u);
  EXPECT_EQ(r.pos(), 7u);
  // i32 at L - 3 and past the end.
  RBuffer a(b, b.size() - 3);
  auto e = a.read_i32();
  ASSERT_FALSE(e);
  expect_underflow(e.error(), 7, 4, 3);
  // A start position past the end is accepted; the read then reports that position and 0 bytes
  // left, not a wrapped-around difference.
  RBuffer c(b, b.size() + 5);
  expect_underflow(c.read_i32().error(), 15, 4, 0);
  // The first four bytes are -2 as a signed integer and the next eight are 1.0 as a double; the
  // 64-bit read below takes the first eight together.
  Bytes neg = {0xFF, 0xFF, 0xFF, 0xFE, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  RBuffer n(neg);
  EXPECT_EQ(*n.read_i32(), -2);
  EXPECT_EQ(*n.read_f64(), 1.0);
  RBuffer u(neg);
  EXPECT_EQ(*u.read_u32(), 0xFFFFFFFEu);
  RBuffer l(neg);
  EXPECT_EQ(*l.read_i64(), static_cast<std::int64_t>(0xFFFFFFFE3FF00000ull));
}

TEST(RBuffer, Strings) {
  {
    // A first byte of 255 means that a 4-byte length follows. That length is 0 here, so 5 bytes
    // are consumed and the 'x' is left unread.
    Bytes b = {255, 0, 0, 0, 0, 'x'};
    RBuffer r(b);
    EXPECT_EQ(*r.read_string(), "");
    EXPECT_EQ(r.pos(), 5u);
  }
  {
    // Reading starts at the 255, so the long length would begin at offset 2, where 2 of its 4
    // bytes exist.
    Bytes b = {7, 255, 0, 0};
    RBuffer r(b, 1);
    expect_underflow(r.read_string().error(), 2, 4, 2);
  }
  {
    // The length byte is valid but promises 10 bytes where 6 remain; the error points at the text,
    // not at the length.
    Bytes b = {10, 1, 2, 3, 4, 5, 6};
    RBuffer r(b);
    expect_underflow(r.read_string().error(), 1, 10, 6);
  }
  {
    // 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
    Bytes b = {3, 0x66, 0xFF, 0x6F};
    RBuffer r(b);
    EXPECT_EQ(*r.read_string(), "f\xEF\xBF\xBDo");
  }
  {
    Bytes b = {0, 'a'};
    RBuffer r(b);
    EXPECT_EQ(*r.read_string(), "");
    EXPECT_EQ(r.pos(), 1u);
  }
  {
    Bytes b = {'a', 'b', 'c', 0, 'd'};
    RBuffer r(b);
    EXPECT_EQ(*r.read_cstring(), "abc");
    // The terminator is consumed but not returned, so the next read starts at 'd', which has no
    // NUL after it.
    EXPECT_EQ(r.pos(), 4u);
    auto e = r.read_cstring();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "deserialization error: unterminated C string");
    RBuffer end(b, 9);
    EXPECT_EQ(end.read_cstring().error().message(), "unterminated C string");
  }
}

TEST(RBuffer, TObjectAndTNamed) {
  // Bit 0x10 in the stored flags means that two more bytes follow, so 12 bytes are consumed and
  // not 10. The returned flags also have 0x01000000 set, which is not in the input.
  Bytes referenced = {0, 1, 0, 0, 0, 7, 0, 0, 0, 0x10, 0xAA, 0xBB};
  RBuffer r(referenced);
  auto t = r.read_tobject();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->unique_id, 7u);
  EXPECT_EQ(t->bits, 0x01000010u);
  EXPECT_EQ(r.pos(), 12u);
  Bytes plain = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  RBuffer p(plain);
  EXPECT_EQ(p.read_tobject()->bits, 0x01000000u);
  EXPECT_EQ(p.pos(), 10u);

  // Byte-count form: 6-byte header; bare form: 2-byte header.
  Bytes counted = {0x40, 0, 0, 20, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'n', 2, 't', 't'};
  RBuffer c(counted);
  auto nt = c.read_tnamed();
  ASSERT_TRUE(nt);
  EXPECT_EQ(nt->first, "n");
  EXPECT_EQ(nt->second, "tt");
  // Without that bit the record is a 2-byte version, a 10-byte TObject and two empty strings: 2 +
  // 10 + 2 = 14.
  Bytes bare = {0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  RBuffer d(bare);
  auto nb = d.read_tnamed();
  ASSERT_TRUE(nb);
  EXPECT_EQ(d.pos(), 14u);
  Bytes shorty = {0, 1, 2, 3, 4};
  RBuffer s(shorty, 2);
  // Telling the two forms apart takes 4 bytes, so 3 remaining bytes fail at the start of the
  // record.
  expect_underflow(s.read_tnamed().error(), 2, 4, 3);
}

TEST(RBuffer, Arrays) {
  Bytes b(20, 0);
  RBuffer end(b, 20);
  EXPECT_TRUE(end.read_array_f64(0)->empty());
  RBuffer r(b);
  // Two of the three doubles fit into 20 bytes, so the error names the third, at offset 16 with 4
  // bytes left.
  expect_underflow(r.read_array_f64(3).error(), 16, 8, 4);
  RBuffer f(b, 2);
  expect_underflow(f.read_array_f32(5).error(), 18, 4, 2);
  // A count far beyond the bytes fails without trying to allocate for it.
  RBuffer huge(b);
  // Multiplying this count by 8 would overflow 64 bits, yet the error must be the same as for a
  // count of 3.
  expect_underflow(huge.read_array_f64(~std::uint64_t{0}).error(), 16, 8, 4);
  Bytes one = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x3D, 0xCC, 0xCC, 0xCD};
  RBuffer g(one);
  EXPECT_EQ(g.read_array_f64(1)->at(0), 1.0);
  EXPECT_EQ(static_cast<double>(g.read_array_f32(1)->at(0)), 0.10000000149011612);
}

}  // namespace
}  // namespace kr::root
