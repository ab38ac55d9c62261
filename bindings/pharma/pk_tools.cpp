// Pharmacometric tools from Python: average bioequivalence (average_be, be_power,
// be_sample_size), trial simulation (simulate_trial), the population-model diagnostics
// (pk_gof, pk_vpc, pk_npde) and the stepwise covariate search (scm). Every call keeps
// nothing; a core error is raised as ValueError with its display text. The long ones (scm,
// pk_vpc, pk_npde, simulate_trial, pk_gof) release the interpreter lock after copying their
// arguments and stay interruptible; the others run on the calling thread with the lock held.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "model_class.hpp"
#include "models/pk_keywords.hpp"
#include "pharma/population_args.hpp"
#include "platform/number_text.hpp"
#include "pharma/tools/bioequivalence.hpp"
#include "pharma/tools/diagnostics.hpp"
#include "pharma/tools/scm.hpp"
#include "pharma/tools/trial_simulation.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace ph = kr::pharma;
namespace pk = kr::models::pk;

// Unwraps a core result at the language boundary: an error becomes a Python ValueError, a value is
// moved out rather than copied. The function falls through to the dereference after the check, so
// it relies on raise_value_error throwing and not returning.
template <class T>
T value_or_raise(kr::Result<T> r) {
  if (!r) raise_value_error(r.error().display());
  return std::move(*r);
}

// The match is exact and case-sensitive: "2X2" or "Parallel" raises, unlike the model and
// relationship words further down, which are lowercased first.
ph::BeDesign parse_design(const std::string& word) {
  if (word == "2x2") return ph::BeDesign::Crossover2x2;
  if (word == "3x3") return ph::BeDesign::Crossover3x3;
  if (word == "parallel") return ph::BeDesign::Parallel;
  raise_value_error("design must be '2x2', '3x3', or 'parallel'");
}

// Accepts a tuple of exactly two items; a list such as [0.8, 1.25] is a type error. The order of
// the two numbers is not checked here, so (1.25, 0.8) goes on to the core as given.
std::pair<double, double> arg_limits(nb::handle obj) {
  if (!PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) != 2) {
    raise_arg_type_error("limits", "expected a tuple of two floats, got " + py_type_name(obj));
  }
  // PyTuple_GET_ITEM does no checking of its own and returns a borrowed reference. The type and
  // size test above is what makes indexes 0 and 1 valid, and the caller's tuple keeps both items
  // alive during the conversion.
  const double lower = arg_f64(nb::handle(PyTuple_GET_ITEM(obj.ptr(), 0)), "limits");
  const double upper = arg_f64(nb::handle(PyTuple_GET_ITEM(obj.ptr(), 1)), "limits");
  return {lower, upper};
}

// Shared by average_be and two of the test hooks, so a key renamed or dropped here changes the
// result of each of them. It creates Python objects and must run with the interpreter lock held.
nb::dict be_result_to_py(const ph::BeResult& r) {
  nb::dict d;
  d["geometric_mean_ratio"] = r.geometric_mean_ratio;
  d["ci_lower"] = r.ci_lower;
  d["ci_upper"] = r.ci_upper;
  d["pe_log"] = r.pe_log;
  d["se_log"] = r.se_log;
  d["df"] = r.df;
  d["t_lower"] = r.t_lower;
  d["t_upper"] = r.t_upper;
  d["p_lower"] = r.p_lower;
  d["p_upper"] = r.p_upper;
  // The name comes back as a string_view, which need not end in a null character, so the Python
  // string is built from pointer and length.
  const std::string_view c = ph::conclusion_name(r.conclusion);
  d["conclusion"] = nb::str(c.data(), c.size());
  return d;
}

// Converts the Python arguments first, then hands plain C++ values to a worker, and builds the
// result dict back on the calling thread. Nothing inside the worker's lambda touches a Python
// object.
nb::dict average_be_py(nb::handle test_obj, nb::handle ref_obj, nb::handle alpha_obj, nb::handle limits_obj,
                       nb::handle design_obj) {
  std::vector<double> test = arg_f64_seq(test_obj, "test_values");
  std::vector<double> ref = arg_f64_seq(ref_obj, "ref_values");
  ph::BeConfig config;
  config.alpha = arg_f64(alpha_obj, "alpha");
  config.limits = arg_limits(limits_obj);
  config.design = parse_design(arg_str(design_obj, "design"));
  // The worker indexes ref with positions taken from test's size, so unequal lengths must be
  // refused before it starts; a shorter ref would otherwise be read past its end.
  if (test.size() != ref.size()) raise_value_error("test_values and ref_values must have the same length");
  // The crossover's table and its fit take seconds at millions of pairs and look for no
  // cancel: on a worker that Ctrl-C leaves behind.
  auto result = run_detached([test = std::move(test), ref = std::move(ref), config] {
    // Pairs as a two-sequence, two-period crossover: the first n/2 pairs Reference then
    // Test, the rest Test then Reference.
    const std::size_t n = test.size();
    // The table is built from the lambda's own captured copies. The caller's frame can be gone
    // while this still runs, so a capture by reference here would dangle.
    ph::BeData data;
    for (std::size_t i = 0; i < n; ++i) {
      // Integer division puts the odd pair in the second sequence: with n = 5, n / 2 is 2, so
      // pairs 0 and 1 get sequence 0 and pairs 2, 3 and 4 get sequence 1. A single pair lands in
      // sequence 1, leaving sequence 0 empty.
      const std::uint64_t seq = i < n / 2 ? 0 : 1;
      const bool ref_first = seq == 0;
      for (std::uint64_t period = 1; period <= 2; ++period) {
        // True when the period and the sequence agree. Sequence 0 gives reference in period 1 and
        // test in period 2; sequence 1 gives test in period 1 (true == false) and reference in
        // period 2 (false == false).
        const bool is_ref = (period == 1) == ref_first;
        // Subjects are numbered from 1, sequences from 0 and periods from 1. The five columns must
        // grow together, since one row is the same position in each of them; n pairs make 2n rows.
        data.subject.push_back(i + 1);
        data.sequence.push_back(seq);
        data.period.push_back(period);
        // Treatment is coded 0 for reference and 1 for test. This code and the value chosen on the
        // next line depend on the same flag, so they must change together.
        data.treatment.push_back(is_ref ? 0 : 1);
        // The values are stored as they came, with no logarithm taken here, so the caller has to
        // pass observations that are already on the log scale.
        data.log_value.push_back(is_ref ? ref[i] : test[i]);
      }
    }
    return ph::average_be(data, config);
  });
  // The result is unwrapped only after the worker is done, on the thread that may raise Python
  // exceptions and create the dict.
  return be_result_to_py(value_or_raise(std::move(result)));
}

// Builds the settings shared by be_power and be_sample_size. Arguments are converted in the order
// written, which decides which of several bad ones is reported.
ph::BePowerConfig power_config(nb::handle cv, nb::handle gmr, std::optional<nb::handle> target, nb::handle alpha,
                               nb::handle design) {
  ph::BePowerConfig c;
  c.cv = arg_f64(cv, "cv");
  c.gmr = arg_f64(gmr, "gmr");
  // be_power has no target argument and passes nullopt; the field then keeps the default of
  // BePowerConfig.
  if (target) c.target_power = arg_f64(*target, "target_power");
  c.alpha = arg_f64(alpha, "alpha");
  c.design = parse_design(arg_str(design, "design"));
  return c;
}

// n_total is converted ahead of the other arguments, so a bad count is reported before a bad cv or
// design word.
double be_power_py(nb::handle n_total, nb::handle cv, nb::handle gmr, nb::handle alpha, nb::handle design) {
  const std::uint64_t n = arg_u64(n_total, "n_total");
  const ph::BePowerConfig c = power_config(cv, gmr, std::nullopt, alpha, design);
  return value_or_raise(ph::be_power(n, c));
}

// The inverse question to be_power: the target power is given and the size is returned.
// achieved_power is reported next to it because sizes are whole numbers, so the power reached need
// not equal the target.
nb::dict be_sample_size_py(nb::handle cv, nb::handle gmr, nb::handle target, nb::handle alpha, nb::handle design) {
  const ph::BePowerConfig c = power_config(cv, gmr, target, alpha, design);
  const ph::BeSampleSizeResult r = value_or_raise(ph::be_sample_size(c));
  nb::dict d;
  d["n_per_sequence"] = r.n_per_sequence;
  d["n_total"] = r.n_total;
  d["achieved_power"] = r.achieved_power;
  return d;
}

// With `interruptible`, Ctrl-C is looked for every 4096 rows (a million rows take seconds).
nb::list rows_to_py(const std::vector<std::vector<double>>& rows, bool interruptible = false) {
  nb::list out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The test hits at rows 4095, 8191 and so on, so a result of fewer than 4096 rows is converted
    // without a check. PyErr_CheckSignals runs the pending Python signal handlers; when one
    // raises, the error is already set, and python_error carries it out through the C++ frames.
    if (interruptible && i % 4096 == 4095 && PyErr_CheckSignals() != 0) throw nb::python_error();
    out.append(floats_to_py(rows[i]));
  }
  return out;
}

// Works in a fixed order: convert the arguments, resolve the two keywords, estimate memory, run
// the core, convert the result. A wrongly typed argument is therefore reported ahead of an unknown
// pk_model or error_model word.
nb::dict simulate_trial_py(nb::handle n_subjects, nb::handle dose_obj, nb::handle obs_times, nb::handle pk_model,
                           nb::handle theta, nb::handle omega, nb::handle sigma, nb::handle error_model,
                           nb::handle bioavailability, nb::handle seed) {
  ph::TrialConfig c;
  c.n_subjects = arg_u64(n_subjects, "n_subjects");
  const double dose = arg_f64(dose_obj, "dose");
  c.obs_times = arg_f64_seq(obs_times, "obs_times");
  // Kept as text for now and matched after the remaining conversions, as is error_word below.
  const std::string model_word = arg_str(pk_model, "pk_model");
  c.theta = arg_f64_seq(theta, "theta");
  c.omega = arg_f64_seq(omega, "omega");
  c.sigma = arg_f64(sigma, "sigma");
  const std::string error_word = arg_str(error_model, "error_model");
  const double f = arg_f64(bioavailability, "bioavailability");
  c.seed = arg_u64(seed, "seed");
  // Three models are offered here and the words are case-sensitive, whereas the diagnostics accept
  // six and ignore case. '1cpt_iv', valid for pk_gof, is refused here.
  if (model_word == "1cpt_oral") c.pk_model = ph::PkModelType::OneCompartmentOral;
  else if (model_word == "2cpt_iv") c.pk_model = ph::PkModelType::TwoCompartmentIv;
  else if (model_word == "2cpt_oral") c.pk_model = ph::PkModelType::TwoCompartmentOral;
  else raise_value_error("pk_model must be '1cpt_oral', '2cpt_iv', or '2cpt_oral'");
  if (error_word == "additive") c.error_model.kind = ph::TrialErrorKind::Additive;
  else if (error_word == "proportional") c.error_model.kind = ph::TrialErrorKind::Proportional;
  else raise_value_error("error_model must be 'additive' or 'proportional'");
  // Bioavailability belongs to the oral route. With '2cpt_iv' the value of f does not enter the
  // simulation, though it must still convert to a float.
  const pk::DoseRoute route =
      c.pk_model == ph::PkModelType::TwoCompartmentIv ? pk::DoseRoute::iv_bolus() : pk::DoseRoute::oral(f);
  // Exactly one dose is given, at time 0. A repeated regimen cannot be expressed through this
  // function's arguments.
  c.dosing.push_back({0.0, dose, route});
  // The Python lists of the result come on top of the core's (a float object and a list slot
  // per value): refused before anything is drawn when both cannot fit.
  if (auto ok = ph::check_trial_memory(c.n_subjects, c.obs_times.size(), ph::pk_model_type_params(c.pk_model), 32);
      !ok) {
    raise_value_error(ok.error().display());
  }
  // The lambda borrows c by reference, so c has to stay alive and unchanged until the core has
  // finished. Both a refused configuration and a failed simulation come back as an error result
  // and are raised here.
  const ph::TrialResult r = value_or_raise(run_interruptible([&] { return ph::simulate_trial(c); }));
  nb::dict d;
  // Rows grow with the number of subjects, so these two conversions look for Ctrl-C; without it a
  // large trial could not be stopped once the core had returned.
  d["concentrations"] = rows_to_py(r.concentrations, true);
  d["individual_params"] = rows_to_py(r.individual_params, true);
  d["auc"] = floats_to_py(r.auc);
  d["cmax"] = floats_to_py(r.cmax);
  d["tmax"] = floats_to_py(r.tmax);
  d["ctrough"] = floats_to_py(r.ctrough);
  return d;
}

// ---- diagnostics ---------------------------------------------------------------------------

ph::PkModelKind parse_pk_model_kind(const std::string& text) {
  // Case is folded first, so '2CPT_IV' and '2cpt_iv' select the same model.
  const std::string word = ascii_lower(text);
  if (word == "1cpt_oral") return ph::PkModelKind::OneCptOral;
  if (word == "1cpt_iv") return ph::PkModelKind::OneCptIv;
  if (word == "2cpt_iv") return ph::PkModelKind::TwoCptIv;
  if (word == "2cpt_oral") return ph::PkModelKind::TwoCptOral;
  if (word == "3cpt_iv") return ph::PkModelKind::ThreeCptIv;
  if (word == "3cpt_oral") return ph::PkModelKind::ThreeCptOral;
  raise_value_error("model must be one of: '1cpt_oral', '1cpt_iv', '2cpt_iv', '2cpt_oral', '3cpt_iv', '3cpt_oral'");
}

// The arguments shared by the three diagnostics, converted in signature order.
struct ModelArgs {
  std::vector<double> times;
  std::vector<double> y;
  std::vector<std::uint64_t> subject_idx;
  // Stays 0 for pk_gof, which takes no subject count and uses the number of eta rows instead.
  std::uint64_t n_subjects = 0;
  // The model and error words are held as text, so an unknown word is reported only after the
  // function's arguments have been converted.
  std::string model;
  std::vector<double> doses;
  double bioavailability = 1.0;
  std::vector<double> theta;
  std::string error_word;
  double sigma = 0.1;
  // Empty when Python passes None, which is different from an explicit 0.0.
  std::optional<double> sigma_add;
};

// Converts the arguments that come before eta or omega_matrix in the Python signatures. Callers
// convert that matrix next and then call convert_error, so with several bad arguments the first
// one in signature order is reported.
void convert_head(ModelArgs& a, nb::handle times, nb::handle y, nb::handle subject_idx,
                  std::optional<nb::handle> n_subjects, nb::handle model, nb::handle doses, nb::handle f,
                  nb::handle theta) {
  a.times = arg_f64_seq(times, "times");
  a.y = arg_f64_seq(y, "y");
  a.subject_idx = arg_u64_seq(subject_idx, "subject_idx");
  // pk_vpc and pk_npde pass a count; pk_gof passes nullopt. The count is checked at once, before
  // it is used to size anything such as the per-subject dose list.
  if (n_subjects) {
    a.n_subjects = arg_u64(*n_subjects, "n_subjects");
    check_subject_count(a.n_subjects);
  }
  a.model = arg_str(model, "model");
  a.doses = arg_f64_seq(doses, "doses");
  a.bioavailability = arg_f64(f, "bioavailability");
  a.theta = arg_f64_seq(theta, "theta");
}

// Separate from convert_head because the matrix argument, which differs between the diagnostics,
// is converted between the two calls.
void convert_error(ModelArgs& a, nb::handle error_model, nb::handle sigma, nb::handle sigma_add) {
  a.error_word = arg_str(error_model, "error_model");
  a.sigma = arg_f64(sigma, "sigma");
  a.sigma_add = arg_opt_f64(sigma_add, "sigma_add");
}

// Returns one dict per observation record from the core, in the core's order. The random effects
// are supplied by the caller as eta rows, so nothing is simulated and there is no seed.
nb::list pk_gof_py(nb::handle times, nb::handle y, nb::handle subject_idx, nb::handle model, nb::handle doses,
                   nb::handle f, nb::handle theta, nb::handle eta_obj, nb::handle error_model, nb::handle sigma,
                   nb::handle sigma_add) {
  ModelArgs a;
  convert_head(a, times, y, subject_idx, std::nullopt, model, doses, f, theta);
  const std::vector<std::vector<double>> eta = arg_f64_rows(eta_obj, "eta");
  convert_error(a, error_model, sigma, sigma_add);
  const ph::PkModelKind kind = parse_pk_model_kind(a.model);
  const pk::ErrorModel em = parse_error_model(a.error_word, a.sigma, a.sigma_add, ScaleCheck::Finite);
  // The eta matrix defines the number of subjects here, so doses are matched against its row
  // count. a.doses is moved from and must not be read after this line; the core gets dose_list.
  const std::vector<double> dose_list = broadcast_doses(std::move(a.doses), eta.size());
  // Everything the lambda uses is borrowed from this frame, including a, eta and dose_list, so
  // they must outlive the run.
  const auto rows = value_or_raise(run_interruptible(
      [&] { return ph::gof_pk(kind, a.times, a.y, a.subject_idx, dose_list, a.bioavailability, a.theta, eta, em); }));
  nb::list out;
  std::uint64_t made = 0;
  for (const ph::GofRecord& r : rows) {
    // A row costs a dict and seven values, so long data sets take noticeable time after the core
    // returns; counting the rows lets Ctrl-C stop this loop too.
    check_signals_every(++made);
    nb::dict d;
    d["subject"] = r.subject;
    d["time"] = r.time;
    d["dv"] = r.dv;
    d["pred"] = r.pred;
    d["ipred"] = r.ipred;
    d["iwres"] = r.iwres;
    d["cwres"] = r.cwres;
    out.append(d);
  }
  return out;
}

// Model keyword, error model, doses and Omega of pk_vpc and pk_npde, in that order.
struct Population {
  // data.omega points at this member, so a filled Population must not be copied or moved: the
  // pointer would still refer to the old object. That is why build_population fills one in place
  // instead of returning it.
  ph::OmegaMatrix omega;
  std::vector<double> doses;
  ph::PopulationData data;
};

// Expects a to have gone through both convert_head and convert_error. Afterwards a.doses has been
// moved from; the other fields of a are still intact.
void build_population(Population& p, ModelArgs& a, const std::vector<std::vector<double>>& omega_rows) {
  p.data.kind = parse_pk_model_kind(a.model);
  p.data.error_model = parse_error_model(a.error_word, a.sigma, a.sigma_add, ScaleCheck::Finite);
  // Stored in p before data takes it below, so the dose list lives as long as the data that refers
  // to it. The subject count used is the one already checked in convert_head.
  p.doses = broadcast_doses(std::move(a.doses), a.n_subjects);
  p.omega = omega_from_rows(omega_rows, "omega_matrix");
  p.data.times = a.times;
  p.data.y = a.y;
  p.data.subject_idx = a.subject_idx;
  p.data.n_subjects = a.n_subjects;
  p.data.doses = p.doses;
  p.data.bioavailability = a.bioavailability;
  p.data.theta = a.theta;
  // Must be the address of p's own matrix and not of a local one, because the core reads it after
  // this function has returned.
  p.data.omega = &p.omega;
}

// Simulation settings are converted after the model arguments but before build_population, so a
// badly typed n_sim is reported before an unknown model word or an unusable Omega.
nb::dict pk_vpc_py(nb::handle times, nb::handle y, nb::handle subject_idx, nb::handle n_subjects, nb::handle model,
                   nb::handle doses, nb::handle f, nb::handle theta, nb::handle omega_matrix, nb::handle error_model,
                   nb::handle sigma, nb::handle sigma_add, nb::handle n_sim, nb::handle quantiles, nb::handle n_bins,
                   nb::handle seed, nb::handle pi_level) {
  ModelArgs a;
  convert_head(a, times, y, subject_idx, n_subjects, model, doses, f, theta);
  const std::vector<std::vector<double>> omega_rows = arg_f64_rows(omega_matrix, "omega_matrix");
  convert_error(a, error_model, sigma, sigma_add);
  ph::VpcConfig config;
  config.n_sim = arg_u64(n_sim, "n_sim");
  // None leaves the default quantiles of VpcConfig in place; an explicit empty list is passed on
  // as an empty list.
  if (!quantiles.is_none()) config.quantiles = arg_f64_seq(quantiles, "quantiles");
  config.n_bins = arg_u64(n_bins, "n_bins");
  config.seed = arg_u64(seed, "seed");
  config.pi_level = arg_f64(pi_level, "pi_level");
  // Declared in this frame and filled by reference, since it holds a pointer into itself. It must
  // stay in scope until the core call below has finished.
  Population p;
  build_population(p, a, omega_rows);
  const ph::VpcResult r = value_or_raise(run_interruptible([&] { return ph::vpc_pk(p.data, config); }));
  nb::list bins;
  for (const ph::VpcBin& b : r.bins) {
    nb::dict d;
    d["time"] = b.time;
    d["n_obs"] = b.n_obs;
    d["obs_quantiles"] = floats_to_py(b.obs_quantiles);
    d["sim_pi_lower"] = floats_to_py(b.sim_pi_lower);
    d["sim_pi_median"] = floats_to_py(b.sim_pi_median);
    d["sim_pi_upper"] = floats_to_py(b.sim_pi_upper);
    bins.append(d);
  }
  nb::dict out;
  out["bins"] = bins;
  // Taken from the result and not from the argument, so a caller who passed None can still see
  // which quantiles the bins refer to.
  out["quantiles"] = floats_to_py(r.quantiles);
  out["n_sim"] = r.n_sim;
  return out;
}

// Prepares its input with the same three helpers as pk_vpc, so a change in them affects both. The
// two differ in their settings and in the result: one record per entry of the core's list plus an
// overall mean and variance.
nb::dict pk_npde_py(nb::handle times, nb::handle y, nb::handle subject_idx, nb::handle n_subjects, nb::handle model,
                    nb::handle doses, nb::handle f, nb::handle theta, nb::handle omega_matrix, nb::handle error_model,
                    nb::handle sigma, nb::handle sigma_add, nb::handle n_sim, nb::handle seed) {
  ModelArgs a;
  convert_head(a, times, y, subject_idx, n_subjects, model, doses, f, theta);
  const std::vector<std::vector<double>> omega_rows = arg_f64_rows(omega_matrix, "omega_matrix");
  convert_error(a, error_model, sigma, sigma_add);
  ph::NpdeConfig config;
  config.n_sim = arg_u64(n_sim, "n_sim");
  config.seed = arg_u64(seed, "seed");
  Population p;
  build_population(p, a, omega_rows);
  // p and config are borrowed by the lambda; p also keeps the Omega matrix alive that p.data
  // points to.
  const ph::NpdeResult r = value_or_raise(run_interruptible([&] { return ph::npde_pk(p.data, config); }));
  nb::list records;
  // The keys made once, not once per record.
  const nb::str subject("subject"), time("time"), dv("dv"), percentile("percentile"), npde("npde");
  for (const ph::NpdeRecord& rec : r.records) {
    nb::dict d;
    d[subject] = rec.subject;
    d[time] = rec.time;
    d[dv] = rec.dv;
    d[percentile] = rec.percentile;
    d[npde] = rec.npde;
    records.append(d);
  }
  nb::dict out;
  out["records"] = records;
  out["mean"] = r.mean;
  out["variance"] = r.variance;
  return out;
}

// ---- covariate search ----------------------------------------------------------------------

ph::ScmRelationship parse_relationship(const std::string& text) {
  // The lowered word is also the one quoted in the error, so 'Linear' is reported as 'linear'.
  const std::string word = ascii_lower(text);
  if (word == "power") return ph::ScmRelationship::Power;
  if (word == "proportional") return ph::ScmRelationship::Proportional;
  if (word == "exponential") return ph::ScmRelationship::Exponential;
  raise_value_error("Unknown relationship '" + word + "'. Use 'power', 'proportional', or 'exponential'.");
}

// One format for the selected, forward, backward and skipped lists of scm, so Python code can
// treat their entries alike.
nb::dict scm_step_to_py(const ph::ScmStep& s) {
  nb::dict d;
  // Built from pointer and length, so the text is carried over whole whatever characters it holds.
  d["name"] = nb::str(s.name.data(), s.name.size());
  d["param_index"] = s.param_index;
  const std::string_view rel = ph::scm_relationship_name(s.relationship);
  d["relationship"] = nb::str(rel.data(), rel.size());
  d["delta_ofv"] = s.delta_ofv;
  d["p_value"] = s.p_value;
  d["coefficient"] = s.coefficient;
  d["included"] = s.included;
  return d;
}

nb::list scm_steps_to_py(const std::vector<ph::ScmStep>& steps) {
  nb::list out;
  for (const ph::ScmStep& s : steps) out.append(scm_step_to_py(s));
  return out;
}

// Median of the per-subject values (mean of the two middle ones for an even count).
double median_of(std::vector<double> v) {
  // v is a copy, so sorting it leaves the caller's list in subject order, which scm_py still needs
  // for the candidates. The values must be free of NaN, for which std::sort has no valid ordering.
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // Needs at least one value, because an empty list would index position n / 2 - 1 with n = 0. For
  // 50, 60, 80, 90 the two middle entries are v[1] and v[2], giving 70; for 1, 3, 10 it is v[1] =
  // 3.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Runs in stages: convert the arguments, check covariates and indexes, reduce each covariate to
// one value per subject, pair it with the parameters as candidates, then let the core search. The
// checks must come before the reduction, which indexes its vectors without bounds tests.
nb::dict scm_py(nb::handle times_obj, nb::handle y_obj, nb::handle subject_obj, nb::handle n_subjects_obj,
                nb::handle covariates_obj, nb::handle names_obj, nb::handle dose_obj, nb::handle f_obj,
                nb::handle error_model, nb::handle sigma, nb::handle sigma_add, nb::handle theta_obj,
                nb::handle omega_obj, nb::handle param_names_obj, nb::handle relationships_obj,
                nb::handle forward_alpha, nb::handle backward_alpha, nb::handle max_outer_iter,
                nb::handle max_inner_iter, nb::handle tol, nb::handle rel_tol) {
  const std::vector<double> times = arg_f64_seq(times_obj, "times");
  const std::vector<double> y = arg_f64_seq(y_obj, "y");
  const std::vector<std::uint64_t> subject_idx = arg_u64_seq(subject_obj, "subject_idx");
  const std::uint64_t n_subjects = arg_u64(n_subjects_obj, "n_subjects");
  // Checked before n_subjects sizes any vector below, so an absurd count is turned down ahead of
  // the allocation.
  check_subject_count(n_subjects);
  const std::vector<std::vector<double>> covariates = arg_f64_rows(covariates_obj, "covariates");
  const std::vector<std::string> names = arg_str_seq(names_obj, "covariate_names");
  const double dose = arg_f64(dose_obj, "dose");
  const double f = arg_f64(f_obj, "bioavailability");
  const std::string error_word = arg_str(error_model, "error_model");
  const double sigma_v = arg_f64(sigma, "sigma");
  const std::optional<double> sigma_add_v = arg_opt_f64(sigma_add, "sigma_add");
  const std::vector<double> theta_init = arg_f64_seq(theta_obj, "theta_init");
  const std::vector<double> omega_init = arg_f64_seq(omega_obj, "omega_init");
  // These names only label the candidates. Their position decides which parameter is meant:
  // renaming the first entry does not move the effect to another parameter.
  std::vector<std::string> param_names =
      param_names_obj.is_none() ? std::vector<std::string>{"CL", "V", "Ka"} : arg_str_seq(param_names_obj, "param_names");
  // Left empty when None is given, in which case each covariate gets the power relationship.
  std::optional<std::vector<std::string>> relationships;
  if (!relationships_obj.is_none()) relationships = arg_str_seq(relationships_obj, "relationships");
  ph::ScmEstimator settings;
  settings.forward_alpha = arg_f64(forward_alpha, "forward_alpha");
  settings.backward_alpha = arg_f64(backward_alpha, "backward_alpha");
  settings.config.max_outer_iter = arg_u32(max_outer_iter, "max_outer_iter");
  settings.config.max_inner_iter = arg_u32(max_inner_iter, "max_inner_iter");
  settings.config.tol = arg_f64(tol, "tol");
  settings.config.rel_tol = arg_f64(rel_tol, "rel_tol");

  const pk::ErrorModel em = parse_error_model(error_word, sigma_v, sigma_add_v);
  // omega_init holds the diagonal alone, so the search starts from a matrix without correlations.
  // The vector is called omega_sd where a test hook passes it to the same function.
  const ph::OmegaMatrix omega = value_or_raise(ph::OmegaMatrix::from_diagonal(omega_init));
  // names[k] is read next to covariates[k] from here on, in the error messages as well as in the
  // candidate names.
  if (covariates.size() != names.size()) raise_value_error("covariates and covariate_names must have the same length");
  for (std::size_t k = 0; k < covariates.size(); ++k) {
    // Covariates arrive with one value per observation, not per subject, because they are looked
    // up below by observation index.
    if (covariates[k].size() != times.size()) {
      raise_value_error("covariate '" + names[k] + "' has " + std::to_string(covariates[k].size()) +
                        " values, expected " + std::to_string(times.size()) + " (n_obs)");
    }
    // The reference is a median: the values are sorted, which needs them comparable.
    for (std::size_t i = 0; i < covariates[k].size(); ++i) {
      // Every value is checked, including those at later observations that the search does not
      // use, so a NaN anywhere in the column is refused.
      if (!std::isfinite(covariates[k][i])) {
        raise_value_error("covariate '" + names[k] + "' value " + std::to_string(i) + " must be finite, got " +
                          kr::platform::plain_float(covariates[k][i]));
      }
    }
  }
  // The per-subject values need every subject index in range and one per observation, and
  // a median needs at least one subject.
  if (!covariates.empty()) {
    // With no subjects the per-subject list would be empty and median_of would read outside it.
    // Without covariates no median is taken, and a count of 0 is left to the core.
    if (n_subjects == 0) raise_value_error("n_subjects must be >= 1 when covariates are given");
    check_subject_count(n_subjects);
    // The positions collected in first are positions in subject_idx but are used to index a
    // covariate column of times.size() values; equal lengths keep them inside it.
    if (subject_idx.size() != times.size()) {
      raise_value_error("subject_idx has " + std::to_string(subject_idx.size()) + " entries, expected " +
                        std::to_string(times.size()) + " (n_obs)");
    }
    for (std::size_t i = 0; i < subject_idx.size(); ++i) {
      // Indexes are zero-based, so with 3 subjects the valid ones are 0, 1 and 2. The loop below
      // writes first[subject_idx[i]] unchecked and depends on this test.
      if (subject_idx[i] >= n_subjects) {
        raise_value_error("subject_idx[" + std::to_string(i) + "] = " + std::to_string(subject_idx[i]) +
                          " is out of range for " + std::to_string(n_subjects) + " subjects");
      }
    }
  }
  // First observation of every subject (n_obs when it has none).
  std::vector<std::size_t> first(covariates.empty() ? 0 : n_subjects, times.size());
  // Walks backwards so that the earliest observation writes last and wins. For subject_idx 0, 0, 1
  // the writes are first[1] = 2, first[0] = 1, first[0] = 0. The condition compares before
  // decrementing, so the unsigned index stops cleanly at zero and an empty list is skipped.
  for (std::size_t i = subject_idx.size(); i-- > 0;) {
    // Without covariates first is empty and the indexes have not been checked, so they must not be
    // used here.
    if (!first.empty()) first[subject_idx[i]] = i;
  }
  std::vector<ph::CovariateCandidate> candidates;
  // The model searched has three parameters, so candidates are made for indexes 0 to 2 at most.
  // Names beyond the third are ignored; a shorter list restricts the search to the leading
  // parameters.
  const std::size_t n_params = std::min<std::size_t>(param_names.size(), 3);
  for (std::size_t k = 0; k < covariates.size(); ++k) {
    // The list may be shorter than the covariates: with three covariates and ["exponential"], the
    // first is exponential and the other two fall back to power. Entries past the last covariate
    // are not parsed, so a wrong word there goes unreported.
    const ph::ScmRelationship rel = relationships && k < relationships->size()
                                        ? parse_relationship((*relationships)[k])
                                        : ph::ScmRelationship::Power;
    std::vector<double> per_subject(n_subjects);
    // A covariate counts as constant within a subject: the value at the subject's first
    // observation is taken and later ones are not used. An entry of first equal to times.size()
    // marks a subject without observations and must not be used as an index.
    for (std::size_t s = 0; s < n_subjects; ++s) per_subject[s] = first[s] < times.size() ? covariates[k][first[s]] : 0.0;
    const double reference = median_of(per_subject);
    for (std::size_t p = 0; p < n_params; ++p) {
      // Two covariates and three parameters give six candidates, ordered by covariate and then by
      // parameter, with names such as WT_on_CL. The candidates of one covariate share its values,
      // median and relationship and differ in name and parameter index.
      candidates.push_back({names[k] + "_on_" + param_names[p], p, per_subject, reference, rel});
    }
  }
  // The arguments, candidates and settings are borrowed from this frame for the whole search, so
  // they must not be changed or released before it returns.
  const ph::ScmResult r = value_or_raise(run_interruptible([&] {
    return ph::run_scm_1cpt_oral(settings, times, y, subject_idx, n_subjects, dose, f, em, theta_init, omega,
                                 candidates);
  }));
  nb::dict out;
  out["selected"] = scm_steps_to_py(r.selected);
  out["forward_trace"] = scm_steps_to_py(r.forward_trace);
  out["backward_trace"] = scm_steps_to_py(r.backward_trace);
  out["base_ofv"] = r.base_ofv;
  out["final_ofv"] = r.final_ofv;
  // The length of the trace, so it counts the recorded steps whether or not their included flag is
  // set; the number of covariates kept is the length of selected.
  out["n_forward_steps"] = r.forward_trace.size();
  out["n_backward_steps"] = r.backward_trace.size();
  out["theta"] = floats_to_py(r.theta);
  // Converted without the Ctrl-C check, as the matrix has one row per random effect and not one
  // per subject.
  out["omega"] = rows_to_py(r.omega.to_matrix());
  out["base_converged"] = r.base_converged;
  out["skipped"] = scm_steps_to_py(r.skipped);
  return out;
}

}  // namespace

// The param entries must follow the order of the C++ parameters, as nanobind matches them by
// position. Defaults appear twice, once in param(...) and once in the nb::sig text shown to Python
// users; only the former takes effect, so a change has to be made in both.
void register_pk_tools(nb::module_& m) {
  m.def("average_be", &average_be_py, param("test_values"), param("ref_values"), nb::kw_only(),
        param("alpha") = 0.05, param("limits") = nb::make_tuple(0.8, 1.25), param("design") = "2x2",
        nb::sig("def average_be(test_values, ref_values, *, alpha=0.05, limits=..., design=\"2x2\")"),
        "Average bioequivalence (TOST) analysis from paired log-scale observations.\n\n"
        "Constructs a 2x2 crossover BeData from paired test/reference observations\n"
        "and runs the Two One-Sided Tests (TOST) procedure.");
  // The target power is not an argument here, since the power is what is computed; be_sample_size
  // below takes it instead.
  m.def("be_power", &be_power_py, param("n_total"), nb::kw_only(), param("cv") = 0.30, param("gmr") = 0.95,
        param("alpha") = 0.05, param("design") = "2x2",
        nb::sig("def be_power(n_total, *, cv=0.30, gmr=0.95, alpha=0.05, design=\"2x2\")"),
        "Compute power of a bioequivalence study for a given total sample size.");
  m.def("be_sample_size", &be_sample_size_py, nb::kw_only(), param("cv") = 0.30, param("gmr") = 0.95,
        param("target_power") = 0.80, param("alpha") = 0.05, param("design") = "2x2",
        nb::sig("def be_sample_size(*, cv=0.30, gmr=0.95, target_power=0.80, alpha=0.05, design=\"2x2\")"),
        "Compute minimum sample size to achieve target power for a bioequivalence study.");
  // Every argument is keyword-only, which is what allows the required theta, omega and sigma to
  // follow pk_model with its default.
  m.def("simulate_trial", &simulate_trial_py, nb::kw_only(), param("n_subjects"), param("dose"), param("obs_times"),
        param("pk_model") = "1cpt_oral", param("theta"), param("omega"), param("sigma"),
        param("error_model") = "proportional", param("bioavailability") = 1.0, param("seed") = 42,
        nb::sig("def simulate_trial(*, n_subjects, dose, obs_times, pk_model=\"1cpt_oral\", theta, omega, sigma, "
                "error_model=\"proportional\", bioavailability=1.0, seed=42)"),
        "Simulate a single clinical trial with population PK parameters.");
  // sigma_add and quantiles default to None, which the binding reads as "not given" and not as a
  // number or an empty list.
  m.def("pk_vpc", &pk_vpc_py, param("times"), param("y"), param("subject_idx"), param("n_subjects"), nb::kw_only(),
        param("model") = "1cpt_oral", param("doses"), param("bioavailability") = 1.0, param("theta"),
        param("omega_matrix"), param("error_model") = "proportional", param("sigma") = 0.1,
        param("sigma_add") = nb::none(), param("n_sim") = 200, param("quantiles") = nb::none(),
        param("n_bins") = 10, param("seed") = 42, param("pi_level") = 0.90,
        nb::sig("def pk_vpc(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", doses, bioavailability=1.0, "
                "theta, omega_matrix, error_model=\"proportional\", sigma=0.1, sigma_add=None, n_sim=200, "
                "quantiles=None, n_bins=10, seed=42, pi_level=0.90)"),
        "Visual Predictive Check with PK model dispatch.");
  // Takes eta where pk_vpc and pk_npde take n_subjects and omega_matrix: the residuals need the
  // subjects' own effects, not a distribution to draw from.
  m.def("pk_gof", &pk_gof_py, param("times"), param("y"), param("subject_idx"), nb::kw_only(),
        param("model") = "1cpt_oral", param("doses"), param("bioavailability") = 1.0, param("theta"), param("eta"),
        param("error_model") = "proportional", param("sigma") = 0.1, param("sigma_add") = nb::none(),
        nb::sig("def pk_gof(times, y, subject_idx, *, model=\"1cpt_oral\", doses, bioavailability=1.0, theta, eta, "
                "error_model=\"proportional\", sigma=0.1, sigma_add=None)"),
        "Goodness-of-fit diagnostics with PK model dispatch.");
  m.def("pk_npde", &pk_npde_py, param("times"), param("y"), param("subject_idx"), param("n_subjects"),
        nb::kw_only(), param("model") = "1cpt_oral", param("doses"), param("bioavailability") = 1.0,
        param("theta"), param("omega_matrix"), param("error_model") = "proportional", param("sigma") = 0.1,
        param("sigma_add") = nb::none(), param("n_sim") = 1000, param("seed") = 42,
        nb::sig("def pk_npde(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", doses, bioavailability=1.0, "
                "theta, omega_matrix, error_model=\"proportional\", sigma=0.1, sigma_add=None, n_sim=1000, "
                "seed=42)"),
        "NPDE diagnostics with PK model dispatch.");
  // The backward level is stricter than the forward one. On one degree of freedom the chi-squared
  // cut is about 3.84 at 0.05 and about 6.63 at 0.01, so a covariate worth 5 points of objective
  // function can enter in the forward pass and be dropped in the backward pass.
  m.def("scm", &scm_py, param("times"), param("y"), param("subject_idx"), param("n_subjects"), param("covariates"),
        param("covariate_names"), nb::kw_only(), param("dose"), param("bioavailability") = 1.0,
        param("error_model") = "proportional", param("sigma") = 0.1, param("sigma_add") = nb::none(),
        param("theta_init"), param("omega_init"), param("param_names") = nb::none(),
        param("relationships") = nb::none(), param("forward_alpha") = 0.05, param("backward_alpha") = 0.01,
        param("max_outer_iter") = 100, param("max_inner_iter") = 20, param("tol") = 1e-4, param("rel_tol") = 1e-8,
        nb::sig("def scm(times, y, subject_idx, n_subjects, covariates, covariate_names, *, dose, "
                "bioavailability=1.0, error_model=\"proportional\", sigma=0.1, sigma_add=None, theta_init, "
                "omega_init, param_names=None, relationships=None, forward_alpha=0.05, backward_alpha=0.01, "
                "max_outer_iter=100, max_inner_iter=20, tol=1e-4, rel_tol=1e-8)"),
        "Stepwise Covariate Modeling (SCM) for 1-compartment oral PK model.\n\n"
        "Forward selection + backward elimination of covariate\u2013parameter\n"
        "relationships using \u0394OFV (\u03c7\u00b2(1) likelihood ratio test).");
}

#ifdef KR_PY_TEST_HOOKS
// Compiled only when KR_PY_TEST_HOOKS is defined. The hooks expose core functions to tests and
// take ordinary C++ types converted by nanobind, so they bypass the arg_ helpers and their error
// messages.
void register_pk_tools_test_hooks(nb::module_& m) {
  m.def("_test_pk_conc_model", [](const std::string& model, std::vector<double> theta, std::vector<double> eta,
                                  double dose, double f, double t) {
    const ph::PkModelKind kind = parse_pk_model_kind(model);
    const std::size_t n = ph::pk_model_kind_params(kind);
    // conc_model receives bare pointers and cannot see the lengths, so short vectors must be
    // refused here. Longer ones are accepted and just the leading n entries are required.
    if (theta.size() < n || eta.size() < n) raise_value_error("theta and eta need the kind's parameter count");
    return ph::conc_model(kind, theta.data(), eta.data(), dose, f, t);
  });
  m.def("_test_chi2_sf_1df", [](double x) { return ph::chi2_sf_1df(x); });
  m.def("_test_chi2_critical_1df", [](double alpha) { return ph::chi2_critical_1df(alpha); });
  m.def("_test_fit_cov_foce",
        [](std::vector<double> times, std::vector<double> y, std::vector<std::uint64_t> subject_idx,
           std::size_t n_subjects, std::vector<double> theta, std::vector<double> omega_sd,
           std::vector<std::vector<double>> values, std::vector<double> references, std::vector<std::string> relations,
           std::vector<std::size_t> params, double dose, double sigma, unsigned max_outer, unsigned max_inner,
           double tol) {
          ph::SubjectData subjects(n_subjects);
          // Groups the observations by subject as (time, value) pairs, keeping input order within
          // a subject. at() makes a bad index or a short y throw instead of reading outside the
          // vectors.
          for (std::size_t i = 0; i < times.size(); ++i) subjects.at(subject_idx.at(i)).emplace_back(times[i], y.at(i));
          std::vector<ph::CovariateCandidate> cands;
          for (std::size_t k = 0; k < values.size(); ++k) {
            // Unlike scm, this hook takes values and references ready-made: no first-observation
            // lookup and no median, so a test can fix both exactly.
            cands.push_back({"c" + std::to_string(k), params.at(k), values[k], references.at(k),
                             parse_relationship(relations.at(k))});
          }
          std::vector<const ph::CovariateCandidate*> active;
          // Pointers are taken in a second loop, once cands is complete. Taking them while it
          // still grows would leave them dangling whenever push_back reallocates.
          for (const auto& c : cands) active.push_back(&c);
          ph::ScmEstimator st;
          st.config.max_outer_iter = max_outer;
          st.config.max_inner_iter = max_inner;
          st.config.tol = tol;
          // Fits one fixed set of covariates with no selection, under a proportional error and a
          // bioavailability of 1.0. The inner value_or_raise reports an unusable omega_sd before
          // the fit starts.
          const auto r = value_or_raise(ph::fit_cov_foce(subjects, n_subjects, pk::ErrorModel::proportional(sigma), theta,
                                                         dose, 1.0, value_or_raise(ph::OmegaMatrix::from_diagonal(omega_sd)),
                                                         active, st));
          nb::dict d;
          d["theta"] = floats_to_py(r.theta);
          d["omega"] = rows_to_py(r.omega.to_matrix());
          d["ofv"] = r.ofv;
          return d;
        });
  m.def("_test_pk_percentile", [](std::vector<double> values, double p) { return ph::percentile(std::move(values), p); });
  m.def("_test_pk_residual_sd", [](const std::string& word, double sigma, std::optional<double> sigma_add, double f) {
    return ph::residual_sd(parse_error_model(word, sigma, sigma_add), f);
  });
  // Starts from a given estimate, standard error and degrees of freedom, so the two one-sided
  // tests can be checked without building a data table.
  m.def("_test_tost_from_pe_se", [](double pe, double se, double df, double alpha, double lower, double upper) {
    ph::BeConfig c;
    c.alpha = alpha;
    c.limits = {lower, upper};
    return be_result_to_py(value_or_raise(ph::tost_from_pe_se(c, pe, se, df)));
  });
  m.def("_test_average_be_data",
        [](std::vector<std::uint64_t> subject, std::vector<std::uint64_t> sequence, std::vector<std::uint64_t> period,
           std::vector<std::uint64_t> treatment, std::vector<double> log_value, double alpha, const std::string& design) {
          // The columns are passed on as given, so tests can supply tables that average_be never
          // builds, such as unbalanced or parallel ones. The limits keep the BeConfig default.
          ph::BeData d{std::move(subject), std::move(sequence), std::move(period), std::move(treatment),
                       std::move(log_value)};
          ph::BeConfig c;
          c.alpha = alpha;
          c.design = parse_design(design);
          return be_result_to_py(value_or_raise(ph::average_be(d, c)));
        });
  m.def("_test_virtual_population", [](std::vector<double> theta, std::vector<double> omega,
                                       std::optional<std::vector<double>> correlation, std::uint64_t n,
                                       std::uint64_t seed) {
    // Only the fields for the parameter distribution are set; the subject count and the seed go in
    // as separate arguments, so those in c keep their defaults. A correlation of None leaves
    // omega_correlation empty.
    ph::TrialConfig c;
    c.theta = std::move(theta);
    c.omega = std::move(omega);
    c.omega_correlation = std::move(correlation);
    return rows_to_py(value_or_raise(ph::generate_virtual_population(c, n, seed)));
  });
}
#endif

}  // namespace kr::py
