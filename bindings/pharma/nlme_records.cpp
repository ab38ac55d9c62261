/*
 * Turns the list and dict arguments of the population fits into C++ covariate, trajectory and
 * transform records, and refuses wrong shapes with a Python exception. The parsers walk their list
 * with walk_list, fetch keys through dict_required or dict_lookup, convert the values with the
 * arg_ readers, and compare lengths with the subject or theta count. No state is kept between
 * calls: a parser fills a local vector and returns it, so an exception midway leaves no partial
 * result. The outer argument's type is not tested by the parsers, so None and non-lists must be
 * sorted out before calling them.
 */
#include "pharma/nlme_records.hpp"

#include <utility>

#include "models/pk_keywords.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace ph = kr::pharma;

bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }
bool is_dict(nb::handle h) { return PyDict_Check(h.ptr()); }

std::string length_text(std::uint64_t n) { return std::to_string(n); }

// "power" (with "exponent", 0.75 when absent), "exponential", "proportional" or "categorical";
// false for any other word.
bool read_relationship(nb::handle dict, const std::string& word, ph::CovariateRelationship& out) {
  // The comparison is case-sensitive; both callers lower the word first, which is why "Power" from
  // Python still matches.
  if (word == "power") {
    out.kind = ph::CovariateRelationshipKind::Power;
    // The exponent is looked up for the power form only; with the other words an "exponent" key in
    // the dict is ignored.
    const std::optional<nb::object> e = dict_lookup(dict, "exponent");
    out.exponent = e ? arg_f64(*e, "exponent") : 0.75;
  } else if (word == "exponential") {
    out.kind = ph::CovariateRelationshipKind::Exponential;
  } else if (word == "proportional") {
    out.kind = ph::CovariateRelationshipKind::Proportional;
  } else if (word == "categorical") {
    out.kind = ph::CovariateRelationshipKind::Categorical;
  } else {
    return false;
  }
  return true;
}

// A float from a tuple element without raising: false when it does not read as one.
bool quiet_float(nb::handle h, double& out) {
  // PyFloat_AsDouble returns -1.0 both for a genuine -1.0 and on failure, so only the pending
  // Python error tells them apart. That error is cleared because the caller goes on to try another
  // form and must not run with an exception set.
  const double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

// A two-element tuple that converts, such as (24, 68.5), is taken directly. Anything else falls
// through to the dict form, so ("a", 1), a three-element tuple and the list [24, 68.5] all end in
// the same ValueError, whatever the conversion error was.
std::pair<double, double> read_point(nb::handle point) {
  if (PyTuple_Check(point.ptr()) && PyTuple_GET_SIZE(point.ptr()) == 2) {
    double t = 0.0, v = 0.0;
    if (quiet_float(PyTuple_GET_ITEM(point.ptr(), 0), t) && quiet_float(PyTuple_GET_ITEM(point.ptr(), 1), v)) {
      return {t, v};
    }
  }
  if (!is_dict(point)) {
    raise_value_error("trajectory point must be (time, value) tuple or {'time':..., 'value':...}");
  }
  const double t = arg_f64(dict_required(point, "time", "trajectory point missing 'time'"), "time");
  const double v = arg_f64(dict_required(point, "value", "trajectory point missing 'value'"), "value");
  return {t, v};
}

bool is_log_normal_word(const std::string& w) { return w == "lognormal" || w == "log_normal" || w == "log-normal"; }
bool is_logit_normal_word(const std::string& w) {
  return w == "logitnormal" || w == "logit_normal" || w == "logit-normal";
}

}  // namespace

std::optional<nb::object> dict_lookup(nb::handle dict, const char* key) {
  nb::str name(key);
  // A null result means either an absent key or a failed lookup (for example an error raised while
  // comparing keys), so the error indicator decides. The pointer is a borrowed reference;
  // nb::borrow takes a reference of its own, which keeps the value alive if later Python code
  // changes the dict.
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), name.ptr());
  if (v == nullptr) {
    if (PyErr_Occurred()) throw nb::python_error();
    return std::nullopt;
  }
  return nb::borrow(v);
}

nb::object dict_required(nb::handle dict, const char* key, const char* missing) {
  std::optional<nb::object> v = dict_lookup(dict, key);
  if (!v) raise_value_error(missing);
  return std::move(*v);
}

std::uint64_t u64_arg(nb::handle obj, const char* arg) { return count_arg(arg_u64, obj, arg); }

void check_list_or_none(nb::handle obj, const char* arg) {
  if (!obj.is_none() && !is_list(obj)) {
    raise_type_error(std::string(arg) + " must be a list or None, got " + py_type_name(obj));
  }
}

void check_dict_or_none(nb::handle obj, const char* arg) {
  if (!obj.is_none() && !is_dict(obj)) {
    raise_type_error(std::string(arg) + " must be a dict or None, got " + py_type_name(obj));
  }
}

std::vector<ph::CovariateSpec> parse_covariates(nb::handle list, std::uint64_t n_subjects) {
  std::vector<ph::CovariateSpec> out;
  walk_list(list, [&](nb::handle d) {
    if (!is_dict(d)) raise_value_error("each covariate must be a dict");
    ph::CovariateSpec c;
    // The index is only read as a non-negative count; no theta size is at hand here to compare it
    // with.
    c.param_idx = static_cast<std::size_t>(
        u64_arg(dict_required(d, "param_idx", "covariate dict missing 'param_idx'"), "param_idx"));
    c.values = arg_f64_seq(dict_required(d, "values", "covariate dict missing 'values'"), "values");
    // One value per subject is required: [70, 80] with three subjects raises "covariate values
    // length (2) != n_subjects (3)".
    if (c.values.size() != n_subjects) {
      raise_value_error("covariate values length (" + length_text(c.values.size()) + ") != n_subjects (" +
                        length_text(n_subjects) + ")");
    }
    c.reference = arg_f64(dict_required(d, "reference", "covariate dict missing 'reference'"), "reference");
    const std::string word = ascii_lower(
        arg_str(dict_required(d, "relationship", "covariate dict missing 'relationship'"), "relationship"));
    if (!read_relationship(d, word, c.relationship)) {
      raise_value_error("Unknown covariate relationship '" + word +
                        "'. Use 'power', 'exponential', 'proportional', or 'categorical'.");
    }
    out.push_back(std::move(c));
  });
  return out;
}

std::vector<ph::TimeVaryingCovariateSpec> parse_time_varying_covariates(nb::handle list, std::uint64_t n_subjects) {
  std::vector<ph::TimeVaryingCovariateSpec> out;
  walk_list(list, [&](nb::handle d) {
    if (!is_dict(d)) raise_value_error("each time-varying covariate must be a dict");
    ph::TimeVaryingCovariateSpec c;
    c.param_idx = static_cast<std::size_t>(
        u64_arg(dict_required(d, "param_idx", "time-varying covariate missing 'param_idx'"), "param_idx"));
    c.reference = arg_f64(dict_required(d, "reference", "time-varying covariate missing 'reference'"), "reference");
    const std::string word = ascii_lower(
        arg_str(dict_required(d, "relationship", "time-varying covariate missing 'relationship'"), "relationship"));
    if (!read_relationship(d, word, c.relationship)) {
      raise_value_error("Unknown time-varying covariate relationship '" + word +
                        "'. Use 'power', 'exponential', 'proportional', or 'categorical'.");
    }
    const std::optional<nb::object> interp = dict_lookup(d, "interpolation");
    // Only an absent key selects "locf"; a key present with the value None goes to arg_str like
    // any other value.
    const std::string how = interp ? ascii_lower(arg_str(*interp, "interpolation")) : "locf";
    if (how == "locf") {
      c.interpolation = ph::CovariateInterpolation::Locf;
    } else if (how == "linear") {
      c.interpolation = ph::CovariateInterpolation::Linear;
    } else {
      raise_value_error("Unknown interpolation '" + how + "'. Use 'locf' or 'linear'.");
    }
    nb::object traj = dict_required(d, "trajectories", "time-varying covariate missing 'trajectories'");
    if (!is_list(traj)) raise_value_error("'trajectories' must be a list of per-subject trajectories");
    // The outer length is compared before the walk, so a wrong subject count is reported ahead of
    // any bad point.
    const auto n = static_cast<std::uint64_t>(PyList_GET_SIZE(traj.ptr()));
    if (n != n_subjects) {
      raise_value_error("time-varying trajectories length (" + length_text(n) + ") != n_subjects (" +
                        length_text(n_subjects) + ")");
    }
    walk_list(traj, [&](nb::handle subject) {
      if (!is_list(subject)) {
        raise_value_error("each subject trajectory must be a list of (time, value) pairs or dict points");
      }
      // Points keep the order given and are neither sorted nor merged. With two subjects, [[(0,
      // 70), (24, 68)], []] gives trajectories of two and zero points; an empty one is accepted
      // here.
      ph::CovariateTrajectory points;
      walk_list(subject, [&](nb::handle point) { points.push_back(read_point(point)); });
      c.trajectories.push_back(std::move(points));
    });
    out.push_back(std::move(c));
  });
  return out;
}

std::vector<ph::RandomEffectTransform> parse_random_effect_transforms(nb::handle list, std::uint64_t n_theta) {
  // PyList_GET_SIZE does no type check, so the argument must already be known to be a list. There
  // must be one transform per theta, in theta order; an empty list passes only when n_theta is 0.
  const auto n = static_cast<std::uint64_t>(PyList_GET_SIZE(list.ptr()));
  if (n != n_theta) {
    raise_value_error("random_effect_transforms length (" + length_text(n) + ") must equal model dimension (" +
                      length_text(n_theta) + ")");
  }
  std::vector<ph::RandomEffectTransform> out;
  walk_list(list, [&](nb::handle item) {
    // A bare string can name only the log-normal transform, because the logit-normal one needs
    // bounds; "logit_normal" as a string is refused with a hint to use the dict form.
    if (PyUnicode_Check(item.ptr())) {
      const std::string word = ascii_lower(arg_str(item, "random_effect_transforms"));
      if (!is_log_normal_word(word)) {
        raise_value_error("Unknown transform '" + word + "'. Use 'lognormal' or a dict with type='logit_normal'.");
      }
      out.push_back(ph::RandomEffectTransform::log_normal());
    } else if (is_dict(item)) {
      const std::string word = ascii_lower(arg_str(dict_required(item, "type", "transform dict missing 'type'"), "type"));
      if (is_log_normal_word(word)) {
        out.push_back(ph::RandomEffectTransform::log_normal());
      } else if (is_logit_normal_word(word)) {
        // Neither bound has a default, so a dict without "lower" or "upper" raises its own
        // ValueError.
        const double lower = arg_f64(dict_required(item, "lower", "logit_normal transform missing 'lower'"), "lower");
        const double upper = arg_f64(dict_required(item, "upper", "logit_normal transform missing 'upper'"), "upper");
        out.push_back(ph::RandomEffectTransform::logit_normal(lower, upper));
      } else {
        raise_value_error("Unknown transform type '" + word + "'. Use 'lognormal' or 'logit_normal'.");
      }
    } else {
      raise_value_error("each random effect transform must be a string or dict {'type', ...}");
    }
  });
  return out;
}

void check_one_foce_option(bool time_varying, bool iov, bool transforms, bool regimens) {
  // Each flag counts as 0 or 1, so the sum is the number of options in use: none or one passes,
  // while iov with regimens gives 2 and raises.
  if (int{time_varying} + int{iov} + int{transforms} + int{regimens} > 1) {
    raise_value_error("Use only one of: time_varying_covariates, iov, random_effect_transforms, regimens.");
  }
}

void check_one_saem_option(bool covariates, bool time_varying, bool iov, bool transforms, bool regimens) {
  // Subject-level covariates count as an option here, so covariates with iov is refused; the FOCE
  // check has no such flag and cannot see that pairing.
  if (int{covariates} + int{time_varying} + int{iov} + int{transforms} + int{regimens} > 1) {
    raise_value_error("Use only one of: covariates, time_varying_covariates, iov, random_effect_transforms, "
                      "regimens.");
  }
}

}  // namespace kr::py
