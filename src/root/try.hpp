#pragma once
// Early return of a RootError from functions returning RootResult<T>.

#include <utility>

#include "root/error.hpp"

// Evaluates `expr` (a RootResult) and returns its error from the enclosing function.
#define KR_TRY(expr)                                     \
  do {                                                   \
    auto kr_try_r_ = (expr);                             \
    if (!kr_try_r_) return root_fail(kr_try_r_.error()); \
  } while (false)

// Declares `var` as the value of `expr` (a RootResult), or returns its error.
#define KR_TRY_ASSIGN(var, expr)                   \
  auto var##_r = (expr);                           \
  if (!var##_r) return root_fail(var##_r.error()); \
  auto var = std::move(*var##_r)
