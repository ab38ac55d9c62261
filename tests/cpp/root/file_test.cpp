/*
 * Checks the path from file image to histogram: opening and header checks, key lists and cycles,
 * payload extraction, path lookup, and decoding of TH1D and TH1F records. Most cases describe a
 * file with FileSpec or a record with Th1Spec, let the builder produce the bytes, and read them
 * back from memory. The default record has cells 1 to 5 around three bins, which is why contents
 * {2, 3, 4} and an integral of 9 recur. Failure cases compare the error's kind or text, and for
 * short input also the offset, the bytes needed and the bytes left.
 */
#include "root/file.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "root/root_builder.hpp"
#include "support/test_paths.hpp"

namespace kr::root {
namespace {

using testing::build_file;
using testing::Bytes;
using testing::Entry;
using testing::FileSpec;
using testing::Th1Spec;
using testing::th1_payload;

// Takes the bytes by value and moves them into the data source, so a caller can keep its own image
// and open it again.
RootResult<RootFile> from_bytes(Bytes b) { return RootFile::from_datasource(DataSource::from_bytes(std::move(b)), "mem.root"); }

// The name is written into both the key and the record, and leaving obj_len unset marks the
// payload as stored plain.
Entry hist(const std::string& name, Th1Spec s = {}, std::uint16_t cycle = 1) {
  s.name = name;
  return Entry{name, s.is_double ? "TH1D" : "TH1F", th1_payload(s), std::nullopt, cycle, {}};
}

// The payload stays empty because the builder generates the directory record itself once the
// children have been written.
Entry dir(const std::string& name, std::vector<Entry> children, const char* cls = "TDirectory") {
  Entry e{name, "TDirectory", {}, std::nullopt, 1, std::move(children)};
  (void)cls;
  return e;
}

// Files that are too short and files with a wrong signature give the same error. 63 bytes is one
// short of the 64-byte header the builder writes, and the signature is case-sensitive.
TEST(RootFileOpen, MagicAndSize) {
  Bytes b63(63, 0);
  std::copy_n("root", 4, b63.begin());
  EXPECT_EQ(from_bytes(b63).error().kind(), RootErrorKind::BadMagic);
  Bytes b100(100, 0);
  std::copy_n("ROOT", 4, b100.begin());
  EXPECT_EQ(from_bytes(b100).error().display(), "not a ROOT file (bad magic)");
  EXPECT_EQ(from_bytes({}).error().kind(), RootErrorKind::BadMagic);

  const auto dir = kr::test::scratch_dir("root_file_open");
  const auto empty = dir / "empty.root";
  std::ofstream(empty).close();
  EXPECT_EQ(RootFile::open(empty.string()).error().kind(), RootErrorKind::BadMagic);
  auto missing = RootFile::open((dir / "missing.root").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory");
  // The explicit length 3 keeps the NUL inside the string; without it the name would end after
  // "a".
  EXPECT_EQ(RootFile::open(std::string("a\0b", 3)).error().display(),
            "I/O error: file name contained an unexpected NUL byte");
  EXPECT_EQ(RootFile::open(dir.string()).error().kind(), RootErrorKind::Io);
}

// The file layout and the directory version vary independently: large moves the name length from
// offset 28 to 36 and widens key seeks, while a directory version above 1000 widens the seeks of
// the directory records.
TEST(RootFileOpen, SmallAndLargeLayoutsFindTheSameHistogram) {
  for (bool large : {false, true}) {
    for (std::uint16_t dir_version : {5, 1005}) {
      FileSpec spec;
      spec.large = large;
      spec.dir_version = dir_version;
      spec.entries = {hist("h")};
      auto f = from_bytes(build_file(spec));
      ASSERT_TRUE(f) << f.error().display();
      EXPECT_EQ(f->is_large(), large);
      auto h = f->get_histogram("h");
      ASSERT_TRUE(h) << h.error().display();
      EXPECT_EQ(h->bin_content, (std::vector<double>{2, 3, 4}));
    }
  }
  // ROOT writes some small-layout files with a negative fVersion (-937600); the version is
  // compared as the signed number it is.
  FileSpec negative;
  // As a signed number 0xFFF1B180 is -937600, below the large-layout threshold. Read as unsigned
  // it would exceed 1000000, and the name length would be taken from offset 36, which is zero
  // here.
  negative.version = 0xFFF1B180u;
  negative.entries = {hist("h")};
  auto f = from_bytes(build_file(negative));
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_FALSE(f->is_large());
  EXPECT_TRUE(f->get_histogram("h"));
}

TEST(RootFileOpen, TopDirectoryBounds) {
  FileSpec spec;
  spec.entries = {hist("h")};
  Bytes b = build_file(spec);
  const std::uint32_t L = static_cast<std::uint32_t>(b.size());
  // Overwrites the big-endian name length at offset 28, its place in the small layout. The top
  // directory starts at begin plus this value, so with begin = 100 a length of L - 100 puts it
  // exactly at the end of the file.
  auto set_name_len = [&](std::uint32_t n) {
    Bytes c = b;
    for (int i = 0; i < 4; ++i) c[28 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return c;
  };
  EXPECT_EQ(from_bytes(set_name_len(L - 100)).error().display(),
            "deserialization error: TDirectory offset past end of file");
  // One less puts the directory on the last byte, which passes the offset check but leaves 1 byte
  // for the 2-byte version.
  auto e = from_bytes(set_name_len(L - 101)).error();
  EXPECT_EQ(e.kind(), RootErrorKind::BufferUnderflow);
  EXPECT_EQ(e.offset(), L - 1);
  EXPECT_EQ(e.need(), 2u);
  EXPECT_EQ(e.have(), 1u);
}

TEST(RootFileKeys, WideSeekAndCycles) {
  // A 4-byte seek 0xFFFFFFF0 is a large unsigned position, not a negative one.
  testing::BeWriter w;
  w.u32(100).u16(4).u32(50).u32(0).u16(40).u16(1).u32(0xFFFFFFF0u).u32(0).str("TH1D").str("h").str("");
  RBuffer r(w.b);
  auto k = Key::read(r);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->seek_key, 4294967280ull);
  EXPECT_EQ(r.pos(), w.b.size());
  testing::BeWriter v;
  // Version 1004 is above 1000, so both seeks take 8 bytes; the version 4 key above has 4-byte
  // seeks.
  v.u32(100).u16(1004).u32(50).u32(0).u16(40).u16(1).u64(1ull << 40).u64(7).str("C").str("n").str("t");
  RBuffer rv(v.b);
  EXPECT_EQ(Key::read(rv)->seek_key, 1ull << 40);
  RBuffer cut(v.b, 0);
  auto short_key = Key::read(cut);
  ASSERT_TRUE(short_key);
  // Five bytes hold the 4-byte size and half of the version, so the failure is at offset 4.
  RBuffer cut2(std::span(v.b).first(5));
  auto e = Key::read(cut2).error();
  EXPECT_EQ(e.offset(), 4u);
  EXPECT_EQ(e.need(), 2u);

  // ROOT picks the seek width key by key: a file over 2 GiB lists keys written before the
  // 2 GiB mark (4-byte seeks) beside later ones (8-byte seeks).
  testing::BeWriter list;
  // A key list opens with a key header of its own, followed by the count of the keys after it,
  // here 3.
  list.u32(0).u16(4).u32(0).u32(0).u16(0).u16(1).u32(0).u32(0).str("").str("").str("").u32(3);
  list.u32(100).u16(4).u32(50).u32(0).u16(40).u16(1).u32(1000).u32(100).str("TH1D").str("early").str("");
  list.u32(100).u16(1004).u32(50).u32(0).u16(40).u16(1).u64(3ull << 30).u64(100).str("TTree").str("big").str("");
  list.u32(100).u16(4).u32(50).u32(0).u16(40).u16(2).u32(2000).u32(100).str("TH1D").str("early").str("");
  auto mixed = Directory::read_key_list(list.b, 0);
  ASSERT_TRUE(mixed) << mixed.error().display();
  ASSERT_EQ(mixed->size(), 3u);
  EXPECT_EQ((*mixed)[0].seek_key, 1000u);
  EXPECT_EQ((*mixed)[1].seek_key, 3ull << 30);
  EXPECT_EQ((*mixed)[2].seek_key, 2000u);
  // Two keys are named "early", with cycles 1 and 2, and the higher cycle is chosen.
  EXPECT_EQ(resolve_key(*mixed, "early")->cycle, 2);

  Th1Spec one, three, three_again;
  one.cells = {0, 1, 1, 1, 0};
  three.cells = {0, 3, 3, 3, 0};
  three_again.cells = {0, 7, 7, 7, 0};
  FileSpec spec;
  // Cycle 3 occurs twice and is followed by cycle 2. The expected 7s show that the highest cycle
  // wins regardless of position, and that the later key wins between equal cycles.
  spec.entries = {hist("h", one, 1), hist("h", three, 3), hist("h", three_again, 3), hist("h", one, 2)};
  auto f = from_bytes(build_file(spec));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->get_histogram("h")->bin_content, (std::vector<double>{7, 7, 7}));
  // Cycle suffixes are not parsed.
  EXPECT_EQ(f->get_histogram("h;2").error().display(), "key not found: h;2");
}

TEST(RootFileKeys, KeyListBounds) {
  FileSpec spec;
  auto f = from_bytes(build_file(spec));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->top_keys()->empty());
  // The start lies far outside the image; the error gives the end of the image as its offset, not
  // the position asked for.
  auto e = Directory::read_key_list(f->image(), 1u << 30).error();
  EXPECT_EQ(e.offset(), f->image().size());
  EXPECT_EQ(e.need(), 4u);
  EXPECT_EQ(e.have(), 0u);
  // A count far beyond what follows fails at the first key that does not fit.
  testing::BeWriter w;
  // The bytes end right after the count, so the first key already fails, at an offset equal to the
  // buffer size.
  w.u32(0).u16(4).u32(0).u32(0).u16(0).u16(1).u32(0).u32(0).str("").str("").str("").u32(0xFFFFFFFFu);
  auto huge = Directory::read_key_list(w.b, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().offset(), w.b.size());
  // Short TDirectory payloads name the first field that does not fit.
  const std::pair<std::size_t, std::array<std::uint64_t, 3>> cases[] = {
      {1, {0, 2, 1}}, {5, {2, 4, 3}}, {9, {6, 4, 3}}, {13, {10, 4, 3}}, {17, {14, 4, 3}}};
  // The payload starts with a 2-byte version followed by 4-byte fields, and each length ends one
  // byte short of a field. With 9 bytes, the version and one field take 6, so the next needs 4 and
  // has 3.
  for (const auto& [len, want] : cases) {
    Bytes p(len, 0);
    auto d = Directory::read_from_payload(p, f->image()).error();
    EXPECT_EQ(d.offset(), want[0]);
    EXPECT_EQ(d.need(), want[1]);
    EXPECT_EQ(d.have(), want[2]);
  }
}

TEST(RootFileKeys, PayloadStoredPlainOrCompressed) {
  // A plain payload that looks like a compressed block is returned as stored.
  Bytes fake = testing::block_header("ZL", 3, 3);
  fake.insert(fake.end(), {1, 2, 3});
  Key k;
  k.seek_key = 0;
  k.key_len = 2;
  k.nbytes = static_cast<std::uint32_t>(2 + fake.size());
  k.obj_len = static_cast<std::uint32_t>(fake.size());
  Bytes image = {0, 0};
  image.insert(image.end(), fake.begin(), fake.end());
  EXPECT_EQ(*RootFile::read_key_payload(image, k), fake);
  // The key now claims 1000 bytes while the image holds 14.
  k.nbytes = 1000;
  auto e = RootFile::read_key_payload(image, k).error();
  EXPECT_EQ(e.kind(), RootErrorKind::BufferUnderflow);
  EXPECT_EQ(e.need(), 1000u);
  EXPECT_EQ(e.have(), image.size());
  // A record shorter than its own key header leaves no room for a payload and is reported as
  // malformed, not as an underflow.
  k.nbytes = 1;
  EXPECT_EQ(RootFile::read_key_payload(image, k).error().kind(), RootErrorKind::Deserialization);
  k.seek_key = 1u << 20;
  EXPECT_EQ(RootFile::read_key_payload(image, k).error().have(), 0u);

  // A compressed histogram payload.
  Bytes payload = th1_payload({});
  // n goes in as the buffer capacity and comes back as the compressed length, so z must be cut to
  // it before its size goes into the block header.
  uLongf n = compressBound(payload.size());
  Bytes z(n);
  compress2(z.data(), &n, payload.data(), payload.size(), 1);
  z.resize(n);
  Bytes stored = testing::block_header("ZL", static_cast<std::uint32_t>(z.size()), static_cast<std::uint32_t>(payload.size()));
  stored.insert(stored.end(), z.begin(), z.end());
  FileSpec spec;
  // obj_len is the uncompressed size and differs from the stored size, which is what makes the
  // reader decompress.
  spec.entries = {Entry{"hz", "TH1D", stored, static_cast<std::uint32_t>(payload.size()), 1, {}}};
  auto f = from_bytes(build_file(spec));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->get_histogram("hz")->integral, 9.0);
}

TEST(RootFilePaths, WalkAndErrors) {
  Th1Spec s;
  FileSpec spec;
  spec.entries = {hist("top"), dir("dir", {hist("h"), dir("sub", {hist("deep")})}), hist("TH")};
  // A key of class TH1D used as a directory.
  auto f = from_bytes(build_file(spec));
  ASSERT_TRUE(f) << f.error().display();
  // Leading, trailing and doubled slashes are ignored, so these spellings reach the same keys as
  // the plain ones.
  for (const char* p : {"dir/h", "/dir/h", "dir//h/", "dir/sub/deep", "//dir/sub//deep"}) {
    auto h = f->get_histogram(p);
    ASSERT_TRUE(h) << p << ": " << h.error().display();
    EXPECT_EQ(h->integral, 9.0);
  }
  // With no path component left, the error repeats the path as it was given.
  EXPECT_EQ(f->get_histogram("").error().display(), "key not found: ");
  EXPECT_EQ(f->get_histogram("/").error().display(), "key not found: /");
  EXPECT_EQ(f->get_histogram("top/h").error().display(),
            "deserialization error: 'top' is not a directory (class: TH1D)");
  // A missing directory is reported with the full path, a missing last component by its name
  // alone.
  EXPECT_EQ(f->get_histogram("nodir/h").error().display(), "key not found: nodir (in path nodir/h)");
  EXPECT_EQ(f->get_histogram("dir/nope").error().display(), "key not found: nope");
  // The key is found, but its class is not one the histogram reader accepts.
  EXPECT_EQ(f->get_histogram("dir/sub").error().display(), "unsupported class: TDirectory");
}

TEST(RootFilePaths, KeyListsReadOnceStayWithTheirDirectory) {
  // The same name in the top directory and in two subdirectories (one nested), each with
  // its own contents: lookups in any order, repeated, and from several threads at once on
  // a fresh file each find their own directory's histogram.
  auto with_integral = [](double x) {
    Th1Spec s;
    s.cells = {0, x, 0, 0, 0};
    return s;
  };
  FileSpec spec;
  spec.entries = {hist("h", with_integral(1)),
                  dir("a", {hist("h", with_integral(2)), dir("s", {hist("h", with_integral(3))})}),
                  dir("b", {hist("h", with_integral(4))})};
  const Bytes image = build_file(spec);
  const std::vector<std::pair<const char*, double>> paths = {{"a/h", 2}, {"h", 1}, {"b/h", 4}, {"a/s/h", 3}};
  auto f = from_bytes(image);
  ASSERT_TRUE(f);
  // The second round repeats the lookups on a file that has already served them, so a key list
  // kept from the first round must still belong to its directory.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [p, want] : paths) {
      auto h = f->get_histogram(p);
      ASSERT_TRUE(h) << p << ": " << h.error().display();
      EXPECT_EQ(h->integral, want) << p;
    }
    EXPECT_EQ(f->get_histogram("a/nope").error().display(), "key not found: nope");
    // The key exists but has the wrong class, and the tree lookup reports that as a tree that was
    // not found.
    EXPECT_EQ(f->get_tree("h").error().display(), "tree not found: 'h' is TH1D not TTree");
  }
  // A newly opened file is needed because the one above has already been through these lookups;
  // here the first reads happen while the threads compete.
  auto fresh = from_bytes(image);
  ASSERT_TRUE(fresh);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The offset t starts neighbouring threads on different paths: thread 0 begins with a/h
        // and thread 1 with h.
        const auto& [p, want] = paths[(t + i) % paths.size()];
        auto h = fresh->get_histogram(p);
        // Threads count failures in an atomic, which is checked after the join; h is tested first
        // because a failed result has no value to read.
        if (!h || h->integral != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RootFilePaths, DirectoryFileClassIsEntered) {
  FileSpec spec;
  spec.entries = {dir("d", {hist("h")})};
  Bytes b = build_file(spec);
  // Rename the class of the directory key (same length: "TDirectory" -> keep length by
  // using the other accepted name in a rebuilt image).
  auto f = from_bytes(b);
  ASSERT_TRUE(f);
  auto keys = f->top_keys();
  ASSERT_TRUE(keys);
  // This is a copy in which the class name alone changes; the seek and sizes still point at the
  // same directory record.
  Key k = keys->at(0);
  k.class_name = "TDirectoryFile";
  auto sub = f->read_subdirectory(k);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(f->read_histogram_from_dir(*sub, "h"));
}

// ---- histogram records ----

RootResult<HistogramWithFlows> read(const Th1Spec& s) {
  return objects::read_histogram_with_flows(th1_payload(s), s.is_double ? "TH1D" : "TH1F");
}

// The first and last cells are the underflow and overflow and stay out of the integral: 2 + 3 + 4
// = 9, not 15.
TEST(Th1, CellsFlowsAndIntegral) {
  auto h = read({});
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->bin_content, (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(h->underflow, 1);
  EXPECT_EQ(h->overflow, 5);
  EXPECT_EQ(h->integral, 9);
  EXPECT_EQ(h->name, "h");
  EXPECT_EQ(h->title, "a title");
  EXPECT_FALSE(h->sumw2);
  EXPECT_FALSE(h->underflow_sumw2);
  Th1Spec f;
  f.is_double = false;
  f.cells = {0.1, 0.1, 0.1, 0.1, 0.1};
  auto hf = read(f);
  ASSERT_TRUE(hf);
  // This is 0.1 rounded to float and then widened to double, so the reader must not round it back
  // to 0.1.
  for (double c : hf->bin_content) EXPECT_EQ(c, 0.10000000149011612);
}

TEST(Th1, EdgesUniformAndStored) {
  Th1Spec s;
  s.n_bins = 4;
  s.x_max = 1;
  s.cells.assign(6, 1.0);
  EXPECT_EQ(read(s)->bin_edges, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  s.n_bins = 3;
  s.x_max = 0.9;
  s.cells.assign(5, 1.0);
  // The last edge is computed from the bin width and not replaced by x_max, so it comes out just
  // below 0.9.
  EXPECT_EQ(read(s)->bin_edges, (std::vector<double>{0, 0.3, 0.6, 0.8999999999999999}));
  s.edges = {0, 1, 5, 10};
  // Stored edges take precedence over the range, which still says 0 to 0.9 here.
  EXPECT_EQ(read(s)->bin_edges, s.edges);
  // With no bins the two cells are just the flows. The empty sum is -0.0, which needs signbit
  // because -0.0 == 0.0 holds, and the single edge is NaN.
  Th1Spec empty;
  empty.n_bins = 0;
  empty.cells = {7, 8};
  auto e = read(empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->bin_content.empty());
  EXPECT_EQ(e->underflow, 7);
  EXPECT_EQ(e->overflow, 8);
  EXPECT_TRUE(std::signbit(e->integral));
  ASSERT_EQ(e->bin_edges.size(), 1u);
  EXPECT_TRUE(std::isnan(e->bin_edges[0]));
}

TEST(Th1, SumOfSquaredWeights) {
  Th1Spec s;
  s.sumw2 = {10, 20, 30, 40, 50};
  auto h = read(s);
  EXPECT_EQ(*h->sumw2, (std::vector<double>{20, 30, 40}));
  EXPECT_EQ(*h->underflow_sumw2, 10);
  EXPECT_EQ(*h->overflow_sumw2, 50);
  // Three values do not match the five cells, so they are returned as they are and no flow entries
  // are split off.
  s.sumw2 = {1, 2, 3};
  h = read(s);
  EXPECT_EQ(*h->sumw2, (std::vector<double>{1, 2, 3}));
  EXPECT_FALSE(h->underflow_sumw2);
  EXPECT_FALSE(h->overflow_sumw2);
}

TEST(Th1, ClassVersionsAndUnknownTail) {
  for (std::uint16_t v : {1, 2, 3, 4, 5, 6, 7, 8}) {
    Th1Spec s;
    s.th1_version = v;
    s.contour = {1, 2};
    // The buffer field exists from version 4 on. Two contour values and two buffer values make the
    // later members move, so a reader that assumed empty arrays would lose its place.
    s.buffer_size = v >= 4 ? 2 : 0;
    auto h = read(s);
    ASSERT_TRUE(h) << "TH1 version " << v << ": " << h.error().display();
    EXPECT_EQ(h->integral, 9);
  }
  Th1Spec tail;
  // The 37 extra bytes sit inside the TH1 record, so the reader has to reach the cell array
  // through the record's byte count.
  tail.th1_tail = 37;
  tail.sumw2 = {1, 1, 1, 1, 1};
  EXPECT_EQ(*read(tail)->sumw2, (std::vector<double>{1, 1, 1}));
  Th1Spec v0;
  v0.class_version = 0;
  EXPECT_EQ(read(v0).error().display(), "deserialization error: unsupported TH1D version: 0");
  v0.is_double = false;
  EXPECT_EQ(read(v0).error().display(), "deserialization error: unsupported TH1F version: 0");
}

TEST(Th1, InconsistentCounts) {
  Th1Spec s;
  s.n_bins = 8;
  s.cells.assign(12, 1.0);
  EXPECT_EQ(read(s).error().display(),
            "deserialization error: unexpected fNcells for TH1: n_cells=12 n_bins=8 (expected n_bins+2)");
  Th1Spec a;
  a.n_bins = 10;
  a.cells.assign(12, 1.0);
  // n_cells stays 12 and agrees with n_bins, so what fails is the comparison with the array's own
  // length.
  a.array_n = 10;
  EXPECT_EQ(read(a).error().display(), "deserialization error: TH1D array size 10 != fNcells 12");
  Th1Spec neg;
  // One cell satisfies n_cells = n_bins + 2 for n_bins = -1, so the negative count has to be
  // rejected by itself.
  neg.n_bins = -1;
  neg.cells = {1};
  EXPECT_EQ(read(neg).error().kind(), RootErrorKind::Deserialization);
  Th1Spec huge;
  // The two counts agree with each other but not with the data; the underflow is reported even
  // though n_cells also differs from n_bins + 2 = 5.
  huge.array_n = 0x7FFFFFFF;
  huge.n_cells = 0x7FFFFFFF;
  EXPECT_EQ(read(huge).error().kind(), RootErrorKind::BufferUnderflow);
}

TEST(Th1, ClassDispatchAndShortPayloads) {
  const Bytes p = th1_payload({});
  for (const char* cls : {"TH1I", "TH2D", "TProfile"}) {
    EXPECT_EQ(objects::read_histogram(p, cls).error().display(), std::string("unsupported class: ") + cls);
  }
  // Three bytes cannot hold the 4-byte count; five hold it and leave 1 byte for the 2-byte
  // version.
  auto e = objects::read_histogram(std::span(p).first(3), "TH1D").error();
  EXPECT_EQ(e.offset(), 0u);
  EXPECT_EQ(e.need(), 4u);
  e = objects::read_histogram(std::span(p).first(5), "TH1D").error();
  EXPECT_EQ(e.offset(), 4u);
  EXPECT_EQ(e.need(), 2u);
  EXPECT_EQ(e.have(), 1u);
  // Every truncation fails cleanly.
  for (std::size_t n = 0; n < p.size(); ++n) {
    auto r = objects::read_histogram(std::span(p).first(n), "TH1D");
    EXPECT_FALSE(r) << n;
  }
  FileSpec spec;
  // The payload is a valid TH1D record, so the rejection comes from the key's class name alone.
  spec.entries = {Entry{"h2", "TH2D", p, std::nullopt, 1, {}}};
  auto f = from_bytes(build_file(spec));
  EXPECT_EQ(f->get_histogram("h2").error().display(), "unsupported class: TH2D");
}

}  // namespace
}  // namespace kr::root
