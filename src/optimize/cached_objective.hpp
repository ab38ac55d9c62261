#pragma once
// The objective through which a model reaches the minimiser. It remembers one
// point, the parameter vector of its last successful model evaluation, with the
// value, the gradient or both obtained there, and answers a request at an equal
// vector (entry by entry, IEEE comparison, no tolerance) from memory.
//
// Written against the model operations by name: the model offers `nll`,
// `grad_nll` and, optionally, `nll_grad_prepared(prepared, x)` and a constant
// `prefer_fused_nll_grad`; its prepared state offers `nll`. A model without its
// own prepared state is its own state (the default Prepared = const M&).

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/internal_fault.hpp"
#include "core/try.hpp"
#include "optimize/objective.hpp"
#include "platform/pool.hpp"

namespace kr::optimize {

// The model type's preference for one joint value-and-gradient evaluation: its
// `prefer_fused_nll_grad` constant when it declares one, false otherwise.
template <class M>
constexpr bool prefers_fused_nll_grad() {
  if constexpr (requires {
                  { M::prefer_fused_nll_grad } -> std::convertible_to<bool>;
                }) {
    return static_cast<bool>(M::prefer_fused_nll_grad);
  } else {
    return false;
  }
}

// True when the two vectors have the same length and equal entries (NaN never
// equals; +0 equals -0).
inline bool same_point(std::span<const double> a, std::span<const double> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// The model's gradient at x through its prepared state: the fused evaluation where the
// model has one (its gradient equals grad_nll's, and it skips grad_nll's own preparation),
// grad_nll otherwise. Safe to call from several threads on one state.
template <class M>
Result<std::vector<double>> gradient_on_state(const M& model, kr::core::PreparedRef<M> state,
                                              std::span<const double> x) {
  if constexpr (kr::core::HasFusedNllGrad<M>) {
    auto both = model.nll_grad_prepared(state, x);
    KR_TRY(both);
    return std::move(both->second);
  } else {
    return model.grad_nll(x);
  }
}

// A model that knows its Hessian in closed form: hessian_nll(x) gives the n x n matrix of
// second derivatives of nll, column after column.
template <class M>
concept HasExactHessian = requires(const M& m, std::span<const double> x) {
  { m.hessian_nll(x) } -> std::same_as<Result<std::vector<double>>>;
};

// A model whose Newton steps take another matrix than its Hessian: search_hessian_nll(x)
// gives it (same layout); the verdict on a minimum stays honest only where it equals the
// Hessian at the model's stationary points.
template <class M>
concept HasSearchHessian = requires(const M& m, std::span<const double> x) {
  { m.search_hessian_nll(x) } -> std::same_as<Result<std::vector<double>>>;
};

// A model that hands its search matrix in the arrow shape, through its prepared state.
template <class M, class P>
concept HasArrowSearchHessian = requires(const M& m, const P& p, std::span<const double> x) {
  { m.search_hessian_nll_arrow(p, x) } -> std::same_as<Result<core::ArrowMatrix>>;
};

// A model whose gradient through its prepared state is grad_nll's, bit for bit.
template <class M>
constexpr bool prepared_gradient_is_grad_nll() {
  if constexpr (requires {
                  { M::prepared_gradient_is_grad_nll } -> std::convertible_to<bool>;
                }) {
    return static_cast<bool>(M::prepared_gradient_is_grad_nll);
  } else {
    return false;
  }
}

template <class M, class Prepared = const M&>
class CachedObjective final : public ObjectiveFunction {
 public:
  // A model that is its own prepared state.
  explicit CachedObjective(const M& model)
    requires std::is_same_v<Prepared, const M&>
      : prepared_(model), model_(model), use_fused_(prefers_fused_nll_grad<M>()) {}

  // A model with a prepared state of its own; the objective keeps it (by value
  // when Prepared is a value type) for the whole minimisation.
  CachedObjective(const M& model, Prepared prepared)
      : prepared_(std::forward<Prepared>(prepared)), model_(model), use_fused_(prefers_fused_nll_grad<M>()) {}

  CachedObjective(const CachedObjective&) = delete;
  CachedObjective& operator=(const CachedObjective&) = delete;

  Result<double> eval(std::span<const double> x) const override {
    const Exclusive hold(busy_);
    if (!(cache_.nll_valid && same_point(cache_.last_params, x))) {
      if (use_fused_) {
        KR_TRY(evaluate_fused(x));
      } else {
        auto value = prepared_.nll(x);
        KR_TRY(value);
        // A gradient remembered at this very point stays: the two may be asked for in
        // either order.
        cache_.grad_valid = cache_.grad_valid && same_point(cache_.last_params, x);
        cache_.last_params.assign(x.begin(), x.end());
        cache_.last_nll = *value;
        cache_.nll_valid = true;
      }
    }
    return cache_.last_nll;
  }

  Result<std::vector<double>> gradient(std::span<const double> x) const override {
    const Exclusive hold(busy_);
    if (!(cache_.grad_valid && same_point(cache_.last_params, x))) {
      // Where the pass that makes the gradient makes the prepared value on the way, bit for
      // bit, the value is remembered with it.
      if (use_fused_ || gradient_pass_gives_value()) {
        KR_TRY(evaluate_fused(x));
      } else {
        auto grad = gradient_of_model(x);
        KR_TRY(grad);
        cache_.nll_valid = cache_.nll_valid && same_point(cache_.last_params, x);
        cache_.last_params.assign(x.begin(), x.end());
        cache_.last_grad = std::move(*grad);
        cache_.grad_valid = true;
      }
    }
    return std::vector<double>(cache_.last_grad.begin(), cache_.last_grad.end());
  }

  // The model's gradient at every point, spread over the pool (models answer const calls
  // from several threads); the cache is neither read nor changed.
  Result<std::vector<std::vector<double>>> gradients(std::span<const std::vector<double>> points) const override {
    return kr::platform::parallel_map(points.size(), [&](std::size_t i) -> Result<std::vector<double>> {
      if constexpr (std::is_same_v<std::remove_cvref_t<Prepared>, std::remove_cvref_t<kr::core::PreparedState<M>>>) {
        return gradient_on_state(model_, prepared_, points[i]);
      } else {
        return model_.grad_nll(points[i]);
      }
    });
  }

  // The model's closed-form Hessian where it has one, its search matrix where it has that
  // (safe from several threads). The last matrix is remembered with its point: a Newton run
  // that ends where the next begins, and the check of the optimum after it, ask again for
  // the one at the end point.
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const override {
    if constexpr (HasSearchHessian<M> || HasExactHessian<M>) {
      if (auto held = held_hessian(x)) return held;
      Result<std::vector<double>> h = fail(Error::computation("no Hessian"));
      if constexpr (HasSearchHessian<M>) {
        h = model_.search_hessian_nll(x);
      } else {
        h = model_.hessian_nll(x);
      }
      if (!h || h->size() != x.size() * x.size()) return std::nullopt;
      if (x.size() <= kHeldHessianMaxOrder) {
        const std::lock_guard<std::mutex> lock(hessian_mutex_);
        hessian_at_.assign(x.begin(), x.end());
        hessian_ = *h;
      }
      return std::move(*h);
    } else {
      return std::nullopt;
    }
  }

  // The model's own hessian_nll at x when the last matrix exact_hessian gave was that one at
  // this very point (entry by entry); none otherwise.
  std::optional<std::vector<double>> held_model_hessian(std::span<const double> x) const {
    if constexpr (!HasSearchHessian<M> && HasExactHessian<M>) {
      return held_hessian(x);
    } else {
      return std::nullopt;
    }
  }

  // The search matrix in the arrow shape where the model gives it (not below the size at
  // which the factorisation uses that shape: a small matrix is read densely anyway).
  std::optional<core::ArrowMatrix> arrow_hessian(std::span<const double> x) const override {
    if constexpr (HasArrowSearchHessian<M, std::remove_cvref_t<Prepared>>) {
      if (x.size() < core::ArrowMatrix::kMinOrder) return std::nullopt;
      auto h = model_.search_hessian_nll_arrow(prepared_, x);
      if (!h || h->size() != x.size()) return std::nullopt;
      return std::move(*h);
    } else {
      return std::nullopt;
    }
  }

  // The prepared state's lines from x where it gives them (a state with lines(x) returning
  // an optional object whose line(index) gives an optional callable of t); the cache is
  // neither read nor changed.
  std::unique_ptr<ObjectiveLines> lines(std::span<const double> x) const override {
    if constexpr (requires { prepared_.lines(x); }) {
      auto l = prepared_.lines(x);
      if (!l) return nullptr;
      return std::make_unique<CallableLines<std::remove_cvref_t<decltype(*l)>>>(std::move(*l));
    } else {
      return nullptr;
    }
  }

  // The prepared state's restriction where it gives one (restricted_from), the whole
  // evaluations of the default otherwise.
  std::unique_ptr<RestrictedObjective> restricted(std::span<const double> x,
                                                  std::span<const std::size_t> free) const override {
    if constexpr (requires { prepared_.restricted(x, std::span<const std::uint64_t>{}); }) {
      if (auto r = restricted_from(prepared_, x, free)) return r;
    }
    return ObjectiveFunction::restricted(x, free);
  }

  // The entries sharing terms with `index` as the model gives them (sharing_from).
  std::vector<std::size_t> sharing(std::size_t index, std::size_t n) const override {
    if constexpr (requires { model_.sharing_bins(index); }) {
      if (auto s = sharing_from(model_, index, n); !s.empty()) return s;
    }
    return ObjectiveFunction::sharing(index, n);
  }

  // The objective of the model's smooth twin (a model with smoothed_interpolation()
  // returning an optional model of its own kind), holding the twin and its prepared state.
  std::unique_ptr<ObjectiveFunction> smoothed() const override {
    if constexpr (requires {
                    { model_.smoothed_interpolation() } -> std::same_as<std::optional<M>>;
                  } && std::is_same_v<std::remove_cvref_t<Prepared>,
                                      std::remove_cvref_t<kr::core::PreparedState<M>>>) {
      std::optional<M> twin = model_.smoothed_interpolation();
      if (!twin) return nullptr;
      auto held = std::make_shared<const M>(std::move(*twin));
      auto inner = std::make_unique<CachedObjective<M, Prepared>>(*held, kr::core::prepare_state(*held));
      return std::make_unique<HoldingObjective>(std::move(held), std::move(inner));
    } else {
      return nullptr;
    }
  }

  // For a model that tells which of its terms its parameters share (the binned models,
  // whose searches run from one minimum side by side): an objective over the same model and
  // prepared state, whose const calls models answer from several threads, with a cache of its
  // own.
  std::unique_ptr<ObjectiveFunction> concurrent() const override {
    if constexpr (requires { model_.sharing_bins(std::size_t{0}); }) {
      return std::make_unique<CachedObjective<M, const std::remove_cvref_t<Prepared>&>>(model_, prepared_);
    } else {
      return nullptr;
    }
  }

  bool use_fused() const noexcept { return use_fused_; }

 private:
  // Detects a nested call on the same objective (a programming error: the
  // minimiser calls one operation at a time and models never call back).
  class Exclusive {
   public:
    explicit Exclusive(bool& busy) : busy_(busy) {
      KR_ASSERT(!busy_, "kr_inference::optimizer::CachedObjective", "nested call of eval or gradient");
      busy_ = true;
    }
    ~Exclusive() { busy_ = false; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    bool& busy_;
  };

  // Whether gradient_of_model runs the model's joint evaluation on the prepared state, whose
  // value is then the prepared value.
  static constexpr bool gradient_pass_gives_value() {
    return kr::core::HasFusedNllGrad<M> && prepared_gradient_is_grad_nll<M>() &&
           std::is_same_v<std::remove_cvref_t<Prepared>, std::remove_cvref_t<kr::core::PreparedState<M>>>;
  }

  // grad_nll, through the prepared state where the model says that is the same.
  Result<std::vector<double>> gradient_of_model(std::span<const double> x) const {
    if constexpr (prepared_gradient_is_grad_nll<M>() &&
                  std::is_same_v<std::remove_cvref_t<Prepared>, std::remove_cvref_t<kr::core::PreparedState<M>>>) {
      return gradient_on_state(model_, prepared_, x);
    } else {
      return model_.grad_nll(x);
    }
  }

  struct Cache {
    std::vector<double> last_params;
    double last_nll = 0.0;
    std::vector<double> last_grad;
    bool nll_valid = false;
    bool grad_valid = false;
  };

  // One joint evaluation; on success both quantities are remembered at x, on an
  // error the cache is left as it was.
  Result<void> evaluate_fused(std::span<const double> x) const {
    if constexpr (requires { model_.nll_grad_prepared(prepared_, x); }) {
      auto both = model_.nll_grad_prepared(prepared_, x);
      KR_TRY(both);
      cache_.last_params.assign(x.begin(), x.end());
      cache_.last_nll = both->first;
      cache_.last_grad = std::move(both->second);
    } else {
      auto value = prepared_.nll(x);
      KR_TRY(value);
      auto grad = model_.grad_nll(x);
      KR_TRY(grad);
      cache_.last_params.assign(x.begin(), x.end());
      cache_.last_nll = *value;
      cache_.last_grad = std::move(*grad);
    }
    cache_.nll_valid = true;
    cache_.grad_valid = true;
    return {};
  }

  // The order up to which the last Hessian is kept (8 MB at most).
  static constexpr std::size_t kHeldHessianMaxOrder = 1024;

  std::optional<std::vector<double>> held_hessian(std::span<const double> x) const {
    const std::lock_guard<std::mutex> lock(hessian_mutex_);
    if (hessian_.empty() || !same_point(hessian_at_, x)) return std::nullopt;
    return hessian_;
  }

  Prepared prepared_;
  const M& model_;
  bool use_fused_;
  mutable Cache cache_;
  mutable bool busy_ = false;
  mutable std::mutex hessian_mutex_;
  mutable std::vector<double> hessian_at_;
  mutable std::vector<double> hessian_;
};

}  // namespace kr::optimize
