#pragma once
// The Python classes of the benchmark models (funnels, standard normal, Gaussian mean) and
// of the eight-schools model: each holds its core model by value beside a borrow counter,
// and never changes after construction.

#include <nanobind/nanobind.h>

#include "borrow.hpp"
#include "models/benchmark/benchmark_models.hpp"
#include "models/eight_schools/eight_schools.hpp"

namespace kr::py {

template <class M>
struct PyBenchmarkModel {
  M model;
  BorrowFlag borrow;
};

using PyGaussianMeanModel = PyBenchmarkModel<kr::models::benchmark::GaussianMeanModel>;
using PyFunnelModel = PyBenchmarkModel<kr::models::benchmark::FunnelModel>;
using PyFunnelNcpModel = PyBenchmarkModel<kr::models::benchmark::FunnelNcpModel>;
using PyStdNormalModel = PyBenchmarkModel<kr::models::benchmark::StdNormalModel>;
using PyEightSchoolsModel = PyBenchmarkModel<kr::models::eight_schools::EightSchoolsModel>;

// The object's holder when it is a ready instance of class T, else null.
template <class T>
T* as_instance(nanobind::handle obj) {
  if (!nanobind::isinstance<T>(obj) || !nanobind::inst_ready(obj)) return nullptr;
  return nanobind::inst_ptr<T>(obj);
}

}  // namespace kr::py
