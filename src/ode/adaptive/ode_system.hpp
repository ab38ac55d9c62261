#pragma once
// The interface every ODE system implements, and the settings of the adaptive solvers.
//
// The solvers are written once over OdeSystem and called through its virtual operations,
// so concrete systems and systems chosen at run time run the same code.

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/cancel.hpp"

namespace kr::ode::adaptive {

// A dense matrix as a list of rows; callers keep it between calls so rows are reused.
using RowMatrix = std::vector<std::vector<double>>;

// Brings `m` to `rows` rows of `cols` entries, keeping the values that stay.
void reshape_rows(RowMatrix& m, std::size_t rows, std::size_t cols);

class OdeSystem {
 public:
  virtual ~OdeSystem() = default;
  // State dimension n; constant for the life of the object.
  virtual std::uint64_t ndim() const = 0;
  // Writes f(t, y) into every entry of dydt (n entries). Cannot fail.
  virtual void rhs(double t, std::span<const double> y, std::span<double> dydt) const = 0;
  // jac becomes n x n with jac[i][j] = df_i/dy_j. The default takes central differences
  // with the step (|y_j| + 1) * 1e-8.
  virtual void jacobian(double t, std::span<const double> y, RowMatrix& jac) const;
  // Whether the solve is to stop (a cancel), looked for between blocks of the solvers' own
  // long stretches that evaluate nothing. A system whose evaluations run where the cancel is
  // raised only from inside them (callbacks holding the interpreter lock) looks for it there.
  virtual bool stop_requested() const { return kr::platform::cancel::cancelled(); }
};

struct OdeOptions {
  double rtol;
  double atol;
  double h0;     // <= 0 (or NaN) asks for the automatic initial step
  double h_min;
  double h_max;
  std::uint64_t max_steps;  // attempts of one call, accepted and rejected together
  bool dense_output;        // record every accepted step, else only the final point
  // One absolute tolerance per state, in place of atol (which then holds the smallest);
  // empty: atol for every state.
  std::vector<double> atol_each = {};

  // One tolerance per state (non-empty), atol becoming the smallest.
  void set_atol_each(std::vector<double> each) {
    atol_each = std::move(each);
    atol = atol_each.front();
    for (const double v : atol_each) atol = std::fmin(atol, v);
  }
  // The absolute tolerance of state i.
  double atol_at(std::size_t i) const noexcept { return atol_each.empty() ? atol : atol_each[i]; }
  // rtol, atol (each entry of atol_each) finite and > 0; max_steps > 0; in that order.
  kr::Result<void> validate() const;
};

// The central-difference Jacobian of any right-hand side over y, shared by the default
// Jacobian and by parametric systems that difference their own right-hand side.
template <class Rhs>
void central_difference_jacobian(std::span<const double> y, std::size_t n, RowMatrix& jac, Rhs&& eval) {
  reshape_rows(jac, n, n);
  std::vector<double> yp(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<double> fp(n, 0.0), fm(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    // Each column costs two right-hand sides (two calls into Python for a callback system):
    // a cancelled solve stops here, its Jacobian never used.
    if (kr::platform::cancel::cancelled()) return;
    const double yj = y[j];
    const double eps = (std::abs(yj) + 1.0) * 1e-8;
    yp[j] = yj + eps;
    eval(std::span<const double>(yp), std::span<double>(fp));
    yp[j] = yj - eps;
    eval(std::span<const double>(yp), std::span<double>(fm));
    yp[j] = yj;
    for (std::size_t i = 0; i < n; ++i) jac[i][j] = (fp[i] - fm[i]) / (2 * eps);
  }
}

}  // namespace kr::ode::adaptive
