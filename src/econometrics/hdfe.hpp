#pragma once
// Absorption of categorical fixed effects by demeaning: one exact pass for one factor,
// alternating projections with Aitken extrapolation for several.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace kr::econometrics {

class FixedEffectsSolver {
 public:
  // `fe_ids`: one list of level indices per factor, all of the same length n. Level
  // indices are dense (0 .. L-1); every caller maps its raw ids first. Errors: "at least one
  // FE dimension required", "n must be > 0", "FE dimension {} has length {}, expected {}",
  // and "FE dimension {} has level index {} not below n ({})" for an index that no dense
  // numbering of n observations can give.
  static Result<FixedEffectsSolver> create(const std::vector<std::vector<std::uint64_t>>& fe_ids);
  // The same from dense 32-bit indices, taken over.
  static Result<FixedEffectsSolver> create(std::vector<std::vector<std::uint32_t>> fe_ids);

  // v with the fixed effects absorbed. Error: "v length ({}) != n ({})".
  Result<std::vector<double>> partial_out(std::span<const double> v) const;
  // The same in place on a vector of length n_obs().
  void partial_out_in_place(std::span<double> x) const;

  // Parameters the fixed effects absorb: L-1 for one factor, L0 + L1 - (connected
  // components) for two, (sum of L) - 1 for three or more.
  std::uint64_t degrees_of_freedom_absorbed() const;

  std::uint64_t n_obs() const noexcept { return n_; }
  const std::vector<std::uint64_t>& n_levels() const noexcept { return n_levels_; }

  static constexpr double kTol = 1e-8;
  static constexpr std::uint64_t kMaxIter = 10000;

 private:
  struct Factor {
    std::vector<std::uint32_t> level;  // level of each observation
    std::vector<double> count;         // members per level (0 for an empty level)
  };
  FixedEffectsSolver() = default;
  static Result<FixedEffectsSolver> build(std::vector<Factor> factors, std::size_t n);

  std::vector<Factor> factors_;
  std::vector<std::uint64_t> n_levels_;
  std::uint64_t n_ = 0;
};

}  // namespace kr::econometrics
