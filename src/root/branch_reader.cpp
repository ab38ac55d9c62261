#include "root/branch_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <type_traits>

#include "platform/cancel.hpp"
#include "platform/pool.hpp"
#include "root/decompress.hpp"
#include "root/huge_pages.hpp"
#include "root/rbuffer.hpp"
#include "root/try.hpp"

namespace kr::root {

namespace {

constexpr std::uint32_t kByteCountMask = 0x40000000u;
constexpr std::uint64_t kMaxVectorCount = 1000000;
// Never reserve more than this many elements up front; vectors grow past it as data arrives.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 24;
// Columns filled from the entry count alone (no data behind them) stop here.
constexpr std::uint64_t kMaxDatalessEntries = std::uint64_t{1} << 28;

const char* kVectorError = "failed to parse ROOT-streamed std::vector<T> entry payload";

template <class T>
T load_as(const std::uint8_t* p) {
  if constexpr (sizeof(T) == 1) {
    return static_cast<T>(*p);
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(load_be16(p));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(load_be32(p));
  } else {
    return static_cast<T>(load_be64(p));
  }
}

inline double convert(const std::uint8_t* p, LeafType t) {
  switch (t) {
    case LeafType::F32: {
      const std::uint32_t bits = load_be32(p);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case LeafType::F64: {
      const std::uint64_t bits = load_be64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    case LeafType::I32: return static_cast<double>(load_as<std::int32_t>(p));
    case LeafType::I64: return static_cast<double>(load_as<std::int64_t>(p));
    case LeafType::U32: return static_cast<double>(load_as<std::uint32_t>(p));
    case LeafType::U64: return static_cast<double>(load_as<std::uint64_t>(p));
    case LeafType::I16: return static_cast<double>(load_as<std::int16_t>(p));
    case LeafType::I8: return static_cast<double>(static_cast<std::int8_t>(*p));
    case LeafType::Bool: return *p != 0 ? 1.0 : 0.0;
    case LeafType::U16: return static_cast<double>(load_as<std::uint16_t>(p));
    case LeafType::U8: return static_cast<double>(*p);
  }
  return 0.0;
}

// Random-access iterator over big-endian elements of type T, yielding doubles, so that a
// vector is filled by one insert without first zeroing its storage.
template <LeafType T>
struct ConvertingIterator {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = double;
  using difference_type = std::ptrdiff_t;
  using pointer = const double*;
  using reference = double;
  static constexpr std::ptrdiff_t kWidth = static_cast<std::ptrdiff_t>(leaf_width(T));
  const std::uint8_t* p;
  double operator*() const { return convert(p, T); }
  double operator[](difference_type n) const { return convert(p + n * kWidth, T); }
  ConvertingIterator& operator++() {
    p += kWidth;
    return *this;
  }
  ConvertingIterator operator++(int) {
    auto c = *this;
    p += kWidth;
    return c;
  }
  ConvertingIterator& operator--() {
    p -= kWidth;
    return *this;
  }
  ConvertingIterator& operator+=(difference_type n) {
    p += n * kWidth;
    return *this;
  }
  ConvertingIterator operator+(difference_type n) const { return {p + n * kWidth}; }
  ConvertingIterator operator-(difference_type n) const { return {p - n * kWidth}; }
  difference_type operator-(const ConvertingIterator& o) const { return (p - o.p) / kWidth; }
  bool operator==(const ConvertingIterator& o) const { return p == o.p; }
  bool operator!=(const ConvertingIterator& o) const { return p != o.p; }
  bool operator<(const ConvertingIterator& o) const { return p < o.p; }
};

// Calls f with the element type t as a compile-time constant, so that the loops over a
// basket's elements are made once per type.
template <class F>
void with_type(LeafType t, F&& f) {
  using L = LeafType;
  switch (t) {
    case L::F32: return f(std::integral_constant<L, L::F32>{});
    case L::F64: return f(std::integral_constant<L, L::F64>{});
    case L::I32: return f(std::integral_constant<L, L::I32>{});
    case L::I64: return f(std::integral_constant<L, L::I64>{});
    case L::U32: return f(std::integral_constant<L, L::U32>{});
    case L::U64: return f(std::integral_constant<L, L::U64>{});
    case L::I16: return f(std::integral_constant<L, L::I16>{});
    case L::I8: return f(std::integral_constant<L, L::I8>{});
    case L::Bool: return f(std::integral_constant<L, L::Bool>{});
    case L::U16: return f(std::integral_constant<L, L::U16>{});
    case L::U8: return f(std::integral_constant<L, L::U8>{});
  }
}

// Appends `count` elements of type t starting at p.
void append_elements(std::vector<double>& out, const std::uint8_t* p, std::uint64_t count, LeafType t) {
  with_type(t, [&](auto type) {
    constexpr LeafType T = decltype(type)::value;
    out.insert(out.end(), ConvertingIterator<T>{p}, ConvertingIterator<T>{p + count * leaf_width(T)});
  });
}

// Writes `count` elements of type t starting at p to dst.
void convert_into(double* dst, const std::uint8_t* p, std::uint64_t count, LeafType t) {
  with_type(t, [&](auto type) {
    constexpr LeafType T = decltype(type)::value;
    for (std::uint64_t i = 0; i < count; ++i) dst[i] = convert(p + i * leaf_width(T), T);
  });
}

// Columns of at least this many elements are converted on the worker pool.
constexpr std::uint64_t kParallelElements = std::uint64_t{1} << 16;

// Reserves room for `n` values, in huge pages when the column is large.
template <class T>
void reserve_column(std::vector<T>& v, std::uint64_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
}

// Writes zeros over reserved column storage on the pool before the columns are sized: the
// first write to fresh memory makes the kernel clear its pages, and doing that here
// spreads the clearing over the threads instead of leaving it all to resize().
template <class T>
void zero_on_pool(std::span<const std::span<T>> spans) {
  constexpr std::uint64_t kTouchChunk = std::uint64_t{1} << 21;
  std::vector<std::pair<unsigned char*, std::uint64_t>> chunks;
  for (const std::span<T>& s : spans) {
    auto* raw = reinterpret_cast<unsigned char*>(s.data());
    const std::uint64_t bytes = s.size() * sizeof(T);
    for (std::uint64_t from = 0; from < bytes; from += kTouchChunk) {
      chunks.emplace_back(raw + from, std::min(kTouchChunk, bytes - from));
    }
  }
  (void)kr::platform::parallel_map(chunks.size(), [&](std::size_t i) {
    std::memset(chunks[i].first, 0, chunks[i].second);
    return true;
  });
}

// Resizes `v` (whose capacity already holds n) to n elements, its pages first written on the pool.
template <class T>
void size_on_pool(std::vector<T>& v, std::uint64_t n) {
  const std::span<T> one[] = {std::span<T>(v.data(), n)};
  zero_on_pool<T>(one);
  v.resize(n);
}

// Whether work on `n` elements is worth the pool.
bool worth_the_pool(std::uint64_t n, std::size_t tasks) {
  return n >= kParallelElements && tasks >= 2 && kr::platform::current_num_threads() >= 2 &&
         !kr::platform::in_pool_task();
}

// The pool's own failure of a fan-out: tasks that a cancel request kept from starting, or
// an exception that escaped one.
RootError pool_failure(const kr::Error& e) {
  return kr::platform::cancel::is_cancelled_error(e) ? RootError::cancelled() : RootError::deserialization(e.message());
}

std::string offsets_error(std::uint64_t start, std::uint64_t end, std::uint64_t len) {
  return "invalid entry offsets in basket: start=" + std::to_string(start) + " end=" + std::to_string(end) +
         " data_len=" + std::to_string(len);
}

// Lays out the entries of one basket with an entry-offset table (flat or vector mode).
RootResult<std::vector<EntrySlice>> layout_basket(std::span<const std::uint8_t> object, std::uint64_t n,
                                                  std::uint64_t E, LeafType t, EntryLayout layout,
                                                  std::span<const std::uint8_t>* payload_out) {
  KR_TRY_ASSIGN(split, split_basket_payload_and_offsets(object, n, E));
  const std::span<const std::uint8_t> payload = split.first;
  const std::vector<std::uint64_t>& off = split.second;
  const std::uint64_t S = off[0];
  const std::uint64_t len = payload.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t a = off[j] >= S ? off[j] - S : 0;
    const std::uint64_t b = off[j + 1] >= S ? off[j + 1] - S : 0;
    if (b > len || b < a) return root_fail(RootError::deserialization(offsets_error(a, b, len)));
    ranges[j] = {a, b};
  }
  const std::uint64_t h = leaf_width(t);
  bool vector_mode;
  if (layout != EntryLayout::Unknown) {
    vector_mode = layout == EntryLayout::Vector;
  } else if (h >= 4) {
    vector_mode = std::any_of(ranges.begin(), ranges.end(), [h](auto r) { return (r.second - r.first) % h != 0; });
  } else {
    // One- and two-byte elements: a flat entry's length is always a multiple of the width,
    // so the first entry is probed for a vector header.
    const std::uint64_t a = ranges[0].first;
    const std::uint64_t W = ranges[0].second - a;
    vector_mode = false;
    if (W <= len && W >= 4) {
      const std::uint32_t w = load_be32(payload.data() + a);
      if (w & kByteCountMask) {
        vector_mode = W >= 10 && W - 4 == (w & ~kByteCountMask) &&
                      W - 10 == std::uint64_t{load_be32(payload.data() + a + 6)} * h;
      } else {
        vector_mode = W == std::uint64_t{w} * h + 4;
      }
    }
  }
  std::vector<EntrySlice> out;
  out.reserve(n);
  for (const auto& [a, b] : ranges) {
    const std::uint64_t W = b - a;
    if (!vector_mode) {
      out.push_back({a, W / h});
      continue;
    }
    if (W < 4) return root_fail(RootError::deserialization(kVectorError));
    const std::uint32_t w = load_be32(payload.data() + a);
    std::uint64_t c, header;
    if (w & kByteCountMask) {
      if (W < 10 || (w & ~kByteCountMask) != W - 4) return root_fail(RootError::deserialization(kVectorError));
      c = load_be32(payload.data() + a + 6);
      header = 10;
    } else {
      c = w;
      header = 4;
    }
    if (c > (W - header) / h || header + c * h != W) return root_fail(RootError::deserialization(kVectorError));
    out.push_back({a + header, c});
  }
  *payload_out = payload;
  return out;
}

// Unsplit vectors of a branch without an entry-offset table, read as type t. Calls
// on_entry(basket bytes, elements start, count) for every entry; false when the layout
// does not hold.
template <class OnEntry>
bool walk_unsplit_vectors(std::span<const std::uint8_t> b, std::uint64_t n, LeafType t, OnEntry&& on_entry) {
  const std::uint64_t hT = leaf_width(t);
  const std::uint64_t L = b.size();
  std::uint64_t pos = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    if (pos > L || L - pos < 4) return false;
    const std::uint32_t w = load_be32(b.data() + pos);
    std::uint64_t c, start, chunk_end = 0;
    const bool counted = (w & kByteCountMask) != 0;
    if (counted) {
      const std::uint64_t chunk = w & ~kByteCountMask;
      if (chunk < 6 || chunk > L - pos - 4) return false;
      chunk_end = pos + 4 + chunk;
      c = load_be32(b.data() + pos + 6);
      start = pos + 10;
    } else {
      c = w;
      start = pos + 4;
    }
    if (c > kMaxVectorCount) return false;
    const std::uint64_t end = start + c * hT;
    if (end > L) return false;
    if (counted && end != chunk_end) return false;
    on_entry(b, start, c);
    pos = end;
  }
  for (std::uint64_t i = pos; i < L; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

std::uint64_t reserve_hint(std::uint64_t n) { return std::min(n, kMaxReserve); }

RootResult<std::uint64_t> checked_basket_count(const BranchInfo& br) {
  if (br.basket_count < 0) {
    return root_fail(RootError::deserialization("branch '" + br.name + "' has a negative basket count"));
  }
  const auto count = static_cast<std::uint64_t>(br.basket_count);
  if (br.basket_seek.size() < count) {
    return root_fail(RootError::deserialization("branch '" + br.name + "' lists " +
                                                std::to_string(br.basket_seek.size()) +
                                                " basket positions for " + std::to_string(count) + " baskets"));
  }
  return count;
}

RootError not_divisible(const BranchInfo& br, std::uint64_t v) {
  return RootError::deserialization("branch '" + br.name + "' decoded to " + std::to_string(v) +
                                    " values, not divisible by entries=" + std::to_string(br.entries));
}

RootResult<std::uint64_t> checked_entries(const BranchInfo& br) {
  if (br.entries < 0) {
    return root_fail(RootError::deserialization("branch '" + br.name + "' has a negative entry count " +
                                                std::to_string(br.entries)));
  }
  return static_cast<std::uint64_t>(br.entries);
}

}  // namespace

std::vector<LeafType> leaf_type_candidates(LeafType t) {
  std::vector<LeafType> out = {t};
  for (std::uint8_t c = 0; c <= static_cast<std::uint8_t>(LeafType::Bool); ++c) {
    if (static_cast<LeafType>(c) != t) out.push_back(static_cast<LeafType>(c));
  }
  return out;
}

double decode_one_f64(std::span<const std::uint8_t> bytes, std::uint64_t pos, LeafType t) {
  return convert(bytes.data() + pos, t);
}

std::vector<double> decode_as_f64(const std::vector<BasketBytes>& buffers, LeafType t) {
  const std::uint64_t w = leaf_width(t);
  std::vector<std::uint64_t> starts(buffers.size() + 1, 0);
  for (std::size_t i = 0; i < buffers.size(); ++i) starts[i + 1] = starts[i] + buffers[i].bytes.size() / w;
  const std::uint64_t total = starts.back();
  std::vector<double> out;
  reserve_column(out, total);
  if (!worth_the_pool(total, buffers.size())) {
    for (const BasketBytes& b : buffers) append_elements(out, b.bytes.data(), b.bytes.size() / w, t);
    return out;
  }
  size_on_pool(out, total);
  (void)kr::platform::parallel_map(buffers.size(), [&](std::size_t i) {
    convert_into(out.data() + starts[i], buffers[i].bytes.data(), starts[i + 1] - starts[i], t);
    return true;
  });
  return out;
}

namespace {
// decode_as_f64 for the readers: a cancel request may have kept some of its conversions
// from running, so the column is then not returned.
RootResult<std::vector<double>> decode_unless_cancelled(const std::vector<BasketBytes>& buffers, LeafType t) {
  std::vector<double> out = decode_as_f64(buffers, t);
  if (cancel_requested()) return root_fail(RootError::cancelled());
  return out;
}
}  // namespace

RootResult<std::pair<std::span<const std::uint8_t>, std::vector<std::uint64_t>>> split_basket_payload_and_offsets(
    std::span<const std::uint8_t> obj, std::uint64_t n, std::uint64_t E) {
  const std::uint64_t L = obj.size();
  std::vector<std::uint64_t> widths;
  if (E % 8 == 0 && (E / 8 == 2 || E / 8 == 4 || E / 8 == 8)) widths.push_back(E / 8);
  if (n != 0 && E % n == 0) {
    const std::uint64_t w = E / n;
    if ((w == 2 || w == 4 || w == 8) && std::find(widths.begin(), widths.end(), w) == widths.end()) widths.push_back(w);
  }
  // ROOT and uproot write 4-byte offsets whatever fEntryOffsetLen says.
  if (std::find(widths.begin(), widths.end(), 4) == widths.end()) widths.push_back(4);

  auto read_offsets = [&](std::uint64_t from, std::uint64_t count, std::uint64_t w) {
    std::vector<std::uint64_t> off(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* p = obj.data() + from + i * w;
      off[i] = w == 2 ? load_be16(p) : w == 4 ? load_be32(p) : load_be64(p);
    }
    return off;
  };
  using Out = std::pair<std::span<const std::uint8_t>, std::vector<std::uint64_t>>;
  auto finish = [&](std::uint64_t payload_len, std::vector<std::uint64_t> off, bool append) -> RootResult<Out> {
    if (off[0] > std::numeric_limits<std::uint64_t>::max() - payload_len) {
      return root_fail(RootError::deserialization("basket data end overflow"));
    }
    const std::uint64_t end = off[0] + payload_len;
    if (append) {
      off.push_back(end);
    } else if (off.back() == 0) {
      off.back() = end;
    }
    return Out{obj.first(payload_len), std::move(off)};
  };
  auto table_bytes = [](std::uint64_t count, std::uint64_t w) -> std::optional<std::uint64_t> {
    if (count > (std::numeric_limits<std::uint64_t>::max() - 4) / w) return std::nullopt;
    const std::uint64_t t = count * w;
    if (t >= std::numeric_limits<std::uint64_t>::max() - 4) return std::nullopt;
    return t;
  };
  for (std::uint64_t w : widths) {
    for (std::uint64_t count : {n + 1, n}) {
      if (count < n) break;  // n + 1 overflowed
      auto t = table_bytes(count, w);
      if (!t) return root_fail(RootError::deserialization("offset table size overflow"));
      if (L >= *t + 4 && load_be32(obj.data() + (L - *t - 4)) == count) {
        const std::uint64_t payload_len = L - *t - 4;
        return finish(payload_len, read_offsets(payload_len + 4, count, w), count == n);
      }
    }
  }
  if (n != 0 && E % n == 0 && E >= 1 && E <= L) {
    const std::uint64_t w = E / n;
    if (w == 2 || w == 4 || w == 8) {
      const std::uint64_t payload_len = L - E;
      return finish(payload_len, read_offsets(payload_len, n, w), true);
    }
  }
  return root_fail(RootError::type_mismatch("unsupported fEntryOffsetLen=" + std::to_string(E) +
                                            " for n_entries=" + std::to_string(n)));
}

RootResult<std::uint64_t> BranchReader::basket_entry_count(std::size_t i) const {
  const auto& be = branch_.basket_entry;
  const std::int64_t first = i < be.size() ? be[i] : 0;
  const std::int64_t end = i + 1 < be.size() ? be[i + 1] : branch_.entries;
  const auto range = [&] { return std::to_string(first) + ".." + std::to_string(end); };
  if (end < first) {
    return root_fail(RootError::deserialization("branch '" + branch_.name + "' basket " + std::to_string(i) +
                                                " has an entry range " + range() + " that runs backwards"));
  }
  std::int64_t n;
  if (__builtin_sub_overflow(end, first, &n)) {
    return root_fail(RootError::deserialization("branch '" + branch_.name + "' basket " + std::to_string(i) +
                                                " has an entry range " + range() + " too wide to count"));
  }
  return static_cast<std::uint64_t>(n);
}

RootResult<std::vector<std::uint64_t>> BranchReader::basket_entry_counts() const {
  KR_TRY_ASSIGN(entries, checked_entries(branch_));
  std::vector<std::uint64_t> out(baskets_.size());
  std::uint64_t total = 0;
  bool wrapped = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    KR_TRY_ASSIGN(n, basket_entry_count(i));
    out[i] = n;
    wrapped = wrapped || __builtin_add_overflow(total, n, &total);
  }
  // The stored ranges must cover the branch's entries exactly: a basket whose range ends
  // short (a stored end of -1, say) would otherwise drop its entries without a word.
  if (!branch_.basket_entry.empty() && (wrapped || total != entries)) {
    return root_fail(RootError::deserialization(
        "branch '" + branch_.name + "' baskets hold " + (wrapped ? std::string("more than 2^64") : std::to_string(total)) +
        " entries, the branch has " + std::to_string(entries)));
  }
  return out;
}

RootResult<const std::vector<BasketBytes>*> BranchReader::get_or_read_all_baskets() {
  if (read_) return &baskets_;
  KR_TRY_ASSIGN(count, checked_basket_count(branch_));
  // Each basket is independent: they are read on the pool and kept in basket order. A
  // failure, an exhausted memory included, stays with its basket, so that the first one in
  // basket order is reported, as a serial read would.
  auto read = kr::platform::parallel_map(count, [&](std::size_t i) -> RootResult<BasketBytes> {
    if (cancel_requested()) return root_fail(RootError::cancelled());
    const auto pos = static_cast<std::uint64_t>(branch_.basket_seek[i]);
    try {
      return read_basket_data_cached(data_, pos, cache_);
    } catch (const std::exception& e) {
      return root_fail(RootError::deserialization("basket at " + std::to_string(pos) + ": " + e.what()));
    }
  });
  if (!read) return root_fail(pool_failure(read.error()));
  std::vector<BasketBytes> out;
  out.reserve(count);
  for (auto& b : *read) {
    KR_TRY(b);
    out.push_back(std::move(*b));
  }
  baskets_ = std::move(out);
  read_ = true;
  return &baskets_;
}

RootResult<std::vector<double>> BranchReader::as_f64_buffered() {
  KR_TRY_ASSIGN(baskets, get_or_read_all_baskets());
  return decode_unless_cancelled(*baskets, branch_.leaf_type);
}

RootResult<std::vector<double>> BranchReader::as_f64() {
  const BranchInfo* one[] = {&branch_};
  return std::move(read_plain_columns(data_, one, cache_)[0]);
}

namespace {

// One basket of a plain column: where its bytes are and where its values go.
struct PlainBasket {
  SharedBytes cached;                      // a cache hit, whose bytes `object` views
  std::span<const std::uint8_t> object;    // the object bytes, when nothing is to be decompressed
  std::span<const std::uint8_t> stored;    // else the compressed object ...
  std::uint64_t obj_len = 0;               // ... and its length once decompressed
  std::uint64_t position = 0;
  std::uint64_t first = 0;  // index of its first value in the column
  std::uint64_t count = 0;  // its whole elements
  bool inflate = false;     // to be decompressed from `stored`
};

// A plain column being read: its baskets located in basket order up to the first that
// cannot be (whose error `stop` keeps), and the column that they fill.
struct PlainColumn {
  const BranchInfo* branch = nullptr;
  std::vector<PlainBasket> baskets;
  std::optional<RootError> stop;
  std::uint64_t total = 0;
  std::uint64_t decompressed = 0;  // bytes to decompress
  bool refused = false;            // a basket announces more than the decompressor takes
  std::uint64_t compressed = 0;    // bytes they are stored in
  std::vector<double> values;
  bool buffered = false;  // read through the basket list instead (the column cannot be sized)
};

RootError basket_exception(std::uint64_t pos, const std::exception& e) {
  return RootError::deserialization("basket at " + std::to_string(pos) + ": " + e.what());
}

// Locates every basket of the column (a cache hit stands for its basket), in basket order.
RootResult<void> locate_plain_baskets(std::span<const std::uint8_t> data, BasketCache* cache, PlainColumn& col) {
  const BranchInfo& br = *col.branch;
  KR_TRY_ASSIGN(count, checked_basket_count(br));
  const std::uint64_t w = leaf_width(br.leaf_type);
  col.baskets.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    PlainBasket b;
    b.position = static_cast<std::uint64_t>(br.basket_seek[i]);
    try {
      if (SharedBytes hit = cache != nullptr ? cache->get(b.position) : nullptr) {
        b.object = *hit;
        b.obj_len = hit->size();
        b.cached = std::move(hit);
      } else {
        auto located = locate_basket(data, b.position);
        if (!located) {
          col.stop = std::move(located.error());
          break;
        }
        b.obj_len = located->obj_len;
        if (located->compressed()) {
          b.inflate = true;
          b.stored = located->stored;
          col.decompressed += b.obj_len;
          col.refused = col.refused || b.obj_len > kMaxDecompressedBytes;
          col.compressed += b.stored.size();
        } else {
          b.object = located->stored;
        }
      }
    } catch (const std::exception& e) {
      col.stop = basket_exception(b.position, e);
      break;
    }
    b.count = b.obj_len / w;
    b.first = col.total;
    if (__builtin_add_overflow(col.total, b.count, &col.total)) {
      col.buffered = true;
      return {};
    }
    col.baskets.push_back(std::move(b));
  }
  return {};
}

// Reads the column's baskets in order on the calling thread, appending their values; a
// compressed basket is decompressed into one scratch buffer reused for all of them.
RootResult<std::vector<double>> read_plain_serially(PlainColumn& col) {
  const LeafType t = col.branch->leaf_type;
  std::unique_ptr<std::uint8_t[]> scratch;
  std::uint64_t room = 0;
  for (const PlainBasket& b : col.baskets) {
    if (cancel_requested()) return root_fail(RootError::cancelled());
    if (!b.inflate) {
      append_elements(col.values, b.object.data(), b.count, t);
      continue;
    }
    try {
      if (room < b.obj_len) {
        scratch.reset();
        scratch = std::make_unique_for_overwrite<std::uint8_t[]>(b.obj_len);
        room = b.obj_len;
      }
      KR_TRY(decompress_to(b.stored, b.obj_len, scratch.get()));
    } catch (const std::exception& e) {
      return root_fail(basket_exception(b.position, e));
    }
    append_elements(col.values, scratch.get(), b.count, t);
  }
  if (col.stop) return root_fail(std::move(*col.stop));
  return std::move(col.values);
}

// Converts `count` elements of type t that lie at the end of the storage of
// dst[0, count) into dst, front to back. Each block of elements is copied aside before
// its values are written: a value's 8 bytes only reach elements of its own block or of
// blocks already copied.
void convert_in_place(double* dst, std::uint64_t count, LeafType t) {
  constexpr std::uint64_t kBlock = 512;
  const std::uint64_t w = leaf_width(t);
  const std::uint8_t* src = reinterpret_cast<const std::uint8_t*>(dst) + count * (8 - w);
  alignas(64) std::uint8_t block[kBlock * 8];
  for (std::uint64_t i = 0; i < count; i += kBlock) {
    const std::uint64_t m = std::min(kBlock, count - i);
    std::memcpy(block, src + i * w, m * w);
    convert_into(dst + i, block, m, t);
  }
}

// Fills the values of one basket into their place in the sized column. A compressed
// basket is decompressed into the end of its own stretch of the column and widened
// there.
RootResult<void> fill_plain_basket(const PlainBasket& b, LeafType t, double* column) {
  double* dst = column + b.first;
  if (!b.inflate) {
    convert_into(dst, b.object.data(), b.count, t);
    return {};
  }
  const std::uint64_t w = leaf_width(t);
  if (b.obj_len == b.count * w) {
    auto* end = reinterpret_cast<std::uint8_t*>(dst + b.count);
    KR_TRY(decompress_to(b.stored, b.obj_len, end - b.obj_len));
    convert_in_place(dst, b.count, t);
    return {};
  }
  // Trailing bytes that make no whole element: decompressed aside.
  std::vector<std::uint8_t> bytes;
  KR_TRY(decompress_into(b.stored, b.obj_len, bytes));
  convert_into(dst, bytes.data(), b.count, t);
  return {};
}

// Sizes the columns for filling in place (see zero_on_pool), each resized on its own
// thread.
void size_columns(std::vector<PlainColumn*>& cols) {
  std::vector<std::span<double>> spans;
  for (PlainColumn* c : cols) spans.emplace_back(c->values.data(), c->total);
  zero_on_pool<double>(spans);
  (void)kr::platform::parallel_map(cols.size(), [&](std::size_t i) {
    cols[i]->values.resize(cols[i]->total);
    return true;
  });
}

// A column is sized whole before any basket is decoded only while its compressed baskets
// announce at most this many times their stored bytes (beyond a fixed allowance); other
// columns are filled as their data arrives, so that forged lengths cannot claim memory
// that no data stands behind.
constexpr std::uint64_t kMaxSizedRatio = 64;
constexpr std::uint64_t kSizedAllowance = std::uint64_t{1} << 28;

}  // namespace

std::vector<RootResult<std::vector<double>>> read_plain_columns(std::span<const std::uint8_t> data,
                                                                std::span<const BranchInfo* const> branches,
                                                                BasketCache* cache) {
  std::vector<std::optional<RootResult<std::vector<double>>>> done(branches.size());
  std::vector<PlainColumn> cols(branches.size());
  std::vector<PlainColumn*> parallel;
  for (std::size_t k = 0; k < branches.size(); ++k) {
    PlainColumn& col = cols[k];
    col.branch = branches[k];
    if (auto r = locate_plain_baskets(data, cache, col); !r) {
      done[k] = root_fail(std::move(r.error()));
      continue;
    }
    std::uint64_t bound;
    const bool plausible = !col.refused && (__builtin_mul_overflow(kMaxSizedRatio, col.compressed, &bound) ||
                                            __builtin_add_overflow(bound, kSizedAllowance, &bound) ||
                                            col.decompressed <= bound);
    // An implausible column is not sized ahead: it grows only with data actually decoded.
    if (!col.buffered && plausible) {
      try {
        reserve_column(col.values, col.total);
      } catch (const std::bad_alloc&) {
        col.buffered = true;
      } catch (const std::length_error&) {
        col.buffered = true;
      }
    }
    if (col.buffered) {
      BranchReader reader(data, *col.branch, cache);
      done[k] = reader.as_f64_buffered();
      continue;
    }
    // The fan-out spans the baskets of every column of the call, so columns of one basket
    // each still share the pool when several are read together.
    if (plausible && worth_the_pool(col.total, std::max(col.baskets.size(), branches.size()))) {
      parallel.push_back(&col);
    } else {
      done[k] = read_plain_serially(col);
    }
  }
  if (!parallel.empty()) {
    size_columns(parallel);
    // One task per basket of every column, the largest first so the pool ends together.
    std::vector<std::pair<PlainColumn*, const PlainBasket*>> tasks;
    for (PlainColumn* c : parallel) {
      for (const PlainBasket& b : c->baskets) tasks.emplace_back(c, &b);
    }
    std::stable_sort(tasks.begin(), tasks.end(), [](const auto& x, const auto& y) {
      auto cost = [](const PlainBasket* b) { return b->inflate ? 4 * b->obj_len : b->obj_len; };
      return cost(x.second) > cost(y.second);
    });
    // One worker per thread takes the next basket in that order until none is left.
    std::vector<std::optional<RootError>> failed(tasks.size());
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min(tasks.size(), kr::platform::current_num_threads());
    auto ran = kr::platform::parallel_map(workers, [&](std::size_t) {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tasks.size();) {
        auto [c, b] = tasks[i];
        if (cancel_requested()) {
          failed[i] = RootError::cancelled();
          continue;
        }
        try {
          if (auto r = fill_plain_basket(*b, c->branch->leaf_type, c->values.data()); !r) {
            failed[i] = std::move(r.error());
          }
        } catch (const std::exception& e) {
          failed[i] = basket_exception(b->position, e);
        }
      }
      return true;
    });
    // Workers that a cancel request kept from starting leave their baskets unread.
    const std::optional<RootError> unread = ran ? std::nullopt : std::optional(pool_failure(ran.error()));
    // The first failing basket of each column in basket order, as a serial read finds it.
    std::unordered_map<const PlainBasket*, std::size_t> task_of;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (failed[i]) task_of.emplace(tasks[i].second, i);
    }
    for (PlainColumn* c : parallel) {
      const std::size_t k = static_cast<std::size_t>(c - cols.data());
      std::optional<RootError> error;
      for (const PlainBasket& b : c->baskets) {
        if (auto it = task_of.find(&b); it != task_of.end()) {
          error = std::move(failed[it->second]);
          break;
        }
      }
      if (!error && unread) error = unread;
      if (!error && c->stop) error = std::move(c->stop);
      if (error) {
        done[k] = root_fail(std::move(*error));
      } else {
        done[k] = std::move(c->values);
      }
    }
  }
  std::vector<RootResult<std::vector<double>>> out;
  out.reserve(branches.size());
  for (auto& d : done) out.push_back(std::move(*d));
  return out;
}

RootResult<std::vector<TableBasket>> BranchReader::layout_table_baskets() {
  KR_TRY_ASSIGN(baskets, get_or_read_all_baskets());
  KR_TRY_ASSIGN(counts, basket_entry_counts());
  const LeafType t = branch_.leaf_type;
  // Each basket is laid out on the pool; the first failing one in basket order gives the
  // error, as a serial walk would.
  auto laid = kr::platform::parallel_map(baskets->size(), [&](std::size_t i) -> RootResult<TableBasket> {
    if (cancel_requested()) return root_fail(RootError::cancelled());
    TableBasket tb;
    const std::uint64_t n = counts[i];
    if (n == 0) return tb;
    KR_TRY_ASSIGN(slices, layout_basket((*baskets)[i].bytes, n, branch_.entry_offset_len, t, branch_.layout, &tb.payload));
    tb.slices = std::move(slices);
    return tb;
  });
  if (!laid) return root_fail(pool_failure(laid.error()));
  std::vector<TableBasket> out;
  out.reserve(laid->size() + 1);
  std::uint64_t entry = 0, value = 0;
  for (auto& r : *laid) {
    KR_TRY(r);
    r->first_entry = entry;
    r->first_value = value;
    entry += r->slices.size();
    for (const EntrySlice& s : r->slices) value += s.count;
    out.push_back(std::move(*r));
  }
  TableBasket end;
  end.first_entry = entry;
  end.first_value = value;
  out.push_back(std::move(end));
  return out;
}

RootResult<JaggedCol> BranchReader::as_jagged_f64() {
  const LeafType t = branch_.leaf_type;
  const std::uint64_t h = leaf_width(t);
  KR_TRY_ASSIGN(entries, checked_entries(branch_));
  JaggedCol col;
  if (branch_.entry_offset_len != 0) {
    KR_TRY_ASSIGN(laid, layout_table_baskets());
    const TableBasket& end = laid.back();
    const std::uint64_t values = end.first_value, count = end.first_entry;
    reserve_column(col.values, values);
    reserve_column(col.offsets, count + 1);
    if (!worth_the_pool(values + count, laid.size())) {
      col.offsets.push_back(0);
      for (const TableBasket& tb : laid) {
        for (const EntrySlice& s : tb.slices) {
          append_elements(col.values, tb.payload.data() + s.start, s.count, t);
          col.offsets.push_back(col.values.size());
        }
      }
      return col;
    }
    size_on_pool(col.values, values);
    size_on_pool(col.offsets, count + 1);
    auto filled = kr::platform::parallel_map(laid.size() - 1, [&](std::size_t i) {
      const TableBasket& tb = laid[i];
      std::uint64_t v = tb.first_value;
      std::uint64_t* off = col.offsets.data() + tb.first_entry + 1;
      for (const EntrySlice& s : tb.slices) {
        convert_into(col.values.data() + v, tb.payload.data() + s.start, s.count, t);
        v += s.count;
        *off++ = v;
      }
      return true;
    });
    if (!filled) return root_fail(pool_failure(filled.error()));
    return col;
  }
  if (entries == 0) {
    col.offsets = {0};
    return col;
  }
  KR_TRY_ASSIGN(baskets, get_or_read_all_baskets());
  if (!baskets->empty() && branch_.layout != EntryLayout::Packed) {
    KR_TRY_ASSIGN(counts, basket_entry_counts());
    for (LeafType cand : leaf_type_candidates(t)) {
      JaggedCol c;
      c.offsets.push_back(0);
      bool ok = true;
      for (std::size_t i = 0; i < baskets->size() && ok; ++i) {
        if (counts[i] == 0) continue;
        ok = walk_unsplit_vectors((*baskets)[i].bytes, counts[i], cand,
                                  [&](std::span<const std::uint8_t> b, std::uint64_t start, std::uint64_t count) {
                                    append_elements(c.values, b.data() + start, count, cand);
                                    c.offsets.push_back(c.values.size());
                                  });
      }
      if (ok && c.offsets.size() == entries + 1) return c;
    }
  }
  KR_TRY_ASSIGN(values, decode_unless_cancelled(*baskets, t));
  const std::uint64_t v = values.size();
  std::uint64_t stride;
  if (v == entries) {
    stride = 1;
  } else {
    if (v % entries != 0) return root_fail(not_divisible(branch_, v));
    stride = v / entries;
  }
  if (stride == 0 && entries > kMaxDatalessEntries) {
    return root_fail(RootError::deserialization("branch '" + branch_.name + "' claims " + std::to_string(entries) +
                                                " entries without data"));
  }
  col.offsets.resize(entries + 1);
  for (std::uint64_t i = 0; i <= entries; ++i) col.offsets[i] = i * stride;
  col.values = std::move(values);
  return col;
}

RootResult<std::vector<double>> BranchReader::as_f64_indexed(std::uint64_t k, double fill) {
  const LeafType t = branch_.leaf_type;
  const std::uint64_t h = leaf_width(t);
  KR_TRY_ASSIGN(entries, checked_entries(branch_));
  std::vector<double> out;
  if (branch_.entry_offset_len != 0) {
    KR_TRY_ASSIGN(laid, layout_table_baskets());
    const std::uint64_t count = laid.back().first_entry;
    reserve_column(out, count);
    auto value = [&](const TableBasket& tb, const EntrySlice& s) {
      return k < s.count ? convert(tb.payload.data() + s.start + k * h, t) : fill;
    };
    if (!worth_the_pool(count, laid.size())) {
      for (const TableBasket& tb : laid) {
        for (const EntrySlice& s : tb.slices) out.push_back(value(tb, s));
      }
      return out;
    }
    size_on_pool(out, count);
    auto filled = kr::platform::parallel_map(laid.size() - 1, [&](std::size_t i) {
      double* dst = out.data() + laid[i].first_entry;
      for (const EntrySlice& s : laid[i].slices) *dst++ = value(laid[i], s);
      return true;
    });
    if (!filled) return root_fail(pool_failure(filled.error()));
    return out;
  }
  if (entries == 0) return out;
  KR_TRY_ASSIGN(baskets, get_or_read_all_baskets());
  if (!baskets->empty() && branch_.layout != EntryLayout::Packed) {
    KR_TRY_ASSIGN(counts, basket_entry_counts());
    for (LeafType cand : leaf_type_candidates(t)) {
      std::vector<double> c;
      const std::uint64_t hc = leaf_width(cand);
      bool ok = true;
      for (std::size_t i = 0; i < baskets->size() && ok; ++i) {
        if (counts[i] == 0) continue;
        ok = walk_unsplit_vectors((*baskets)[i].bytes, counts[i], cand,
                                  [&](std::span<const std::uint8_t> b, std::uint64_t start, std::uint64_t count) {
                                    c.push_back(k < count ? convert(b.data() + start + k * hc, cand) : fill);
                                  });
      }
      if (ok && c.size() == entries) return c;
    }
  }
  KR_TRY_ASSIGN(values, decode_unless_cancelled(*baskets, t));
  const std::uint64_t v = values.size();
  if (v == entries) {
    if (k == 0) return values;
    return root_fail(RootError::type_mismatch("indexed access [" + std::to_string(k) +
                                              "] requested for scalar branch '" + branch_.name + "'"));
  }
  if (v % entries != 0) return root_fail(not_divisible(branch_, v));
  const std::uint64_t s = v / entries;
  if (s == 0 && entries > kMaxDatalessEntries) {
    return root_fail(RootError::deserialization("branch '" + branch_.name + "' claims " + std::to_string(entries) +
                                                " entries without data"));
  }
  out.resize(entries);
  for (std::uint64_t i = 0; i < entries; ++i) out[i] = k < s ? values[i * s + k] : fill;
  return out;
}

}  // namespace kr::root
