#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/cancel.hpp"
#include "platform/pool.hpp"
#include "root/branch_reader.hpp"
#include "root/file.hpp"
#include "root/objects/ttree.hpp"
#include "root/root_builder.hpp"

namespace kr::root {
namespace {

using testing::BeWriter;
using testing::Bytes;

Bytes be32s(std::initializer_list<std::uint32_t> v) {
  BeWriter w;
  for (auto x : v) w.u32(x);
  return w.b;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EntryOffsets, CountedTables) {
  // n + 1 offsets with their count word; last offset 0 gets the payload end.
  const Bytes payload(12, 0);
  Bytes obj = cat(payload, be32s({4, 100, 104, 108, 0}));
  auto s = split_basket_payload_and_offsets(obj, 3, 16);  // 16 / 8 = 2 bytes: no match; 4 is tried too
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->first.size(), 12u);
  EXPECT_EQ(s->second, (std::vector<std::uint64_t>{100, 104, 108, 112}));
  // A table of n offsets with their count.
  obj = cat(payload, be32s({3, 100, 104, 108}));
  s = split_basket_payload_and_offsets(obj, 3, 12);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second, (std::vector<std::uint64_t>{100, 104, 108, 112}));
  // ROOT's and uproot's 4-byte offsets under fEntryOffsetLen 1000, for a count that does
  // not divide it.
  obj = cat(payload, be32s({4, 60, 64, 68, 0}));
  s = split_basket_payload_and_offsets(obj, 3, 1000);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->second, (std::vector<std::uint64_t>{60, 64, 68, 72}));
  // 8-byte offsets derived from E = 64.
  BeWriter w;
  w.raw(payload).u32(3).u64(10).u64(14).u64(0);
  s = split_basket_payload_and_offsets(w.b, 2, 64);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second, (std::vector<std::uint64_t>{10, 14, 22}));
}

TEST(EntryOffsets, FallbackAndFailure) {
  // E = 1000, n = 250: no count word anywhere, so the last 1000 bytes are 250 offsets.
  BeWriter w;
  for (int i = 0; i < 40; ++i) w.u8(7);
  for (std::uint32_t i = 0; i < 250; ++i) w.u32(1000 + i);
  auto s = split_basket_payload_and_offsets(w.b, 250, 1000);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->first.size(), 40u);
  EXPECT_EQ(s->second.size(), 251u);
  EXPECT_EQ(s->second.back(), 1040u);
  Bytes small(100, 0);
  auto e = split_basket_payload_and_offsets(small, 3, 40);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "type mismatch: unsupported fEntryOffsetLen=40 for n_entries=3");
}

TEST(Decode, ElementConversions) {
  const Bytes ff = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(decode_one_f64(ff, 0, LeafType::I8), -1.0);
  EXPECT_EQ(decode_one_f64(ff, 0, LeafType::U8), 255.0);
  EXPECT_EQ(decode_one_f64(ff, 0, LeafType::U32), 4294967295.0);
  EXPECT_EQ(decode_one_f64(ff, 0, LeafType::I32), -1.0);
  EXPECT_EQ(decode_one_f64(ff, 0, LeafType::U16), 65535.0);
  EXPECT_EQ(decode_one_f64(ff, 0, LeafType::I16), -1.0);
  EXPECT_EQ(decode_one_f64(ff, 0, LeafType::U64), 18446744073709551615.0);
  EXPECT_EQ(decode_one_f64(ff, 0, LeafType::I64), -1.0);
  const Bytes two = {0x02};
  EXPECT_EQ(decode_one_f64(two, 0, LeafType::Bool), 1.0);
  const Bytes buf = {0x3F, 0xC0, 0, 0, 0x40, 0x00, 0, 0, 0x11};
  const auto v = decode_as_f64({BasketBytes{nullptr, buf}}, LeafType::F32);
  EXPECT_EQ(v, (std::vector<double>{1.5, 2.0}));  // trailing byte ignored
  const Bytes seven(7, 0);
  EXPECT_EQ(decode_as_f64({BasketBytes{nullptr, seven}}, LeafType::F32).size(), 1u);
  const auto c = leaf_type_candidates(LeafType::I16);
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0], LeafType::I16);
  EXPECT_EQ(c[1], LeafType::F32);
  EXPECT_EQ(c.back(), LeafType::Bool);
  EXPECT_EQ(leaf_type_candidates(LeafType::U16).size(), 10u);
}

TEST(LeafTypes, VectorClassNames) {
  const std::pair<const char*, std::optional<LeafType>> cases[] = {
      {"vector<float>", LeafType::F32},        {" std::vector< Double_t > ", LeafType::F64},
      {"vector<unsigned int>", LeafType::U32}, {"vector<ULong64_t>", LeafType::U64},
      {"vector<short>", LeafType::I16},        {"vector<char>", LeafType::I8},
      {"vector<bool>", LeafType::Bool},        {"vector<UShort_t>", LeafType::U16},
      {"vector<unsigned char>", LeafType::U8}, {"vector<string>", std::nullopt},
      {"list<float>", std::nullopt},           {"vector<>", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(leaf_type_from_vector_class_name(text), want) << text;
}

// ---- columns over hand-built baskets ----

struct BasketFile {
  std::vector<std::uint8_t> image;
  std::vector<std::int64_t> seeks;
};

// A zlib block holding `obj`.
Bytes zlib_block(const Bytes& obj) {
  uLongf len = compressBound(static_cast<uLong>(obj.size()));
  Bytes z(len);
  EXPECT_EQ(compress2(z.data(), &len, obj.data(), static_cast<uLong>(obj.size()), 1), Z_OK);
  z.resize(len);
  Bytes out = testing::block_header("ZL", static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(obj.size()));
  out.insert(out.end(), z.begin(), z.end());
  return out;
}

// Header length of the basket keys written here.
constexpr std::uint16_t kBasketKeyLen = 18 + 8 + 8 + 3;

// A minimal valid file followed by one basket record per object, each stored as it is or
// zlib-compressed as `compressed` says (an object missing there is stored as it is).
BasketFile with_baskets(const std::vector<Bytes>& objects, const std::vector<bool>& compressed) {
  BasketFile f;
  f.image = testing::build_file({});
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Bytes& obj = objects[i];
    const std::uint64_t at = f.image.size();
    BeWriter w;
    const std::uint16_t key_len = kBasketKeyLen;
    const Bytes stored = i < compressed.size() && compressed[i] ? zlib_block(obj) : obj;
    w.u32(static_cast<std::uint32_t>(key_len + stored.size())).u16(4).u32(static_cast<std::uint32_t>(obj.size()));
    w.u32(0).u16(key_len).u16(1).u32(static_cast<std::uint32_t>(at)).u32(100).str("TBasket").str("x").str("");
    w.raw(stored);
    f.image.insert(f.image.end(), w.b.begin(), w.b.end());
    f.seeks.push_back(static_cast<std::int64_t>(at));
  }
  return f;
}

struct Fixture {
  RootFile file;
  Tree tree;
};

Fixture make(const std::vector<Bytes>& objects, BranchInfo b, bool compressed = false) {
  BasketFile bf = with_baskets(objects, std::vector<bool>(objects.size(), compressed));
  b.basket_seek = bf.seeks;
  b.basket_count = static_cast<std::int64_t>(bf.seeks.size());
  auto f = RootFile::from_datasource(DataSource::from_bytes(bf.image), "b.root");
  EXPECT_TRUE(f);
  Tree t;
  t.name = "t";
  t.entries = b.entries;
  t.branches = {std::move(b)};
  return Fixture{std::move(*f), std::move(t)};
}

Bytes floats(std::initializer_list<float> v) {
  BeWriter w;
  for (float x : v) w.f32(x);
  return w.b;
}

TEST(Columns, FixedSizeIndexedAndErrors) {
  BranchInfo pt;
  pt.name = "pt";
  pt.leaf_type = LeafType::F32;
  pt.entries = 2;
  pt.basket_entry = {0, 2};
  auto fx = make({floats({1.5f, 2, 3, 4.5f, 5, 6})}, pt);
  EXPECT_EQ(*fx.file.branch_data(fx.tree, "pt"), (std::vector<double>{1.5, 2, 3, 4.5, 5, 6}));
  EXPECT_EQ(*fx.file.branch_data(fx.tree, "pt[2]"), (std::vector<double>{3, 6}));
  EXPECT_EQ(*fx.file.branch_data(fx.tree, "pt[+0]"), (std::vector<double>{1.5, 4.5}));
  EXPECT_EQ(*fx.file.branch_data(fx.tree, "pt[3]"), (std::vector<double>{0, 0}));
  for (const char* bad : {"pt[]", "pt[-1]", "[2]", "pt[+]", "pt[1x]", "pt[99999999999999999999]"}) {
    EXPECT_EQ(fx.file.branch_data(fx.tree, bad).error().display(), std::string("branch not found: ") + bad);
  }
  EXPECT_EQ(fx.file.branch_data(fx.tree, "jet[2]").error().display(), "branch not found: jet");
  EXPECT_EQ(fx.file.branch_data_jagged(fx.tree, "jet").error().display(), "branch not found: jet");
  auto j = fx.file.branch_data_jagged(fx.tree, "pt");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->offsets, (std::vector<std::uint64_t>{0, 3, 6}));

  BranchInfo x = pt;
  x.name = "x";
  x.entries = 6;
  x.basket_entry = {0, 6};
  auto fs = make({floats({1.5f, 2, 3, 4, 5, 6})}, x);
  EXPECT_EQ(fs.file.branch_data(fs.tree, "x[0]")->size(), 6u);
  EXPECT_EQ(fs.file.branch_data(fs.tree, "x[1]").error().display(),
            "type mismatch: indexed access [1] requested for scalar branch 'x'");

  BranchInfo odd = pt;
  odd.name = "x";
  odd.entries = 10;
  odd.basket_entry = {0, 10};
  BeWriter w;
  for (int i = 0; i < 25; ++i) w.f32(i == 0 ? 1.5f : static_cast<float>(i));
  auto fo = make({w.b}, odd);
  const std::string text = "deserialization error: branch 'x' decoded to 25 values, not divisible by entries=10";
  EXPECT_EQ(fo.file.branch_data_jagged(fo.tree, "x").error().display(), text);
  EXPECT_EQ(fo.file.branch_data(fo.tree, "x[1]").error().display(), text);
}

TEST(Columns, ExactNameBeforeIndexAndEmpty) {
  BranchInfo a;
  a.name = "a[1]";
  a.leaf_type = LeafType::F32;
  a.entries = 1;
  auto fx = make({floats({9})}, a);
  EXPECT_EQ(*fx.file.branch_data(fx.tree, "a[1]"), (std::vector<double>{9}));
  BranchInfo z;
  z.name = "z";
  z.leaf_type = LeafType::I32;
  z.entries = 0;
  auto fz = make({}, z);
  auto j = fz.file.branch_data_jagged(fz.tree, "z");
  EXPECT_TRUE(j->values.empty());
  EXPECT_EQ(j->offsets, (std::vector<std::uint64_t>{0}));
  // All-zero fixed-size ints read as empty vectors by the first candidate.
  BranchInfo zeros;
  zeros.name = "zeros";
  zeros.leaf_type = LeafType::I32;
  zeros.entries = 10;
  zeros.basket_entry = {0, 10};
  auto f0 = make({Bytes(40, 0)}, zeros);
  j = f0.file.branch_data_jagged(f0.tree, "zeros");
  EXPECT_TRUE(j->values.empty());
  EXPECT_EQ(j->offsets, std::vector<std::uint64_t>(11, 0));
}

// A basket of ROOT-streamed vectors with a counted 4-byte offset table (fEntryOffsetLen
// 1000, as ROOT and uproot write it).
Bytes vector_basket(const std::vector<std::vector<std::int64_t>>& entries, std::uint64_t width, std::uint32_t key_len) {
  BeWriter w;
  std::vector<std::uint32_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(key_len + static_cast<std::uint32_t>(w.size()));
    const std::uint32_t bytes = static_cast<std::uint32_t>(6 + e.size() * width);
    w.u32(bytes | 0x40000000u).u16(9).u32(static_cast<std::uint32_t>(e.size()));
    for (auto v : e) {
      if (width == 2) w.u16(static_cast<std::uint16_t>(v));
      if (width == 8) w.f64(static_cast<double>(v));
      if (width == 1) w.u8(static_cast<std::uint8_t>(v));
    }
  }
  offsets.push_back(0);
  w.u32(static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) w.u32(o);
  return w.b;
}

TEST(Columns, StreamedVectorsOfEveryWidth) {
  const std::vector<std::vector<std::int64_t>> entries = {{1, -2, 3}, {}, {7}, {-5, 6}};
  for (auto [type, width] : {std::pair{LeafType::I16, 2ull}, std::pair{LeafType::F64, 8ull},
                             std::pair{LeafType::I8, 1ull}, std::pair{LeafType::U16, 2ull}}) {
    SCOPED_TRACE(std::string(leaf_type_name(type)));
    BranchInfo b;
    b.name = "v";
    b.leaf_type = type;
    b.entry_offset_len = 1000;
    b.entries = 4;
    b.basket_entry = {0, 2, 4};
    Bytes first = vector_basket({entries[0], entries[1]}, width, 60);
    Bytes second = vector_basket({entries[2], entries[3]}, width, 60);
    auto fx = make({first, second}, b);
    auto j = fx.file.branch_data_jagged(fx.tree, "v");
    ASSERT_TRUE(j) << j.error().display();
    EXPECT_EQ(j->offsets, (std::vector<std::uint64_t>{0, 3, 3, 4, 6}));
    std::vector<double> want = {1, -2, 3, 7, -5, 6};
    if (type == LeafType::U16) want = {1, 65534, 3, 7, 65531, 6};
    EXPECT_EQ(j->values, want);
    auto second_el = fx.file.branch_data(fx.tree, "v[1]");
    ASSERT_TRUE(second_el);
    EXPECT_EQ(*second_el, (std::vector<double>{want[1], 0, 0, want[5]}));
  }
}

TEST(Columns, CountedArrayOfDoublesIsFlatAndBadOffsetsFail) {
  BeWriter w;
  for (double v : {1.0, 2.0, 3.0}) w.f64(v);
  w.u32(3).u32(50).u32(66).u32(0);  // entries of 2 and 1 doubles
  BranchInfo b;
  b.name = "d";
  b.leaf_type = LeafType::F64;
  b.entry_offset_len = 8;
  b.entries = 2;
  b.basket_entry = {0, 2};
  auto fx = make({w.b}, b);
  auto j = fx.file.branch_data_jagged(fx.tree, "d");
  ASSERT_TRUE(j) << j.error().display();
  EXPECT_EQ(j->offsets, (std::vector<std::uint64_t>{0, 2, 3}));
  BeWriter bad;
  for (double v : {1.0, 2.0}) bad.f64(v);
  bad.u32(3).u32(50).u32(90).u32(0);
  auto fb = make({bad.b}, b);
  EXPECT_EQ(fb.file.branch_data_jagged(fb.tree, "d").error().display(),
            "deserialization error: invalid entry offsets in basket: start=0 end=40 data_len=16");
  // A vector entry whose header does not match its length.
  Bytes v = vector_basket({{1, 2}}, 8, 60);
  v[3] ^= 1;
  BranchInfo vb = b;
  vb.entries = 1;
  vb.basket_entry = {0, 1};
  auto fv = make({v}, vb);
  EXPECT_EQ(fv.file.branch_data_jagged(fv.tree, "d").error().display(),
            "deserialization error: failed to parse ROOT-streamed std::vector<T> entry payload");
}

// Counted arrays and streamed vectors are told apart by the branch record, not by the bytes:
// a counted array of one-byte values may start like a vector header, and a vector of ints
// written without a byte count has a length that is a multiple of the element width.
TEST(Columns, LayoutFromTheRecordNotFromTheData) {
  struct Case {
    LeafType type;
    EntryLayout layout;
    std::vector<std::vector<std::uint8_t>> entry_bytes;
    std::vector<std::uint64_t> offsets;
    std::vector<double> values;
  };
  const std::vector<std::uint8_t> ints_2_and_5 = {0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 5};
  const Case cases[] = {
      {LeafType::I8, EntryLayout::Packed, {{0, 0, 0, 2, 5, 6}, {0, 0, 0, 0}, {0, 0, 0, 1, 0xF9}}, {0, 6, 10, 15},
       {0, 0, 0, 2, 5, 6, 0, 0, 0, 0, 0, 0, 0, 1, -7}},
      {LeafType::U8, EntryLayout::Packed, {{0, 0, 0, 1, 250}}, {0, 5}, {0, 0, 0, 1, 250}},
      {LeafType::Bool, EntryLayout::Packed, {{0, 0, 0, 0}, {1, 0}}, {0, 4, 6}, {0, 0, 0, 0, 1, 0}},
      {LeafType::I32, EntryLayout::Vector, {ints_2_and_5}, {0, 2}, {9, 5}},
      {LeafType::I32, EntryLayout::Packed, {ints_2_and_5}, {0, 3}, {2, 9, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(leaf_type_name(c.type)) + (c.layout == EntryLayout::Vector ? " vector" : " packed"));
    BeWriter w;
    std::vector<std::uint32_t> offsets;
    for (const auto& e : c.entry_bytes) {
      offsets.push_back(60 + static_cast<std::uint32_t>(w.size()));
      w.raw(e);
    }
    offsets.push_back(0);
    w.u32(static_cast<std::uint32_t>(offsets.size()));
    for (auto o : offsets) w.u32(o);
    BranchInfo b;
    b.name = "c";
    b.leaf_type = c.type;
    b.layout = c.layout;
    b.entry_offset_len = 1000;
    b.entries = static_cast<std::int64_t>(c.entry_bytes.size());
    b.basket_entry = {0, b.entries};
    auto fx = make({w.b}, b);
    auto j = fx.file.branch_data_jagged(fx.tree, "c");
    ASSERT_TRUE(j) << j.error().display();
    EXPECT_EQ(j->offsets, c.offsets);
    EXPECT_EQ(j->values, c.values);
  }
  // A packed fixed-size branch without an offset table is never read as vectors, however
  // its bytes look: all-zero ints stay zeros, one per entry.
  BranchInfo zeros;
  zeros.name = "zeros";
  zeros.leaf_type = LeafType::I32;
  zeros.layout = EntryLayout::Packed;
  zeros.entries = 10;
  zeros.basket_entry = {0, 10};
  auto f0 = make({Bytes(40, 0)}, zeros);
  auto j = f0.file.branch_data_jagged(f0.tree, "zeros");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->values, std::vector<double>(10, 0.0));
  EXPECT_EQ(j->offsets.back(), 10u);
}

TEST(Columns, BasketErrors) {
  BranchInfo b;
  b.name = "x";
  b.leaf_type = LeafType::F32;
  b.entries = 1;
  auto fx = make({floats({1})}, b);
  Tree t = fx.tree;
  const auto L = static_cast<std::int64_t>(fx.file.image().size());
  t.branches[0].basket_seek = {L};
  auto e = fx.file.branch_data(t, "x").error();
  EXPECT_EQ(e.kind(), RootErrorKind::BufferUnderflow);
  EXPECT_EQ(e.offset(), static_cast<std::uint64_t>(L));
  EXPECT_EQ(e.need(), 1u);
  t.branches[0].basket_seek = {};
  EXPECT_EQ(fx.file.branch_data(t, "x").error().kind(), RootErrorKind::Deserialization);
  t.branches[0] = fx.tree.branches[0];
  t.branches[0].entries = -3;
  EXPECT_EQ(fx.file.branch_data_jagged(t, "x").error().kind(), RootErrorKind::Deserialization);
  // Basket entry ranges whose width overflows a signed count are refused, with and
  // without an offset table, in every read form.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (std::uint64_t eol : {0ull, 1000ull}) {
    t.branches[0] = fx.tree.branches[0];
    t.branches[0].entry_offset_len = eol;
    t.branches[0].basket_entry = {kMin, 5};
    t.branches[0].entries = 5;
    for (auto err : {fx.file.branch_data_jagged(t, "x").error(), fx.file.branch_data(t, "x[0]").error()}) {
      EXPECT_EQ(err.display(), "deserialization error: branch 'x' basket 0 has an entry range -9223372036854775808..5 "
                               "too wide to count");
    }
  }
  // A basket stored as it is is read in place and not cached. A plain column decompresses
  // its baskets straight into the column and leaves the cache as it is; the jagged and
  // indexed reads keep each decompressed basket, once, and plain reads use what is cached.
  ASSERT_TRUE(fx.file.branch_data(fx.tree, "x"));
  EXPECT_EQ(fx.file.cache().len(), 0u);
  auto fz = make({floats({1, 2}), floats({3})}, b, true);
  EXPECT_EQ(*fz.file.branch_data(fz.tree, "x"), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(fz.file.cache().len(), 0u);
  for (int read = 0; read < 2; ++read) {
    EXPECT_EQ(fz.file.branch_data_jagged(fz.tree, "x")->values, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(fz.file.cache().len(), 2u);
    EXPECT_EQ(fz.file.cache().current_bytes(), 12u);
  }
  fz.file.cache().insert(static_cast<std::uint64_t>(fz.tree.branches[0].basket_seek[0]), floats({7, 8, 9}));
  EXPECT_EQ(*fz.file.branch_data(fz.tree, "x"), (std::vector<double>{7, 8, 9, 3}));
}

// ---- plain columns read on the pool ----

// A branch of `type` over the given baskets of a shared file.
BranchInfo plain_branch(const std::string& name, LeafType type, std::vector<std::int64_t> seeks) {
  BranchInfo b;
  b.name = name;
  b.leaf_type = type;
  b.entries = 1;
  b.basket_count = static_cast<std::int64_t>(seeks.size());
  b.basket_seek = std::move(seeks);
  return b;
}

RootFile open_image(const std::vector<std::uint8_t>& image) {
  auto f = RootFile::from_datasource(DataSource::from_bytes(image), "p.root");
  EXPECT_TRUE(f);
  return std::move(*f);
}

// The same read from inside a pool task, where the reader stays on one thread and
// appends basket after basket: the serial reference for the pooled read.
template <class Read>
auto read_in_one_task(Read read) {
  auto r = kr::platform::parallel_map(2, [&](std::size_t) { return read(); });
  EXPECT_TRUE(r);
  return std::move((*r)[0]);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(PooledColumns, EveryTypeMatchesTheSerialReadAndTheElementDecoder) {
  // Per type: baskets of several sizes, stored as they are or compressed, one compressed
  // with trailing bytes that make no whole element, one shorter than an element, one empty
  // basket, and one served from the cache (with other bytes than the file holds).
  const std::vector<LeafType> types = {LeafType::F64, LeafType::F32, LeafType::I32, LeafType::I64, LeafType::U32,
                                       LeafType::U64, LeafType::I16, LeafType::U16, LeafType::I8,  LeafType::U8,
                                       LeafType::Bool};
  std::uint64_t state = 12345;
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      x = static_cast<std::uint8_t>(state >> 56);
    }
    return b;
  };
  std::vector<Bytes> objects;
  std::vector<bool> compressed;
  std::vector<std::vector<std::size_t>> basket_of(types.size());
  for (std::size_t k = 0; k < types.size(); ++k) {
    const std::size_t w = leaf_width(types[k]);
    const std::vector<std::pair<std::size_t, bool>> shapes = {
        {30001 * w, true}, {w, false}, {20000 * w + (w > 1 ? w - 1 : 0), true}, {w - 1, true},
        {0, false},        {17 * w, true}, {25000 * w, false}, {40000 * w, true}};
    for (const auto& [bytes, packed] : shapes) {
      basket_of[k].push_back(objects.size());
      objects.push_back(random_bytes(bytes));
      compressed.push_back(packed && bytes > 0);
    }
  }
  BasketFile bf = with_baskets(objects, compressed);
  RootFile file = open_image(bf.image);
  Tree tree;
  tree.name = "t";
  std::vector<std::string> names;
  std::vector<std::vector<double>> expected;
  for (std::size_t k = 0; k < types.size(); ++k) {
    std::vector<std::int64_t> seeks;
    for (std::size_t i : basket_of[k]) seeks.push_back(bf.seeks[i]);
    names.push_back("b" + std::to_string(k));
    tree.branches.push_back(plain_branch(names.back(), types[k], seeks));
    // Basket 5 (17 elements) is read from the cache, which holds 3 other elements.
    Bytes cached = random_bytes(3 * leaf_width(types[k]));
    file.cache().insert(static_cast<std::uint64_t>(seeks[5]), cached);
    std::vector<double> want;
    for (std::size_t j = 0; j < basket_of[k].size(); ++j) {
      const Bytes& obj = j == 5 ? cached : objects[basket_of[k][j]];
      for (std::size_t pos = 0; pos + leaf_width(types[k]) <= obj.size(); pos += leaf_width(types[k])) {
        want.push_back(decode_one_f64(obj, pos, types[k]));
      }
    }
    expected.push_back(std::move(want));
  }
  ASSERT_GE(kr::platform::current_num_threads(), 1u);
  auto many = file.branch_data_many(tree, names);
  ASSERT_EQ(many.size(), names.size());
  for (std::size_t k = 0; k < types.size(); ++k) {
    SCOPED_TRACE(names[k]);
    auto one = file.branch_data(tree, names[k]);
    auto serial = read_in_one_task([&] { return file.branch_data(tree, names[k]); });
    ASSERT_TRUE(one && serial && many[k]);
    EXPECT_TRUE(same_bits(*one, expected[k]));
    EXPECT_TRUE(same_bits(*serial, expected[k]));
    EXPECT_TRUE(same_bits(*many[k], expected[k]));
  }
  EXPECT_EQ(file.cache().len(), types.size());  // plain reads add nothing to the cache
}

// Eight compressed baskets of 20000 doubles each, basket i holding i * 1e5 + k.
BasketFile eight_double_baskets() {
  std::vector<Bytes> objects;
  for (int i = 0; i < 8; ++i) {
    BeWriter w;
    for (int k = 0; k < 20000; ++k) w.f64(i * 1e5 + k);
    objects.push_back(w.b);
  }
  return with_baskets(objects, std::vector<bool>(8, true));
}

TEST(PooledColumns, FirstFailingBasketInBasketOrderAndBatchesLikeSingleReads) {
  // Eight compressed baskets of doubles; two of them damaged, one where its key is read
  // (a position past the end of the file) and one where it is decompressed (an unknown
  // algorithm tag), in either order.
  BasketFile bf = eight_double_baskets();
  const auto L = static_cast<std::int64_t>(bf.image.size());
  struct Case {
    std::size_t bad_key, bad_tag;
    std::string error;
  };
  const std::vector<Case> cases = {
      {5, 2, "decompression error: unsupported compression algorithm: \"QQ\""},
      {1, 6, "unexpected end of buffer at offset " + std::to_string(L) + ", need 1 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::uint8_t> image = bf.image;
    const auto tag = static_cast<std::size_t>(bf.seeks[c.bad_tag]) + kBasketKeyLen;
    image[tag] = 'Q';
    image[tag + 1] = 'Q';
    RootFile file = open_image(image);
    Tree tree;
    std::vector<std::int64_t> seeks = bf.seeks;
    seeks[c.bad_key] = L;
    tree.branches = {plain_branch("bad", LeafType::F64, seeks), plain_branch("good", LeafType::F64, bf.seeks)};
    tree.branches[1].entries = 160000;
    auto one = file.branch_data(tree, "bad");
    auto serial = read_in_one_task([&] { return file.branch_data(tree, "bad"); });
    ASSERT_FALSE(one);
    ASSERT_FALSE(serial);
    EXPECT_EQ(one.error().display().rfind(c.error, 0), 0u) << one.error().display();
    EXPECT_EQ(serial.error().display(), one.error().display());
    // A basket announcing more than the decompressor takes is refused as before, however
    // few bytes it is stored in.
    std::vector<std::uint8_t> forged = image;
    const auto at = static_cast<std::size_t>(bf.seeks[0]);
    forged[at + 6] = 0x11, forged[at + 7] = 0xE1, forged[at + 8] = 0xA3, forged[at + 9] = 0x00;  // 300000000
    RootFile forged_file = open_image(forged);
    for (auto r : {forged_file.branch_data(tree, "good").error(),
                   read_in_one_task([&] { return forged_file.branch_data(tree, "good"); }).error()}) {
      EXPECT_EQ(r.display(), "decompression error: refusing to decompress 300000000 bytes (max 268435456)");
    }
    // A batch gives each name what a read of it alone gives: plain columns, an indexed
    // name, a missing name, a failing branch.
    const std::vector<std::string> names = {"good", "bad", "good[0]", "nope", "good"};
    auto many = file.branch_data_many(tree, names);
    ASSERT_EQ(many.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      auto alone = file.branch_data(tree, names[i]);
      ASSERT_EQ(many[i].has_value(), alone.has_value());
      if (alone) {
        EXPECT_TRUE(same_bits(*many[i], *alone));
        EXPECT_EQ(alone->size(), 160000u);
        EXPECT_EQ((*alone)[123456], 6e5 + 3456);
      } else {
        EXPECT_EQ(many[i].error().display(), alone.error().display());
      }
    }
  }
}

TEST(PooledColumns, CancelRequestEndsEveryReadAndLeavesNothingBehind) {
  // Eight compressed baskets of doubles, read while a cancel is requested: every read form
  // ends as Cancelled (never as a partly filled column or another error), and the module
  // sees its own cancellation error. Once the request is cleared the same file reads whole.
  BasketFile bf = eight_double_baskets();
  RootFile file = open_image(bf.image);
  Tree tree;
  tree.branches = {plain_branch("x", LeafType::F64, bf.seeks)};
  tree.branches[0].entries = 160000;
  struct ClearOnExit {
    ~ClearOnExit() { kr::platform::cancel::clear(); }
  } clear_on_exit;
  kr::platform::cancel::request();
  std::vector<RootError> errors = {file.branch_data(tree, "x").error(), file.branch_data(tree, "x[0]").error(),
                                   file.branch_data_jagged(tree, "x").error(),
                                   file.branch_data_many(tree, std::vector<std::string>{"x", "x"})[1].error()};
  for (const RootError& e : errors) {
    EXPECT_EQ(e.kind(), RootErrorKind::Cancelled) << e.display();
    EXPECT_TRUE(kr::platform::cancel::is_cancelled_error(to_core_error(e, kr::Error::root_file, "reading: ")));
  }
  EXPECT_EQ(file.cache().len(), 0u);
  kr::platform::cancel::clear();
  auto whole = file.branch_data(tree, "x");
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->size(), 160000u);
  EXPECT_EQ((*whole)[123456], 6e5 + 3456);
  ASSERT_TRUE(file.branch_data_jagged(tree, "x"));
  // Other failures keep their text behind the caller's context.
  const kr::Error other = to_core_error(RootError::bad_magic(), kr::Error::root_file, "reading: ");
  EXPECT_EQ(other.kind(), kr::ErrorKind::RootFile);
  EXPECT_EQ(other.message(), "reading: not a ROOT file (bad magic)");
}

TEST(PooledColumns, TableLayoutsOnThePoolMatchTheSerialReadAndFailInBasketOrder) {
  // Six baskets of streamed vectors of shorts with offset tables, enough entries for the
  // pool; then two damaged baskets, a bad vector header in one and an entry offset past
  // the payload in the other, in either order.
  constexpr int kBaskets = 6, kPer = 12000;
  std::vector<std::vector<std::vector<std::int64_t>>> entries(kBaskets);
  BranchInfo b;
  b.name = "v";
  b.leaf_type = LeafType::I16;
  b.layout = EntryLayout::Vector;
  b.entry_offset_len = 1000;
  b.entries = kBaskets * kPer;
  std::vector<double> values;
  std::vector<std::uint64_t> offsets = {0};
  std::vector<double> second;
  for (int i = 0; i < kBaskets; ++i) {
    b.basket_entry.push_back(i * kPer);
    for (int e = 0; e < kPer; ++e) {
      std::vector<std::int64_t> v;
      for (int k = 0; k < (e + i) % 5; ++k) v.push_back(e * 3 - k * 1000 - i);
      for (auto x : v) values.push_back(static_cast<double>(static_cast<std::int16_t>(x)));
      offsets.push_back(values.size());
      second.push_back(v.size() > 1 ? static_cast<double>(static_cast<std::int16_t>(v[1])) : -1.0);
      entries[i].push_back(std::move(v));
    }
  }
  std::vector<Bytes> objects;
  for (const auto& e : entries) objects.push_back(vector_basket(e, 2, 60));
  auto fx = make(objects, b);
  auto jagged = [&](Fixture& f) { return f.file.branch_data_jagged(f.tree, "v"); };
  auto pooled = jagged(fx);
  auto serial = read_in_one_task([&] { return jagged(fx); });
  ASSERT_TRUE(pooled && serial);
  EXPECT_EQ(pooled->values, values);
  EXPECT_EQ(pooled->offsets, offsets);
  EXPECT_EQ(serial->values, values);
  EXPECT_EQ(serial->offsets, offsets);
  BranchReader reader(fx.file.image(), fx.tree.branches[0], &fx.file.cache());
  auto pooled_second = reader.as_f64_indexed(1, -1.0);
  auto serial_second = read_in_one_task([&] {
    BranchReader r(fx.file.image(), fx.tree.branches[0], &fx.file.cache());
    return r.as_f64_indexed(1, -1.0);
  });
  ASSERT_TRUE(pooled_second && serial_second);
  EXPECT_EQ(*pooled_second, second);
  EXPECT_EQ(*serial_second, second);

  const std::string header_error = "deserialization error: failed to parse ROOT-streamed std::vector<T> entry payload";
  const std::string offset_error = "deserialization error: invalid entry offsets in basket: start=0 end=1000000";
  for (auto [bad_header, bad_offset] : {std::pair{1, 4}, std::pair{4, 1}}) {
    std::vector<Bytes> damaged = objects;
    damaged[bad_header][3] ^= 1;  // the first vector's byte count
    Bytes& o = damaged[bad_offset];
    const std::size_t entry1 = o.size() - (kPer + 1) * 4 + 4;
    o[entry1] = 0, o[entry1 + 1] = 0x0F, o[entry1 + 2] = 0x42, o[entry1 + 3] = 0x40 + 60;  // 1000000 + 60
    auto fd = make(damaged, b);
    const std::string& want = bad_header < bad_offset ? header_error : offset_error;
    for (auto r : {jagged(fd).error(), read_in_one_task([&] { return jagged(fd); }).error()}) {
      EXPECT_EQ(r.display().rfind(want, 0), 0u) << r.display();
    }
    for (auto r : {fd.file.branch_data(fd.tree, "v[1]").error(),
                   read_in_one_task([&] { return fd.file.branch_data(fd.tree, "v[1]"); }).error()}) {
      EXPECT_EQ(r.display().rfind(want, 0), 0u) << r.display();
    }
  }
}

// ---- tree records ----

using testing::tbranch;
using testing::ttree_payload;

TEST(TreeRecord, BranchesTypesAndBasketTables) {
  for (std::uint16_t version : {18, 19, 20}) {
    SCOPED_TRACE(version);
    Bytes p = ttree_payload(
        version,
        [](BeWriter& w) {
          tbranch(w, "a", "a/I", "TLeafI", false, 0, 3, 10);
          w.u32(0);  // a null element
          tbranch(w, "u", "u/i", "TLeafI", true, 0, 1, 2);
          tbranch(w, "pt", "pt/F", "TLeafX", false, 1000, 0, 1);
          tbranch(w, "n", "n/i", "TLeafQ", false, 0, 0, 1);
          tbranch(w, "s", "s", "TLeafS", true, 0, 0, 1);
          tbranch(w, "q", "whatever", "TLeafZ", false, -5, 0, 1);
        },
        7);
    auto t = objects::read_tree(p);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->name, "events");
    EXPECT_EQ(t->entries, 12);
    ASSERT_EQ(t->branches.size(), 6u);
    const auto& a = t->branches[0];
    EXPECT_EQ(a.leaf_type, LeafType::I32);
    EXPECT_EQ(a.basket_entry, (std::vector<std::int64_t>{0, 4, 8, 12}));
    EXPECT_EQ(a.basket_seek, (std::vector<std::int64_t>{1000, 1001, 1002}));
    EXPECT_EQ(t->branches[1].leaf_type, LeafType::U32);   // unsigned TLeafI
    EXPECT_EQ(t->branches[2].leaf_type, LeafType::F32);   // from the title
    EXPECT_EQ(t->branches[2].entry_offset_len, 1000u);
    EXPECT_EQ(t->branches[3].leaf_type, LeafType::U32);   // title code i
    EXPECT_EQ(t->branches[4].leaf_type, LeafType::U16);   // unsigned TLeafS
    EXPECT_EQ(t->branches[5].leaf_type, LeafType::F64);   // unrecognised
    EXPECT_EQ(t->branches[5].entry_offset_len, 0u);
  }
}

TEST(TreeRecord, DamagedElementsAreDroppedAndErrorsReported) {
  Bytes p = ttree_payload(
      20,
      [](BeWriter& w) {
        BeWriter bad;
        tbranch(bad, "cut", "cut/F", "TLeafF", false, 0, 0, 1);
        // Keep the element header, break the TBranch record's byte-count flag.
        bad.b[8 + 8] &= 0xBF;
        w.raw(bad.b);
        tbranch(w, "ok", "ok/D", "TLeafD", false, 0, 0, 1);
      },
      2);
  auto t = objects::read_tree(p);
  ASSERT_TRUE(t) << t.error().display();
  ASSERT_EQ(t->branches.size(), 1u);
  EXPECT_EQ(t->branches[0].name, "ok");
  EXPECT_EQ(objects::read_tree(Bytes{0, 0, 0}).error().kind(), RootErrorKind::BufferUnderflow);
  EXPECT_EQ(objects::read_tree(Bytes{0, 0, 0, 9, 0, 0}).error().display(), "deserialization error: TTree missing byte count");
  // Every truncation of a valid record gives a value or an error, never a crash.
  for (std::size_t n = 0; n < p.size(); n += 3) (void)objects::read_tree(std::span(p).first(n));
}

TEST(TreeRecord, DeepNestingIsRefusedNotRecursedInto) {
  // A branch array whose only element is a TBranchElement holding another such array, many
  // levels deep: the array at the depth bound fails, its element is dropped, and the
  // deepest element still read stands in for the chain.
  std::function<void(BeWriter&, int)> nest = [&](BeWriter& w, int level) {
    auto el = w.size();
    w.u32(0).u32(0xFFFFFFFFu);
    for (char c : std::string("TBranchElement")) w.u8(static_cast<std::uint8_t>(c));
    w.u8(0);
    auto own = w.open(10);
    auto rec = w.open(13);
    testing::tnamed(w, "b" + std::to_string(level), "");
    testing::opaque_record(w, 2, 6);
    w.u32(0).u32(32000).u32(0).u32(0).u64(0);
    testing::opaque_record(w, 1, 4);
    w.u32(0).u32(0).u32(0).u64(0).u64(0).u64(0).u64(0);
    auto arr = w.open(3);
    w.b.resize(w.b.size() - 2);
    testing::tobjarray_header(w, level > 0 ? 1 : 0);
    if (level > 0) nest(w, level - 1);
    w.close(arr);
    auto leaves = w.open(3);
    w.b.resize(w.b.size() - 2);
    testing::tobjarray_header(w, 0);
    w.close(leaves);
    testing::opaque_record(w, 3, 4);  // fBaskets
    w.u8(1).u8(1).u8(1);              // three empty basket tables
    w.close(rec);
    w.close(own);
    w.close(el);
  };
  Bytes p = ttree_payload(20, [&](BeWriter& w) { nest(w, 5000); }, 1);
  auto t = objects::read_tree(p);
  ASSERT_TRUE(t) << t.error().display();
  ASSERT_EQ(t->branches.size(), 1u);
  EXPECT_EQ(t->branches[0].name, "b" + std::to_string(5000 - 62));
}

TEST(TreeRecord, ClassReferences) {
  objects::ClassRefTracker tracker(std::uint64_t{100});
  BeWriter w;
  w.u32(0x40000000u | 14).u32(0xFFFFFFFFu);
  w.b.insert(w.b.end(), {'T', 'L', 'e', 'a', 'f', 'F', 0});
  w.u8(0).u8(0).u8(0);
  // A reference to where ROOT records the class (tag position + key length + 2).
  w.u32(0x40000000u | 4).u32(0x80000000u | (4 + 100 + 2));
  w.u32(0x40000000u | 4).u32(0x80000000u | 12345);
  w.u32(0x12345678u);
  RBuffer r(w.b);
  auto first = tracker.read_element(r);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->first, "TLeafF");
  r.set_pos((*first)->second);
  auto second = tracker.read_element(r);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->first, "TLeafF");
  r.set_pos((*second)->second);
  // Unknown offset: the only class seen so far is the answer.
  auto third = tracker.read_element(r);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->first, "TLeafF");
  r.set_pos((*third)->second);
  EXPECT_EQ(tracker.read_element(r).error().display(),
            "deserialization error: unexpected tag 0x12345678 in TObjArray at pos 34");
  objects::ClassRefTracker empty;
  BeWriter x;
  x.u32(0x40000000u | 4).u32(0x80000010u);
  RBuffer rx(x.b);
  EXPECT_EQ(empty.read_element(rx).error().display(),
            "deserialization error: class ref offset 16 not found (tag=0x80000010, known: [])");
  BeWriter y;
  y.u32(0x40000000u | 4).u32(0x00000010u);
  RBuffer ry(y.b);
  EXPECT_EQ(empty.read_element(ry).error().display(), "deserialization error: unexpected class tag 0x00000010 at pos 4");
}

TEST(TreeLookup, NamesCyclesAndClasses) {
  testing::FileSpec spec;
  Bytes tree1 = ttree_payload(20, [](BeWriter& w) { tbranch(w, "a", "a/I", "TLeafI", false, 0, 0, 1); }, 1);
  Bytes tree2 = ttree_payload(20, [](BeWriter& w) { tbranch(w, "b", "b/I", "TLeafI", false, 0, 0, 1); }, 1);
  spec.entries = {testing::Entry{"t", "TTree", tree1, std::nullopt, 1, {}},
                  testing::Entry{"t", "TTree", tree2, std::nullopt, 2, {}},
                  testing::Entry{"h", "TH1D", testing::th1_payload({}), std::nullopt, 1, {}},
                  testing::Entry{"d", "TDirectory", {}, std::nullopt, 1,
                                 {testing::Entry{"inner", "TTree", tree1, std::nullopt, 1, {}}}}};
  auto f = RootFile::from_datasource(DataSource::from_bytes(testing::build_file(spec)), "t.root");
  ASSERT_TRUE(f);
  auto t = f->get_tree("t");
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->branches.at(0).name, "b");
  EXPECT_EQ(f->get_tree("h").error().display(), "tree not found: 'h' is TH1D not TTree");
  EXPECT_EQ(f->get_tree("d/inner").error().display(), "tree not found: d/inner");
  EXPECT_EQ(f->get_tree("zz").error().display(), "tree not found: zz");
}

}  // namespace
}  // namespace kr::root
