#pragma once
// Absorption of categorical fixed effects by demeaning: one exact pass for one factor; for
// two, the larger factor absorbed exactly and the other's normal equations (the Schur
// complement of the larger factor's block) solved by a sparse LDLT factor, built once, or by
// conjugate gradients where the factor's terms would not fit; for more, conjugate gradients
// on the normal equations of all dummies. Exact on any panel, however weakly its levels are
// connected.

#include <cstddef>
#include <cstdint>
#include <memory>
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

  // v with the fixed effects absorbed. Errors: "v length ({}) != n ({})"; for several
  // factors "fixed-effect absorption did not converge in {} iterations (relative residual
  // {})", a non-finite value, or the cancel error when a cancel was requested.
  Result<std::vector<double>> partial_out(std::span<const double> v) const;
  // The same in place on a vector of length n_obs().
  Result<void> partial_out_in_place(std::span<double> x) const;

  // Parameters the fixed effects absorb, the rank of the dummies: L for one factor, L0 + L1 -
  // (connected components) for two. Three or more factors have no such count by components
  // (sum of L - 1 was wrong in general): an error.
  Result<std::uint64_t> degrees_of_freedom_absorbed() const;

  // How the normal equations of two factors are solved.
  enum class Road : std::uint8_t { Exact, Direct, Iterative };
  Road road() const noexcept { return road_; }
  // "exact", "direct" or "iterative": the road's name as results report it.
  static const char* road_name(Road road) noexcept;
  // The most Schur-complement terms (one per pair of the smaller factor's levels met in a
  // level of the larger, 16 bytes each) for which the direct factor is built.
  static constexpr std::uint64_t kMaxDirectTerms = std::uint64_t{1} << 23;

  std::uint64_t n_obs() const noexcept { return n_; }
  const std::vector<std::uint64_t>& n_levels() const noexcept { return n_levels_; }

  // Relative residual of the normal equations at which the solve stops, |D'x| <= kTol |D'v|.
  static constexpr double kTol = 1e-12;
  // Least iteration cap; the cap grows with the number of levels.
  static constexpr std::uint64_t kMinIter = 1000;

 private:
  // partial_out_in_place on a vector whose largest entry is near 1 in size.
  Result<void> absorb_in_place(std::span<double> x) const;
  struct Factor {
    std::vector<std::uint32_t> level;  // level of each observation
    std::vector<double> count;         // members per level (0 for an empty level)
  };
  FixedEffectsSolver() = default;
  static Result<FixedEffectsSolver> build(std::vector<Factor> factors, std::size_t n);
  // sums[offset of factor d + l] = sum of x over the members of level l of factor d.
  void scatter(const double* x, double* sums) const;
  // w[i] = sum over the factors d of a[offset of d + level of i in d].
  void gather(const double* a, double* w) const;
  // x minus the level means of factor d; `mean` (one entry per level) is scratch.
  void demean(std::size_t d, double* x, std::vector<double>& mean) const;

  struct DirectSchur;
  // The factor of the smaller factor's Schur complement, one level of each connected component
  // held at 0 (none where it was not built).
  Result<void> build_direct();
  Result<void> absorb_direct(double* x, std::vector<double>& scratch, std::size_t big, std::size_t small) const;
  std::uint64_t connected_components(std::vector<std::uint32_t>* root_of) const;

  std::vector<Factor> factors_;
  std::shared_ptr<const DirectSchur> direct_;
  Road road_ = Road::Exact;
  std::vector<std::uint64_t> n_levels_;
  std::uint64_t n_ = 0;
  std::vector<std::size_t> offsets_;  // first slot of each factor in the level vectors
  std::vector<double> inv_count_;     // 1 / members per level (0 for an empty level)
  std::size_t level_total_ = 0;
  double max_count_ = 0.0;
};

}  // namespace kr::econometrics
