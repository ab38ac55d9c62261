#pragma once
// What the bounded minimiser minimises, and the two adapters it puts between the
// caller's objective and the L-BFGS iterations: ReducedObjective (parameters held
// by equal bounds are hidden) and TransformedObjective (a box seen through smooth
// maps from the real line).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/arrow_matrix.hpp"
#include "core/error.hpp"

namespace kr::optimize {

// One (lo, hi) pair per parameter; an open side is infinite; lo == hi holds it fixed.
using Bound = std::pair<double, double>;
using Bounds = std::vector<Bound>;

// A value of one parameter at which the objective passes from one smooth piece to the
// next (a piecewise interpolation's knot): the slope along that parameter may jump there.
struct Knot {
  std::size_t index;
  double at;
};

// The values of an objective along one parameter from a base point: at(t) is the value at
// the base point with that parameter at t. One caller at a time.
class ObjectiveLine {
 public:
  virtual ~ObjectiveLine() = default;
  virtual Result<double> at(double t) = 0;

 protected:
  ObjectiveLine() = default;
};

// The lines of an objective from one base point (ObjectiveFunction::lines): the work shared
// by every parameter done once. One caller at a time.
class ObjectiveLines {
 public:
  virtual ~ObjectiveLines() = default;
  // The line along parameter `index`; null where there is none for it.
  virtual std::unique_ptr<ObjectiveLine> line(std::size_t index) = 0;

 protected:
  ObjectiveLines() = default;
};

// A line from a callable of t (a model's own line object).
template <class L>
class CallableLine final : public ObjectiveLine {
 public:
  explicit CallableLine(L line) : line_(std::move(line)) {}
  Result<double> at(double t) override { return line_(t); }

 private:
  L line_;
};

// The lines of a model's own object whose line(index) gives an optional callable of t.
template <class B>
class CallableLines final : public ObjectiveLines {
 public:
  explicit CallableLines(B lines) : lines_(std::move(lines)) {}
  std::unique_ptr<ObjectiveLine> line(std::size_t index) override {
    auto l = lines_.line(index);
    if (!l) return nullptr;
    return std::make_unique<CallableLine<std::remove_cvref_t<decltype(*l)>>>(std::move(*l));
  }

 private:
  B lines_;
};

class RestrictedObjective;

// A scalar function of a parameter vector with its gradient. Held by the minimiser
// as a borrowed object; implementations may cache behind `mutable` members but must
// look unchanged to their callers.
class ObjectiveFunction {
 public:
  virtual ~ObjectiveFunction() = default;

  // Value at x.
  virtual Result<double> eval(std::span<const double> x) const = 0;

  // Gradient at x, one entry per entry of x. The default takes central differences
  // of `eval` with step h = 1e-8 * max(|x_i|, 1) (1e-8 when x_i is NaN): 2n
  // evaluations, the plus side before the minus side; the first error ends it.
  virtual Result<std::vector<double>> gradient(std::span<const double> x) const;

  // Gradients at several points, in the order of the points; the first error (in point
  // order) ends it. The default calls `gradient` point after point; objectives whose
  // gradient is safe to call from several threads spread the points over the pool
  // (the results do not depend on the number of threads).
  virtual Result<std::vector<std::vector<double>>> gradients(std::span<const std::vector<double>> points) const;

  // The Hessian at x in closed form (n x n, column after column) when the objective knows
  // one; none otherwise (also when its evaluation fails), and callers take differences of
  // the gradient instead.
  virtual std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const;

  // The same matrix in the arrow shape, when the objective knows its shape (a large binned
  // model): it then has the entries of exact_hessian without the n x n storage. None
  // otherwise, and callers take exact_hessian.
  virtual std::optional<core::ArrowMatrix> arrow_hessian(std::span<const double> x) const;

  // The lines from x, where the objective recomputes along one parameter only what that
  // parameter changes (each value the one `eval` gives, up to rounding); null otherwise (the
  // default), and callers evaluate copies of x (LinesFrom and LineValues do either). The
  // lines may refer to the objective, which must outlive them.
  virtual std::unique_ptr<ObjectiveLines> lines(std::span<const double> x) const;

  // The same objective with its pieces joined smoothly (each piecewise interpolation that
  // makes a knot replaced by a smooth one through the same ends), over the same parameters:
  // its minimum is a start that has crossed every knot at once to the sides the data pull
  // to. Null (the default) where the objective knows no such twin.
  virtual std::unique_ptr<ObjectiveFunction> smoothed() const;

  // An objective of the same values and gradients, bit for bit, with caches and scratch of
  // its own over the same model: one thread may use it while another uses this one (the
  // runs of a search that start from the same minimum go side by side). Null (the default)
  // where the objective has none; its callers then stay on one thread. It may refer to this
  // objective, which must outlive it.
  virtual std::unique_ptr<ObjectiveFunction> concurrent() const;

  // The objective over the entries `free` of x (increasing, each below |x|), the others held
  // at x: its value at y is eval(x with those entries y) less a constant of its own, so that
  // its differences are those of eval up to rounding. The default evaluates whole copies of x
  // (the constant 0, share 1); an objective that knows which of its terms the entries reach
  // evaluates those only. It may refer to this objective, which must outlive it. Null where
  // the objective refuses the point (a length it does not read).
  virtual std::unique_ptr<RestrictedObjective> restricted(std::span<const double> x,
                                                          std::span<const std::size_t> free) const;

  // The entries of an n-vector whose terms meet those of entry `index`, `index` among them,
  // increasing: the set a move of that entry carries with it. The default: all n.
  virtual std::vector<std::size_t> sharing(std::size_t index, std::size_t n) const;

 protected:
  ObjectiveFunction() = default;
  ObjectiveFunction(const ObjectiveFunction&) = default;
  ObjectiveFunction& operator=(const ObjectiveFunction&) = default;
};

// An objective over some entries of a base point, the others held (ObjectiveFunction::restricted).
class RestrictedObjective : public ObjectiveFunction {
 public:
  // The cost of a value beside one of the whole objective (1: alike).
  virtual double share() const noexcept { return 1.0; }
};

// The restricted objective of a model's own object r (r.value(y), r.value_grad(y) giving the
// value and the gradient, r.share(), and r.arrow_hessian(y) and r.dense_hessian(y) where it has them): each evaluation gives both, and the last is remembered
// at its point (entry by entry). One caller at a time.
template <class R>
class RestrictedFrom final : public RestrictedObjective {
 public:
  explicit RestrictedFrom(R r) : r_(std::move(r)) {}
  Result<double> eval(std::span<const double> y) const override {
    auto v = at(y);
    if (!v) return fail(std::move(v.error()));
    return value_;
  }
  Result<std::vector<double>> gradient(std::span<const double> y) const override {
    auto v = at(y);
    if (!v) return fail(std::move(v.error()));
    return grad_;
  }
  double share() const noexcept override { return r_.share(); }
  std::optional<core::ArrowMatrix> arrow_hessian(std::span<const double> y) const override {
    if constexpr (requires { r_.arrow_hessian(y); }) {
      return r_.arrow_hessian(y);
    } else {
      return std::nullopt;
    }
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> y) const override {
    if constexpr (requires { r_.dense_hessian(y); }) {
      return r_.dense_hessian(y);
    } else {
      return std::nullopt;
    }
  }

 private:
  Result<void> at(std::span<const double> y) const {
    if (valid_ && y.size() == point_.size() && std::equal(y.begin(), y.end(), point_.begin())) return {};
    valid_ = false;
    auto both = r_.value_grad(y);
    if (!both) return fail(std::move(both.error()));
    point_.assign(y.begin(), y.end());
    value_ = both->first;
    grad_ = std::move(both->second);
    valid_ = true;
    return {};
  }
  R r_;
  mutable bool valid_ = false;
  mutable std::vector<double> point_;
  mutable double value_ = 0.0;
  mutable std::vector<double> grad_;
};

// The restriction a model's prepared state gives (prepared.restricted(x, free) returning an
// optional object for RestrictedFrom); null where it gives none.
template <class P>
std::unique_ptr<RestrictedObjective> restricted_from(const P& prepared, std::span<const double> x,
                                                     std::span<const std::size_t> free) {
  const std::vector<std::uint64_t> set(free.begin(), free.end());
  auto r = prepared.restricted(x, std::span<const std::uint64_t>(set));
  if (!r) return nullptr;
  return std::make_unique<RestrictedFrom<std::remove_cvref_t<decltype(*r)>>>(std::move(*r));
}

// The entries sharing terms with `index` as a model gives them (model.sharing_bins(index)
// for a model of n parameters); empty where it gives none.
template <class M>
std::vector<std::size_t> sharing_from(const M& model, std::size_t index, std::size_t n) {
  if (n != model.dim()) return {};
  const auto s = model.sharing_bins(index);
  return std::vector<std::size_t>(s.begin(), s.end());
}

// The values along each parameter from one base point x, for searches along several
// parameters in turn: the objective's lines from x, asked for at the first line taken (a
// search that takes no value costs nothing); x must stay unchanged while it is in use.
class LinesFrom {
 public:
  LinesFrom(const ObjectiveFunction& objective, std::span<const double> x) : objective_(objective), x_(x) {}
  // The objective's line along `index`; null where it has none.
  std::unique_ptr<ObjectiveLine> line(std::size_t index);
  const ObjectiveFunction& objective() const noexcept { return objective_; }
  std::span<const double> x() const noexcept { return x_; }

 private:
  const ObjectiveFunction& objective_;
  std::span<const double> x_;
  bool asked_ = false;
  std::unique_ptr<ObjectiveLines> lines_;
};

// f(x with x[index] = t) for the base point of `from`: through the objective's line where it
// gives one (asked for at the first value), else `eval` of a copy of x with that entry replaced.
class LineValues {
 public:
  LineValues(LinesFrom& from, std::size_t index) : from_(from), index_(index) {}
  Result<double> operator()(double t);
  // Whether the values come from the objective's line (asked for here if not yet): a caller
  // that compares them with a whole value at x reads the line's own value there instead.
  bool on_line();

 private:
  void ask();
  LinesFrom& from_;
  std::size_t index_;
  bool asked_ = false;
  std::unique_ptr<ObjectiveLine> line_;
  std::vector<double> y_;  // the copy of x, without a line
};

// Central-difference step used by the default gradient.
double central_difference_step(double x) noexcept;

// A copy of x whose first min(|x|, |bounds|) entries are clamped into [lo, hi].
// A NaN entry stays NaN. Requires lo <= hi without NaN (checked by the minimiser).
std::vector<double> clamp_params(std::span<const double> x, std::span<const Bound> bounds);

// The caller's objective over n parameters seen over its free parameters only.
class ReducedObjective final : public ObjectiveFunction {
 public:
  struct FixedEntry {
    std::size_t index;
    double value;
  };

  // free_indices (increasing) and the fixed indices together are 0..n-1, each once.
  ReducedObjective(std::vector<std::size_t> free_indices, std::vector<FixedEntry> fixed,
                   const ObjectiveFunction& inner, std::size_t full_dim);

  // The full vector: zeros, then the fixed values, then x_free at the free indices.
  // Entries of x_free beyond the number of free indices are ignored.
  std::vector<double> expand(std::span<const double> x_free) const;

  Result<double> eval(std::span<const double> x_free) const override;
  // The inner gradient at expand(x_free), taken at the free indices.
  Result<std::vector<double>> gradient(std::span<const double> x_free) const override;
  // The inner batch at the expanded points, each taken at the free indices.
  Result<std::vector<std::vector<double>>> gradients(std::span<const std::vector<double>> points) const override;
  // The inner Hessian at expand(x_free), its rows and columns at the free indices.
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x_free) const override;
  // The inner arrow matrix at expand(x_free), restricted to the free indices.
  std::optional<core::ArrowMatrix> arrow_hessian(std::span<const double> x_free) const override;
  // The inner lines at expand(x_free), free parameter k along the inner one of free index k.
  std::unique_ptr<ObjectiveLines> lines(std::span<const double> x_free) const override;
  // The inner objective's smooth twin, reduced the same way.
  std::unique_ptr<ObjectiveFunction> smoothed() const override;
  // The inner objective's concurrent one, reduced the same way.
  std::unique_ptr<ObjectiveFunction> concurrent() const override;
  // The inner restriction at expand(x_free) over the inner entries of `free`: a run over the
  // terms one parameter reaches costs as little with some parameters held as with none.
  std::unique_ptr<RestrictedObjective> restricted(std::span<const double> x_free,
                                                  std::span<const std::size_t> free) const override;
  // The inner entries sharing terms with that of free index `index`, at their free indices
  // (the held ones dropped).
  std::vector<std::size_t> sharing(std::size_t index, std::size_t n) const override;

  const std::vector<std::size_t>& free_indices() const noexcept { return free_indices_; }
  const std::vector<FixedEntry>& fixed() const noexcept { return fixed_; }
  std::size_t full_dim() const noexcept { return full_dim_; }

 private:
  Result<std::vector<double>> take_free(std::span<const double> full_gradient) const;

  std::vector<std::size_t> free_indices_;
  std::vector<FixedEntry> fixed_;
  const ObjectiveFunction& inner_;
  std::size_t full_dim_;
};

// An objective that keeps alive what it refers to (a model copy, an inner objective): every
// call goes to `inner`; `held` is released after it.
class HoldingObjective final : public ObjectiveFunction {
 public:
  HoldingObjective(std::shared_ptr<const void> held, std::unique_ptr<ObjectiveFunction> inner)
      : held_(std::move(held)), inner_(std::move(inner)) {}

  Result<double> eval(std::span<const double> x) const override { return inner_->eval(x); }
  Result<std::vector<double>> gradient(std::span<const double> x) const override { return inner_->gradient(x); }
  Result<std::vector<std::vector<double>>> gradients(std::span<const std::vector<double>> points) const override {
    return inner_->gradients(points);
  }
  std::optional<std::vector<double>> exact_hessian(std::span<const double> x) const override {
    return inner_->exact_hessian(x);
  }
  std::optional<core::ArrowMatrix> arrow_hessian(std::span<const double> x) const override {
    return inner_->arrow_hessian(x);
  }
  std::unique_ptr<ObjectiveLines> lines(std::span<const double> x) const override { return inner_->lines(x); }
  std::unique_ptr<ObjectiveFunction> smoothed() const override { return inner_->smoothed(); }
  std::unique_ptr<ObjectiveFunction> concurrent() const override { return inner_->concurrent(); }
  std::unique_ptr<RestrictedObjective> restricted(std::span<const double> x,
                                                  std::span<const std::size_t> free) const override {
    return inner_->restricted(x, free);
  }
  std::vector<std::size_t> sharing(std::size_t index, std::size_t n) const override {
    return inner_->sharing(index, n);
  }

 private:
  std::shared_ptr<const void> held_;  // declared first: outlives inner_
  std::unique_ptr<ObjectiveFunction> inner_;
};

// How one bounded coordinate x is reached from an unbounded coordinate z.
enum class TransformKind : std::uint8_t {
  Free,      // x = z
  TwoSided,  // x = lo + (hi - lo) * s(z), s the logistic function
  Lower,     // x = lo + exp(z)
  Upper,     // x = hi - exp(z)
};

struct TransformEntry {
  TransformKind kind = TransformKind::Free;
  double lo = 0.0;  // TwoSided, Lower
  double hi = 0.0;  // TwoSided, Upper

  // Two-sided for two finite bounds with lo != hi, lower for a finite lo with
  // hi = +inf, upper for lo = -inf with a finite hi, free otherwise.
  static TransformEntry for_bounds(double lo, double hi) noexcept;

  double to_x(double z) const noexcept;
  double dx_dz(double z) const noexcept;
  // Inverse map for a start point inside the box; a point on a finite bound is
  // first moved inside (u into [1e-12, 1 - 1e-12], one-sided distances >= 1e-12).
  double to_z(double x) const noexcept;
};

// Logistic function in its overflow-free form (one exp of -|z|).
double logistic(double z) noexcept;

// A box-bounded problem presented in unbounded coordinates.
class TransformedObjective final : public ObjectiveFunction {
 public:
  TransformedObjective(std::vector<TransformEntry> entries, const ObjectiveFunction& inner);

  // x for the first min(number of entries, |z|) entries.
  std::vector<double> to_x(std::span<const double> z) const;

  Result<double> eval(std::span<const double> z) const override;
  // Chain rule: g_z[i] = g_x[i] * dx/dz(z_i) for i below min(entries, |z|, |g_x|).
  Result<std::vector<double>> gradient(std::span<const double> z) const override;

  const std::vector<TransformEntry>& entries() const noexcept { return entries_; }

 private:
  std::vector<TransformEntry> entries_;
  const ObjectiveFunction& inner_;
};

// The caller's objective in scaled coordinates u = x / s, one positive scale per
// parameter. Scales are powers of two (`power_of_two_scales`), so that x -> u -> x
// gives back the same x and the box maps onto a box exactly.
class ScaledObjective final : public ObjectiveFunction {
 public:
  ScaledObjective(std::vector<double> scales, const ObjectiveFunction& inner);

  std::vector<double> to_x(std::span<const double> u) const;
  std::vector<double> to_u(std::span<const double> x) const;
  Bounds to_u(std::span<const Bound> bounds) const;

  Result<double> eval(std::span<const double> u) const override;
  // g_u[i] = s_i g_x[i].
  Result<std::vector<double>> gradient(std::span<const double> u) const override;
  Result<std::vector<std::vector<double>>> gradients(std::span<const std::vector<double>> points) const override;

  const std::vector<double>& scales() const noexcept { return scales_; }

 private:
  std::vector<double> scales_;
  const ObjectiveFunction& inner_;
};

// One scale per parameter for n parameters: the power of two nearest to the caller's
// scale where that is finite and positive, 1 elsewhere (also for entries beyond the
// caller's list). Exponents are kept within [-200, 200].
std::vector<double> power_of_two_scales(std::span<const double> scales, std::size_t n);

}  // namespace kr::optimize
