#pragma once
// Parameters a model holds fixed (finite bounds with lo == hi, as a workspace fixes lumi)
// are no part of the posterior's support: the samplers run on the free parameters only and
// put the fixed values back into every draw, so a fixed parameter is a constant column.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "sampling/chain/chain.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::sampling::posterior {

// The posterior over the free parameters of a model, with the priors of those parameters;
// the model's own view when nothing is fixed. One chain's (or one fit's) alone: its view's
// nll_grad_into, the samplers' road, keeps a working buffer and serves one thread at a time;
// its other evaluations may run on several threads at once (a fit's Hessian).
class FreePosterior {
 public:
  // `priors` (none: flat) must hold one entry per parameter of the full model, as
  // Posterior::set_priors asks; the entries of fixed parameters are dropped.
  static Result<std::unique_ptr<FreePosterior>> make(std::unique_ptr<kr::core::ModelView> full,
                                                     const std::vector<Prior>* priors);

  const Posterior& posterior() const noexcept { return *posterior_; }
  bool any_fixed() const noexcept { return !fixed_.empty(); }

  // Puts the fixed parameters back into a chain run on the free ones: their values into
  // every draw on both scales, an infinite mass on the diagonal (the parameter never
  // moves) and zero rows and columns in a dense inverse mass matrix.
  void expand(kr::sampling::chain::Chain& chain) const;

  FreePosterior(const FreePosterior&) = delete;
  FreePosterior& operator=(const FreePosterior&) = delete;

 private:
  FreePosterior() = default;

  std::unique_ptr<kr::core::ModelView> view_;
  std::unique_ptr<Posterior> posterior_;
  std::vector<std::size_t> free_;   // model indices of the free parameters, ascending
  std::vector<std::size_t> fixed_;  // model indices of the fixed ones, ascending
  std::vector<double> values_;      // the full point with the fixed values in place
};

// The maximum-likelihood start point (mle_start_point) on the free parameters of the model
// seen by `full` under the priors (none: flat): one fit for a run, handed to each of its
// chains. None when the free posterior cannot be made (each chain then says why).
std::optional<std::vector<double>> free_mle_start_point(std::unique_ptr<kr::core::ModelView> full,
                                                        const std::vector<Prior>* priors);

// A run's start fit made when its first chain asks for it (after that chain's own cheap start
// work, which answers a cancel at once) and shared by every chain; the same point whichever
// chain or thread makes it.
class SharedFitPoint {
 public:
  explicit SharedFitPoint(std::function<std::optional<std::vector<double>>()> fit) : fit_(std::move(fit)) {}
  // The point, or null when none could be made (the chain then fits for itself).
  const std::vector<double>* get() const {
    std::call_once(once_, [this] { point_ = fit_(); });
    return point_ ? &*point_ : nullptr;
  }

 private:
  std::function<std::optional<std::vector<double>>()> fit_;
  mutable std::once_flag once_;
  mutable std::optional<std::vector<double>> point_;
};

// One chain of `run` on the free parameters of the model seen by `full` under the priors
// (none: flat), the fixed parameters put back into its record.
Result<kr::sampling::chain::Chain> run_free_chain(
    std::unique_ptr<kr::core::ModelView> full, const std::vector<Prior>* priors,
    const std::function<Result<kr::sampling::chain::Chain>(const Posterior&)>& run);

}  // namespace kr::sampling::posterior
