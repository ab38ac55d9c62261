// Private functions through which the Python tests draw one Poisson toy of an unbinned
// model and compare its counts and events with scipy, evaluate the likelihood on the fused
// or on the per-event path, see which kernel each channel takes, and take its closed-form
// Hessian. Compiled only into test builds.
#ifdef KR_PY_TEST_HOOKS

#include <span>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "borrow.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "registry.hpp"
#include "unbinned_model.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

// One entry per channel: (name, {observable: events}, weighted, {observable: (low, high)}).
nb::object poisson_toy(nb::handle model_obj, nb::handle params_obj, nb::handle seed_obj, nb::handle toy_obj) {
  PyUnbinnedModel* ub = as_unbinned_model(model_obj);
  if (ub == nullptr) raise_arg_type_error("model", "expected UnbinnedModel, got " + py_type_name(model_obj));
  const SharedBorrow borrow(ub->borrow);
  const std::vector<double> params = arg_f64_seq(params_obj, "params");
  const std::uint64_t seed = arg_u64(seed_obj, "seed");
  const std::uint64_t index = arg_u64(toy_obj, "toy");
  auto toy = ub->model.sample_poisson_toy(params, seed, index);
  if (!toy) raise_core_error("Toy generation failed: ", toy.error());
  nb::list out;
  for (const auto& ch : toy->channels()) {
    nb::dict columns;
    nb::dict bounds;
    for (const std::string& name : ch.data->observable_names()) {
      nb::list values;
      const std::span<const double> column = *ch.data->column(name);
      for (double v : column) values.append(v);
      const auto [lo, hi] = *ch.data->bounds(name);
      columns[nb::str(name.c_str())] = values;
      bounds[nb::str(name.c_str())] = nb::make_tuple(lo, hi);
    }
    out.append(nb::make_tuple(nb::str(ch.name.c_str()), columns, ch.data->weights().has_value(), bounds));
  }
  return out;
}

// (nll, gradient) with the fused kernels where a channel qualifies (`fused` true) or the
// per-event evaluation everywhere (`fused` false).
nb::object nll_grad_path(nb::handle model_obj, nb::handle params_obj, bool fused) {
  PyUnbinnedModel* ub = as_unbinned_model(model_obj);
  if (ub == nullptr) raise_arg_type_error("model", "expected UnbinnedModel, got " + py_type_name(model_obj));
  const SharedBorrow borrow(ub->borrow);
  const std::vector<double> params = arg_f64_seq(params_obj, "params");
  auto r = ub->model.nll_and_grad_internal_with_mode(params, true, fused);
  if (!r) raise_core_error("NLL computation failed: ", r.error());
  nb::list grad;
  for (double v : *r->second) grad.append(v);
  return nb::make_tuple(r->first, grad);
}

// Per channel, the fused kernel its likelihood takes ("gauss_exp", "cb_exp", "mixture",
// "product"), or None for the per-event path.
nb::object kernels(nb::handle model_obj) {
  PyUnbinnedModel* ub = as_unbinned_model(model_obj);
  if (ub == nullptr) raise_arg_type_error("model", "expected UnbinnedModel, got " + py_type_name(model_obj));
  const SharedBorrow borrow(ub->borrow);
  static constexpr const char* kNames[] = {"gauss_exp", "cb_exp", "mixture", "product"};
  nb::list out;
  for (const auto& topo : ub->model.fused_topologies()) {
    if (topo) {
      out.append(nb::str(kNames[static_cast<int>(topo->kind)]));
    } else {
      out.append(nb::none());
    }
  }
  return out;
}

// The closed-form Hessian of the NLL (rows of the symmetric matrix), or ValueError where
// the model has none.
nb::object hessian(nb::handle model_obj, nb::handle params_obj) {
  PyUnbinnedModel* ub = as_unbinned_model(model_obj);
  if (ub == nullptr) raise_arg_type_error("model", "expected UnbinnedModel, got " + py_type_name(model_obj));
  const SharedBorrow borrow(ub->borrow);
  const std::vector<double> params = arg_f64_seq(params_obj, "params");
  auto h = ub->model.hessian_nll(params);
  if (!h) raise_core_error("Hessian failed: ", h.error());
  const std::size_t n = params.size();
  nb::list rows;
  for (std::size_t r = 0; r < n; ++r) {
    nb::list row;
    for (std::size_t c = 0; c < n; ++c) row.append((*h)[c * n + r]);
    rows.append(row);
  }
  return rows;
}

}  // namespace

void register_unbinned_test_hooks(nb::module_& m) {
  m.def("_test_unbinned_poisson_toy", &poisson_toy, param("model"), param("params"), param("seed"), param("toy"));
  m.def("_test_unbinned_nll_grad", &nll_grad_path, param("model"), param("params"), param("fused"));
  m.def("_test_unbinned_hessian", &hessian, param("model"), param("params"));
  m.def("_test_unbinned_kernels", &kernels, param("model"));
}

}  // namespace kr::py

#endif
