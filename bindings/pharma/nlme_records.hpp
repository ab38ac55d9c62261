#pragma once
// Readers of the structured arguments of the population functions (subject-level and
// time-varying covariates, random-effect transforms), the one-option rule of the NLME fits,
// and the count conversion they share. Each reader raises ValueError with its fixed texts;
// conversions of the values inside raise the conversion kit's exceptions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "convert.hpp"
#include "errors.hpp"
#include "pharma/nlme/covariates.hpp"
#include "pharma/nlme/random_effect_transform.hpp"
#include "pharma/nlme/time_varying.hpp"

namespace kr::py {

// Counts and seeds: a negative or too large integer is a value of the wrong kind here, raised
// as TypeError naming the argument (the kit raises an unnamed OverflowError).
template <class Read>
auto count_arg(Read read, nanobind::handle obj, const char* arg) {
  try {
    return read(obj, arg);
  } catch (nanobind::python_error& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    raise_type_error(std::string(arg) + " must be a non-negative integer below 2**64, got " +
                     nanobind::cast<std::string>(nanobind::repr(obj)));
  }
}
std::uint64_t u64_arg(nanobind::handle obj, const char* arg);

// The value under `key` in the dict itself (no __missing__, no overridden lookup), or nothing
// when the key is absent; an error of the lookup is raised.
std::optional<nanobind::object> dict_lookup(nanobind::handle dict, const char* key);
// The same, raising ValueError `missing` when the key is absent.
nanobind::object dict_required(nanobind::handle dict, const char* key, const char* missing);

// Walks a list by index while the index is below both its length at the start and its
// current length (a conversion may run Python code that shortens it); each item is held while
// it is read.
template <class Visit>
void walk_list(nanobind::handle list, Visit&& visit) {
  const Py_ssize_t n0 = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n0 && i < PyList_GET_SIZE(list.ptr()); ++i) {
    nanobind::object item = nanobind::borrow(PyList_GET_ITEM(list.ptr(), i));
    visit(item);
  }
}

// TypeError naming `arg` unless `obj` is None or a list (a list subclass included).
void check_list_or_none(nanobind::handle obj, const char* arg);
// TypeError naming `arg` unless `obj` is None or a dict (a dict subclass included).
void check_dict_or_none(nanobind::handle obj, const char* arg);

std::vector<kr::pharma::CovariateSpec> parse_covariates(nanobind::handle list, std::uint64_t n_subjects);
std::vector<kr::pharma::TimeVaryingCovariateSpec> parse_time_varying_covariates(nanobind::handle list,
                                                                                std::uint64_t n_subjects);
std::vector<kr::pharma::RandomEffectTransform> parse_random_effect_transforms(nanobind::handle list,
                                                                              std::uint64_t n_theta);

// At most one optional input per call, with each function's own message.
void check_one_foce_option(bool time_varying, bool iov, bool transforms, bool regimens);
void check_one_saem_option(bool covariates, bool time_varying, bool iov, bool transforms, bool regimens);

}  // namespace kr::py
