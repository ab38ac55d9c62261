/*
 * Bytes are appended to a BeWriter, and a versioned record is framed by open(), which reserves its
 * byte count, and close(), which fills it in; nested records are therefore closed from the inside
 * out. The TH1 and tree functions produce object payloads this way. FileBuilder wraps payloads in
 * keys, writes the key list after the objects it points to, and then patches the list's position
 * into the directory record written earlier. Sizes and counts are derived from the data unless a
 * spec overrides them, which is how a test makes them disagree.
 */
#pragma once
// Hand-built ROOT records for the reader tests: a big-endian writer, TH1 payloads of any
// class version, compressed blocks and whole file images (small or large layout, nested
// directories), so that each field the reader looks at can be set or broken on purpose.

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr::root::testing {

using Bytes = std::vector<std::uint8_t>;

struct BeWriter {
  Bytes b;
  BeWriter& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The high byte goes first; u32 and u64 are built from this, so integers and float bit patterns
  // come out big-endian.
  BeWriter& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
  BeWriter& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  BeWriter& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  BeWriter& f64(double d) {
    // Copying the bits keeps NaN payloads and the sign of zero, and avoids reading a double
    // through an integer pointer.
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    return u64(v);
  }
  BeWriter& f32(float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    return u32(v);
  }
  BeWriter& str(const std::string& s) {
    // Lengths up to 254 take one byte. From 255 on, the byte 255 is followed by a 4-byte length,
    // so 300 characters need 5 bytes of prefix.
    if (s.size() < 255) {
      u8(static_cast<std::uint8_t>(s.size()));
    } else {
      u8(255).u32(static_cast<std::uint32_t>(s.size()));
    }
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  BeWriter& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  std::size_t size() const { return b.size(); }
  // Starts a record with a byte count; close() fills it in.
  std::size_t open(std::uint16_t version) {
    const std::size_t at = b.size();
    u32(0).u16(version);
    return at;
  }
  void close(std::size_t at) {
    // The count covers the version and the body but not its own 4 bytes. A record at 0 with an
    // 8-byte body ends at 14 and gets 10, stored as 0x4000000A; the flag bit tells a count from a
    // bare version.
    const std::uint32_t count = static_cast<std::uint32_t>(b.size() - at - 4) | 0x40000000u;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
  }
};

// Ten bytes in total. Bit 0x10 is clear in the flags, so the reader expects no extra two bytes
// after them.
inline void tobject(BeWriter& w) { w.u16(1).u32(0).u32(0x03000000); }
inline void tnamed(BeWriter& w, const std::string& name, const std::string& title) {
  auto at = w.open(1);
  tobject(w);
  w.str(name).str(title);
  w.close(at);
}
// A versioned record with some body the reader must step over.
inline void opaque_record(BeWriter& w, std::uint16_t version, std::size_t body) {
  auto at = w.open(version);
  // The filler is nonzero, so a reader that parsed the body instead of skipping it would pick up
  // wrong values.
  for (std::size_t i = 0; i < body; ++i) w.u8(0xAB);
  w.close(at);
}

// The defaults describe a consistent histogram, with five cells for three bins plus two flows. A
// test that changes n_bins has to resize cells as well unless the mismatch is what it wants.
struct Th1Spec {
  bool is_double = true;
  std::uint16_t class_version = 3;   // TH1D/TH1F version
  std::uint16_t th1_version = 8;
  std::string name = "h";
  std::string title = "a title";
  std::int32_t n_bins = 3;
  double x_min = 0.0;
  double x_max = 3.0;
  std::vector<double> edges;         // stored fXbins
  std::vector<double> cells = {1, 2, 3, 4, 5};
  std::optional<std::int32_t> n_cells;  // default: cells.size()
  std::optional<std::uint32_t> array_n; // default: cells.size()
  std::vector<double> sumw2;
  std::vector<double> contour;
  std::int32_t buffer_size = 0;
  std::size_t th1_tail = 0;          // unknown trailing bytes inside the TH1 record
};

inline void taxis(BeWriter& w, std::int32_t n, double lo, double hi, const std::vector<double>& edges) {
  auto at = w.open(10);
  tnamed(w, "xaxis", "");
  opaque_record(w, 4, 30);  // TAttAxis
  // An empty edge list writes a count of 0, which leaves the reader to compute uniform edges from
  // lo and hi.
  w.u32(static_cast<std::uint32_t>(n)).f64(lo).f64(hi).u32(static_cast<std::uint32_t>(edges.size()));
  for (double e : edges) w.f64(e);
  w.u32(0).u32(0);  // fFirst, fLast (unknown to the reader: skipped by the byte count)
  w.close(at);
}

// The outer TH1D or TH1F record holds the TH1 record and then the cell array. Members that came
// with later TH1 versions are written under version checks, so the payload has the layout its
// version number promises.
inline Bytes th1_payload(const Th1Spec& s) {
  BeWriter w;
  auto outer = w.open(s.class_version);
  auto th1 = w.open(s.th1_version);
  const std::uint16_t v = s.th1_version;
  tnamed(w, s.name, s.title);
  opaque_record(w, 2, 8);  // TAttLine
  opaque_record(w, 2, 6);  // TAttFill
  opaque_record(w, 2, 10); // TAttMarker
  // This is the cell count inside the TH1 record; the array after it carries its own, and the two
  // can be overridden separately.
  w.u32(static_cast<std::uint32_t>(s.n_cells.value_or(static_cast<std::int32_t>(s.cells.size()))));
  taxis(w, s.n_bins, s.x_min, s.x_max, s.edges);
  // The y and z axes have one bin each, as in a one-dimensional histogram.
  taxis(w, 1, 0, 1, {});
  taxis(w, 1, 0, 1, {});
  w.u16(1000).u16(1000);
  for (int i = 0; i < 5; ++i) w.f64(1.5 * i);
  // Version 1 stops after the five doubles above, version 2 adds these two and version 3 one more.
  if (v >= 2) w.f64(-1111).f64(-1111);
  if (v >= 3) w.f64(0);
  w.u32(static_cast<std::uint32_t>(s.contour.size()));
  for (double c : s.contour) w.f64(c);
  w.u32(static_cast<std::uint32_t>(s.sumw2.size()));
  for (double c : s.sumw2) w.f64(c);
  w.str("");
  opaque_record(w, 5, 12);  // fFunctions
  if (v >= 4) {
    w.u32(static_cast<std::uint32_t>(s.buffer_size));
    for (std::int32_t i = 0; i < s.buffer_size; ++i) w.f64(0);
  }
  if (v >= 7) w.u32(1);
  if (v >= 8) w.u32(0);
  // The tail is written before the TH1 record is closed, so the byte count includes it and a
  // reader can step over it.
  for (std::size_t i = 0; i < s.th1_tail; ++i) w.u8(0x5A);
  w.close(th1);
  w.u32(s.array_n.value_or(static_cast<std::uint32_t>(s.cells.size())));
  for (double c : s.cells) {
    if (s.is_double) {
      w.f64(c);
    } else {
      w.f32(static_cast<float>(c));
    }
  }
  w.close(outer);
  return w.b;
}

// A compressed block header: tag, method, compressed and uncompressed 24-bit sizes.
inline Bytes block_header(const char* tag, std::uint32_t c, std::uint32_t u) {
  // The two sizes are little-endian, unlike the rest of the file: 300 is 0x12C and is stored as 2C
  // 01 00. Three bytes limit a size to 16777215.
  return Bytes{static_cast<std::uint8_t>(tag[0]), static_cast<std::uint8_t>(tag[1]), 1,
               static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>((c >> 8) & 0xFF),
               static_cast<std::uint8_t>((c >> 16) & 0xFF), static_cast<std::uint8_t>(u & 0xFF),
               static_cast<std::uint8_t>((u >> 8) & 0xFF), static_cast<std::uint8_t>((u >> 16) & 0xFF)};
}

// One object of a hand-built file.
struct Entry {
  std::string name;
  std::string class_name;
  Bytes payload;                 // object bytes as stored (already compressed when obj_len differs)
  // When unset, the payload's own length is used, which marks the object as uncompressed.
  std::optional<std::uint32_t> obj_len;
  std::uint16_t cycle = 1;
  std::vector<Entry> children;   // for class TDirectory: the subdirectory's entries
};

struct FileSpec {
  // This switches the header layout and the width of the key seeks; the seeks in directory records
  // follow dir_version instead.
  bool large = false;
  std::uint32_t version = 62206;  // plus 1000000 for the large layout
  std::uint32_t begin = 100;
  std::uint32_t nbytes_name = 60;
  std::uint16_t dir_version = 5;  // above 1000: 8-byte seeks
  std::vector<Entry> entries;
};

class FileBuilder {
 public:
  explicit FileBuilder(const FileSpec& spec) : spec_(spec) {}

  Bytes build() {
    // The space for the header and the file's name record is filled with zeros first, so w_.size()
    // is a file position from here on. With the defaults the top directory starts at 160. The area
    // has to be at least 64 bytes long, because the header is copied over it at the end.
    w_.b.assign(spec_.begin + spec_.nbytes_name, 0);
    const std::size_t dir_at = w_.size();
    // Top directory record; the seek of its key list is patched below.
    const std::size_t seek_keys_field = write_directory_record(spec_.dir_version);
    const std::uint64_t keys_at = write_directory(spec_.entries, dir_at);
    patch_seek(seek_keys_field, keys_at, spec_.dir_version > 1000);
    // Header (fields the reader does not use are zero).
    Bytes head(64, 0);
    std::memcpy(head.data(), "root", 4);
    const std::uint32_t version = spec_.large ? spec_.version + 1000000 : spec_.version;
    put32(head, 4, version);
    put32(head, 8, spec_.begin);
    // The large layout has 8-byte fields ahead of the name length, which moves it from offset 28
    // to 36.
    put32(head, spec_.large ? 36 : 28, spec_.nbytes_name);
    std::copy(head.begin(), head.end(), w_.b.begin());
    return w_.b;
  }

 private:
  static void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  // The width must be the one the field was written with; 8 bytes into a 4-byte field would
  // overwrite what follows.
  void patch_seek(std::size_t at, std::uint64_t v, bool wide) {
    if (wide) {
      for (int i = 0; i < 8; ++i) w_.b[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    } else {
      put32(w_.b, at, static_cast<std::uint32_t>(v));
    }
  }
  // Writes a TDirectory record; returns the position of its fSeekKeys field.
  std::size_t write_directory_record(std::uint16_t version) {
    w_.u16(version).u32(0).u32(0).u32(0).u32(0);
    const bool wide = version > 1000;
    if (wide) {
      w_.u64(0).u64(0);
    } else {
      w_.u32(0).u32(0);
    }
    // The position is taken before the field is written, so it is 26 bytes into a narrow record (2
    // + 16 + 8) and 34 into a wide one.
    const std::size_t at = w_.size();
    if (wide) {
      w_.u64(0);
    } else {
      w_.u32(0);
    }
    return at;
  }
  bool wide_keys() const { return spec_.large; }
  std::uint16_t key_version() const { return spec_.large ? 1004 : 4; }
  void key_header(std::uint32_t nbytes, std::uint32_t obj_len, std::uint16_t key_len, std::uint16_t cycle,
                  std::uint64_t seek, std::uint64_t pdir, const std::string& cls, const std::string& name) {
    // The order and widths must stay in step with key_len_for, which computes the size of this
    // header without writing it.
    w_.u32(nbytes).u16(key_version()).u32(obj_len).u32(0).u16(key_len).u16(cycle);
    if (wide_keys() || key_version() > 1000) {
      w_.u64(seek).u64(pdir);
    } else {
      w_.u32(static_cast<std::uint32_t>(seek)).u32(static_cast<std::uint32_t>(pdir));
    }
    w_.str(cls).str(name).str("");
  }
  std::uint16_t key_len_for(const std::string& cls, const std::string& name) const {
    const std::size_t seeks = (wide_keys() || key_version() > 1000) ? 16 : 8;
    // The fixed fields take 4 + 2 + 4 + 4 + 2 + 2 = 18 bytes, the strings one length byte each,
    // and the empty title 1. Class TH1D with name h in the small layout gives 18 + 8 + 5 + 2 + 1 =
    // 34. The single length byte holds for names under 255 characters.
    return static_cast<std::uint16_t>(18 + seeks + (cls.size() + 1) + (name.size() + 1) + 1);
  }
  // Keeps what the key list has to repeat about an object already written. The entry pointer
  // refers into the caller's vector, which outlives the call.
  struct Written {
    std::uint64_t seek;
    std::uint32_t nbytes;
    std::uint32_t obj_len;
    const Entry* entry;
  };
  // Writes the entries' records and their key list; returns the key list's position.
  std::uint64_t write_directory(const std::vector<Entry>& entries, std::uint64_t pdir) {
    std::vector<Written> done;
    for (const Entry& e : entries) {
      Bytes payload = e.payload;
      // This exact class name selects the recursion; under another name the children would not be
      // written.
      if (e.class_name == "TDirectory") {
        // Subdirectory: its own records first, then its TDirectory record as the payload.
        const std::uint64_t keys_at = write_directory(e.children, pdir);
        BeWriter rec;
        rec.u16(spec_.dir_version).u32(0).u32(0).u32(0).u32(0);
        if (spec_.dir_version > 1000) {
          rec.u64(0).u64(0).u64(keys_at);
        } else {
          rec.u32(0).u32(0).u32(static_cast<std::uint32_t>(keys_at));
        }
        payload = rec.b;
      }
      const std::uint16_t kl = key_len_for(e.class_name, e.name);
      // Taken before the header is written, since a key's seek points at its header and the
      // payload starts key_len bytes later.
      const std::uint64_t seek = w_.size();
      const auto nbytes = static_cast<std::uint32_t>(kl + payload.size());
      const std::uint32_t obj_len = e.obj_len.value_or(static_cast<std::uint32_t>(payload.size()));
      key_header(nbytes, obj_len, kl, e.cycle, seek, pdir, e.class_name, e.name);
      w_.raw(payload);
      done.push_back({seek, nbytes, obj_len, &e});
    }
    const std::uint64_t list_at = w_.size();
    key_header(0, 0, key_len_for("TDirectory", "keys"), 1, list_at, pdir, "TDirectory", "keys");
    // The count comes after the list's own header, and the headers that follow repeat the values
    // written in front of the objects. An empty directory gets a count of 0.
    w_.u32(static_cast<std::uint32_t>(done.size()));
    for (const Written& d : done) {
      key_header(d.nbytes, d.obj_len, key_len_for(d.entry->class_name, d.entry->name), d.entry->cycle, d.seek, pdir,
                 d.entry->class_name, d.entry->name);
    }
    return list_at;
  }

  // A copy, so the builder does not depend on the lifetime of the spec it was given.
  FileSpec spec_;
  BeWriter w_;
};

inline Bytes build_file(const FileSpec& spec) { return FileBuilder(spec).build(); }

// ---- tree records ----

inline void tobjarray_header(BeWriter& w, std::int32_t n) {
  // Writes a version but no byte count; a caller that wants one reserves it first.
  w.u16(3);
  tobject(w);
  w.str("").u32(static_cast<std::uint32_t>(n)).u32(0);
}

// A TBranch record with one TLeaf of class `leaf` (introduced as a new class).
inline void tbranch(BeWriter& w, const std::string& name, const std::string& title, const std::string& leaf,
             bool unsigned_leaf, std::int32_t eol, std::int32_t write_basket, std::int32_t max_baskets) {
  // Marks where the branch object's byte count goes. 0xFFFFFFFF announces a class seen for the
  // first time, and its NUL-terminated name follows, as for the leaf further down.
  auto el = w.size();
  w.u32(0).u32(0xFFFFFFFFu);
  w.b.insert(w.b.end(), {'T', 'B', 'r', 'a', 'n', 'c', 'h', 0});
  auto rec = w.open(13);
  tnamed(w, name, title);
  opaque_record(w, 2, 6);
  w.u32(0).u32(32000).u32(static_cast<std::uint32_t>(eol)).u32(static_cast<std::uint32_t>(write_basket));
  w.u64(0);
  opaque_record(w, 1, 4);  // fIOFeatures
  w.u32(0).u32(static_cast<std::uint32_t>(max_baskets)).u32(0).u64(12).u64(0).u64(0).u64(0);
  opaque_record(w, 3, 10);  // fBranches
  // fLeaves
  auto leaves = w.open(3);
  // Drops the 2-byte version that open() added, so that just the reserved count remains in front
  // of the version written next.
  w.b.resize(w.b.size() - 2);
  w.u16(3);
  tobject(w);
  w.str("").u32(1).u32(0);
  auto le = w.size();
  w.u32(0).u32(0xFFFFFFFFu);
  for (char c : leaf) w.u8(static_cast<std::uint8_t>(c));
  w.u8(0);
  auto lrec = w.open(1);
  auto base = w.open(2);
  tnamed(w, name, "");
  // The second single-byte field is the unsigned flag, the one part of this line a caller
  // controls.
  w.u32(1).u32(4).u32(0).u8(0).u8(unsigned_leaf ? 1 : 0).u32(0);
  w.close(base);
  w.u32(0).u32(0);
  // The leaf's two records, its object wrapper and the leaf array are closed innermost first, so
  // each count takes in what was written inside it.
  w.close(lrec);
  w.close(le);
  w.close(leaves);
  opaque_record(w, 3, 10);  // fBaskets
  // Three arrays of max_baskets elements follow, each after a marker byte: sizes, first entries
  // and file positions. For three baskets they hold 100, 100, 100, then 0, 4, 8, then 1000, 1001,
  // 1002.
  w.u8(1);
  for (int i = 0; i < max_baskets; ++i) w.u32(100);
  w.u8(1);
  for (int i = 0; i < max_baskets; ++i) w.u64(static_cast<std::uint64_t>(i * 4));
  w.u8(1);
  for (int i = 0; i < max_baskets; ++i) w.u64(static_cast<std::uint64_t>(1000 + i));
  w.u32(0xDEADBEEF);  // a member the reader does not know
  w.close(rec);
  w.close(el);
}

// The callback has to write exactly n branches, since n goes into the array header unchecked. The
// version checks select the layout: above 17 adds members, 18 itself lacks some of them, and 20
// adds one more record.
inline Bytes ttree_payload(std::uint16_t version, const std::function<void(BeWriter&)>& branches, std::int32_t n) {
  BeWriter w;
  auto rec = w.open(version);
  tnamed(w, "events", "title");
  for (int i = 0; i < 3; ++i) opaque_record(w, 2, 4);
  w.u64(12);  // fEntries
  w.u64(0).u64(0).u64(0);
  if (version > 17) w.u64(0);
  w.f64(1).u32(0).u32(0).u32(0);
  if (version > 17) w.u32(1000);
  // This count of 2 belongs to the two arrays of two values written further down under the same
  // condition, so the two blocks must change together.
  if (version > 17 && version != 18) w.u32(2);
  w.u64(0).u64(0).u64(0).u64(0);
  if (version > 17) w.u64(0);
  w.u64(0);
  if (version > 17 && version != 18) {
    w.u8(1).u64(1).u64(2);
    w.u8(1).u64(3).u64(4);
  }
  if (version >= 20) opaque_record(w, 1, 4);
  auto arr = w.open(3);
  // Removes the version written by open(), because tobjarray_header writes its own; leaving both
  // would shift what follows by 2 bytes.
  w.b.resize(w.b.size() - 2);
  tobjarray_header(w, n);
  branches(w);
  w.close(arr);
  w.close(rec);
  return w.b;
}


}  // namespace kr::root::testing
