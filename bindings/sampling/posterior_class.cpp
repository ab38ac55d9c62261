/*
 * Exposes a model together with one prior per parameter as the Python class Posterior, and fits it
 * with map_fit. Construction copies the model, builds a posterior over a view of it and caches the
 * names, a name-to-index map and bounds padded to the model's dimension. Setters find a parameter
 * through that map and replace the whole prior list under an exclusive borrow, while readers take
 * a shared borrow and check the length of each input vector before evaluating. map_fit copies
 * model and priors out of the object and runs without the interpreter lock, keeping its shared
 * borrow until the fit has ended.
 */
#include "posterior_class.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "fit_results.hpp"
#include "model_union.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

using kr::sampling::posterior::Prior;

// Stands for "no bound" on a side; Python receives it as a float infinity.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The name in double quotes with backslash escapes for quotes, backslashes and control
// characters.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (const char ch : name) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass the c < 0x20 test
    // below; the unsigned value keeps it out.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Turns a parameter name into its position in the prior list. An unknown name raises ValueError,
// so the returned index always comes from the map built at construction.
std::size_t lookup(const PyPosterior& p, const std::string& name) {
  const auto it = p.index.find(name);
  if (it == p.index.end()) raise_value_error("Unknown parameter name " + quoted(name));
  return it->second;
}

// Checks the vector against the model's dimension before any density or transform sees it, so
// those calls can index by parameter. The name is used only for error messages.
std::vector<double> read_vec(const PyPosterior& p, nb::handle obj, const char* name) {
  std::vector<double> v = extract_f64_vec(obj, name);
  validate_f64_vec(name, v, p.posterior->model().dim());
  return v;
}

nb::list floats(const std::vector<double>& v) {
  nb::list out;
  for (const double x : v) out.append(x);
  return out;
}

// Replaces one prior by copying the full list, changing entry i and installing the copy. The
// caller must hold the exclusive borrow and pass an index obtained from lookup, as i is not
// range-checked here.
void set_prior(PyPosterior& p, std::size_t i, Prior prior) {
  std::vector<Prior> priors = p.posterior->priors();
  priors[i] = prior;
  (void)p.posterior->set_priors(std::move(priors));
}

// Serves as __init__: nanobind has allocated the storage for self, and this function must
// construct the object in it. Everything that can raise, such as a model of the wrong type, runs
// before the placement new, so a failure leaves the storage unconstructed.
void init_posterior(PyPosterior* self, nb::handle model_obj) {
  // The model sits behind a unique_ptr so that its address does not change when ownership moves
  // into PyPosterior; the view and the posterior are derived from this very object.
  auto model = std::make_unique<kr::sampling::posterior::PosteriorModel>(extract_posterior_model(model_obj));
  auto view = model->view();
  auto posterior = std::make_unique<kr::sampling::posterior::Posterior>(*view);
  std::vector<std::string> names = view->parameter_names();
  kr::core::Bounds bounds = view->parameter_bounds();
  // The bounds list is made exactly as long as the dimension: with three parameters and two given
  // bounds, the third becomes (-inf, inf).
  bounds.resize(view->dim(), {-kInf, kInf});
  std::unordered_map<std::string, std::size_t> index;
  // Should a name occur twice, the map keeps the later index.
  for (std::size_t i = 0; i < names.size(); ++i) index[names[i]] = i;
  new (self) PyPosterior{std::move(model), std::move(view), std::move(posterior), std::move(names), std::move(index),
                         std::move(bounds), {}};
}

// Unwraps a Result by moving its value out, or raises its error with the phrase in front. The
// Result is spent afterwards, which suits the temporaries passed in below.
template <class T>
T value_or_raise(Result<T>&& r, const char* phrase) {
  if (!r) raise_core_error(phrase, r.error());
  return std::move(*r);
}

// Accepts any Python object and answers a wrong type, an uninitialised instance and a negative
// borrow state with the same ValueError. The state is tested before SharedBorrow is taken, so that
// this message is the one reported.
nb::object map_fit(nb::handle obj) {
  PyPosterior* p = as_posterior(obj);
  if (p == nullptr || p->borrow.state.load() < 0) raise_value_error("map_fit expects a Posterior");
  const SharedBorrow borrow(p->borrow);
  const std::vector<Prior> priors = p->posterior->priors();
  // The fit works on its own copies of model and priors, so the lock-free section reads nothing
  // that belongs to the Python object.
  std::optional<kr::sampling::posterior::PosteriorModel> model(*p->model);
  Result<kr::FitResult> fit = fail(Error::computation("MAP fit did not run"));
  run_interruptible([&] {
    fit = model->fit_map(kr::sampling::posterior::MapEstimateConfig{}, priors);
    // Frees the model copy while the interpreter lock is still released.
    model.reset();
  });
  if (!fit) raise_core_error("MAP fit failed: ", fit.error());
  return fit_result_to_py(std::move(*fit));
}

}  // namespace

// Returns null for other types and for instances whose __init__ has not completed, whose storage
// holds no PyPosterior yet. The pointer is borrowed: it stays valid only while the caller keeps
// the Python object alive.
PyPosterior* as_posterior(nb::handle obj) {
  if (!nb::isinstance<PyPosterior>(obj) || !nb::inst_ready(obj)) return nullptr;
  return nb::inst_ptr<PyPosterior>(obj);
}

void register_posterior_class(nb::module_& m) {
  m.def("map_fit", &map_fit, param("posterior"), nb::sig("def map_fit(posterior)"),
        "Convenience wrapper: fit a Posterior (MAP) by minimizing negative log-posterior.");
  register_class<PyPosterior>(m, "Posterior", [](nb::module_& mod) {
    nb::class_<PyPosterior>(mod, "Posterior",
                            "Posterior wrapper: provides constrained and unconstrained log-density evaluation.\n\n"
                            "Notes:\n"
                            "- Uses the model's `nll`/`grad_nll`. For HistFactory, constraint terms are already "
                            "included\n"
                            "  in `nll` (pyhf parity baseline), and Posterior does not double-count them.",
                            nb::is_final())
        .def("__init__", &init_posterior, param("model"), nb::sig("def __init__(self, model) -> None"))
        .def(
            "dim",
            [](const PyPosterior& p) {
              // The methods that only read take a shared borrow and those that change priors an
              // exclusive one, held until the method returns. A new method must follow the same
              // split.
              const SharedBorrow b(p.borrow);
              return p.posterior->model().dim();
            },
            nb::sig("def dim(self) -> int"))
        .def(
            "parameter_names",
            [](const PyPosterior& p) {
              const SharedBorrow b(p.borrow);
              nb::list out;
              for (const std::string& n : p.names) out.append(nb::str(n.c_str()));
              return out;
            },
            nb::sig("def parameter_names(self) -> list[str]"))
        .def(
            "suggested_bounds",
            [](const PyPosterior& p) {
              const SharedBorrow b(p.borrow);
              nb::list out;
              for (const auto& [lo, hi] : p.bounds) out.append(nb::make_tuple(lo, hi));
              return out;
            },
            nb::sig("def suggested_bounds(self) -> list[tuple[float, float]]"))
        .def(
            "suggested_init",
            [](const PyPosterior& p) {
              const SharedBorrow b(p.borrow);
              // Asks the model each time, whereas names and bounds come from the copies made at
              // construction.
              return floats(p.posterior->model().parameter_init());
            },
            nb::sig("def suggested_init(self) -> list[float]"))
        .def(
            "clear_priors",
            [](PyPosterior& p) {
              const ExclusiveBorrow b(p.borrow);
              (void)p.posterior->set_priors(std::vector<Prior>(p.names.size(), Prior::flat()));
            },
            nb::sig("def clear_priors(self) -> None"))
        .def(
            "set_prior_flat",
            [](PyPosterior& p, nb::handle name_obj) {
              const ExclusiveBorrow b(p.borrow);
              const std::size_t i = lookup(p, arg_str(name_obj, "name"));
              set_prior(p, i, Prior::flat());
            },
            param("name"), nb::sig("def set_prior_flat(self, name) -> None"))
        .def(
            "set_prior_normal",
            [](PyPosterior& p, nb::handle name_obj, nb::handle center_obj, nb::handle width_obj) {
              const ExclusiveBorrow b(p.borrow);
              const std::string name = arg_str(name_obj, "name");
              const double center = arg_f64(center_obj, "center");
              const double width = arg_f64(width_obj, "width");
              // The name is looked up before the numbers are range-checked, so an unknown name
              // with a zero width is reported as an unknown name.
              const std::size_t i = lookup(p, name);
              if (!std::isfinite(center)) raise_value_error("Normal prior center must be finite");
              // The width divides the distance from the center in the normal kernel, so zero must
              // be refused; NaN and infinity fail isfinite.
              if (!(std::isfinite(width) && width > 0.0)) raise_value_error("Normal prior width must be finite and > 0");
              set_prior(p, i, Prior::normal(center, width));
            },
            param("name"), param("center"), param("width"),
            nb::sig("def set_prior_normal(self, name, center, width) -> None"))
        .def(
            "priors",
            [](const PyPosterior& p) {
              const SharedBorrow b(p.borrow);
              nb::dict out;
              const auto& priors = p.posterior->priors();
              for (std::size_t i = 0; i < p.names.size(); ++i) {
                nb::dict d;
                // Goes through the index map, as the setters do, so a name shows the same prior
                // that setting it by name would change.
                const Prior& pr = priors[p.index.at(p.names[i])];
                if (pr.is_normal()) {
                  d["type"] = "normal";
                  d["center"] = pr.center;
                  d["width"] = pr.width;
                } else {
                  // A flat prior has no center or width key, so callers should look at type first.
                  d["type"] = "flat";
                }
                out[nb::str(p.names[i].c_str())] = d;
              }
              return out;
            },
            nb::sig("def priors(self) -> dict"))
        .def(
            "logpdf",
            [](const PyPosterior& p, nb::handle theta) {
              const SharedBorrow b(p.borrow);
              const auto x = read_vec(p, theta, "theta");
              return value_or_raise(p.posterior->logpdf(x), "logpdf failed: ");
            },
            param("theta"), nb::sig("def logpdf(self, theta) -> float"))
        .def(
            "grad",
            [](const PyPosterior& p, nb::handle theta) {
              const SharedBorrow b(p.borrow);
              const auto x = read_vec(p, theta, "theta");
              return floats(value_or_raise(p.posterior->grad(x), "grad failed: "));
            },
            param("theta"), nb::sig("def grad(self, theta) -> list[float]"))
        .def(
            "to_unconstrained",
            [](const PyPosterior& p, nb::handle theta) {
              const SharedBorrow b(p.borrow);
              const auto x = read_vec(p, theta, "theta");
              // The transform's forward direction runs from unconstrained to constrained values,
              // hence inverse here and forward in to_constrained.
              return floats(p.posterior->transform().inverse(x));
            },
            param("theta"), nb::sig("def to_unconstrained(self, theta) -> list[float]"))
        .def(
            "to_constrained",
            [](const PyPosterior& p, nb::handle z) {
              const SharedBorrow b(p.borrow);
              const auto x = read_vec(p, z, "z");
              return floats(p.posterior->transform().forward(x));
            },
            param("z"), nb::sig("def to_constrained(self, z) -> list[float]"))
        .def(
            "logpdf_unconstrained",
            [](const PyPosterior& p, nb::handle z) {
              const SharedBorrow b(p.borrow);
              const auto x = read_vec(p, z, "z");
              // One evaluation yields the pair of log density and gradient. This method keeps the
              // first part and grad_unconstrained the second, so calling both from Python does the
              // work twice.
              return value_or_raise(p.posterior->logpdf_grad_unconstrained(x), "logpdf_unconstrained failed: ").first;
            },
            param("z"), nb::sig("def logpdf_unconstrained(self, z) -> float"))
        .def(
            "grad_unconstrained",
            [](const PyPosterior& p, nb::handle z) {
              const SharedBorrow b(p.borrow);
              const auto x = read_vec(p, z, "z");
              return floats(
                  value_or_raise(p.posterior->logpdf_grad_unconstrained(x), "grad_unconstrained failed: ").second);
            },
            param("z"), nb::sig("def grad_unconstrained(self, z) -> list[float]"));
  });
}

}  // namespace kr::py
