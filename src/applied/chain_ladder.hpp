#pragma once
// Claims reserving from a cumulative run-off triangle: the volume-weighted chain ladder and
// the Mack method (variance parameters, prediction standard errors and intervals).

#include <cstdint>
#include <vector>

#include "core/error.hpp"

namespace kr::applied {

// Row i (oldest first) holds development periods 0 .. n - 1 - i; values finite and >= 0.
class ClaimsTriangle {
 public:
  static Result<ClaimsTriangle> make(std::vector<std::vector<double>> rows);
  const std::vector<std::vector<double>>& rows() const noexcept { return rows_; }
  std::size_t n() const noexcept { return rows_.size(); }

 private:
  ClaimsTriangle() = default;
  std::vector<std::vector<double>> rows_;
};

struct ChainLadderRow {
  std::uint64_t origin = 0;
  double latest = 0.0;
  double ultimate = 0.0;
  double ibnr = 0.0;
};

struct ChainLadderResult {
  std::vector<double> development_factors;
  std::vector<double> cumulative_factors;
  std::vector<ChainLadderRow> rows;
  std::vector<std::vector<double>> projected;
  double total_ibnr = 0.0;
};

struct MackRow {
  std::uint64_t origin = 0;
  double latest = 0.0;
  double ultimate = 0.0;
  double ibnr = 0.0;
  double se = 0.0;
  double cv = 0.0;
  double pi_lower = 0.0;
  double pi_upper = 0.0;
};

struct MackResult {
  std::vector<double> development_factors;
  std::vector<double> sigma_sq;
  std::vector<MackRow> rows;
  double total_ibnr = 0.0;
  double total_se = 0.0;
  double conf_level = 0.0;
};

Result<ChainLadderResult> chain_ladder(const ClaimsTriangle& triangle);
Result<MackResult> mack_chain_ladder(const ClaimsTriangle& triangle, double conf_level);

}  // namespace kr::applied
