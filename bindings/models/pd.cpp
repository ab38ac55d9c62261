// Pharmacodynamic models from Python: emax_predict, emax_nll, sigmoid_emax_predict,
// sigmoid_emax_nll, idr_simulate, idr_nll. Each call builds its model for this call only and
// keeps nothing; the two indirect-response calls integrate without the interpreter lock and
// stop on Ctrl-C, the others run on the calling thread with the lock held.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "model_class.hpp"
#include "models/pd/pd.hpp"
#include "pk_keywords.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace pd = kr::models::pd;
namespace pk = kr::models::pk;

// Carries effect-model calls from Python arguments to a dict of predictions or a single likelihood
// value. Each entry point first converts all its arguments in signature order, then creates the PD
// model, then the error model if it has one, and evaluates last; this order fixes which of several
// errors the caller sees. Failed Results from the core pass through value_or_raise, which puts the
// name of the model or call in front of the message. The indirect-response calls also pair their
// concentration times and values into a profile before integrating.
template <class T>
T value_or_raise(std::string_view phrase, kr::Result<T> r) {
  if (!r) raise_core_error(phrase, r.error());
  return std::move(*r);
}

// The error-model keywords, converted with the other arguments and turned into a model
// after the PD model is built. The numbers are checked here because the PD likelihoods do
// not check them (a zero sigma would give NaN); such errors carry no phrase.
struct ErrorArgs {
  // Kept as text until build, so an unknown word is reported only after the PD model has been
  // accepted.
  std::string word;
  double sigma = 0.0;
  // Empty when sigma_add is None; parse_error_model receives it in that state and decides whether
  // the chosen model can do without it.
  std::optional<double> sigma_add;

  // Members are initialised in the order they are declared, whatever the order written here. That
  // order is also the signature order, so moving a field would change which bad argument is
  // reported first.
  ErrorArgs(nb::handle word_obj, nb::handle sigma_obj, nb::handle sigma_add_obj)
      : word(arg_str(word_obj, "error_model")),
        sigma(arg_f64(sigma_obj, "sigma")),
        sigma_add(arg_opt_f64(sigma_add_obj, "sigma_add")) {}

  // Two stages can refuse the input: parse_error_model for the word, and validate for the numbers.
  // Callers run this after creating the PD model, so with both a bad ec50 and a bad sigma the
  // message is about ec50.
  pk::ErrorModel build() const {
    pk::ErrorModel em = parse_error_model(word, sigma, sigma_add);
    if (auto ok = em.validate(); !ok) raise_value_error(ok.error().display());
    return em;
  }
};

// Matching ignores case and treats '-' like '_', but is otherwise exact: "Inhibit-Loss" becomes
// "inhibit_loss" and gives InhibitLoss.
pd::IdrType parse_idr_type(const std::string& text) {
  std::string word = ascii_lower(text);
  for (char& c : word)
    if (c == '-') c = '_';
  // The numbered forms take a separator only with Roman numerals: "Type-I" becomes "type_i" and
  // matches, while "type-1" becomes "type_1" and matches nothing.
  if (word == "inhibit_production" || word == "type_i" || word == "type1") return pd::IdrType::InhibitProduction;
  if (word == "inhibit_loss" || word == "type_ii" || word == "type2") return pd::IdrType::InhibitLoss;
  if (word == "stimulate_production" || word == "type_iii" || word == "type3") {
    return pd::IdrType::StimulateProduction;
  }
  if (word == "stimulate_loss" || word == "type_iv" || word == "type4") return pd::IdrType::StimulateLoss;
  // Reached when no spelling matched. raise_value_error does not return, which is why the function
  // can end without a value.
  raise_value_error(
      "idr_type must be 'inhibit_production', 'inhibit_loss', 'stimulate_production', or 'stimulate_loss'");
}

// Shared by idr_simulate and idr_nll so that both report the same errors. The type text is read
// first, so an unknown type is reported before a bad rate.
pd::IndirectResponseModel idr_model(const std::string& type_text, double kin, double kout, double max_effect,
                                    double c50) {
  const pd::IdrType type = parse_idr_type(type_text);
  return value_or_raise("IndirectResponseModel: ",
                        pd::IndirectResponseModel::create(type, kin, kout, max_effect, c50));
}

// Pairs the two lists by position: times {0, 1} with values {5, 3} give {(0, 5), (1, 3)}. Order
// and values are not examined here, and two empty lists give an empty profile; judging those is
// left to the model.
std::vector<std::pair<double, double>> profile_from(const std::vector<double>& times,
                                                    const std::vector<double>& values) {
  // The loop below indexes values by the length of times, so without this check a shorter values
  // list would be read past its end.
  if (times.size() != values.size()) raise_value_error("conc_times and conc_values must have the same length");
  std::vector<std::pair<double, double>> profile;
  profile.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) profile.emplace_back(times[i], values[i]);
  return profile;
}

// Evaluates the curve one concentration at a time and returns the predictions in input order,
// along with the parameters used. An empty conc gives an empty list, but the parameters are still
// checked by create.
nb::dict emax_predict_py(nb::handle e0_obj, nb::handle emax_obj, nb::handle ec50_obj, nb::handle conc_obj) {
  const double e0 = arg_f64(e0_obj, "e0");
  const double emax = arg_f64(emax_obj, "emax");
  const double ec50 = arg_f64(ec50_obj, "ec50");
  const std::vector<double> conc = arg_f64_seq(conc_obj, "conc");
  const pd::EmaxModel model = value_or_raise("EmaxModel: ", pd::EmaxModel::create(e0, emax, ec50));
  // The two phase marks enclose just the evaluation: conversion and model creation lie before the
  // first, building the Python result after the second. Code added here should stay on the right
  // side of them.
  mark_phase(detail::CallPhase::work);
  std::vector<double> predictions;
  predictions.reserve(conc.size());
  for (const double c : conc) predictions.push_back(model.predict(c));
  mark_phase(detail::CallPhase::result);
  nb::dict out;
  out["predictions"] = floats_to_py(predictions);
  out["e0"] = e0;
  out["emax"] = emax;
  out["ec50"] = ec50;
  return out;
}

// Returns the bare likelihood value rather than a dict. Whatever nll refuses about conc, obs or
// the error model is raised with the phrase "emax_nll: ".
double emax_nll_py(nb::handle e0_obj, nb::handle emax_obj, nb::handle ec50_obj, nb::handle conc_obj,
                   nb::handle obs_obj, nb::handle error_model, nb::handle sigma, nb::handle sigma_add) {
  const double e0 = arg_f64(e0_obj, "e0");
  const double emax = arg_f64(emax_obj, "emax");
  const double ec50 = arg_f64(ec50_obj, "ec50");
  const std::vector<double> conc = arg_f64_seq(conc_obj, "conc");
  const std::vector<double> obs = arg_f64_seq(obs_obj, "obs");
  // Only converts the three keywords; the word and the numbers are judged in build, two lines
  // down.
  const ErrorArgs error_args(error_model, sigma, sigma_add);
  const pd::EmaxModel model = value_or_raise("EmaxModel: ", pd::EmaxModel::create(e0, emax, ec50));
  const pk::ErrorModel em = error_args.build();
  return value_or_raise("emax_nll: ", model.nll(conc, obs, em));
}

// Same steps as emax_predict with gamma added, which is also echoed in the result.
nb::dict sigmoid_emax_predict_py(nb::handle e0_obj, nb::handle emax_obj, nb::handle ec50_obj, nb::handle gamma_obj,
                                 nb::handle conc_obj) {
  const double e0 = arg_f64(e0_obj, "e0");
  const double emax = arg_f64(emax_obj, "emax");
  const double ec50 = arg_f64(ec50_obj, "ec50");
  const double gamma = arg_f64(gamma_obj, "gamma");
  const std::vector<double> conc = arg_f64_seq(conc_obj, "conc");
  const pd::SigmoidEmaxModel model =
      value_or_raise("SigmoidEmaxModel: ", pd::SigmoidEmaxModel::create(e0, emax, ec50, gamma));
  mark_phase(detail::CallPhase::work);
  // This model takes the whole vector in one call, unlike EmaxModel above, and returns plain
  // values, so there is no Result to unpack.
  const std::vector<double> predictions = model.predict(conc);
  mark_phase(detail::CallPhase::result);
  nb::dict out;
  out["predictions"] = floats_to_py(predictions);
  out["e0"] = e0;
  out["emax"] = emax;
  out["ec50"] = ec50;
  out["gamma"] = gamma;
  return out;
}

// Differs from emax_nll in the extra gamma and in the phrases put before errors:
// "SigmoidEmaxModel: " for refused parameters, "sigmoid_emax_nll: " for a failed evaluation.
double sigmoid_emax_nll_py(nb::handle e0_obj, nb::handle emax_obj, nb::handle ec50_obj, nb::handle gamma_obj,
                           nb::handle conc_obj, nb::handle obs_obj, nb::handle error_model, nb::handle sigma,
                           nb::handle sigma_add) {
  const double e0 = arg_f64(e0_obj, "e0");
  const double emax = arg_f64(emax_obj, "emax");
  const double ec50 = arg_f64(ec50_obj, "ec50");
  const double gamma = arg_f64(gamma_obj, "gamma");
  const std::vector<double> conc = arg_f64_seq(conc_obj, "conc");
  const std::vector<double> obs = arg_f64_seq(obs_obj, "obs");
  const ErrorArgs error_args(error_model, sigma, sigma_add);
  const pd::SigmoidEmaxModel model =
      value_or_raise("SigmoidEmaxModel: ", pd::SigmoidEmaxModel::create(e0, emax, ec50, gamma));
  const pk::ErrorModel em = error_args.build();
  return value_or_raise("sigmoid_emax_nll: ", model.nll(conc, obs, em));
}

// All conversion and the checks on type, parameters and profile lengths happen before the
// integration starts, so these errors are raised while the lock is still held.
nb::dict idr_simulate_py(nb::handle type_obj, nb::handle kin_obj, nb::handle kout_obj, nb::handle max_effect_obj,
                         nb::handle c50_obj, nb::handle conc_times_obj, nb::handle conc_values_obj,
                         nb::handle output_times_obj, nb::handle r0_obj) {
  const std::string type_text = arg_str(type_obj, "idr_type");
  const double kin = arg_f64(kin_obj, "kin");
  const double kout = arg_f64(kout_obj, "kout");
  const double max_effect = arg_f64(max_effect_obj, "max_effect");
  const double c50 = arg_f64(c50_obj, "c50");
  const std::vector<double> conc_times = arg_f64_seq(conc_times_obj, "conc_times");
  const std::vector<double> conc_values = arg_f64_seq(conc_values_obj, "conc_values");
  const std::vector<double> output_times = arg_f64_seq(output_times_obj, "output_times");
  // None leaves this empty, and it is handed on like that: the model, not the binding, settles
  // what a missing r0 means.
  const std::optional<double> r0 = arg_opt_f64(r0_obj, "r0");
  const pd::IndirectResponseModel model = idr_model(type_text, kin, kout, max_effect, c50);
  // The lambda below captures the profile by reference, so it has to be a named local that lives
  // until the run is over.
  const auto profile = profile_from(conc_times, conc_values);
  // Millions of output times take seconds of integration: without the lock, stopped by Ctrl-C.
  const std::vector<double> response =
      value_or_raise("idr_simulate: ", run_interruptible([&] { return model.simulate(profile, output_times, r0); }));
  nb::dict out;
  // These are the requested times as given, so entry i of the response belongs to entry i here.
  out["times"] = floats_to_py(output_times);
  out["response"] = floats_to_py(response);
  // Comes from the model, which was created without r0, so passing an r0 does not change the
  // reported baseline.
  out["baseline"] = model.baseline();
  return out;
}

// The likelihood counterpart of idr_simulate, with observations in place of output times. Errors
// surface in this order: argument types, idr_type, model parameters, error model, profile lengths,
// then the likelihood itself.
double idr_nll_py(nb::handle type_obj, nb::handle kin_obj, nb::handle kout_obj, nb::handle max_effect_obj,
                  nb::handle c50_obj, nb::handle conc_times_obj, nb::handle conc_values_obj, nb::handle obs_times_obj,
                  nb::handle obs_values_obj, nb::handle error_model, nb::handle sigma, nb::handle sigma_add,
                  nb::handle r0_obj) {
  const std::string type_text = arg_str(type_obj, "idr_type");
  const double kin = arg_f64(kin_obj, "kin");
  const double kout = arg_f64(kout_obj, "kout");
  const double max_effect = arg_f64(max_effect_obj, "max_effect");
  const double c50 = arg_f64(c50_obj, "c50");
  const std::vector<double> conc_times = arg_f64_seq(conc_times_obj, "conc_times");
  const std::vector<double> conc_values = arg_f64_seq(conc_values_obj, "conc_values");
  const std::vector<double> obs_times = arg_f64_seq(obs_times_obj, "obs_times");
  const std::vector<double> obs_values = arg_f64_seq(obs_values_obj, "obs_values");
  const ErrorArgs error_args(error_model, sigma, sigma_add);
  const std::optional<double> r0 = arg_opt_f64(r0_obj, "r0");
  const pd::IndirectResponseModel model = idr_model(type_text, kin, kout, max_effect, c50);
  const pk::ErrorModel em = error_args.build();
  const auto profile = profile_from(conc_times, conc_values);
  // The lambda touches only C++ values converted above. It must stay that way, since it runs
  // without the interpreter lock and may not use Python objects; the Result is turned into an
  // exception only after the run has returned.
  return value_or_raise("idr_nll: ", run_interruptible([&] { return model.nll(profile, obs_times, obs_values, em, r0); }));
}

}  // namespace

// Names and defaults are written twice, once in the param entries that take effect and once in the
// nb::sig text that Python shows. A change to one, such as the default sigma of 0.05, has to be
// made in the other too.
void register_pd(nb::module_& m) {
  m.def("emax_predict", &emax_predict_py, param("e0"), param("emax"), param("ec50"), param("conc"),
        nb::sig("def emax_predict(e0, emax, ec50, conc)"));
  // Arguments after nb::kw_only must be passed by name, so a sixth positional argument is refused
  // instead of being read as error_model.
  m.def("emax_nll", &emax_nll_py, param("e0"), param("emax"), param("ec50"), param("conc"), param("obs"),
        nb::kw_only(), param("error_model") = "additive", param("sigma") = 0.05, param("sigma_add") = nb::none(),
        nb::sig("def emax_nll(e0, emax, ec50, conc, obs, *, error_model=\"additive\", sigma=0.05, sigma_add=None)"));
  m.def("sigmoid_emax_predict", &sigmoid_emax_predict_py, param("e0"), param("emax"), param("ec50"), param("gamma"),
        param("conc"), nb::sig("def sigmoid_emax_predict(e0, emax, ec50, gamma, conc)"));
  m.def("sigmoid_emax_nll", &sigmoid_emax_nll_py, param("e0"), param("emax"), param("ec50"), param("gamma"),
        param("conc"), param("obs"), nb::kw_only(), param("error_model") = "additive", param("sigma") = 0.05,
        param("sigma_add") = nb::none(),
        nb::sig("def sigmoid_emax_nll(e0, emax, ec50, gamma, conc, obs, *, error_model=\"additive\", sigma=0.05, "
                "sigma_add=None)"));
  m.def("idr_simulate", &idr_simulate_py, param("idr_type"), param("kin"), param("kout"), param("max_effect"),
        param("c50"), param("conc_times"), param("conc_values"), param("output_times"), nb::kw_only(),
        param("r0") = nb::none(),
        nb::sig("def idr_simulate(idr_type, kin, kout, max_effect, c50, conc_times, conc_values, output_times, *, "
                "r0=None)"));
  // The C++ function takes its handles by position, so the params here must keep the order of
  // idr_nll_py's parameters; a swap would still compile, as all of them are nb::handle.
  m.def("idr_nll", &idr_nll_py, param("idr_type"), param("kin"), param("kout"), param("max_effect"), param("c50"),
        param("conc_times"), param("conc_values"), param("obs_times"), param("obs_values"), nb::kw_only(),
        param("error_model") = "additive", param("sigma") = 0.05, param("sigma_add") = nb::none(),
        param("r0") = nb::none(),
        nb::sig("def idr_nll(idr_type, kin, kout, max_effect, c50, conc_times, conc_values, obs_times, obs_values, "
                "*, error_model=\"additive\", sigma=0.05, sigma_add=None, r0=None)"));
}

}  // namespace kr::py
