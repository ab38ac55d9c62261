/*
 * Turns the payload of a stored TTree into a Tree by walking the record field by field in stored
 * order. read_tree steps through the tree's own fields, then read_tobjarray_branches takes the
 * branch array and calls read_tbranch_base for its elements, which reads the leaves and, for a
 * TBranchElement, goes back into read_tobjarray_branches for the children. One cursor and one
 * ClassRefTracker are shared down this recursion, so a class reference can be matched only against
 * names met earlier. Stored byte counts bring the cursor back in step after a partial or failed
 * parse.
 */
#include "root/objects/ttree.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/log.hpp"
#include "root/objects/th1.hpp"
#include "root/try.hpp"

namespace kr::root::objects {

namespace {

// Flag on the first word of a record or array element; the bits below it count the bytes that
// follow the word. 0x40000064 at position 10 gives 100 bytes and an end at 10 + 4 + 100 = 114.
constexpr std::uint32_t kByteCountMask = 0x40000000u;
// Marks a tag as a reference to a class named earlier, with the position in the remaining bits.
// kNewClassTag has this bit set too, so it has to be tested first.
constexpr std::uint32_t kClassMask = 0x80000000u;
constexpr std::uint32_t kNewClassTag = 0xFFFFFFFFu;
// ROOT adds this to buffer positions it records for class references.
constexpr std::uint64_t kMapOffset = 2;
// Deepest nesting of split sub-branches accepted (ROOT's own trees stay far below it).
constexpr unsigned kMaxBranchDepth = 64;

// Adds without wrapping: a sum that does not fit becomes the largest value. A wrapped end would
// point back into the buffer and pass the later clamps.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// End of a record whose byte-count word at `start` is `word`, clamped to the buffer.
std::uint64_t record_end(const RBuffer& r, std::uint64_t start, std::uint32_t word) {
  // The count starts after its own 4 bytes, hence the + 4. The clamp keeps a count larger than the
  // buffer from placing the cursor past the end.
  return std::min<std::uint64_t>(sat_add(sat_add(start, 4), word & ~kByteCountMask), r.len());
}

// The variable only has to exist; its value is not looked at.
bool debug_enabled() { return std::getenv("KR_ROOT_TTREE_DEBUG") != nullptr; }

std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Moves over `count` elements of `width` bytes, failing like an element-by-element read.
RootResult<void> skip_elements(RBuffer& r, std::uint64_t count, std::uint64_t width) {
  // Dividing the bytes left avoids count * width, which could overflow for a false count. With 18
  // bytes left, 3 elements of 8 do not fit: k is 2, and the error names position + 16, 8 bytes
  // wanted, 2 present. The cursor stays where it was on failure.
  const std::uint64_t rem = r.remaining();
  if (count <= rem / width) {
    r.set_pos(r.pos() + count * width);
    return {};
  }
  const std::uint64_t k = rem / width;
  return root_fail(RootError::buffer_underflow(r.pos() + k * width, width, rem - k * width));
}

// Reads a table of m 8-byte values after its marker byte, keeping the first `keep`.
RootResult<std::vector<std::int64_t>> read_i64_table(RBuffer& r, std::int32_t m, std::uint64_t keep) {
  // The marker byte is read but not interpreted; the values are taken as present whatever it
  // holds.
  KR_TRY(r.read_u8());
  // A negative count runs the reads to the end of the buffer.
  const std::uint64_t count = m < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(m);
  const std::uint64_t start = r.pos();
  // Moves over the whole table before anything is copied. This proves the bytes for the loads
  // below, since n never exceeds count, and keeps reserve within what the buffer holds. With m =
  // 10 and keep = 3 the cursor moves 80 bytes and 3 values come back.
  KR_TRY(skip_elements(r, count, 8));
  std::vector<std::int64_t> out;
  const std::uint64_t n = std::min(keep, count);
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    out.push_back(static_cast<std::int64_t>(load_be64(r.data().data() + start + 8 * i)));
  }
  return out;
}

// Gives the signed type for integer leaves, as the class name does not tell signedness; the caller
// refines it with leaf_is_unsigned. TLeafElement is absent here because its type lies in the
// record, where leaf_element_type finds it.
std::optional<LeafType> leaf_from_class(std::string_view cls) {
  if (cls == "TLeafF") return LeafType::F32;
  if (cls == "TLeafD") return LeafType::F64;
  if (cls == "TLeafI") return LeafType::I32;
  if (cls == "TLeafL") return LeafType::I64;
  if (cls == "TLeafS") return LeafType::I16;
  if (cls == "TLeafB") return LeafType::I8;
  if (cls == "TLeafO") return LeafType::Bool;
  return std::nullopt;
}

// Case matters: for the integer codes a capital is signed and its small letter unsigned.
std::optional<LeafType> leaf_from_title_code(char c) {
  switch (c) {
    case 'F': return LeafType::F32;
    case 'D': return LeafType::F64;
    case 'I': return LeafType::I32;
    case 'L': return LeafType::I64;
    case 'i': return LeafType::U32;
    case 'l': return LeafType::U64;
    case 'S': return LeafType::I16;
    case 's': return LeafType::U16;
    case 'B': return LeafType::I8;
    case 'b': return LeafType::U8;
    case 'O': return LeafType::Bool;
    default: return std::nullopt;
  }
}

// Floating-point, Bool and already unsigned types pass through, so the result can be applied to
// any leaf class without a check.
LeafType as_unsigned(LeafType t) {
  switch (t) {
    case LeafType::I32: return LeafType::U32;
    case LeafType::I64: return LeafType::U64;
    case LeafType::I16: return LeafType::U16;
    case LeafType::I8: return LeafType::U8;
    default: return t;
  }
}

// fIsUnsigned of a TLeafI/L/S/B record at the reader's position (ending at `end`); false
// when the record cannot be read.
bool leaf_is_unsigned(const RBuffer& outer, std::uint64_t end) {
  // A second reader over the same bytes, cut at the leaf's end. The caller's cursor does not move,
  // and a damaged leaf cannot make the reads run into the next element.
  RBuffer r(outer.data().first(std::min<std::uint64_t>(end, outer.len())), outer.pos());
  // Each class level opens with its own byte count and 2-byte version, so the derived and the base
  // header are read one after the other.
  auto header = [&r]() -> bool {
    auto w = r.read_u32();
    if (!w || !(*w & kByteCountMask)) return false;
    return static_cast<bool>(r.skip(2));
  };
  if (!header() || !header()) return false;  // TLeafX, then TLeaf
  if (!r.read_tnamed()) return false;
  if (!r.skip(12)) return false;  // fLen, fLenType, fOffset
  if (!r.read_u8()) return false;  // fIsRange
  auto is_unsigned = r.read_u8();
  return is_unsigned && *is_unsigned != 0;
}

// The element type of a TLeafElement (a member of a split object) from its fType, the
// streamer type code of the member; nothing for codes that are not plain numbers.
std::optional<LeafType> leaf_element_type(const RBuffer& outer, std::uint64_t end) {
  // Works on a cut copy of the reader, as leaf_is_unsigned does, so the caller's position is kept.
  RBuffer r(outer.data().first(std::min<std::uint64_t>(end, outer.len())), outer.pos());
  auto w = r.read_u32();
  if (!w || !(*w & kByteCountMask) || !r.skip(2)) return std::nullopt;  // TLeafElement
  const std::uint64_t leaf_start = r.pos();
  auto lw = r.read_u32();
  if (!lw || !(*lw & kByteCountMask)) return std::nullopt;  // TLeaf, stepped over by its byte count
  // Jumping by the byte count makes the contents of the base record irrelevant here, and places
  // the reader on the first member of TLeafElement itself.
  r.set_pos(record_end(r, leaf_start, *lw));
  if (!r.skip(4)) return std::nullopt;  // fID
  auto type = r.read_i32();
  if (!type) return std::nullopt;
  switch (*type) {
    case 1: return LeafType::I8;
    case 2: return LeafType::I16;
    case 3: return LeafType::I32;
    case 4: return LeafType::I64;
    case 5: return LeafType::F32;
    case 8: return LeafType::F64;
    case 11: return LeafType::U8;
    case 12: return LeafType::U16;
    case 13: return LeafType::U32;
    case 14: return LeafType::U64;
    case 16: return LeafType::I64;
    case 17: return LeafType::U64;
    case 18: return LeafType::Bool;
    default: return std::nullopt;
  }
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Takes the type from the first character after the last slash, so "pt/F" gives F32. A title
// without a slash is tried as a vector class name, and a slash with nothing behind it gives no
// type.
std::optional<LeafType> leaf_from_title(std::string_view title) {
  const std::string_view t = trim(title);
  const auto slash = t.rfind('/');
  if (slash == std::string_view::npos) return leaf_type_from_vector_class_name(t);
  const std::string_view after = trim(t.substr(slash + 1));
  if (after.empty()) return std::nullopt;
  return leaf_from_title_code(after[0]);
}

// Result of read_tobjarray_header. A count of zero or below makes the element loops run no times;
// end is where the cursor belongs after the array, however many elements were read.
struct ArrayHeader {
  std::int32_t count = 0;
  std::uint64_t end = 0;
};

// Leaves the cursor on the first element. The byte count is required because callers rely on end
// to leave the array; missing_text lets the error say which array lacked it.
RootResult<ArrayHeader> read_tobjarray_header(RBuffer& r, const char* missing_text) {
  KR_TRY(r.need(4));
  const std::uint64_t start = r.pos();
  const std::uint32_t word = load_be32(r.data().data() + start);
  if (!(word & kByteCountMask)) return root_fail(RootError::deserialization(missing_text));
  r.set_pos(start + 4);
  KR_TRY(r.skip(2));
  KR_TRY(r.read_tobject());
  KR_TRY(r.read_string());
  KR_TRY_ASSIGN(n, r.read_i32());
  KR_TRY(r.skip(4));
  return ArrayHeader{n, record_end(r, start, word)};
}

void diag(bool on, const std::string& line) {
  if (on) std::fputs(line.c_str(), stderr);
}

}  // namespace

// Reads the byte count and class tag of an element and leaves the cursor at the start of the
// object's data. A new class is recorded under its name; a reference is resolved by exact
// position, then by enclosing element, then by the only name known.
RootResult<std::optional<std::pair<std::string, std::uint64_t>>> ClassRefTracker::read_element(RBuffer& r) {
  const std::uint64_t s = r.pos();
  KR_TRY_ASSIGN(w, r.read_u32());
  // A zero word is the whole of a null element: no tag follows it, and the cursor already stands
  // on the next element.
  if (w == 0) return std::nullopt;
  if (!(w & kByteCountMask)) {
    return root_fail(RootError::deserialization("unexpected tag " + hex8(w) + " in TObjArray at pos " + std::to_string(s)));
  }
  // This end is not clamped to the buffer, so callers clamp it before moving the cursor there.
  const std::uint64_t e = sat_add(sat_add(s, 4), w & ~kByteCountMask);
  if (r.len() < 8 || s > r.len() - 8) {
    return root_fail(RootError::buffer_underflow(s + 4, 4, r.len() > s + 4 ? r.len() - s - 4 : 0));
  }
  KR_TRY_ASSIGN(t, r.read_u32());
  if (t == kNewClassTag) {
    KR_TRY_ASSIGN(cls, r.read_cstring());
    // Several positions are recorded so that a reference counted from a different point still
    // finds the class. An element at s = 100 with a count of 50 ends at 154 and is recorded at
    // 104, 100, 108, 150 and 154; a key header of 60 bytes adds 166 below.
    for (std::uint64_t p : {s + 4, s, s + 8, e >= 4 ? e - 4 : 0, e}) by_offset_.emplace_back(p, cls);
    // Where ROOT itself records the class: the new-class tag's position in the key's
    // buffer (key header included) plus kMapOffset.
    if (key_len_) by_offset_.emplace_back(s + 4 + *key_len_ + kMapOffset, cls);
    spans_.push_back({s, e, cls});
    return std::pair{std::move(cls), e};
  }
  if (!(t & kClassMask)) {
    return root_fail(RootError::deserialization("unexpected class tag " + hex8(t) + " at pos " + std::to_string(s + 4)));
  }
  const std::uint64_t ref = t & ~kClassMask;
  // Entries are searched in the order recorded, so the earliest one wins when a position occurs
  // twice.
  for (const auto& [pos, name] : by_offset_) {
    if (pos == ref) return std::pair{name, e};
  }
  std::optional<std::string> found = lookup_by_interval(ref);
  if (!found) found = unique_class_name();
  if (!found) {
    std::string known = "[";
    for (std::size_t i = 0; i < by_offset_.size(); ++i) {
      if (i) known += ", ";
      known += "(" + std::to_string(by_offset_[i].first) + ", \"" + by_offset_[i].second + "\")";
    }
    known += "]";
    return root_fail(RootError::deserialization("class ref offset " + std::to_string(ref) + " not found (tag=" +
                                                hex8(t) + ", known: " + known + ")"));
  }
  // Remembers the resolved position, so the next reference to it matches exactly and does not
  // depend on elements recorded in between.
  by_offset_.emplace_back(ref, *found);
  return std::pair{std::move(*found), e};
}

// Picks the shortest recorded element that contains the position, both ends included. Elements
// nest, so the shortest is the innermost: with a branch at 100 to 900 and its leaf at 300 to 380,
// position 340 gives the leaf's class. On equal lengths the earlier one stays.
std::optional<std::string> ClassRefTracker::lookup_by_interval(std::uint64_t position) const {
  const Span* best = nullptr;
  for (const Span& sp : spans_) {
    if (sp.start <= position && position <= sp.end && (best == nullptr || sp.end - sp.start < best->end - best->start)) {
      best = &sp;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->name;
}

// Last resort for a reference that matches no position: it answers only when every recorded entry
// has the same name, since then no other known class could be meant.
std::optional<std::string> ClassRefTracker::unique_class_name() const {
  if (by_offset_.empty()) return std::nullopt;
  const std::string& first = by_offset_.front().second;
  for (const auto& p : by_offset_) {
    if (p.second != first) return std::nullopt;
  }
  return first;
}

BranchInfo TBranchFields::into_branch_info() && {
  BranchInfo b;
  b.name = std::move(name);
  // A missing type becomes F64 here, so code that must tell a missing type apart has to look at
  // leaf_type before this call.
  b.leaf_type = leaf_type.value_or(LeafType::F64);
  b.layout = layout;
  // Negative lengths become 0, as the conversion to unsigned would turn them into huge values.
  b.entry_offset_len = entry_offset_len > 0 ? static_cast<std::uint64_t>(entry_offset_len) : 0;
  b.entries = entries;
  b.basket_count = basket_count;
  b.basket_entry = std::move(basket_entry);
  b.basket_seek = std::move(basket_seek);
  return b;
}

// The first leaf with a recognised type decides for the branch; later ones are only stepped over.
// An empty result is not an error, and read_tbranch_base then tries the title.
RootResult<std::optional<LeafType>> read_tobjarray_leaves(RBuffer& r, ClassRefTracker& tracker) {
  KR_TRY_ASSIGN(h, read_tobjarray_header(r, "TObjArray (leaves) missing byte count"));
  const bool dbg = debug_enabled();
  std::optional<LeafType> found;
  for (std::int32_t i = 0; i < h.count; ++i) {
    auto el = tracker.read_element(r);
    if (!el) {
      diag(dbg, "[ttree] leaf elem[" + std::to_string(i) + "] parse failed at pos=" + std::to_string(r.pos()) + ": " +
                    el.error().display() + "\n");
      // Without a readable element header the start of the next leaf is unknown, so the loop
      // stops. A type already found is kept, and the jump to h.end below lets the branch parse go
      // on.
      break;
    }
    if (!*el) continue;
    const auto& [cls, end] = **el;
    if (!found) {
      if (auto t = leaf_from_class(cls)) {
        found = leaf_is_unsigned(r, end) ? as_unsigned(*t) : *t;
      } else if (cls == "TLeafElement") {
        found = leaf_element_type(r, end);
      }
    }
    r.set_pos(std::min<std::uint64_t>(end, r.len()));
  }
  r.set_pos(h.end);
  return found;
}

// Reads the TBranch part shared by plain branches and TBranchElement. The fields have no markers,
// so one wrong width or version test shifts everything after it. On success the cursor is behind
// the basket tables, and the caller uses record_end to pass what remains.
RootResult<TBranchFields> read_tbranch_base(RBuffer& r, bool with_children, ClassRefTracker& tracker) {
  KR_TRY(r.need(4));
  const std::uint64_t start = r.pos();
  const std::uint32_t word = load_be32(r.data().data() + start);
  if (!(word & kByteCountMask)) return root_fail(RootError::deserialization("TBranch missing byte count"));
  r.set_pos(start + 4);
  KR_TRY_ASSIGN(v, r.read_u16());
  TBranchFields f;
  f.record_end = record_end(r, start, word);
  KR_TRY_ASSIGN(named, r.read_tnamed());
  f.name = std::move(named.first);
  const std::string title = std::move(named.second);
  KR_TRY(skip_versioned_object(r));  // TAttFill
  KR_TRY(r.skip(4));                 // fCompress
  KR_TRY(r.skip(4));                 // fBasketSize
  KR_TRY_ASSIGN(eol, r.read_i32());
  f.entry_offset_len = eol;
  KR_TRY_ASSIGN(write_basket, r.read_i32());
  // Rejected here because the value is later converted to unsigned as the number of table entries
  // to keep.
  if (write_basket < 0) {
    return root_fail(RootError::deserialization("negative fWriteBasket " + std::to_string(write_basket) +
                                                " in branch '" + f.name + "'"));
  }
  f.basket_count = write_basket;
  KR_TRY(r.skip(8));  // fEntryNumber
  if (v > 12) KR_TRY(skip_versioned_object(r));  // fIOFeatures
  KR_TRY(r.skip(4));  // fOffset
  KR_TRY_ASSIGN(max_baskets, r.read_i32());
  KR_TRY(r.skip(4));  // fSplitLevel
  KR_TRY_ASSIGN(entries, r.read_i64());
  f.entries = entries;
  if (v > 10) KR_TRY(r.skip(8));  // fFirstEntry
  KR_TRY(r.skip(16));             // fTotBytes, fZipBytes
  // Only a TBranchElement descends into its sub-branches. For other classes the array is stepped
  // over whole, and nothing in it reaches the result.
  if (with_children) {
    KR_TRY_ASSIGN(children, read_tobjarray_branches(r, tracker));
    f.child_branches = std::move(children);
  } else {
    KR_TRY(skip_versioned_object(r));
  }
  KR_TRY_ASSIGN(leaf, read_tobjarray_leaves(r, tracker));
  f.leaf_type = leaf ? leaf : leaf_from_title(title);
  KR_TRY(skip_versioned_object(r));  // fBaskets
  KR_TRY(r.read_u8());               // fBasketBytes
  {
    const std::uint64_t count =
        max_baskets < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(max_baskets);
    KR_TRY(skip_elements(r, count, 4));
  }
  const auto bc = static_cast<std::uint64_t>(write_basket);
  // The tables have max_baskets slots, of which only the written ones are kept. One more entry
  // number than baskets is taken, so that basket i runs from value i to value i + 1: 3 baskets in
  // 10 slots give 4 entry numbers and 3 seek positions. With fewer slots than that, the vectors
  // come out shorter.
  KR_TRY_ASSIGN(basket_entry, read_i64_table(r, max_baskets, bc + 1));
  KR_TRY_ASSIGN(basket_seek, read_i64_table(r, max_baskets, bc));
  f.basket_entry = std::move(basket_entry);
  f.basket_seek = std::move(basket_seek);
  return f;
}

RootResult<std::vector<BranchInfo>> read_tobjarray_branches(RBuffer& r, ClassRefTracker& tracker) {
  if (tracker.depth() >= kMaxBranchDepth) {
    return root_fail(RootError::deserialization("branches nested deeper than " + std::to_string(kMaxBranchDepth)));
  }
  ++tracker.depth();
  // Lowers the depth on every way out, including the early returns inside KR_TRY, so a failed
  // sub-branch does not use up nesting for its siblings.
  struct Leave {
    unsigned& d;
    ~Leave() { --d; }
  } leave{tracker.depth()};
  KR_TRY_ASSIGN(h, read_tobjarray_header(r, "TObjArray missing byte count"));
  const bool dbg = debug_enabled();
  std::vector<BranchInfo> out;
  for (std::int32_t i = 0; i < h.count; ++i) {
    const std::uint64_t s = r.pos();
    // A bad element header fails the whole array, because the next element cannot be located. In a
    // nested array this drops only the enclosing branch; in the outermost one it fails read_tree.
    KR_TRY_ASSIGN(el, tracker.read_element(r));
    const std::string idx = std::to_string(i);
    if (!el) {
      diag(dbg, "[ttree] branch elem[" + idx + "] NULL at pos=" + std::to_string(s) + "\n");
      continue;
    }
    const std::string cls = el->first;
    const std::uint64_t end = el->second;
    // The stated end may lie beyond the buffer, and the cursor is only ever moved to this limited
    // value.
    const std::uint64_t clamped_end = std::min<std::uint64_t>(end, r.len());
    // Moves to the end of the failed element, so the next one is read from its true start and one
    // bad branch does not spoil the rest.
    auto failed = [&](const std::string& what, const RootError& e) {
      diag(dbg, "[ttree] branch elem[" + idx + "] " + what + " parse failed at pos=" + std::to_string(s) +
                    " end=" + std::to_string(end) + ": " + e.display() + "\n");
      r.set_pos(clamped_end);
    };
    if (cls == "TBranchElement") {
      // The lambda gives KR_TRY a function of its own to return from, so an error drops this
      // branch and not the whole array.
      auto element = [&]() -> RootResult<TBranchFields> {
        KR_TRY(r.need(4));
        const std::uint32_t own = load_be32(r.data().data() + r.pos());
        // The TBranchElement header is 6 bytes with a byte count and 2 with a bare version; the
        // TBranch base record comes right after it.
        if (own & kByteCountMask) {
          KR_TRY(r.need(6));
          r.set_pos(r.pos() + 6);
        } else {
          KR_TRY(r.skip(2));
        }
        return read_tbranch_base(r, true, tracker);
      }();
      if (!element) {
        failed("TBranchElement", element.error());
        continue;
      }
      // Passes base fields that were not read, so that the string below is read at the first
      // member of TBranchElement.
      if (r.pos() < element->record_end) r.set_pos(element->record_end);
      // fClassName: a std::vector class makes one streamed vector per entry; a plain member
      // of a split object (its leaf gave the type) is packed.
      std::optional<LeafType> vector_type;
      if (r.pos() < end) {
        if (auto class_name = r.read_string()) vector_type = leaf_type_from_vector_class_name(*class_name);
      }
      if (vector_type) {
        element->layout = EntryLayout::Vector;
        // A type from the leaf has priority; the class name only fills a gap. For "vector<float>"
        // without a typed leaf the branch becomes Vector with F32.
        if (!element->leaf_type) element->leaf_type = vector_type;
      } else if (element->leaf_type) {
        element->layout = EntryLayout::Packed;
      }
      r.set_pos(clamped_end);
      if (!element->child_branches.empty()) {
        for (BranchInfo& c : element->child_branches) out.push_back(std::move(c));
      } else {
        out.push_back(std::move(*element).into_branch_info());
      }
      continue;
    }
    if (cls != "TBranch") {
      kr::platform::log::write(kr::platform::log::Level::Debug, "kr_root::objects::ttree",
                               "skipping unknown branch class: " + cls);
    }
    // Classes other than TBranch take the same route but keep the Unknown layout, as only a plain
    // TBranch is known to be packed.
    auto branch = read_tbranch_base(r, false, tracker);
    if (!branch) {
      failed(cls == "TBranch" ? std::string("TBranch") : cls, branch.error());
      continue;
    }
    if (r.pos() < branch->record_end) r.set_pos(branch->record_end);
    // A plain TBranch holds leaves only: its entries are packed elements, never vectors.
    if (cls == "TBranch") branch->layout = EntryLayout::Packed;
    out.push_back(std::move(*branch).into_branch_info());
  }
  r.set_pos(h.end);
  return out;
}

// Errors in the tree's own fields fail the call, while a branch that cannot be parsed is only left
// out. key_len does not affect positions in the payload; it is passed to the tracker for class
// references.
RootResult<Tree> read_tree(std::span<const std::uint8_t> payload, std::optional<std::uint64_t> key_len) {
  RBuffer r(payload);
  KR_TRY(r.need(4));
  const std::uint32_t word = load_be32(payload.data());
  if (!(word & kByteCountMask)) return root_fail(RootError::deserialization("TTree missing byte count"));
  r.set_pos(4);
  KR_TRY_ASSIGN(v, r.read_u16());
  Tree tree;
  KR_TRY_ASSIGN(named, r.read_tnamed());
  tree.name = std::move(named.first);
  for (int i = 0; i < 3; ++i) KR_TRY(skip_versioned_object(r));  // TAttLine, TAttFill, TAttMarker
  KR_TRY_ASSIGN(entries, r.read_i64());
  tree.entries = entries;
  KR_TRY(r.skip(24));  // fTotBytes, fZipBytes, fSavedBytes
  if (v > 17) KR_TRY(r.skip(8));  // fFlushedBytes
  KR_TRY(r.skip(8));   // fWeight
  KR_TRY(r.skip(12));  // fTimerInterval, fScanField, fUpdate
  if (v > 17) KR_TRY(r.skip(4));  // fDefaultEntryOffsetLen
  std::optional<std::int32_t> n_cluster_range;
  // Version 18 has the other fields added after 17 but no cluster range, so it is singled out.
  // Version 17 has none of them.
  if (v > 17 && v != 18) {
    KR_TRY_ASSIGN(n, r.read_i32());
    n_cluster_range = n;
  }
  KR_TRY(r.skip(32));  // fMaxEntries, fMaxEntryLoop, fMaxVirtualSize, fAutoSave
  if (v > 17) KR_TRY(r.skip(8));  // fAutoFlush
  KR_TRY(r.skip(8));  // fEstimate
  if (n_cluster_range) {
    // With no ranges the two marker bytes are still stored and must be read. For n = 2 the tables
    // take 2 * (1 + 16) = 34 bytes.
    const std::uint64_t n = *n_cluster_range > 0 ? static_cast<std::uint64_t>(*n_cluster_range) : 0;
    for (int k = 0; k < 2; ++k) {  // fClusterRangeEnd, fClusterSize
      KR_TRY(r.read_u8());
      KR_TRY(skip_elements(r, n, 8));
    }
  }
  if (v >= 20) KR_TRY(skip_versioned_object(r));  // fIOFeatures
  // Made once per payload and passed down by reference, since a leaf in one branch may refer to a
  // class first named in another.
  ClassRefTracker tracker(key_len);
  KR_TRY_ASSIGN(branches, read_tobjarray_branches(r, tracker));
  tree.branches = std::move(branches);
  return tree;
}

}  // namespace kr::root::objects
