#include "ode/adaptive/sundials_dense_solver.hpp"

#include <sunmatrix/sunmatrix_dense.h>

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "ode/adaptive/dense_lu.hpp"

namespace kr::ode::adaptive {

namespace {

static_assert(std::is_same_v<sunindextype, std::int64_t>, "SUNDIALS built with 64-bit indices");

struct Content {
  Content(std::size_t n, std::function<bool()> stop_fn) : lu(n), pivots(n), stop(std::move(stop_fn)) {}
  DenseLu lu;
  std::vector<sunindextype> pivots;
  std::function<bool()> stop;
  sunindextype last_flag = 0;
};

Content& content(SUNLinearSolver s) { return *static_cast<Content*>(s->content); }

bool fits(SUNLinearSolver s, SUNMatrix a) {
  return a != nullptr && SUNMatGetID(a) == SUNMATRIX_DENSE && SM_ROWS_D(a) == SM_COLUMNS_D(a) &&
         static_cast<std::size_t>(SM_ROWS_D(a)) == content(s).pivots.size();
}

SUNLinearSolver_Type get_type(SUNLinearSolver) { return SUNLINEARSOLVER_DIRECT; }
SUNLinearSolver_ID get_id(SUNLinearSolver) { return SUNLINEARSOLVER_CUSTOM; }

int initialize(SUNLinearSolver s) {
  content(s).last_flag = SUNLS_SUCCESS;
  return SUNLS_SUCCESS;
}

int setup(SUNLinearSolver s, SUNMatrix a) {
  Content& c = content(s);
  if (!fits(s, a)) {
    c.last_flag = SUNLS_ILL_INPUT;
    return SUNLS_ILL_INPUT;
  }
  const std::int64_t flag = c.lu.factor(SM_DATA_D(a), c.pivots.data(), c.stop);
  if (flag == kDenseLuCancelled) {
    c.last_flag = SUNLS_PACKAGE_FAIL_UNREC;
    return SUNLS_PACKAGE_FAIL_UNREC;
  }
  c.last_flag = flag;
  return flag > 0 ? SUNLS_LUFACT_FAIL : SUNLS_SUCCESS;
}

int solve(SUNLinearSolver s, SUNMatrix a, N_Vector x, N_Vector b, sunrealtype) {
  Content& c = content(s);
  if (!fits(s, a) || x == nullptr || b == nullptr) {
    c.last_flag = SUNLS_MEM_NULL;
    return SUNLS_MEM_NULL;
  }
  N_VScale(1.0, b, x);
  if (!c.lu.solve(SM_DATA_D(a), c.pivots.data(), N_VGetArrayPointer(x), c.stop)) {
    c.last_flag = SUNLS_PACKAGE_FAIL_UNREC;
    return SUNLS_PACKAGE_FAIL_UNREC;
  }
  c.last_flag = SUNLS_SUCCESS;
  return SUNLS_SUCCESS;
}

sunindextype last_flag(SUNLinearSolver s) { return content(s).last_flag; }

int space(SUNLinearSolver s, long* real_words, long* int_words) {
  *real_words = 0;
  *int_words = static_cast<long>(content(s).pivots.size()) + 2;
  return SUNLS_SUCCESS;
}

int release(SUNLinearSolver s) {
  if (s == nullptr) return SUNLS_SUCCESS;
  delete static_cast<Content*>(s->content);
  s->content = nullptr;
  SUNLinSolFreeEmpty(s);
  return SUNLS_SUCCESS;
}

}  // namespace

SUNLinearSolver cancellable_dense_solver(N_Vector y, SUNMatrix a, SUNContext ctx, std::function<bool()> stop) {
  if (y == nullptr || a == nullptr || SUNMatGetID(a) != SUNMATRIX_DENSE || SM_ROWS_D(a) != SM_COLUMNS_D(a) ||
      N_VGetLength(y) != SM_ROWS_D(a) || N_VGetArrayPointer(y) == nullptr || !stop) {
    return nullptr;
  }
  SUNLinearSolver s = SUNLinSolNewEmpty(ctx);
  if (s == nullptr) return nullptr;
  try {
    s->content = new Content(static_cast<std::size_t>(SM_ROWS_D(a)), std::move(stop));
  } catch (const std::bad_alloc&) {
    SUNLinSolFreeEmpty(s);
    return nullptr;
  }
  s->ops->gettype = get_type;
  s->ops->getid = get_id;
  s->ops->initialize = initialize;
  s->ops->setup = setup;
  s->ops->solve = solve;
  s->ops->lastflag = last_flag;
  s->ops->space = space;
  s->ops->free = release;
  return s;
}

}  // namespace kr::ode::adaptive
