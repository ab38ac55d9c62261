#pragma once
// A symmetric matrix of the shape large binned models give their Hessians: parameters that
// act on one bin (the "local" ones) couple only with the few others of that bin, in small
// blocks, and with the "global" parameters that act everywhere. Between the two lie the
// parameters that act on the bins of one channel only (a channel's own systematics): each
// channel is a group, whose "border" parameters couple among themselves, with the blocks of
// the channel's bins and with the globals, never with another group. Stored are the blocks,
// each group's border square and its rows against the group's blocks, the rows of every
// parameter that is not global against the globals, and the global square; every other
// entry is zero. At 5,000 parameters with 40 global ones that is 2 MB where the dense matrix
// takes 200 MB.
//
// Models that know their structure fill it directly (the minimiser's Newton steps and the
// factorisation read it); others hand over a dense matrix.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace kr::core {

class ArrowMatrix {
  template <class Self>
  using Pointer = std::conditional_t<std::is_const_v<Self>, const double*, double*>;
  template <class Self>
  static Pointer<Self> find(Self& self, std::size_t i, std::size_t j) noexcept;

 public:
  static constexpr std::uint32_t kGlobal = 0xffffffffu;
  // block_of() of a border parameter, and group_of() of a block in no group.
  static constexpr std::uint32_t kBorder = 0xfffffffeu;
  static constexpr std::uint32_t kNoGroup = 0xffffffffu;
  static constexpr std::size_t kLargestBlock = 64;
  // Below this order the shape saves nothing worth its bookkeeping: matrices are dense.
  static constexpr std::size_t kMinOrder = 256;

  // A group: its border parameters (increasing) and the blocks (indices into the list of
  // blocks, increasing) of its bins.
  struct Group {
    std::vector<std::size_t> border;
    std::vector<std::size_t> blocks;
  };

  // A zero matrix of order n with the given global parameters, local blocks and groups
  // (parameter lists increasing and disjoint; every index below n global, in a block or in a
  // border; a block in at most one group). None when the lists break those rules or a block
  // is larger than kLargestBlock. Any number of parameters may be global or in a border
  // (those squares are dense).
  static std::optional<ArrowMatrix> with_shape(std::size_t n, std::vector<std::size_t> globals,
                                               std::vector<std::vector<std::size_t>> blocks,
                                               std::vector<Group> groups = {});

  std::size_t size() const noexcept { return n_; }
  const std::vector<std::size_t>& globals() const noexcept { return globals_; }
  const std::vector<std::vector<std::size_t>>& blocks() const noexcept { return blocks_; }
  const std::vector<Group>& groups() const noexcept { return groups_; }
  bool is_global(std::size_t i) const noexcept { return block_of_[i] == kGlobal; }
  bool is_border(std::size_t i) const noexcept { return block_of_[i] == kBorder; }
  // The block of a local parameter (kBorder for a border one).
  std::uint32_t block_of(std::size_t i) const noexcept { return block_of_[i]; }
  // The group of a border parameter.
  std::uint32_t border_group(std::size_t i) const noexcept { return place_group_[i]; }
  // The group of a block, or kNoGroup.
  std::uint32_t group_of(std::size_t block) const noexcept { return group_of_block_[block]; }

  // The entry (i, j); zero outside the shape.
  double at(std::size_t i, std::size_t j) const noexcept {
    const double* e = find(*this, i, j);
    return e ? *e : 0.0;
  }

  // Where (i, j) is stored, or null outside the shape. A local-global pair is stored once
  // (both (i, j) and (j, i) lead to it); pairs inside a block or among the globals have
  // an entry each.
  double* entry(std::size_t i, std::size_t j) noexcept { return find(*this, i, j); }

  // Reads for loops that know where (i, j) lies, without at()'s case analysis: both
  // global; i local and j global; i and j in one block.
  double global_entry(std::size_t i, std::size_t j) const noexcept { return global_[place_[j] * k_ + place_[i]]; }
  double coupling_entry(std::size_t i, std::size_t j) const noexcept { return coupling_[i * k_ + place_[j]]; }
  double block_entry(std::size_t i, std::size_t j) const noexcept {
    const std::uint32_t b = block_of_[i];
    return block_values_[block_offset_[b] + place_[j] * blocks_[b].size() + place_[i]];
  }

  // Writes for assemblies that know where (i, j) lies: the column of global j among the
  // globals (indexed by global_place of the row), and the row of non-global i against them
  // (indexed by global_place of the column).
  std::uint32_t global_place(std::size_t i) const noexcept { return place_[i]; }
  double* global_column(std::size_t j) noexcept { return &global_[place_[j] * k_]; }
  double* coupling_row(std::size_t i) noexcept { return &coupling_[i * k_]; }

  // The matrix at the rows and columns `keep` (increasing), in their order: blocks and
  // groups with no member kept vanish, the rest keep their order by first kept member. None
  // when the result breaks the rules of with_shape.
  std::optional<ArrowMatrix> restricted(std::span<const std::size_t> keep) const;

  // The dense matrix, column after column.
  std::vector<double> dense() const;

  // The rows of column c that the shape stores (increasing).
  std::vector<std::size_t> rows_of(std::size_t c) const;

 private:

  std::size_t n_ = 0;
  std::size_t k_ = 0;
  std::vector<std::size_t> globals_;
  std::vector<std::vector<std::size_t>> blocks_;
  std::vector<Group> groups_;
  std::vector<std::uint32_t> block_of_;     // per parameter: its block, kBorder or kGlobal
  std::vector<std::uint32_t> place_;        // per parameter: its place in its block, border or the globals
  std::vector<std::uint32_t> place_group_;  // per parameter: the group of its border, or kNoGroup
  std::vector<std::uint32_t> group_of_block_;
  std::vector<std::size_t> block_offset_;
  std::vector<double> block_values_;  // each block column after column
  std::vector<std::size_t> border_offset_;
  std::vector<double> border_values_;  // each group's border square, column after column
  std::vector<std::size_t> edge_offset_;
  std::vector<double> edge_values_;  // per block of a group: block rows x border columns, column after column
  std::vector<double> coupling_;     // n x k, row i: parameter i against the globals (rows of non-globals only)
  std::vector<double> global_;       // k x k, column after column
};

template <class Self>
ArrowMatrix::Pointer<Self> ArrowMatrix::find(Self& self, std::size_t i, std::size_t j) noexcept {
  const std::uint32_t bi = self.block_of_[i], bj = self.block_of_[j];
  if (bi == kGlobal && bj == kGlobal) return &self.global_[self.place_[j] * self.k_ + self.place_[i]];
  if (bi == kGlobal) return &self.coupling_[j * self.k_ + self.place_[i]];
  if (bj == kGlobal) return &self.coupling_[i * self.k_ + self.place_[j]];
  if (bi == kBorder && bj == kBorder) {
    const std::uint32_t g = self.place_group_[i];
    if (g != self.place_group_[j]) return nullptr;
    const std::size_t m = self.groups_[g].border.size();
    return &self.border_values_[self.border_offset_[g] + self.place_[j] * m + self.place_[i]];
  }
  if (bi == kBorder || bj == kBorder) {
    // A block's rows against its group's border, stored once.
    const std::size_t border = bi == kBorder ? i : j, local = bi == kBorder ? j : i;
    const std::uint32_t b = self.block_of_[local], g = self.place_group_[border];
    if (self.group_of_block_[b] != g) return nullptr;
    const std::size_t q = self.blocks_[b].size();
    return &self.edge_values_[self.edge_offset_[b] + self.place_[border] * q + self.place_[local]];
  }
  if (bi != bj) return nullptr;
  const std::size_t q = self.blocks_[bi].size();
  return &self.block_values_[self.block_offset_[bi] + self.place_[j] * q + self.place_[i]];
}

}  // namespace kr::core
