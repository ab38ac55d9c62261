#pragma once
// Early return of an error from functions returning std::expected (kr::Result<T> and
// the reader results of the lower libraries): the error of `expr` becomes the
// enclosing function's result, whatever its value type.

#include <expected>
#include <utility>

// Evaluates `expr` (an expected) and returns its error from the enclosing function.
#define KR_TRY(expr)                                                           \
  do {                                                                         \
    auto&& kr_try_r_ = (expr);                                                 \
    if (!kr_try_r_) return ::std::unexpected(::std::move(kr_try_r_).error()); \
  } while (false)

// Declares `var` as the value of `expr` (an expected), or returns its error.
#define KR_TRY_ASSIGN(var, expr)                                          \
  auto var##_r = (expr);                                                  \
  if (!var##_r) return ::std::unexpected(::std::move(var##_r).error()); \
  auto var = ::std::move(*var##_r)
