// The stiff method's dense linear solver: the same factors and solutions, bit for bit, as
// SUNDIALS' own dense solver, solutions that solve the system, zero pivots reported as
// SUNDIALS reports them, and a cancel that ends a factorisation or a solve part-way; the
// matrix operations around them the same as SUNDIALS' and ended by a cancel too.

#include <gtest/gtest.h>

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <Eigen/Dense>

#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ode/adaptive/sundials_dense_solver.hpp"

namespace {

using kr::ode::adaptive::cancellable_dense_solver;
using kr::ode::adaptive::make_cancellable_matrix;

// A context, two matrices and vectors of n entries, and both solvers on them.
class Solvers {
 public:
  Solvers(std::size_t n, std::function<bool()> stop) : n_(static_cast<sunindextype>(n)) {
    SUNContext_Create(nullptr, &ctx_);
    y_ = N_VNew_Serial(n_, ctx_);
    x_ = N_VNew_Serial(n_, ctx_);
    ours_ = SUNDenseMatrix(n_, n_, ctx_);
    theirs_ = SUNDenseMatrix(n_, n_, ctx_);
    ls_ours_ = cancellable_dense_solver(y_, ours_, ctx_, std::move(stop));
    ls_theirs_ = SUNLinSol_Dense(y_, theirs_, ctx_);
  }
  ~Solvers() {
    SUNLinSolFree(ls_ours_);
    SUNLinSolFree(ls_theirs_);
    SUNMatDestroy(ours_);
    SUNMatDestroy(theirs_);
    N_VDestroy(x_);
    N_VDestroy(y_);
    SUNContext_Free(&ctx_);
  }
  Solvers(const Solvers&) = delete;
  Solvers& operator=(const Solvers&) = delete;

  bool made() const { return ls_ours_ != nullptr && ls_theirs_ != nullptr; }
  // Both matrices become the column-major `a`.
  void fill(const std::vector<double>& a) {
    std::memcpy(SM_DATA_D(ours_), a.data(), a.size() * sizeof(double));
    std::memcpy(SM_DATA_D(theirs_), a.data(), a.size() * sizeof(double));
  }
  int setup_ours() { return SUNLinSolSetup(ls_ours_, ours_); }
  int setup_theirs() { return SUNLinSolSetup(ls_theirs_, theirs_); }
  // The solution of A x = b by one solver.
  std::vector<double> solve(bool ours, const std::vector<double>& b, int* flag = nullptr) {
    std::memcpy(N_VGetArrayPointer(y_), b.data(), b.size() * sizeof(double));
    const int f = ours ? SUNLinSolSolve(ls_ours_, ours_, x_, y_, 0.0) : SUNLinSolSolve(ls_theirs_, theirs_, x_, y_, 0.0);
    if (flag != nullptr) *flag = f;
    const double* x = N_VGetArrayPointer(x_);
    return {x, x + b.size()};
  }
  sunindextype last_flag_ours() { return SUNLinSolLastFlag(ls_ours_); }
  sunindextype last_flag_theirs() { return SUNLinSolLastFlag(ls_theirs_); }
  bool same_factors() {
    return std::memcmp(SM_DATA_D(ours_), SM_DATA_D(theirs_), static_cast<std::size_t>(n_ * n_) * sizeof(double)) == 0;
  }

 private:
  sunindextype n_;
  SUNContext ctx_ = nullptr;
  N_Vector y_ = nullptr, x_ = nullptr;
  SUNMatrix ours_ = nullptr, theirs_ = nullptr;
  SUNLinearSolver ls_ours_ = nullptr, ls_theirs_ = nullptr;
};

bool never() { return false; }

// Column-major n x n matrices of the kinds the stiff method factors.
std::vector<double> make_matrix(const std::string& kind, std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      double& v = a[j * n + i];
      if (kind == "dense") v = u(rng);  // pivots everywhere
      if (kind == "iteration") v = (i == j ? 1.0 : 0.0) + 0.3 * u(rng) / static_cast<double>(n);  // I - gamma J
      // Zeros in blocks and scattered, signed zeros among them: the skipped updates.
      if (kind == "sparse") v = (u(rng) > 0.6 || i == j) ? u(rng) : ((i + j) % 3 == 0 ? -0.0 : 0.0);
      if (kind == "lower") v = i >= j ? u(rng) + (i == j ? 2.0 : 0.0) : 0.0;
      // Few magnitudes: pivots chosen among rows that tie, zeros and signed zeros among them.
      if (kind == "ties") v = std::vector<double>{-2.0, -1.0, -0.0, 0.0, 1.0, 2.0, 2.0}[static_cast<std::size_t>(rng() % 7)];
    }
  }
  return a;
}

// Sizes across one block of columns (32) and one block of rows (256), and below them.
TEST(CancellableDenseSolver, SameBitsAsSundialsAndSolvesTheSystem) {
  struct Case {
    const char* kind;
    std::size_t n;
  };
  const Case cases[] = {{"dense", 1},     {"dense", 7},     {"dense", 32},  {"dense", 33},     {"dense", 300},
                        {"iteration", 70}, {"iteration", 290}, {"sparse", 97}, {"sparse", 300}, {"lower", 65},
                        {"ties", 41},      {"ties", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.n));
    const std::vector<double> a = make_matrix(c.kind, c.n, static_cast<unsigned>(c.n));
    Solvers p(c.n, never);
    ASSERT_TRUE(p.made());
    p.fill(a);
    ASSERT_EQ(p.setup_theirs(), SUNLS_SUCCESS);
    ASSERT_EQ(p.setup_ours(), SUNLS_SUCCESS);
    EXPECT_EQ(p.last_flag_ours(), 0);
    EXPECT_TRUE(p.same_factors());
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> b(c.n);
    for (double& v : b) v = u(rng);
    const std::vector<double> x = p.solve(true, b);
    const std::vector<double> x_theirs = p.solve(false, b);
    EXPECT_EQ(std::memcmp(x.data(), x_theirs.data(), c.n * sizeof(double)), 0);
    // Against Eigen's full-pivoting solve of the original matrix.
    const Eigen::Map<const Eigen::MatrixXd> m(a.data(), static_cast<Eigen::Index>(c.n), static_cast<Eigen::Index>(c.n));
    const Eigen::VectorXd direct = m.fullPivLu().solve(Eigen::Map<const Eigen::VectorXd>(b.data(), b.size()));
    const Eigen::Map<const Eigen::VectorXd> got(x.data(), x.size());
    EXPECT_LE((got - direct).norm(), 1e-9 * (1.0 + direct.norm()));
  }
}

// A zero pivot is a recoverable failure with the step number plus one, as SUNDIALS gives it;
// the solver then factors a regular matrix as if nothing had happened.
TEST(CancellableDenseSolver, ZeroPivotIsRecoverableAsInSundials) {
  const std::size_t n = 80;
  for (const std::size_t zero_column : {std::size_t{0}, std::size_t{5}, std::size_t{40}, n - 1}) {
    SCOPED_TRACE(zero_column);
    std::vector<double> a = make_matrix("dense", n, 3);
    for (std::size_t i = 0; i < n; ++i) a[zero_column * n + i] = 0.0;
    Solvers p(n, never);
    ASSERT_TRUE(p.made());
    p.fill(a);
    EXPECT_EQ(p.setup_theirs(), SUNLS_LUFACT_FAIL);
    EXPECT_EQ(p.setup_ours(), SUNLS_LUFACT_FAIL);
    EXPECT_EQ(p.last_flag_theirs(), static_cast<sunindextype>(zero_column + 1));
    EXPECT_EQ(p.last_flag_ours(), static_cast<sunindextype>(zero_column + 1));
    p.fill(make_matrix("dense", n, 4));
    ASSERT_EQ(p.setup_theirs(), SUNLS_SUCCESS);
    ASSERT_EQ(p.setup_ours(), SUNLS_SUCCESS);
    EXPECT_TRUE(p.same_factors());
  }
}

// A cancel ends the factorisation at the next look (a failure CVODE does not retry), the
// solver is asked nothing more, and it factors again once the cancel is gone.
TEST(CancellableDenseSolver, CancelEndsTheSetupAndTheSolve) {
  const std::size_t n = 400;  // about forty looks for a cancel in one factorisation
  int asked = 0;
  int stop_at = 0;  // 0: never
  Solvers p(n, [&] { return ++asked == stop_at || (stop_at > 0 && asked > stop_at); });
  ASSERT_TRUE(p.made());
  const std::vector<double> a = make_matrix("dense", n, 9);
  p.fill(a);
  ASSERT_EQ(p.setup_ours(), SUNLS_SUCCESS);
  const int looks = asked;
  ASSERT_GT(looks, 10);
  asked = 0;
  stop_at = looks / 2;
  p.fill(a);
  EXPECT_LT(p.setup_ours(), 0);
  EXPECT_EQ(asked, stop_at);  // ended at the look that said stop
  EXPECT_LT(p.last_flag_ours(), 0);
  stop_at = 0;
  p.fill(a);
  ASSERT_EQ(p.setup_ours(), SUNLS_SUCCESS);
  ASSERT_EQ(p.setup_theirs(), SUNLS_SUCCESS);
  EXPECT_TRUE(p.same_factors());

  // A solve of 2000 states looks too (the identity factors at once: every update is skipped).
  const std::size_t m = 2000;
  std::vector<double> eye(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i) eye[i * m + i] = 1.0;
  int solve_asked = 0;
  bool stop = false;
  Solvers q(m, [&] { ++solve_asked; return stop; });
  ASSERT_TRUE(q.made());
  q.fill(eye);
  ASSERT_EQ(q.setup_ours(), SUNLS_SUCCESS);
  const std::vector<double> b(m, 2.0);
  int flag = 1;
  EXPECT_EQ(q.solve(true, b, &flag), b);
  EXPECT_EQ(flag, SUNLS_SUCCESS);
  stop = true;
  solve_asked = 0;
  q.solve(true, b, &flag);
  EXPECT_LT(flag, 0);
  EXPECT_EQ(solve_asked, 1);
}

// Clear, copy and I - gamma J give SUNDIALS' bits, on the matrix and on its clone (the copy
// of the last Jacobian CVODE keeps); a cancel between two blocks of columns fails each of them
// (a non-zero return) after one look, and the clone looks with the matrix's stop.
TEST(CancellableDenseMatrix, SameBitsAsSundialsAndCancelled) {
  const sunindextype rows = 512, cols = 4100;  // three blocks of columns: two looks
  SUNContext ctx = nullptr;
  ASSERT_EQ(SUNContext_Create(nullptr, &ctx), 0);
  int asked = 0;
  bool stop = false;
  SUNMatrix ours = SUNDenseMatrix(rows, cols, ctx), theirs = SUNDenseMatrix(rows, cols, ctx);
  ASSERT_TRUE(make_cancellable_matrix(ours, [&] { ++asked; return stop; }));
  SUNMatrix clone = SUNMatClone(ours);
  ASSERT_NE(clone, nullptr);
  const std::size_t entries = static_cast<std::size_t>(rows * cols);
  const auto same = [&](SUNMatrix a, SUNMatrix b) {
    return std::memcmp(SM_DATA_D(a), SM_DATA_D(b), entries * sizeof(double)) == 0;
  };
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t i = 0; i < entries; ++i) SM_DATA_D(theirs)[i] = u(rng);
  SM_DATA_D(theirs)[7] = -0.0;

  EXPECT_EQ(SUNMatCopy(theirs, ours), 0);  // SUNDIALS' copy, into ours
  EXPECT_EQ(SUNMatCopy(ours, clone), 0);   // ours
  EXPECT_TRUE(same(clone, theirs));
  EXPECT_EQ(SUNMatScaleAddI(-0.37, clone), 0);
  EXPECT_EQ(SUNMatScaleAddI(-0.37, theirs), 0);
  EXPECT_TRUE(same(clone, theirs));
  EXPECT_EQ(SUNMatCopy(clone, ours), 0);
  EXPECT_TRUE(same(ours, theirs));
  EXPECT_EQ(SUNMatZero(ours), 0);
  EXPECT_EQ(SUNMatZero(theirs), 0);
  EXPECT_TRUE(same(ours, theirs));
  EXPECT_EQ(asked, 8);  // two looks in each of the four operations of ours and the clone

  stop = true;
  for (const char* op : {"zero", "copy", "scale-add-identity", "clone's copy"}) {
    SCOPED_TRACE(op);
    asked = 0;
    const std::string name(op);
    const int flag = name == "zero" ? SUNMatZero(ours)
                     : name == "copy" ? SUNMatCopy(ours, theirs)
                     : name == "scale-add-identity" ? SUNMatScaleAddI(2.0, ours)
                                                    : SUNMatCopy(clone, ours);
    EXPECT_NE(flag, 0);
    EXPECT_EQ(asked, 1);
  }
  SUNMatDestroy(clone);
  SUNMatDestroy(ours);
  SUNMatDestroy(theirs);
  SUNContext_Free(&ctx);
}

}  // namespace
