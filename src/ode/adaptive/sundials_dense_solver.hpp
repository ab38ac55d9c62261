#pragma once
// A direct linear solver for SUNDIALS' dense matrices (SUNDenseMatrix) that looks for a cancel
// while it factors and solves: it gives CVODE the same numbers as SUNLinSol_Dense (see
// dense_lu.hpp), and its setup fails for good (a negative return, which CVODE does not retry)
// once `stop` says so. A zero pivot is a recoverable failure, as SUNLinSol_Dense reports it:
// SUNLS_LUFACT_FAIL, with the step number plus one as the last flag.

#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>
#include <sundials/sundials_matrix.h>
#include <sundials/sundials_nvector.h>

#include <functional>

namespace kr::ode::adaptive {

// Gives the square dense matrix `a` (and every clone of it, as CVODE keeps one of the last
// Jacobian) clearing, copying and scale-add-identity operations that work a block of columns
// (about a million entries) at a time and fail (a non-zero return, which CVODE does not
// retry) once `stop` says so between two blocks: at 16384 states each is 2 GB of memory
// traffic, a second and more. The same numbers as SUNDIALS' own. False when memory is short.
bool make_cancellable_matrix(SUNMatrix a, std::function<bool()> stop);

// The solver for the square dense matrix `a` and vectors like `y`; nullptr when `a` is not a
// square dense matrix of y's length or memory is short. Freed by SUNLinSolFree.
SUNLinearSolver cancellable_dense_solver(N_Vector y, SUNMatrix a, SUNContext ctx, std::function<bool()> stop);

}  // namespace kr::ode::adaptive
