#pragma once
// Branch columns: every value of a branch as 64-bit floats, element k of every entry, or
// a jagged column (values plus one offset per entry), decided basket by basket from the
// entry-offset tables and the ROOT-streamed vector layout.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "root/basket.hpp"
#include "root/error.hpp"
#include "root/tree.hpp"

namespace kr::root {

struct JaggedCol {
  std::vector<double> values;          // elements of all entries, entry after entry
  std::vector<std::uint64_t> offsets;  // 0, then the count of values after each entry
};

// One entry of a laid-out basket: where its elements start in the payload and how many
// there are.
struct EntrySlice {
  std::uint64_t start;
  std::uint64_t count;
};

// The entries of one basket of a branch with an entry-offset table, and where they go in
// the column.
struct TableBasket {
  std::span<const std::uint8_t> payload;
  std::vector<EntrySlice> slices;  // none for a basket whose entry range is empty
  std::uint64_t first_entry = 0;   // index of its first entry among all entries
  std::uint64_t first_value = 0;   // index of its first element among all elements
};

class BranchReader {
 public:
  BranchReader(std::span<const std::uint8_t> data, const BranchInfo& branch, BasketCache* cache)
      : data_(data), branch_(branch), cache_(cache) {}

  // The object bytes of every basket, in basket order; read on the first call only. The
  // baskets are read and decompressed on the worker pool; the first failing basket in
  // basket order gives the error, as a serial read would.
  RootResult<const std::vector<BasketBytes>*> get_or_read_all_baskets();
  // Every whole element of every basket (read_plain_columns of this branch).
  RootResult<std::vector<double>> as_f64();
  // The same through get_or_read_all_baskets: the baskets are kept (and cached) first,
  // then decoded.
  RootResult<std::vector<double>> as_f64_buffered();
  // Element k of every entry (fill where an entry has no element k).
  RootResult<std::vector<double>> as_f64_indexed(std::uint64_t k, double fill);
  RootResult<JaggedCol> as_jagged_f64();

 private:
  // Number of entries of basket i; a range that runs backwards or is too wide to count is
  // a Deserialization error.
  RootResult<std::uint64_t> basket_entry_count(std::size_t i) const;
  // The same for every basket read; a Deserialization error unless they add up to the
  // branch's entries (when the branch stores its basket ranges).
  RootResult<std::vector<std::uint64_t>> basket_entry_counts() const;
  // Every basket laid out (on the pool) by its entry-offset table, then one more element
  // holding the totals in its first_entry and first_value.
  RootResult<std::vector<TableBasket>> layout_table_baskets();

  std::span<const std::uint8_t> data_;
  const BranchInfo& branch_;
  BasketCache* cache_;
  bool read_ = false;
  std::vector<BasketBytes> baskets_;
};

// Splits a basket of `n` entries (n >= 1) into its payload and n + 1 entry offsets (as
// the file wrote them) by the branch's fEntryOffsetLen.
RootResult<std::pair<std::span<const std::uint8_t>, std::vector<std::uint64_t>>> split_basket_payload_and_offsets(
    std::span<const std::uint8_t> object, std::uint64_t n, std::uint64_t entry_offset_len);

// Plain columns of several branches at once, each as BranchReader::as_f64 gives it (every
// whole element of every basket, the first failing basket's error in basket order). The
// baskets of all the branches are decompressed and converted in one fan-out on the worker
// pool, each straight into its stretch of its column, which is sized once from the basket
// headers. Cached baskets are used; baskets decompressed here are not kept in the cache.
std::vector<RootResult<std::vector<double>>> read_plain_columns(std::span<const std::uint8_t> data,
                                                                std::span<const BranchInfo* const> branches,
                                                                BasketCache* cache);

// Every whole element of every buffer, in order; large inputs are converted on the
// worker pool, into one column sized up front.
std::vector<double> decode_as_f64(const std::vector<BasketBytes>& buffers, LeafType t);
double decode_one_f64(std::span<const std::uint8_t> bytes, std::uint64_t pos, LeafType t);
// The branch's own type first, then every other element type in code order.
std::vector<LeafType> leaf_type_candidates(LeafType t);

}  // namespace kr::root
