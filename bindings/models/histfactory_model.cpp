// HistFactoryModel: construction from workspace text, evaluation and views, the
// observed-data copy and the in-place nominal override; from_pyhf.
#include "histfactory_model.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "compute/eval_mode.hpp"
#include "compute/simd.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "registry.hpp"
#include "translate/detect/detect.hpp"
#include "translate/hs3/convert.hpp"
#include "translate/pyhf/model_build.hpp"
#include "translate/pyhf/workspace.hpp"
#include "translate/simplified/convert.hpp"
#include "translate/simplified/schema.hpp"

namespace nb = nanobind;

namespace kr::py {

using kr::models::histfactory::HistFactoryModel;
using kr::models::histfactory::HistoSysInterpCode;
using kr::models::histfactory::NormSysInterpCode;

// Gives null both for an object of another type and for an instance whose C++ part is not
// constructed yet, so a caller has one test to make before using the pointer. The pointer refers
// into the Python object and owns nothing; it must not outlive that object.
PyHistFactoryModel* as_histfactory_model(nb::handle obj) {
  if (!nb::isinstance<PyHistFactoryModel>(obj) || !nb::inst_ready(obj)) return nullptr;
  return nb::inst_ptr<PyHistFactoryModel>(obj);
}

// The raising counterpart of as_histfactory_model, for functions that need a model: the error
// names the argument and the type that was passed. The reference points into the Python object, so
// the caller has to keep that object alive while using it.
PyHistFactoryModel& arg_histfactory_model(nb::handle obj, std::string_view arg) {
  PyHistFactoryModel* hf = as_histfactory_model(obj);
  if (hf == nullptr) raise_arg_type_error(arg, "expected HistFactoryModel, got " + py_type_name(obj));
  return *hf;
}

// Consumes the model: it is moved into the wrapper and the wrapper into a new Python object, so
// the yields and parameters are not copied on the way and the caller's model must not be used
// afterwards.
nb::object histfactory_model_to_py(HistFactoryModel&& model) {
  return nb::cast(PyHistFactoryModel(std::move(model)), nb::rv_policy::move);
}

namespace {
// HS3 documents are built with NormSys code 1 and HistoSys code 0.
Built build_hs3(const std::string& text, const std::optional<std::string>& analysis,
                const std::optional<std::string>& param_points) {
  auto model = kr::translate::hs3::from_hs3(text, analysis, param_points, NormSysInterpCode::Code1,
                                            HistoSysInterpCode::Code0);
  // A load error travels back inside the returned Built instead of being raised here, because this
  // function runs within the callable handed to built_off_lock.
  if (!model) return refused("Failed to load HS3: " + model.error().message());
  return Built{std::move(*model), {}, {}, std::nullopt};
}

// Chooses the reader by the detected format. HS3 and simplified likelihoods are tested for by name
// and everything else falls through to the pyhf parser, so text of no known format ends with the
// pyhf parser's message. Like build_hs3 it takes plain C++ text and returns its outcome as a
// value, with no Python handle involved.
Built build_workspace(const std::string& text) {
  using kr::translate::detect::WorkspaceFormat;
  const WorkspaceFormat format = kr::translate::detect::detect_format(text);
  // Passing no analysis and no parameter-point name gives the same result as from_hs3 called with
  // its defaults; a caller who needs another analysis has to use from_hs3.
  if (format == WorkspaceFormat::Hs3) return build_hs3(text, std::nullopt, std::nullopt);
  if (format == WorkspaceFormat::Simplified) {
    auto doc = kr::translate::simplified::parse_simplified_likelihood(text);
    if (!doc) return refused("Failed to parse simplified-likelihood workspace: " + doc.error().display());
    // A simplified likelihood is first rewritten as a workspace and then goes through the same
    // model builder as pyhf input. The three steps can each fail, and each is checked before its
    // result is dereferenced.
    auto ws = kr::translate::simplified::simplified_to_workspace(*doc);
    if (!ws) return failed("Failed to create model from simplified likelihood: ", std::move(ws.error()));
    // The codes match those of build_hs3, not those of the pyhf branch below.
    auto model = kr::translate::pyhf::model_from_workspace(*ws, NormSysInterpCode::Code1, HistoSysInterpCode::Code0,
                                                           kr::translate::pyhf::UnusedPoi::keep);
    if (!model) return failed("Failed to create model from simplified likelihood: ", std::move(model.error()));
    return Built{std::move(*model), {}, {}, std::nullopt};
  }
  auto ws = kr::translate::pyhf::parse_workspace_json(text);
  if (!ws) return refused("Failed to parse workspace: " + ws.error().display());
  // Code 4 and code 4p replace codes 1 and 0 used for the other formats. Both sets give the same
  // yields at the down, nominal and up points of a modifier, but they differ in between, at a pull
  // of 0.5 for example. Swapping them would therefore change likelihood values without any error.
  auto model = kr::translate::pyhf::model_from_workspace(*ws, NormSysInterpCode::Code4, HistoSysInterpCode::Code4p);
  if (!model) return failed("Failed to create model: ", std::move(model.error()));
  return Built{std::move(*model), {}, {}, std::nullopt};
}

}  // namespace

// The arguments are turned into owned strings first, in the order json_str, analysis,
// param_points, so a wrong type is reported for the earliest of them and before any parsing
// starts.
nb::object histfactory_from_hs3(nb::handle json_str, nb::handle analysis, nb::handle param_points) {
  std::string text = arg_str(json_str, "json_str");
  std::optional<std::string> a = arg_opt_str(analysis, "analysis");
  std::optional<std::string> p = arg_opt_str(param_points, "param_points");
  // The strings are moved into the closure, which then holds no Python handle and no reference to
  // this function's locals. Capturing the handles instead would have the builder touch Python
  // objects inside built_off_lock.
  return built_off_lock([text = std::move(text), a = std::move(a), p = std::move(p)] { return build_hs3(text, a, p); });
}

// Serves both the static method from_workspace and the module function from_pyhf, so from_pyhf
// accepts HS3 and simplified-likelihood text as well.
nb::object histfactory_from_workspace(nb::handle json_str) {
  return built_off_lock([text = arg_str(json_str, "json_str")] { return build_workspace(text); });
}

namespace {

using Self = PyHistFactoryModel;

nb::object floats(const std::vector<double>& values) { return py_float_list(values); }

// The evaluation settings a value depends on besides the point: the Poisson summation of
// the evaluation mode and the choice of kernels.
std::uint32_t evaluation_settings() {
  // Each setting has a bit of its own, so the four combinations give four different numbers and
  // one integer comparison detects a change in either: parity mode alone is 1, forced scalar
  // kernels alone 2, both together 3. A further setting that affects the value would need a new
  // bit, 4.
  return (kr::compute::eval_mode() == kr::compute::EvalMode::Parity ? 1U : 0U) |
         (kr::compute::scalar_kernels_forced() ? 2U : 0U);
}

// Compares bit patterns, not numbers: 0.0 and -0.0 count as different, and a NaN matches a NaN of
// the same bits. A mismatch merely costs a new evaluation. The sizes are compared first so that
// memcmp stays inside both arrays, and the empty case returns early because memcmp must not be
// given a null pointer even for zero bytes.
bool same_bits(std::span<const double> a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Both read a float64 array in place and evaluate on the object's prepared state: the
// value of the estimators' objective, and the one-pass gradient (the tape for models
// that need it), as the fits use them. The gradient's pass computes the value as well,
// bit for bit the one nll gives; it is remembered for an nll at the same point.
nb::object nll(const Self& self, nb::handle params_obj) {
  // Held until the function returns, so it covers both the remembered value and the evaluation.
  // set_sample_nominal takes the exclusive borrow of the same flag before it changes the model.
  const SharedBorrow borrow(self.borrow);
  const F64Params params(params_obj, "params");
  const auto& last = self.last;
  // The valid flag is tested first, since the other fields mean nothing without it. The settings
  // are part of the key because the same point can give another value after a switch of evaluation
  // mode or kernels. A hit may skip the NaN check below: grad_nll stores a point after it has
  // passed that check. For example, grad_nll(x) followed by nll(x) returns the stored value, while
  // a change in the last bit of one parameter leads to a fresh evaluation.
  if (last.valid && last.settings == evaluation_settings() && same_bits(params.values(), last.x))
    return nb::float_(last.value);
  if (auto ok = self.model.check_parameters_not_nan(params.values()); !ok)
    raise_core_error("NLL computation failed: ", ok.error());
  // The result is not stored: this function never writes to the remembered entry, so an nll at
  // another point leaves the one from the latest gradient in place.
  auto v = self.prepared.nll(params.values());
  if (!v) raise_core_error("NLL computation failed: ", v.error());
  return nb::float_(*v);
}

nb::object grad_nll(const Self& self, nb::handle params_obj) {
  const SharedBorrow borrow(self.borrow);
  const F64Params params(params_obj, "params");
  auto& last = self.last;
  // Cleared before anything below can raise. A failed gradient then leaves no entry at all, and
  // neither does an allocation failure while the point is being copied, which would otherwise
  // leave a half-written entry marked as valid.
  last.valid = false;
  if (auto ok = self.model.check_parameters_not_nan(params.values()); !ok)
    raise_core_error("Gradient computation failed: ", ok.error());
  auto g = self.model.nll_grad_prepared(self.prepared, params.values());
  if (!g) raise_core_error("Gradient computation failed: ", g.error());
  // The point is copied, since params reads the caller's array in place and the caller may
  // overwrite that array between calls, as optimisers often do.
  last.x.assign(params.values().begin(), params.values().end());
  last.settings = evaluation_settings();
  // The pair holds the value first and the gradient second. The flag is set last, once point,
  // settings and value all belong to the same evaluation.
  last.value = g->first;
  last.valid = true;
  return floats(g->second);
}

nb::object expected_data(const Self& self, nb::handle params_obj, nb::handle include_auxdata_obj) {
  const SharedBorrow borrow(self.borrow);
  const bool include_auxdata = arg_bool(include_auxdata_obj, "include_auxdata");
  // Unlike nll and grad_nll, this works on its own copy of the parameters.
  const std::vector<double> params = extract_f64_vec(params_obj, "params");
  if (auto ok = self.model.check_parameters_not_nan(params); !ok) raise_core_error("expected_data failed: ", ok.error());
  // Both calls take the same full parameter vector; the flag changes what is returned, not what
  // has to be passed. Without auxiliary data the result covers the main bins alone.
  auto y = include_auxdata ? self.model.expected_data_pyhf(params) : self.model.expected_data_pyhf_main(params);
  if (!y) raise_core_error("expected_data failed: ", y.error());
  return floats(*y);
}

nb::object with_observed_main(const Self& self, nb::handle observed_obj) {
  const SharedBorrow borrow(self.borrow);
  const std::vector<double> observed = arg_f64_seq(observed_obj, "observed_main");
  // The model is const here, so the override lands in a new model and self keeps its data. The
  // copy is wrapped like a freshly built model and gets a wrapper object of its own, with its own
  // borrow flag and remembered value.
  auto copy = self.model.with_observed_main(observed);
  if (!copy) raise_core_error("Failed to set observed data: ", copy.error());
  return histfactory_model_to_py(std::move(*copy));
}

nb::object observed_main_by_channel(const Self& self) {
  const SharedBorrow borrow(self.borrow);
  nb::list out;
  for (const auto& ch : self.model.observed_main_by_channel()) {
    nb::dict d;
    // Built from pointer and length, so the name need not end in a null character.
    d["channel_name"] = nb::str(ch.channel_name.data(), ch.channel_name.size());
    d["y"] = floats(ch.y);
    if (!ch.observable.empty()) d["observable"] = nb::str(ch.observable.data(), ch.observable.size());
    out.append(d);
  }
  return out;
}

// Turns the model's nested result into plain lists and dicts, one dict per channel with one dict
// per sample inside, both in the order the model gives. The values are copied into Python lists,
// so changing them later does not reach the model.
nb::object expected_main_by_channel_sample(const Self& self, nb::handle params_obj) {
  const SharedBorrow borrow(self.borrow);
  const std::vector<double> params = extract_f64_vec(params_obj, "params");
  if (auto ok = self.model.check_parameters_not_nan(params); !ok)
    raise_core_error("expected_main_by_channel_sample failed: ", ok.error());
  auto channels = self.model.expected_main_by_channel_sample(params);
  if (!channels) raise_core_error("expected_main_by_channel_sample failed: ", channels.error());
  nb::list out;
  for (const auto& ch : *channels) {
    nb::dict d;
    d["channel_name"] = nb::str(ch.channel_name.data(), ch.channel_name.size());
    nb::list samples;
    for (const auto& s : ch.samples) {
      nb::dict sd;
      sd["sample_name"] = nb::str(s.sample_name.data(), s.sample_name.size());
      sd["y"] = floats(s.y);
      samples.append(sd);
    }
    d["samples"] = samples;
    // Taken from the model as it is, not summed up here from the sample lists.
    d["total"] = floats(ch.total);
    out.append(d);
  }
  return out;
}

// The one method here that changes a model in place. It takes the exclusive borrow, checks the
// input completely, and only then touches the model.
void set_sample_nominal(Self& self, nb::handle channel_obj, nb::handle sample_obj, nb::handle nominal_obj) {
  const ExclusiveBorrow borrow(self.borrow);
  const std::string channel = arg_str(channel_obj, "channel");
  const std::string sample = arg_str(sample_obj, "sample");
  const std::vector<double> nominal = extract_f64_vec(nominal_obj, "nominal");
  // Runs before the model is changed, so a NaN or infinity anywhere in the list leaves the old
  // yields in force. An empty list passes this loop and is left for the model's own call to judge.
  for (double v : nominal) {
    if (!std::isfinite(v)) raise_value_error("nominal must contain only finite values");
  }
  auto done = self.model.set_sample_nominal_by_name(channel, sample, nominal);
  // Comes before the result is examined, because raise_core_error leaves the function and would
  // skip it. The prepared state and the value remembered by grad_nll were computed from the
  // earlier yields; without this call nll could go on answering from them.
  self.model_changed();
  if (!done) raise_core_error("Failed to set sample nominal: ", done.error());
}

// Binds the class in one chained expression. Accessors of a line or two are lambdas, and each
// takes the shared borrow itself; a new accessor that reads the model has to do the same. The
// class is final, so Python code cannot derive from it.
void define_histfactory_model(nb::module_& m) {
  nb::class_<Self>(m, "HistFactoryModel", "Python wrapper for HistFactoryModel", nb::is_final())
      .def_static("from_workspace", &histfactory_from_workspace, param("json_str"),
                  nb::sig("def from_workspace(json_str: str) -> HistFactoryModel"),
                  "Create model from workspace JSON string (auto-detects pyhf, HS3, or simplified-likelihood "
                  "format).")
      .def_static("from_xml", &histfactory_from_xml, param("xml_path"),
                  nb::sig("def from_xml(xml_path: str | PathLike[str]) -> HistFactoryModel"),
                  "Create model from HistFactory XML (combination.xml + ROOT files). Paths and elements are "
                  "read as by `from_histfactory`.")
      .def_static("from_hs3", &histfactory_from_hs3, param("json_str"), param("analysis") = nb::none(),
                  param("param_points") = nb::none(),
                  nb::sig("def from_hs3(json_str: str, analysis: str | None = None, param_points: str | None = None) "
                          "-> HistFactoryModel"),
                  "Load model from HS3 JSON string.\n\n"
                  "Args:\n"
                  "    json_str: HS3 JSON string.\n"
                  "    analysis: Optional analysis name (default: first analysis).\n"
                  "    param_points: Optional parameter points set name (default: \"default_values\").\n\n"
                  "ROOT's JSON tool lists the Asimov analysis first in a whole-workspace export; pass\n"
                  "analysis= (for example \"simPdf_obsData\") for the analysis of the observed data.\n"
                  "ShapeSys vals are absolute uncertainties with a Poisson constraint, except in documents\n"
                  "whose metadata.packages names ROOT, which are read the way ROOT reads them back: vals\n"
                  "relative to the nominal yields, constraint_type \"Gauss\" a Gaussian constraint of that\n"
                  "relative width, and a ShapeSys with all-zero vals a shape factor (free per-bin factors);\n"
                  "there a StatError of constraint_type \"Poisson\" has Poisson auxiliary terms, as a ShapeSys.\n"
                  "A ShapeSys bin without yield or uncertainty holds its gamma at 1, and a parameter marked\n"
                  "\"const\" in the parameter points (other than a parameter of interest) is held at its value.\n"
                  "Interpolation codes are read as a modifier states them, under ROOT's numbers (NormSys 1, 4,\n"
                  "5; HistoSys 0, 2, 4). In a document written by ROOT a HistoSys that states no code is read\n"
                  "as code 4 (the polynomial inside +-1, linear outside) and a NormSys as code 4, as ROOT's\n"
                  "importer reads its exporter's documents; in a document of another writer as HistoSys 0 and\n"
                  "NormSys 1.\n"
                  "A Gaussian constraint is centred on the value of the global observable its mean names,\n"
                  "whether or not a domain lists it. A domain of one value (min = max) holds its parameter\n"
                  "there; a max below the min is refused, naming the parameter.")
      .def("n_params",
           [](const Self& s) {
             const SharedBorrow borrow(s.borrow);
             return s.model.dim();
           },
           nb::sig("def n_params(self) -> int"), "Number of parameters.")
      .def("dim",
           [](const Self& s) {
             const SharedBorrow borrow(s.borrow);
             return s.model.dim();
           },
           nb::sig("def dim(self) -> int"), "Alias: `dim()` matches the universal `LogDensityModel` naming.")
      .def("nll", &nll, param("params"), nb::sig("def nll(self, params) -> float"),
           "Compute negative log-likelihood")
      .def("grad_nll", &grad_nll, param("params"), nb::sig("def grad_nll(self, params) -> list[float]"),
           "Gradient of negative log-likelihood.")
      .def("expected_data", &expected_data, param("params"), nb::kw_only(), param("include_auxdata") = true,
           nb::sig("def expected_data(self, params, *, include_auxdata=True) -> list[float]"),
           "Expected data matching `pyhf.Model.expected_data`.")
      .def("with_observed_main", &with_observed_main, param("observed_main"),
           nb::sig("def with_observed_main(self, observed_main) -> HistFactoryModel"),
           "Return a copy of the model with overridden **main observations** (main bins only).\n\n"
           "Auxiliary constraints remain unchanged.")
      .def("parameter_names",
           [](const Self& s) {
             const SharedBorrow borrow(s.borrow);
             // Returned by value and converted to a Python list after the lambda has ended and the
             // borrow is released, so the conversion works on a vector of its own. It relies on
             // the nanobind string and vector headers included above.
             return s.model.parameter_names();
           },
           nb::sig("def parameter_names(self) -> list[str]"), "Get parameter names in Korvalis order.")
      .def("suggested_init",
           [](const Self& s) {
             const SharedBorrow borrow(s.borrow);
             return floats(s.model.parameter_init());
           },
           nb::sig("def suggested_init(self) -> list[float]"), "Get suggested initial values in Korvalis order.")
      .def("suggested_bounds",
           [](const Self& s) {
             const SharedBorrow borrow(s.borrow);
             nb::list out;
             // Each tuple is (lower, upper), in the parameter order that parameter_names and
             // suggested_init use.
             for (const auto& [lo, hi] : s.model.parameter_bounds()) out.append(nb::make_tuple(lo, hi));
             return out;
           },
           nb::sig("def suggested_bounds(self) -> list[tuple[float, float]]"),
           "Get suggested bounds in Korvalis order.")
      .def("poi_index",
           [](const Self& s) -> nb::object {
             const SharedBorrow borrow(s.borrow);
             // Tests whether an index is present, not its value: a parameter of interest at
             // position 0 returns 0, which Python treats as false just like None, so callers
             // should compare with None.
             if (!s.model.poi_index) return nb::none();
             return nb::int_(*s.model.poi_index);
           },
           nb::sig("def poi_index(self) -> int | None"), "Get POI index in Korvalis order.")
      .def("observed_main_by_channel", &observed_main_by_channel,
           nb::sig("def observed_main_by_channel(self) -> list[dict]"),
           "Observed main-bin counts per channel.\n\n"
           "Returns a list of dicts:\n"
           "- channel_name: str\n"
           "- y: list[float]\n"
           "- observable: str, only where the input names the binned observable (as HS3 does)")
      .def("expected_main_by_channel_sample", &expected_main_by_channel_sample, param("params"),
           nb::sig("def expected_main_by_channel_sample(self, params) -> list[dict]"),
           "Expected main-bin yields per channel and per sample, without auxdata.\n\n"
           "Returns a list of dicts:\n"
           "- channel_name: str\n"
           "- samples: list[dict] with sample_name: str and y: list[float]\n"
           "- total: list[float]")
      .def("set_sample_nominal", &set_sample_nominal, nb::kw_only(), param("channel"), param("sample"),
           param("nominal"), nb::sig("def set_sample_nominal(self, *, channel, sample, nominal) -> None"),
           "Override the **nominal yields** of a single sample (main bins only) in-place.\n\n"
           "Meant for machine-learning and reinforcement-learning loops that evaluate the model "
           "repeatedly while varying one sample's nominal histogram.\n\n"
           "Notes:\n"
           "- applies to the main bins only; auxiliary data is unchanged.");
}

}  // namespace

void register_histfactory_model(nb::module_& m) {
  m.def("from_pyhf", &histfactory_from_workspace, param("json_str"),
        nb::sig("def from_pyhf(json_str: str) -> HistFactoryModel"),
        "Convenience wrapper: create model from pyhf JSON string.");
  // The class definition is handed over as a function, and the name given here has to agree with
  // the one define_histfactory_model passes to nb::class_.
  register_class<PyHistFactoryModel>(m, "HistFactoryModel", define_histfactory_model);
}

}  // namespace kr::py
