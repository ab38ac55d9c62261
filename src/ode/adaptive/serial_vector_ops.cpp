/*
 * Replaces selected operations of a SUNDIALS serial vector with plain loops over contiguous data.
 * use_vector_lanes installs them in the vector's operation table, through which SUNDIALS then
 * calls them. The multi-vector operations hand their smallest cases to the single-vector ones, so
 * the shortcuts for special coefficients and in-place results apply there too.
 */
#include "ode/adaptive/serial_vector_ops.hpp"

#include <cstddef>

namespace kr::ode::adaptive {

namespace {

// The NV_ macros read the serial content structure directly, so these helpers are valid for serial
// vectors only.
std::size_t length(N_Vector v) { return static_cast<std::size_t>(NV_LENGTH_S(v)); }
double* data(N_Vector v) { return NV_DATA_S(v); }

// y += a x.
void axpy(double a, N_Vector xv, N_Vector yv) {
  const std::size_t n = length(xv);
  const double* __restrict x = data(xv);
  double* __restrict y = data(yv);
  if (a == 1.0) {
    for (std::size_t i = 0; i < n; ++i) y[i] += x[i];
  } else if (a == -1.0) {
    for (std::size_t i = 0; i < n; ++i) y[i] -= x[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
  }
}

// z = a x + b y, with SUNDIALS' cases: the operations it applies to each entry for each pair
// of coefficients (a sum scaled once when a == b, one product when a coefficient is +-1).
void linear_sum(double a, N_Vector xv, double b, N_Vector yv, N_Vector zv) {
  // In-place sums go first: the result already holds one operand, so the other is added to it.
  if (b == 1.0 && zv == yv) return axpy(a, xv, yv);
  if (a == 1.0 && zv == xv) return axpy(b, yv, xv);
  const std::size_t n = length(xv);
  // No __restrict here, since z may still be x or y, as in z = 2 z + 3 y. Entry i is read before
  // it is written.
  const double* x = data(xv);
  const double* y = data(yv);
  double* z = data(zv);
  // The order of the tests matters: pairs of unit coefficients must precede the single-unit cases,
  // which would otherwise catch them. With a = b = 0.5, none of the unit cases match and the a ==
  // b branch does one addition and one product.
  if (a == 1.0 && b == 1.0) {
    for (std::size_t i = 0; i < n; ++i) z[i] = x[i] + y[i];
  } else if (a == 1.0 && b == -1.0) {
    for (std::size_t i = 0; i < n; ++i) z[i] = x[i] - y[i];
  } else if (a == -1.0 && b == 1.0) {
    for (std::size_t i = 0; i < n; ++i) z[i] = y[i] - x[i];
  } else if (a == 1.0) {
    for (std::size_t i = 0; i < n; ++i) z[i] = b * y[i] + x[i];
  } else if (b == 1.0) {
    for (std::size_t i = 0; i < n; ++i) z[i] = a * x[i] + y[i];
  } else if (a == -1.0) {
    for (std::size_t i = 0; i < n; ++i) z[i] = b * y[i] - x[i];
  } else if (b == -1.0) {
    for (std::size_t i = 0; i < n; ++i) z[i] = a * x[i] - y[i];
  } else if (a == b) {
    for (std::size_t i = 0; i < n; ++i) z[i] = a * (x[i] + y[i]);
  } else if (a == -b) {
    for (std::size_t i = 0; i < n; ++i) z[i] = a * (x[i] - y[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) z[i] = a * x[i] + b * y[i];
  }
}

// z = c x.
void scale(double c, N_Vector xv, N_Vector zv) {
  const std::size_t n = length(xv);
  const double* x = data(xv);
  double* z = data(zv);
  if (zv == xv) {
    for (std::size_t i = 0; i < n; ++i) z[i] *= c;
  } else if (c == 1.0) {
    for (std::size_t i = 0; i < n; ++i) z[i] = x[i];
  } else if (c == -1.0) {
    for (std::size_t i = 0; i < n; ++i) z[i] = -x[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) z[i] = c * x[i];
  }
}

// Z[k] = a[k] x + Y[k].
int scale_add_multi(int count, double* a, N_Vector xv, N_Vector* yv, N_Vector* zv) {
  if (count < 1) return -1;
  // A single vector goes through linear_sum, which handles unit coefficients and a result stored
  // over its input.
  if (count == 1) {
    linear_sum(a[0], xv, 1.0, yv[0], zv[0]);
    return 0;
  }
  const std::size_t n = length(xv);
  const double* __restrict x = data(xv);
  for (int k = 0; k < count; ++k) {
    const double c = a[k];
    const double* y = data(yv[k]);
    double* z = data(zv[k]);
    // Compares the two pointer arrays, not the vectors in them. Separate arrays naming the same
    // vectors take the other branch, which reads y[i] before writing z[i].
    if (yv == zv) {
      for (std::size_t i = 0; i < n; ++i) z[i] += c * x[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) z[i] = c * x[i] + y[i];
    }
  }
  return 0;
}

// z = sum c[k] X[k], term by term in the order of k.
int linear_combination(int count, double* c, N_Vector* xv, N_Vector zv) {
  if (count < 1) return -1;
  if (count == 1) {
    scale(c[0], xv[0], zv);
    return 0;
  }
  if (count == 2) {
    linear_sum(c[0], xv[0], c[1], xv[1], zv);
    return 0;
  }
  const std::size_t n = length(zv);
  double* z = data(zv);
  // z may be X[0] but not a later X[k], whose values would be overwritten before their turn. With
  // c = {1, 2, 3} and z = X[0], entries 5, 1, 1 give 5 + 2 + 3 = 10.
  if (xv[0] != zv) {
    const double* x = data(xv[0]);
    for (std::size_t i = 0; i < n; ++i) z[i] = c[0] * x[i];
  } else if (c[0] != 1.0) {
    for (std::size_t i = 0; i < n; ++i) z[i] *= c[0];
  }
  for (int k = 1; k < count; ++k) {
    const double ck = c[k];
    const double* x = data(xv[k]);
    for (std::size_t i = 0; i < n; ++i) z[i] += ck * x[i];
  }
  return 0;
}

}  // namespace

void use_vector_lanes(N_Vector v) {
  if (v == nullptr || v->ops == nullptr) return;
  v->ops->nvlinearsum = linear_sum;
  v->ops->nvscale = scale;
  // A null entry means the fused operation is switched off, and SUNDIALS falls back to the
  // single-vector ones; the test keeps that choice.
  if (v->ops->nvscaleaddmulti != nullptr) v->ops->nvscaleaddmulti = scale_add_multi;
  if (v->ops->nvlinearcombination != nullptr) v->ops->nvlinearcombination = linear_combination;
}

}  // namespace kr::ode::adaptive
