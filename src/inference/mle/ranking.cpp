// Nuisance-parameter ranking of the binned model: a nominal fit, then two refits per
// constrained parameter with that parameter held one width above and below its centre. The
// nominal fit is the model's one free fit: a held refit that ends below it hands its point
// to that fit, and the rows are computed again from the lower minimum.
#include "core/try.hpp"
#include "inference/mle/ranking.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <Eigen/Core>

#include "inference/mle/diagnostics.hpp"
#include "inference/mle/free_fit_owner.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "inference/mle/toy_fits.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/number_text.hpp"
#include "models/histfactory/model.hpp"
#include "optimize/arrow_cholesky.hpp"

namespace kr::inference::mle {

using kr::models::histfactory::HistFactoryModel;
using kr::models::histfactory::NllScratch;

struct CovarianceColumns::State {
  std::size_t n = 0;
  std::vector<std::size_t> free, place, all;
  std::vector<char> held;
  kr::core::ArrowMatrix hessian;
  kr::optimize::ArrowShape shape;  // the factor points to it
  kr::optimize::ArrowFactor factor;
};

CovarianceColumns::CovarianceColumns() = default;
CovarianceColumns::~CovarianceColumns() = default;

std::unique_ptr<CovarianceColumns> CovarianceColumns::at(const HistFactoryModel& model, const kr::FitResult& fit,
                                                         std::span<const Bound> bounds) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t n = fit.parameters.size();
  if (n < kr::core::ArrowMatrix::kMinOrder || bounds.size() != n || fit.uncertainties.size() != n) return nullptr;
  auto h = model.hessian_nll_arrow(fit.parameters);
  if (!h || h->size() != n) return nullptr;
  auto st = std::make_unique<State>();
  st->n = n;
  st->place.assign(n, kNone);
  st->held.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (bounds[i].first == bounds[i].second) continue;
    if (!std::isfinite(fit.uncertainties[i])) {
      st->held[i] = 1;
      continue;
    }
    st->place[i] = st->free.size();
    st->free.push_back(i);
  }
  auto restricted = h->restricted(st->free);
  if (!restricted) return nullptr;
  st->hessian = std::move(*restricted);
  st->all.resize(st->free.size());
  for (std::size_t k = 0; k < st->all.size(); ++k) st->all[k] = k;
  const kr::optimize::ArrowView view{&st->hessian, st->all, {}};
  auto shape = kr::optimize::arrow_shape(view);
  if (!shape) return nullptr;
  st->shape = std::move(*shape);
  auto factor = kr::optimize::arrow_factor(view, st->shape, 0.0);
  if (!factor) return nullptr;
  st->factor = std::move(*factor);
  st->factor.shape = &st->shape;
  auto out = std::unique_ptr<CovarianceColumns>(new CovarianceColumns());
  out->state_ = std::move(st);
  return out;
}

std::vector<double> CovarianceColumns::column(std::size_t i) const {
  const State& st = *state_;
  if (i >= st.n || st.place[i] == static_cast<std::size_t>(-1)) return {};
  Eigen::VectorXd e = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(st.free.size()));
  e(static_cast<Eigen::Index>(st.place[i])) = 1.0;
  const Eigen::VectorXd x = kr::optimize::arrow_solve(st.factor, e);
  std::vector<double> out(st.n, 0.0);
  for (std::size_t k = 0; k < st.free.size(); ++k) out[st.free[k]] = x(static_cast<Eigen::Index>(k));
  for (std::size_t k = 0; k < st.n; ++k) {
    if (st.held[k]) out[k] = std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

double ranking_impact(const RankingEntry& entry) noexcept {
  return std::fmax(std::fabs(entry.delta_mu_up), std::fabs(entry.delta_mu_down));
}

void sort_ranking(std::vector<RankingEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const RankingEntry& a, const RankingEntry& b) {
    const double ia = ranking_impact(a);
    const double ib = ranking_impact(b);
    const bool na = std::isnan(ia);
    const bool nb = std::isnan(ib);
    if (na != nb) return nb;  // finite impacts before NaN ones
    if (!na && ia != ib) return ia > ib;
    return a.name < b.name;  // byte order (char_traits compare as unsigned char)
  });
}

std::vector<double> MaximumLikelihoodEstimator::conditioned_warm_start(const kr::FitResult& fit,
                                                                       std::span<const Bound> bounds,
                                                                       std::size_t held, double value) {
  const std::size_t n = fit.parameters.size();
  std::vector<double> column;
  if (held < n && fit.covariance && fit.covariance->size() == n * n) {
    column.resize(n);
    for (std::size_t i = 0; i < n; ++i) column[i] = (*fit.covariance)[i * n + held];
  }
  return conditioned_warm_start(fit, bounds, held, value, column);
}

std::vector<double> MaximumLikelihoodEstimator::conditioned_warm_start(const kr::FitResult& fit,
                                                                       std::span<const Bound> bounds,
                                                                       std::size_t held, double value,
                                                                       std::span<const double> column) {
  std::vector<double> s = fit.parameters;
  const std::size_t n = s.size();
  if (held >= n) return s;
  s[held] = value;
  if (column.size() != n) return s;
  const double v = column[held];
  const double delta = value - fit.parameters[held];
  if (!(v > 0.0) || !std::isfinite(v) || !std::isfinite(delta)) return s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == held) continue;
    const double c_ia = column[i];
    if (!std::isfinite(c_ia)) continue;
    double x = fit.parameters[i] + (c_ia / v) * delta;
    if (i < bounds.size()) {
      // A NaN stays NaN; no std::clamp on values that may be NaN.
      if (x < bounds[i].first) x = bounds[i].first;
      if (x > bounds[i].second) x = bounds[i].second;
    }
    s[i] = x;
  }
  return s;
}

namespace {

// The rows of the held refits from `fit`, the completed free fit of `owner`; each refit
// that ends below that free fit (FreeFit::below) goes into `lower`.
Result<std::vector<RankingEntry>> held_rows(const MaximumLikelihoodEstimator& est, const HistFactoryModel& model,
                                            const kr::FitResult& fit, const FreeFit& owner,
                                            std::vector<OptimizationResult>& lower) {
  if (!model.poi_index) return fail(Error::validation("No POI defined"));
  const std::size_t poi = static_cast<std::size_t>(*model.poi_index);
  const std::size_t n = model.parameters.size();
  // A POI that cannot move has no impacts to rank: every shift would be 0 by construction.
  if (poi < n && !(model.parameters[poi].bounds.first < model.parameters[poi].bounds.second)) {
    const auto [lo, hi] = model.parameters[poi].bounds;
    return fail(Error::validation("POI '" + model.parameters[poi].name + "' is fixed (bounds [" +
                                  kr::platform::plain_float(lo) + ", " + kr::platform::plain_float(hi) +
                                  "]): its impacts are 0 by construction, a ranking needs it free"));
  }
  if (fit.parameters.size() != n || fit.uncertainties.size() != n || poi >= n) {
    return fail(Error::validation("Parameter length mismatch: expected " + std::to_string(n) + ", got " +
                                  std::to_string(fit.parameters.size())));
  }
  const double mu_hat = fit.parameters[poi];
  const Bounds bounds = model.parameter_bounds();
  const auto poisson_sigmas = model.poisson_constraint_sigmas();

  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == poi) continue;
    if (model.parameters[i].constraint_width || poisson_sigmas.contains(i)) ranked.push_back(i);
  }
  const std::size_t m = ranked.size();
  kr::platform::log::info(kLogTarget, "Ranking: " + std::to_string(m) + " nuisance parameters, 2\xC3\x97" +
                                          std::to_string(m) + " refits");

  // The covariance columns of the warm starts: the fit's own matrix where it holds one.
  const std::unique_ptr<CovarianceColumns> columns =
      fit.covariance ? nullptr : CovarianceColumns::at(model, fit, bounds);

  std::atomic<std::uint64_t> completed{0};
  std::vector<std::optional<Result<RankingEntry>>> slots(m);
  // Per row, its held refits that ended below the free fit (in task order, as the rows).
  std::vector<std::vector<OptimizationResult>> below(m);

  auto refit_task = [&](NllScratch& scratch, std::size_t k) -> Result<RankingEntry> {
    const std::size_t t = ranked[k];
    const auto& par = model.parameters[t];
    const double c = par.constraint_center ? *par.constraint_center : par.init;
    double w;
    if (par.constraint_width) {
      w = *par.constraint_width;
    } else {
      w = poisson_sigmas.at(t);
    }
    const double lo = bounds[t].first;
    const double hi = bounds[t].second;

    RankingEntry e;
    e.name = par.name;
    // The POI of one held refit: NaN when it failed, noted on the row either way.
    auto held_fit = [&](double value) -> double {
      Bounds pinned = bounds;
      pinned[t] = {value, value};
      const std::vector<double> start =
          columns ? MaximumLikelihoodEstimator::conditioned_warm_start(fit, bounds, t, value, columns->column(t))
                  : MaximumLikelihoodEstimator::conditioned_warm_start(fit, bounds, t, value);
      auto r = est.fit_minimum_histfactory_on_scratch(model, start, pinned, &scratch);
      if (!r) {
        kr::platform::log::warn(kLogTarget, "Ranking NP refit failed: " + r.error().display());
        if (e.refits != RankingEntry::Refits::failed) e.failure = r.error().display();
        e.refits = RankingEntry::Refits::failed;
        return std::numeric_limits<double>::quiet_NaN();
      }
      if (!r->converged && e.refits == RankingEntry::Refits::converged) e.refits = RankingEntry::Refits::not_converged;
      const double mu = r->parameters[poi];
      if (owner.below(r->nll)) below[k].push_back(std::move(*r));
      return mu;
    };

    double up = c + w;
    if (std::isnan(up) || up > hi) up = hi;
    const double mu_up = held_fit(up);
    double down = c - w;
    if (std::isnan(down) || down < lo) down = lo;
    const double mu_down = held_fit(down);

    const std::uint64_t done = completed.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (done % 10 == 0 || done == m) {
      kr::platform::log::info(kLogTarget,
                              "Ranking: " + std::to_string(done) + "/" + std::to_string(m) + " NPs completed");
    }
    e.delta_mu_up = mu_up - mu_hat;
    e.delta_mu_down = mu_down - mu_hat;
    e.pull = (fit.parameters[t] - c) / w;
    e.constraint = fit.uncertainties[t] / w;
    return e;
  };

  run_in_pieces(
      m, [&] { return NllScratch::for_model(model); },
      [&](NllScratch& scratch, std::size_t k) {
        if (kr::platform::cancel::cancelled()) return;
        slots[k].emplace(refit_task(scratch, k));
      });
  // A cancelled ranking ends here, not as a list of refits that failed.
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());

  for (auto& points : below) {
    for (auto& point : points) lower.push_back(std::move(point));
  }

  std::vector<RankingEntry> out;
  out.reserve(m);
  std::size_t failures = 0;
  for (std::size_t k = 0; k < m; ++k) {
    if (!slots[k]) {
      RankingEntry e;
      e.name = model.parameters[ranked[k]].name;
      e.delta_mu_up = e.delta_mu_down = e.pull = e.constraint = std::numeric_limits<double>::quiet_NaN();
      e.refits = RankingEntry::Refits::failed;
      e.failure = Error::computation("refit produced no result").display();
      kr::platform::log::warn(kLogTarget, "Ranking NP refit failed: " + e.failure);
      slots[k].emplace(std::move(e));
    }
    if (!*slots[k]) return fail(std::move((*slots[k]).error()));
    if ((*slots[k])->refits == RankingEntry::Refits::failed) ++failures;
    out.push_back(std::move(**slots[k]));
  }
  if (failures > 0) {
    kr::platform::log::warn(kLogTarget, "Ranking: " + std::to_string(failures) +
                                            " NP(s) omitted due to refit failures (see warnings above)");
  }
  sort_ranking(out);
  return out;
}

// The estimator of the nominal fit: the refits' warm starts read one column of the
// covariance each, and a large model's nominal fit keeps no n x n matrix (the columns come
// from the block factor).
MaximumLikelihoodEstimator lean_for(const MaximumLikelihoodEstimator& est, const HistFactoryModel& model) {
  MaximumLikelihoodEstimator lean = est;
  if (model.dim() >= kr::core::ArrowMatrix::kMinOrder) lean.covariance = false;
  return lean;
}

}  // namespace

Result<std::vector<RankingEntry>> MaximumLikelihoodEstimator::ranking(const HistFactoryModel& model) const {
  const MaximumLikelihoodEstimator lean = lean_for(*this, model);
  // The nominal fit is the model's one free fit, the one fit and the tests read.
  auto minimum = lean.histfactory_free_minimum(model, model.parameter_init(), model.parameter_bounds());
  KR_TRY(minimum);
  auto nominal = lean.complete_histfactory_fit(model, std::move(*minimum));
  KR_TRY(nominal);
  return ranking_with_fit(model, *nominal);
}

Result<std::vector<RankingEntry>> MaximumLikelihoodEstimator::ranking_with_fit(const HistFactoryModel& model,
                                                                               const kr::FitResult& fit) const {
  const MaximumLikelihoodEstimator lean = lean_for(*this, model);
  const MinimumRoad road = direct_road(lean, model);
  OptimizationResult minimum;
  minimum.parameters = fit.parameters;
  minimum.nll = fit.nll;
  minimum.converged = fit.converged;
  FreeFit owner = FreeFit::at(lean, model, model.parameter_bounds(), std::move(minimum));
  std::optional<kr::FitResult> lowered;
  // Each round's held refits that end below the free fit lower it (by more than the fits'
  // tolerance each time, so the rounds end), and the rows are those of the last round:
  // every impact is a shift from a minimum that no refit went below.
  for (;;) {
    const kr::FitResult& nominal = lowered ? *lowered : fit;
    // Impacts are shifts of the POI from its best fit: from a point that is none they are
    // shifts from nowhere.
    if (!nominal.converged) {
      return fail(Error::validation("Nominal fit did not converge: " + nominal.termination_reason));
    }
    std::vector<OptimizationResult> lower;
    auto rows = held_rows(*this, model, nominal, owner, lower);
    if (!rows || lower.empty()) return rows;
    KR_TRY_ASSIGN(moved, owner.offer(road, lower));
    if (!moved) return rows;
    KR_TRY_ASSIGN(again, lean.complete_histfactory_fit(model, OptimizationResult(owner.minimum())));
    lowered.emplace(std::move(again));
  }
}

}  // namespace kr::inference::mle
