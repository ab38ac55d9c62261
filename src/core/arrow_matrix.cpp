#include "core/arrow_matrix.hpp"

#include <algorithm>
#include <utility>

namespace kr::core {

std::optional<ArrowMatrix> ArrowMatrix::with_shape(std::size_t n, std::vector<std::size_t> globals,
                                                   std::vector<std::vector<std::size_t>> blocks) {
  ArrowMatrix a;
  a.n_ = n;
  a.k_ = globals.size();
  a.block_of_.assign(n, kGlobal);
  a.place_.assign(n, kGlobal);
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
    a.block_offset_.push_back(total);
    total += blocks[b].size() * blocks[b].size();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a.place_[i] == kGlobal) return std::nullopt;  // in no list
  }
  a.globals_ = std::move(globals);
  a.blocks_ = std::move(blocks);
  a.block_values_.assign(total, 0.0);
  a.coupling_.assign(n * a.k_, 0.0);
  a.global_.assign(a.k_ * a.k_, 0.0);
  return a;
}

std::optional<ArrowMatrix> ArrowMatrix::restricted(std::span<const std::size_t> keep) const {
  std::vector<std::uint32_t> position(n_, kGlobal);
  for (std::size_t p = 0; p < keep.size(); ++p) {
    if (keep[p] >= n_ || (p > 0 && keep[p - 1] >= keep[p])) return std::nullopt;
    position[keep[p]] = static_cast<std::uint32_t>(p);
  }
  std::vector<std::size_t> globals;
  for (std::size_t g : globals_) {
    if (position[g] != kGlobal) globals.push_back(position[g]);
  }
  std::vector<std::vector<std::size_t>> blocks;
  for (const auto& blk : blocks_) {
    std::vector<std::size_t> kept;
    for (std::size_t i : blk) {
      if (position[i] != kGlobal) kept.push_back(position[i]);
    }
    if (!kept.empty()) blocks.push_back(std::move(kept));
  }
  std::sort(blocks.begin(), blocks.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
  auto out = with_shape(keep.size(), std::move(globals), std::move(blocks));
  if (!out) return std::nullopt;
  for (std::size_t c = 0; c < keep.size(); ++c) {
    const std::size_t jc = keep[c];
    if (is_global(jc)) {
      for (std::size_t r = 0; r < keep.size(); ++r) *out->entry(r, c) = at(keep[r], jc);
    } else {
      for (std::size_t i : blocks_[block_of_[jc]]) {
        if (position[i] != kGlobal) *out->entry(position[i], c) = at(i, jc);
      }
    }
  }
  return out;
}

std::vector<double> ArrowMatrix::dense() const {
  std::vector<double> h(n_ * n_, 0.0);
  for (std::size_t c = 0; c < n_; ++c) {
    if (is_global(c)) {
      for (std::size_t r = 0; r < n_; ++r) h[c * n_ + r] = at(r, c);
    } else {
      for (std::size_t r : blocks_[block_of_[c]]) h[c * n_ + r] = at(r, c);
      for (std::size_t g : globals_) h[c * n_ + g] = at(g, c);
    }
  }
  return h;
}

}  // namespace kr::core
