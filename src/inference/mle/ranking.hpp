#pragma once
// One row of a nuisance-parameter ranking of a binned model, and the order of the rows.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "inference/mle/estimator.hpp"

namespace kr::inference::mle {

struct RankingEntry {
  std::string name;
  double delta_mu_up = 0.0;
  double delta_mu_down = 0.0;
  double pull = 0.0;
  double constraint = 0.0;
  // How the two held refits ended. A row whose refits stopped short of a minimum holds the
  // POI where they stopped; a refit that failed leaves NaN on its side and its error in
  // `failure`. Callers that show rows as plain numbers must say which ones these are.
  enum class Refits : std::uint8_t { converged, not_converged, failed };
  Refits refits = Refits::converged;
  std::string failure;
};

// Columns of the covariance of a large binned model's fit that holds none (its fit keeps
// no n x n matrix), each one solve through the block factor of the Hessian at the fit over
// its free parameters, as the fit's uncertainties came from it: 0 in the rows of fixed
// parameters, NaN in those of parameters held on a bound (their uncertainty NaN). The
// ranking's warm starts read one column per ranked parameter.
class CovarianceColumns {
 public:
  // None below the order of the arrow shape, or where the Hessian in that shape cannot be
  // had or factored.
  static std::unique_ptr<CovarianceColumns> at(const kr::models::histfactory::HistFactoryModel& model,
                                               const kr::FitResult& fit, std::span<const Bound> bounds);
  ~CovarianceColumns();
  // Column i (n entries); empty for a parameter that is not free. Safe from several threads.
  std::vector<double> column(std::size_t i) const;

 private:
  struct State;
  CovarianceColumns();
  std::unique_ptr<State> state_;
};

// The larger of |delta_mu_up| and |delta_mu_down|, a NaN side ignored (NaN when both are).
double ranking_impact(const RankingEntry& entry) noexcept;

// Stable sort: larger impact first, equal impacts by name (bytes ascending); entries with
// a NaN impact go last, by name, so the order stays a strict weak ordering.
void sort_ranking(std::vector<RankingEntry>& entries);

}  // namespace kr::inference::mle
