#pragma once
// The model contract: every statistical model implements these seven operations
// (parameter_init, parameter_names, parameter_bounds, dim, nll, grad_nll,
// nll_grad_prepared), all read-only, and every estimator and sampler is written
// once against it.
//
// Prepared evaluation state. A model that precomputes per-fit data declares
//     using Prepared = SomeState;          // SomeState has Result<double> nll(span) const
//     Prepared prepare() const;            // never fails
// Every other model is its own prepared state: PreparedState<M> is then `const M&`.
// A model may supply a fused
//     Result<NllGrad> nll_grad_prepared(PreparedRef<M> state, std::span<const double> x) const;
// whose results must equal the default below; otherwise the default is used:
// the value through the prepared state, then grad_nll, first error returned.
//
// Estimators that should compile once take a ModelView (a small type-erased view
// with one virtual call per operation); ModelAdapter<M> makes one for any model.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/try.hpp"

namespace kr::core {

// One (lo, hi) pair per parameter; an open side is infinite; lo == hi holds it fixed.
using Bound = std::pair<double, double>;
using Bounds = std::vector<Bound>;
// (value of nll, gradient of nll) at one parameter vector.
using NllGrad = std::pair<double, std::vector<double>>;

// The six operations every model writes itself.
template <class M>
concept ModelOperations = requires(const M& m, std::span<const double> x) {
  { m.parameter_init() } -> std::convertible_to<std::vector<double>>;
  { m.parameter_names() } -> std::convertible_to<std::vector<std::string>>;
  { m.parameter_bounds() } -> std::convertible_to<Bounds>;
  { m.dim() } -> std::convertible_to<std::uint64_t>;
  { m.nll(x) } -> std::same_as<Result<double>>;
  { m.grad_nll(x) } -> std::same_as<Result<std::vector<double>>>;
};

// A model with a prepared state of its own (the binned model's PreparedModel).
template <class M>
concept HasOwnPreparedState = requires(const M& m) {
  typename M::Prepared;
  { m.prepare() } -> std::same_as<typename M::Prepared>;
};

template <class M>
struct PreparedStateTraits {
  using type = const M&;
  static const M& make(const M& m) { return m; }
};

template <HasOwnPreparedState M>
struct PreparedStateTraits<M> {
  using type = typename M::Prepared;
  static type make(const M& m) { return m.prepare(); }
};

// What prepare_state(m) gives: M::Prepared by value, or `const M&`.
template <class M>
using PreparedState = typename PreparedStateTraits<M>::type;
// How the prepared state is passed to nll_grad_prepared.
template <class M>
using PreparedRef = const std::remove_cvref_t<PreparedState<M>>&;

// Builds the prepared state once per fit (for most models a reference to the model).
template <class M>
PreparedState<M> prepare_state(const M& m) {
  return PreparedStateTraits<M>::make(m);
}

template <class M>
concept HasFusedNllGrad = requires(const M& m, PreparedRef<M> st, std::span<const double> x) {
  { m.nll_grad_prepared(st, x) } -> std::same_as<Result<NllGrad>>;
};

// A model that writes its gradient into a caller's buffer of dim() entries and returns
// the value: the numbers of nll_grad_prepared without allocating the gradient.
template <class M>
concept HasNllGradInto = requires(const M& m, PreparedRef<M> st, std::span<const double> x, std::span<double> g) {
  { m.nll_grad_into(st, x, g) } -> std::same_as<Result<double>>;
};

template <class M>
concept PreparedValue = !HasOwnPreparedState<M> ||
                        requires(const typename M::Prepared& st, std::span<const double> x) {
                          { st.nll(x) } -> std::same_as<Result<double>>;
                        };

template <class M>
concept LogDensityModel = ModelOperations<M> && (HasFusedNllGrad<M> || PreparedValue<M>);

// The value through the prepared state: PreparedModel::nll for a model with its own
// state, the model's nll otherwise.
template <LogDensityModel M>
Result<double> prepared_nll(const M& m, PreparedRef<M> st, std::span<const double> x) {
  if constexpr (HasOwnPreparedState<M>) {
    return st.nll(x);
  } else {
    return m.nll(x);
  }
}

// Default body: value first (on failure the gradient is not computed), then grad_nll.
template <LogDensityModel M>
Result<NllGrad> default_nll_grad_prepared(const M& m, PreparedRef<M> st, std::span<const double> x) {
  auto value = prepared_nll(m, st, x);
  KR_TRY(value);
  auto grad = m.grad_nll(x);
  KR_TRY(grad);
  return NllGrad{*value, std::move(*grad)};
}

// The seventh operation of the contract: the model's fused form when it has one.
template <LogDensityModel M>
Result<NllGrad> nll_grad_prepared(const M& m, PreparedRef<M> st, std::span<const double> x) {
  if constexpr (HasFusedNllGrad<M>) {
    return m.nll_grad_prepared(st, x);
  } else {
    return default_nll_grad_prepared(m, st, x);
  }
}

// A model whose parameters have units other than 1 (a power of two per parameter, 1 where
// none): a sampler's transforms of bounded parameters work on x / unit, so that its
// unconstrained coordinates, its random starts among them, are those of data in unit size.
template <class M>
concept HasParameterUnits = requires(const M& m) {
  { m.parameter_units() } -> std::convertible_to<std::vector<double>>;
};

// A model whose bounds are, for some parameters, only numerical guards of its fits
// (guard_bounds(): true for such a parameter) rather than the ends of its domain.
template <class M>
concept HasGuardBounds = requires(const M& m) {
  { m.guard_bounds() } -> std::convertible_to<std::vector<bool>>;
};
// A model that names the real domain of its parameters (support_bounds(): one pair per
// parameter) where its bounds are guards: a lower guard of 1e-12 on a clearance whose
// domain is (0, inf), or a box that is the density's own (a dispersion clamped to it).
template <class M>
concept HasSupportBounds = requires(const M& m) {
  { m.support_bounds() } -> std::convertible_to<Bounds>;
};
// A model that knows the natural scale of each parameter (one positive number each: a
// regression the inverse spread of its columns), the fits' preconditioner.
template <class M>
concept HasParameterScales = requires(const M& m) {
  { m.parameter_scales() } -> std::convertible_to<std::vector<double>>;
};

// The domain of a model's parameters, which the samplers map as the posterior's support:
// the model's support_bounds() when it names them; else its bounds, with every parameter
// whose bounds are guards only (and not fixed, lo == hi) on the whole line.
template <class M>
Bounds support_bounds_of(const M& model) {
  if constexpr (HasSupportBounds<M>) {
    return model.support_bounds();
  } else if constexpr (HasGuardBounds<M>) {
    Bounds b = model.parameter_bounds();
    const std::vector<bool> guard = model.guard_bounds();
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < b.size() && i < guard.size(); ++i) {
      if (guard[i] && !(b[i].first == b[i].second)) b[i] = {-inf, inf};
    }
    return b;
  } else {
    return model.parameter_bounds();
  }
}

// Type-erased view of a model and its prepared state, for code compiled once.
class ModelView {
 public:
  // The samplers' starts and MAP shrinkage fit through a view: they take no Hessian for
  // the optimum check.
  static constexpr bool may_separate = false;
  virtual ~ModelView() = default;
  virtual std::uint64_t dim() const = 0;
  virtual std::vector<std::string> parameter_names() const = 0;
  virtual Bounds parameter_bounds() const = 0;
  virtual std::vector<double> parameter_init() const = 0;
  // The units of the parameters (empty: all 1).
  virtual std::vector<double> parameter_units() const { return {}; }
  // The parameters' domain (support_bounds_of); the bounds for a view that knows no other.
  virtual Bounds support_bounds() const { return parameter_bounds(); }
  // The parameters' natural scales (empty: none known).
  virtual std::vector<double> parameter_scales() const { return {}; }
  virtual Result<double> nll(std::span<const double> x) const = 0;
  virtual Result<std::vector<double>> grad_nll(std::span<const double> x) const = 0;
  // nll_grad_prepared against the view's prepared state.
  virtual Result<NllGrad> nll_grad(std::span<const double> x) const = 0;
  // nll_grad with the gradient written into `grad` (dim() entries) and the value returned;
  // on an error `grad` holds no meaningful values. This form copies nll_grad's gradient.
  virtual Result<double> nll_grad_into(std::span<const double> x, std::span<double> grad) const {
    auto ev = nll_grad(x);
    KR_TRY(ev);
    if (ev->second.size() < grad.size()) {
      return fail(Error::computation("gradient of " + std::to_string(ev->second.size()) + " entries for " +
                                     std::to_string(grad.size()) + " parameters"));
    }
    std::copy_n(ev->second.begin(), grad.size(), grad.begin());
    return ev->first;
  }
};

// Adapter from any contract model. It refers to the model (which must outlive it and
// stay unchanged) and holds the prepared state built at construction.
template <LogDensityModel M>
class ModelAdapter final : public ModelView {
 public:
  explicit ModelAdapter(const M& model) : model_(model), state_(prepare_state(model)) {}
  ModelAdapter(const ModelAdapter&) = delete;
  ModelAdapter& operator=(const ModelAdapter&) = delete;

  std::uint64_t dim() const override { return static_cast<std::uint64_t>(model_.dim()); }
  std::vector<std::string> parameter_names() const override { return model_.parameter_names(); }
  Bounds parameter_bounds() const override { return model_.parameter_bounds(); }
  std::vector<double> parameter_init() const override { return model_.parameter_init(); }
  std::vector<double> parameter_units() const override {
    if constexpr (HasParameterUnits<M>) {
      return model_.parameter_units();
    } else {
      return {};
    }
  }
  Bounds support_bounds() const override { return support_bounds_of(model_); }
  std::vector<double> parameter_scales() const override {
    if constexpr (HasParameterScales<M>) {
      return model_.parameter_scales();
    } else {
      return {};
    }
  }
  Result<double> nll(std::span<const double> x) const override { return model_.nll(x); }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const override { return model_.grad_nll(x); }
  Result<NllGrad> nll_grad(std::span<const double> x) const override {
    return nll_grad_prepared(model_, state_, x);
  }
  Result<double> nll_grad_into(std::span<const double> x, std::span<double> grad) const override {
    if constexpr (HasNllGradInto<M>) {
      return model_.nll_grad_into(state_, x, grad);
    } else {
      return ModelView::nll_grad_into(x, grad);
    }
  }

  const M& model() const noexcept { return model_; }
  PreparedRef<M> prepared() const noexcept { return state_; }

 private:
  const M& model_;
  PreparedState<M> state_;
};

template <LogDensityModel M>
std::unique_ptr<ModelView> make_model_view(const M& model) {
  return std::make_unique<ModelAdapter<M>>(model);
}

}  // namespace kr::core

namespace kr {
using core::Bound;
using core::Bounds;
using core::LogDensityModel;
using core::ModelView;
using core::NllGrad;
}  // namespace kr
