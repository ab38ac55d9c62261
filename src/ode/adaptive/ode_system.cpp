/*
 * Supplies the default numerical Jacobian for systems without their own, the row-matrix resizing
 * it depends on, and the check of solver options, which reports the first bad setting.
 */
#include "ode/adaptive/ode_system.hpp"

#include <cmath>
#include <string>

namespace kr::ode::adaptive {

void reshape_rows(RowMatrix& m, std::size_t rows, std::size_t cols) {
  if (m.size() > rows) m.resize(rows);
  while (m.size() < rows) m.emplace_back(cols, 0.0);
  // Rows that survive keep their old leading entries; just the added columns are zero, so callers
  // must overwrite or clear the rest.
  for (auto& row : m) row.resize(cols, 0.0);
}

void OdeSystem::jacobian(double t, std::span<const double> y, RowMatrix& jac) const {
  const auto n = static_cast<std::size_t>(ndim());
  central_difference_jacobian(y, n, jac, [&](std::span<const double> x, std::span<double> f) { rhs(t, x, f); });
}

namespace {
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }
}  // namespace

kr::Result<void> OdeOptions::validate() const {
  if (!finite_positive(rtol)) return kr::core::fail(kr::Error::validation("rtol must be finite and > 0"));
  // With per-state tolerances present the scalar atol is not tested; the loop below checks the
  // entries instead.
  if (atol_each.empty() && !finite_positive(atol)) {
    return kr::core::fail(kr::Error::validation("atol must be finite and > 0"));
  }
  for (std::size_t i = 0; i < atol_each.size(); ++i) {
    if (!finite_positive(atol_each[i])) {
      return kr::core::fail(kr::Error::validation("atol[" + std::to_string(i) + "] must be finite and > 0"));
    }
  }
  if (max_steps == 0) return kr::core::fail(kr::Error::validation("max_steps must be > 0"));
  return {};
}

}  // namespace kr::ode::adaptive
