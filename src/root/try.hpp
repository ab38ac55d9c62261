#pragma once
// Early return of a RootError from functions returning RootResult<T>: the tree's one
// propagation macro, KR_TRY / KR_TRY_ASSIGN.

#include "core/try.hpp"
#include "root/error.hpp"
