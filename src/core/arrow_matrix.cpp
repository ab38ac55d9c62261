/*
 * Lays out the storage of a symmetric matrix that is mostly zero, cuts submatrices out of it and
 * expands it to a full one. with_shape checks the index lists, fills the lookup tables per
 * parameter and computes the offsets, with all values starting at zero. restricted renumbers the
 * lists, sends them back through with_shape so that the same rules hold, and only then copies
 * values part by part. rows_of and at read the same tables, which lets dense visit stored entries
 * alone.
 */
#include "core/arrow_matrix.hpp"

#include <algorithm>
#include <utility>

namespace kr::core {

std::optional<ArrowMatrix> ArrowMatrix::with_shape(std::size_t n, std::vector<std::size_t> globals,
                                                   std::vector<std::vector<std::size_t>> blocks,
                                                   std::vector<Group> groups) {
  ArrowMatrix a;
  a.n_ = n;
  a.k_ = globals.size();
  a.block_of_.assign(n, kGlobal);
  // In place_, kGlobal marks an index that no list has claimed yet. In block_of_ it is already the
  // final value for a global, so only place_ can tell a claimed global from a forgotten index.
  a.place_.assign(n, kGlobal);
  a.place_group_.assign(n, kNoGroup);
  // Gives each member its owner and its place within the list. It fails on an index out of range,
  // on one that any list has already claimed, and on a list that does not strictly increase.
  auto claim = [&](std::span<const std::size_t> members, std::uint32_t owner) {
    for (std::size_t p = 0; p < members.size(); ++p) {
      const std::size_t i = members[p];
      if (i >= n || a.place_[i] != kGlobal || (p > 0 && members[p - 1] >= i)) return false;
      a.block_of_[i] = owner;
      a.place_[i] = static_cast<std::uint32_t>(p);
    }
    return true;
  };
  if (!claim(globals, kGlobal)) return std::nullopt;
  std::size_t total = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].empty() || blocks[b].size() > kLargestBlock) return std::nullopt;
    if (!claim(blocks[b], static_cast<std::uint32_t>(b))) return std::nullopt;
    // Blocks lie end to end as full squares: sizes 2 and 3 get offsets 0 and 4, and total ends at
    // 13.
    a.block_offset_.push_back(total);
    total += blocks[b].size() * blocks[b].size();
  }
  a.group_of_block_.assign(blocks.size(), kNoGroup);
  std::size_t border_total = 0, edge_total = 0;
  // A block in no group keeps offset 0, which is not read: find compares the groups first and
  // returns null.
  a.edge_offset_.assign(blocks.size(), 0);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& gr = groups[g];
    if (!claim(gr.border, kBorder)) return std::nullopt;
    for (std::size_t i : gr.border) a.place_group_[i] = static_cast<std::uint32_t>(g);
    a.border_offset_.push_back(border_total);
    border_total += gr.border.size() * gr.border.size();
    for (std::size_t p = 0; p < gr.blocks.size(); ++p) {
      const std::size_t b = gr.blocks[p];
      if (b >= blocks.size() || a.group_of_block_[b] != kNoGroup || (p > 0 && gr.blocks[p - 1] >= b)) return std::nullopt;
      a.group_of_block_[b] = static_cast<std::uint32_t>(g);
      a.edge_offset_[b] = edge_total;
      // One row per block member and one column per border parameter: a border of 2 with blocks of
      // 2 and 3 gives edge offsets 0 and 4 and a total of 10.
      edge_total += blocks[b].size() * gr.border.size();
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a.place_[i] == kGlobal) return std::nullopt;  // in no list
  }
  // The lists are moved only now, because the loops above still read their sizes.
  a.globals_ = std::move(globals);
  a.blocks_ = std::move(blocks);
  a.groups_ = std::move(groups);
  a.block_values_.assign(total, 0.0);
  a.border_values_.assign(border_total, 0.0);
  a.edge_values_.assign(edge_total, 0.0);
  a.coupling_.assign(n * a.k_, 0.0);
  a.global_.assign(a.k_ * a.k_, 0.0);
  return a;
}

std::vector<std::size_t> ArrowMatrix::rows_of(std::size_t c) const {
  std::vector<std::size_t> rows;
  if (is_global(c)) {
    rows.resize(n_);
    for (std::size_t r = 0; r < n_; ++r) rows[r] = r;
    return rows;
  }
  std::uint32_t g = kNoGroup;
  if (is_border(c)) {
    g = place_group_[c];
  } else {
    // Other blocks of the same group are left out, since a block couples with its own members, its
    // group's border and the globals.
    rows = blocks_[block_of_[c]];
    g = group_of_block_[block_of_[c]];
  }
  if (g != kNoGroup) {
    const Group& gr = groups_[g];
    rows.insert(rows.end(), gr.border.begin(), gr.border.end());
    if (is_border(c)) {
      for (std::size_t b : gr.blocks) rows.insert(rows.end(), blocks_[b].begin(), blocks_[b].end());
    }
  }
  rows.insert(rows.end(), globals_.begin(), globals_.end());
  // The parts are disjoint, so no row repeats, but their indices can interleave: block {1, 4},
  // border {2} and global {0} come out as 0, 1, 2, 4.
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::optional<ArrowMatrix> ArrowMatrix::restricted(std::span<const std::size_t> keep) const {
  // Maps old index to new, with kGlobal for a dropped one: keep = {1, 4, 6} gives position[4] = 1.
  // Since keep increases, the lists that kept_of returns still increase, as with_shape demands.
  std::vector<std::uint32_t> position(n_, kGlobal);
  for (std::size_t p = 0; p < keep.size(); ++p) {
    if (keep[p] >= n_ || (p > 0 && keep[p - 1] >= keep[p])) return std::nullopt;
    position[keep[p]] = static_cast<std::uint32_t>(p);
  }
  auto kept_of = [&](std::span<const std::size_t> members) {
    std::vector<std::size_t> kept;
    for (std::size_t i : members) {
      if (position[i] != kGlobal) kept.push_back(position[i]);
    }
    return kept;
  };
  std::vector<std::size_t> globals = kept_of(globals_);
  // The kept blocks in the order of their first kept member, with the group each had.
  struct Kept {
    std::vector<std::size_t> members;
    std::uint32_t group;
  };
  std::vector<Kept> kept_blocks;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    std::vector<std::size_t> kept = kept_of(blocks_[b]);
    if (!kept.empty()) kept_blocks.push_back({std::move(kept), group_of_block_[b]});
  }
  // Dropping members can change which block leads: {0, 5} and {1, 2} without index 0 become {2}
  // and {0, 1}, so the second now comes first.
  std::sort(kept_blocks.begin(), kept_blocks.end(),
            [](const Kept& x, const Kept& y) { return x.members.front() < y.members.front(); });
  std::vector<std::uint32_t> new_group(groups_.size(), kNoGroup);
  std::vector<Group> groups;
  auto group_for = [&](std::uint32_t g) {
    if (new_group[g] == kNoGroup) {
      new_group[g] = static_cast<std::uint32_t>(groups.size());
      groups.push_back({kept_of(groups_[g].border), {}});
    }
    return new_group[g];
  };
  // Groups with a surviving border get their numbers in the old order before any block is placed,
  // so the loop over the blocks only looks them up.
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (!kept_of(groups_[g].border).empty()) group_for(static_cast<std::uint32_t>(g));
  }
  std::vector<std::vector<std::size_t>> blocks;
  // blocks.size() before the push is the number the block is about to get, so each group's block
  // list increases.
  for (Kept& k : kept_blocks) {
    // A block whose group kept no border is in no group.
    if (k.group != kNoGroup && new_group[k.group] != kNoGroup) groups[new_group[k.group]].blocks.push_back(blocks.size());
    blocks.push_back(std::move(k.members));
  }
  auto out = with_shape(keep.size(), std::move(globals), std::move(blocks), std::move(groups));
  if (!out) return std::nullopt;
  // Part by part from the storage: a kept global keeps its order among the globals, a kept
  // block or border its members' order, so each part is read at the old places of its kept
  // members (the entries outside the shape are zero on both sides).
  const std::size_t k = out->k_;
  std::vector<std::uint32_t> old_global(k);
  // out holds new indices: keep leads back to the old parameter, and place_ to its old slot among
  // the globals.
  for (std::size_t q = 0; q < k; ++q) old_global[q] = place_[keep[out->globals_[q]]];
  for (std::size_t b = 0; b < k; ++b) {
    const double* from = &global_[old_global[b] * k_];
    double* to = &out->global_[b * k];
    for (std::size_t a = 0; a < k; ++a) to[a] = from[old_global[a]];
  }
  for (std::size_t p = 0; p < keep.size(); ++p) {
    if (out->block_of_[p] == kGlobal) continue;
    const double* from = &coupling_[keep[p] * k_];
    double* to = &out->coupling_[p * k];
    for (std::size_t q = 0; q < k; ++q) to[q] = from[old_global[q]];
  }
  for (std::size_t b = 0; b < out->blocks_.size(); ++b) {
    const std::vector<std::size_t>& members = out->blocks_[b];
    const std::size_t q = members.size();
    double* to = &out->block_values_[out->block_offset_[b]];
    for (std::size_t j = 0; j < q; ++j) {
      // block_entry needs both indices in one block, which holds because the members of a new
      // block all come from one old block.
      for (std::size_t i = 0; i < q; ++i) to[j * q + i] = block_entry(keep[members[i]], keep[members[j]]);
    }
  }
  for (std::size_t g = 0; g < out->groups_.size(); ++g) {
    const Group& gr = out->groups_[g];
    const std::size_t m = gr.border.size();
    double* square = &out->border_values_[out->border_offset_[g]];
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t i = 0; i < m; ++i) square[j * m + i] = at(keep[gr.border[i]], keep[gr.border[j]]);
    }
    for (std::size_t b : gr.blocks) {
      const std::vector<std::size_t>& members = out->blocks_[b];
      const std::size_t q = members.size();
      double* edge = &out->edge_values_[out->edge_offset_[b]];
      for (std::size_t j = 0; j < m; ++j) {
        // at works from the old parameter indices, so it finds the old block and group, whose
        // numbers may differ from b and g.
        for (std::size_t i = 0; i < q; ++i) edge[j * q + i] = at(keep[members[i]], keep[gr.border[j]]);
      }
    }
  }
  return out;
}

std::vector<double> ArrowMatrix::dense() const {
  std::vector<double> h(n_ * n_, 0.0);
  for (std::size_t c = 0; c < n_; ++c) {
    // rows_of gives the rows on both sides of the diagonal, so both triangles are filled without a
    // mirroring step.
    for (std::size_t r : rows_of(c)) h[c * n_ + r] = at(r, c);
  }
  return h;
}

}  // namespace kr::core
