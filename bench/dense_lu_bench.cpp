// One factorisation of the stiff method's iteration matrix M = I - gamma J of n states, by
// SUNDIALS' dense solver and by ours, each the best of `rounds` interleaved calls on fresh
// copies of M; whether both gave the same bits; and the longest of the matrix operations
// CVODE runs around a factorisation without a look for a cancel (clear, copy, M = I - gamma J),
// for comparison. J is dense (KIND dense) or diagonal (KIND diagonal: the LU skips every
// update, the work is O(n^2)). One JSON line per n.
//   dense_lu_bench ROUNDS KIND N...

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "ode/adaptive/sundials_dense_solver.hpp"

namespace {

constexpr double kGamma = 1e-3;

// M of the kind, written into m.
void fill(SUNMatrix m, bool dense) {
  const auto n = static_cast<std::size_t>(SM_ROWS_D(m));
  double* a = SM_DATA_D(m);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      const double diagonal = i == j ? 1.0 + kGamma * 50.0 : 0.0;
      a[j * n + i] = dense ? diagonal + kGamma * u(rng) : diagonal;
    }
  }
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double factor_seconds(SUNLinearSolver ls, SUNMatrix m, bool dense) {
  fill(m, dense);
  int flag = 0;
  const double s = seconds([&] { flag = SUNLinSolSetup(ls, m); });
  if (flag != 0) std::exit(2);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const int rounds = std::atoi(argv[1]);
  const bool dense = std::string(argv[2]) == "dense";
  for (int arg = 3; arg < argc; ++arg) {
    const auto n = static_cast<sunindextype>(std::atol(argv[arg]));
    const auto size = static_cast<std::size_t>(n);
    SUNContext ctx = nullptr;
    SUNContext_Create(nullptr, &ctx);
    N_Vector y = N_VNew_Serial(n, ctx);
    SUNMatrix theirs = SUNDenseMatrix(n, n, ctx), ours = SUNDenseMatrix(n, n, ctx);
    SUNLinearSolver ls_theirs = SUNLinSol_Dense(y, theirs, ctx);
    SUNLinearSolver ls_ours = kr::ode::adaptive::cancellable_dense_solver(y, ours, ctx, [] { return false; });
    double best_theirs = 1e300, best_ours = 1e300;
    for (int r = 0; r < rounds; ++r) {
      best_theirs = std::min(best_theirs, factor_seconds(ls_theirs, theirs, dense));
      best_ours = std::min(best_ours, factor_seconds(ls_ours, ours, dense));
    }
    const bool same = std::memcmp(SM_DATA_D(theirs), SM_DATA_D(ours), size * size * sizeof(double)) == 0;
    double matrix_ops = 0.0;
    for (int r = 0; r < rounds; ++r) {
      const double longest = std::max({seconds([&] { SUNMatZero(ours); }), seconds([&] { SUNMatCopy(theirs, ours); }),
                                       seconds([&] { SUNMatScaleAddI(-kGamma, ours); })});
      matrix_ops = r == 0 ? longest : std::min(matrix_ops, longest);
    }
    std::printf("{\"n\": %ld, \"sundials_s\": %.4f, \"ours_s\": %.4f, \"same_bits\": %s, \"matrix_op_s\": %.4f}\n",
                static_cast<long>(n), best_theirs, best_ours, same ? "true" : "false", matrix_ops);
    std::fflush(stdout);
    SUNLinSolFree(ls_theirs);
    SUNLinSolFree(ls_ours);
    SUNMatDestroy(theirs);
    SUNMatDestroy(ours);
    N_VDestroy(y);
    SUNContext_Free(&ctx);
  }
  return 0;
}
