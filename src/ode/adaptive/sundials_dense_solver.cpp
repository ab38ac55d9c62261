/*
 * Plugs a cancellable LU solver and cancellable dense matrix operations into SUNDIALS' tables of
 * function pointers. The integrator calls setup to factor a matrix and then solve for each
 * right-hand side; the factors stay in the matrix and the pivots in the solver's content, so the
 * two calls must see the same matrix. The solver holds its stop function itself, while those of
 * matrices live in a process-wide map guarded by a mutex. A cancel is reported as a failure code
 * and can leave the matrix or vector partly written.
 */
#include "ode/adaptive/sundials_dense_solver.hpp"

#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ode/adaptive/dense_lu.hpp"

namespace kr::ode::adaptive {

namespace {

// DenseLu's 64-bit flag is stored in a sunindextype, which a narrower index type could not hold in
// full.
static_assert(std::is_same_v<sunindextype, std::int64_t>, "SUNDIALS built with 64-bit indices");

// State of one solver, owned through s->content and deleted by release. The length of pivots also
// serves as the dimension that fits compares matrices with.
struct Content {
  Content(std::size_t n, std::function<bool()> stop_fn) : lu(n), pivots(n), stop(std::move(stop_fn)) {}
  DenseLu lu;
  std::vector<sunindextype> pivots;
  std::function<bool()> stop;
  sunindextype last_flag = 0;
};

Content& content(SUNLinearSolver s) { return *static_cast<Content*>(s->content); }

// The order matters: the SM_ macros read the content as a dense matrix's, so null and the matrix
// kind are ruled out first.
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
  // Tested before the flag is stored, so the internal cancel value does not show up as last_flag.
  if (flag == kDenseLuCancelled) {
    c.last_flag = SUNLS_PACKAGE_FAIL_UNREC;
    return SUNLS_PACKAGE_FAIL_UNREC;
  }
  // Zero on success; a zero pivot at step 4 leaves 5 here and returns SUNLS_LUFACT_FAIL, a
  // positive code that lets the integrator try again.
  c.last_flag = flag;
  return flag > 0 ? SUNLS_LUFACT_FAIL : SUNLS_SUCCESS;
}

int solve(SUNLinearSolver s, SUNMatrix a, N_Vector x, N_Vector b, sunrealtype) {
  Content& c = content(s);
  if (!fits(s, a) || x == nullptr || b == nullptr) {
    c.last_flag = SUNLS_MEM_NULL;
    return SUNLS_MEM_NULL;
  }
  // The triangular solves work in place, so x starts as a copy of b. On a cancel x holds an
  // unfinished result.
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

// SUNLinSolFreeEmpty releases the operations table and the solver struct but not the content,
// which therefore has to be deleted first, through its real type.
int release(SUNLinearSolver s) {
  if (s == nullptr) return SUNLS_SUCCESS;
  delete static_cast<Content*>(s->content);
  s->content = nullptr;
  SUNLinSolFreeEmpty(s);
  return SUNLS_SUCCESS;
}

// The stop of each matrix made cancellable (a SUNMatrix has no room for one of its own).
struct MatrixStops {
  std::mutex mutex;
  // Keyed by the matrix's address, so an entry has to go when its matrix does. Clones share one
  // function with their source.
  std::unordered_map<SUNMatrix, std::shared_ptr<const std::function<bool()>>> stops;
};

MatrixStops& matrix_stops() {
  static MatrixStops* stops = new MatrixStops();  // never freed: matrices may outlive static destruction
  return *stops;
}

// Returns a shared owner, so the function stays alive and can be called after the lock is
// released, even if the entry is erased meanwhile.
std::shared_ptr<const std::function<bool()>> stop_of(SUNMatrix a) {
  MatrixStops& all = matrix_stops();
  const std::lock_guard<std::mutex> lock(all.mutex);
  const auto it = all.stops.find(a);
  return it == all.stops.end() ? nullptr : it->second;
}

// Entries between two looks for a cancel.
constexpr std::size_t kEntriesPerPoll = std::size_t{1} << 20;

// f(first column, one past the last) over blocks of columns of the rows x cols matrix, asking
// stop between blocks; false when it said to stop.
template <class F>
bool in_column_blocks(SUNMatrix a, std::size_t rows, std::size_t cols, F&& f) {
  // At 16384 rows a block is 64 columns. The inner max avoids a division by zero for an empty
  // matrix, the outer one keeps the loop advancing when a single column exceeds the block size.
  const std::size_t per_block = std::max<std::size_t>(1, kEntriesPerPoll / std::max<std::size_t>(1, rows));
  std::shared_ptr<const std::function<bool()>> stop;
  for (std::size_t c0 = 0; c0 < cols; c0 += per_block) {
    // Nothing is asked before the first block, so a matrix that fits in one, up to 1024 x 1024 if
    // square, takes no lock. The function is looked up once and then kept for the remaining
    // blocks.
    if (c0 > 0) {
      if (stop == nullptr) stop = stop_of(a);
      if (stop != nullptr && (*stop)()) return false;
    }
    f(c0, std::min(cols, c0 + per_block));
  }
  return true;
}

std::size_t rows_of(SUNMatrix a) { return static_cast<std::size_t>(SM_ROWS_D(a)); }
std::size_t cols_of(SUNMatrix a) { return static_cast<std::size_t>(SM_COLUMNS_D(a)); }

int zero_matrix(SUNMatrix a) {
  const std::size_t rows = rows_of(a);
  double* data = SM_DATA_D(a);
  const bool done = in_column_blocks(a, rows, cols_of(a), [&](std::size_t c0, std::size_t c1) {
    std::fill(data + c0 * rows, data + c1 * rows, 0.0);
  });
  return done ? SUNMAT_SUCCESS : SUNMAT_OPERATION_FAIL;
}

// b = a.
int copy_matrix(SUNMatrix a, SUNMatrix b) {
  // Both matrices are addressed with a's row count below, so the shapes must match exactly.
  if (b == nullptr || SUNMatGetID(b) != SUNMATRIX_DENSE || SM_ROWS_D(a) != SM_ROWS_D(b) ||
      SM_COLUMNS_D(a) != SM_COLUMNS_D(b)) {
    return SUNMAT_ILL_INPUT;
  }
  const std::size_t rows = rows_of(a);
  const double* from = SM_DATA_D(a);
  double* to = SM_DATA_D(b);
  const bool done = in_column_blocks(a, rows, cols_of(a), [&](std::size_t c0, std::size_t c1) {
    // Columns lie one after another in memory, so a block of them is a single contiguous copy.
    std::memcpy(to + c0 * rows, from + c0 * rows, (c1 - c0) * rows * sizeof(double));
  });
  return done ? SUNMAT_SUCCESS : SUNMAT_OPERATION_FAIL;
}

// a = c a + I, each entry multiplied and the diagonal then added to, as SUNDIALS does it.
int scale_add_identity(sunrealtype c, SUNMatrix a) {
  const std::size_t rows = rows_of(a);
  double* data = SM_DATA_D(a);
  const bool done = in_column_blocks(a, rows, cols_of(a), [&](std::size_t c0, std::size_t c1) {
    for (std::size_t j = c0; j < c1; ++j) {
      double* col = data + j * rows;
      for (std::size_t i = 0; i < rows; ++i) col[i] *= c;
      // With more columns than rows, the extra columns have no diagonal entry.
      if (j < rows) col[j] += 1.0;
    }
  });
  return done ? SUNMAT_SUCCESS : SUNMAT_OPERATION_FAIL;
}

// Declared ahead because clone_matrix installs the table that itself points to clone_matrix.
void set_cancellable_ops(SUNMatrix a);

SUNMatrix clone_matrix(SUNMatrix a) {
  SUNMatrix b = SUNMatClone_Dense(a);
  if (b == nullptr) return nullptr;
  // Fetched before the lock below: stop_of takes the same mutex, which is not recursive, and would
  // deadlock inside it.
  auto stop = stop_of(a);
  try {
    MatrixStops& all = matrix_stops();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.stops[b] = std::move(stop);
  } catch (const std::bad_alloc&) {
    // The exception must not pass through the C code that asked for the clone; the new matrix is
    // freed and null reports the failure.
    SUNMatDestroy_Dense(b);
    return nullptr;
  }
  set_cancellable_ops(b);
  return b;
}

void destroy_matrix(SUNMatrix a) {
  if (a == nullptr) return;
  {
    MatrixStops& all = matrix_stops();
    const std::lock_guard<std::mutex> lock(all.mutex);
    // Erased before the memory is freed: afterwards another thread could be given the same address
    // and register it, and that entry would be lost.
    all.stops.erase(a);
  }
  SUNMatDestroy_Dense(a);
}

void set_cancellable_ops(SUNMatrix a) {
  a->ops->clone = clone_matrix;
  a->ops->destroy = destroy_matrix;
  a->ops->zero = zero_matrix;
  a->ops->copy = copy_matrix;
  a->ops->scaleaddi = scale_add_identity;
}

}  // namespace

bool make_cancellable_matrix(SUNMatrix a, std::function<bool()> stop) {
  if (a == nullptr || SUNMatGetID(a) != SUNMATRIX_DENSE || !stop) return false;
  try {
    auto shared = std::make_shared<const std::function<bool()>>(std::move(stop));
    MatrixStops& all = matrix_stops();
    const std::lock_guard<std::mutex> lock(all.mutex);
    // Replaces an earlier function for this matrix; clones made before keep the one they were
    // given.
    all.stops[a] = std::move(shared);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Installed last, so a failed registration leaves the matrix with the operations it had.
  set_cancellable_ops(a);
  return true;
}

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
    // The free operation is not installed yet and there is no content, so the empty shell is
    // released directly.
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
