/*
 * Turns the Python `regimens` and `iov` arguments into the core's dosing regimens and occasion
 * spec. parse_regimens compares the list length with the subject count, then has read_regimen read
 * one entry at a time; that one converts the events, asks dose_route for the route of each, and
 * hands the finished list to the core builder. parse_iov_spec reads its three keys and ties the
 * occasion rows to the subject count. No state is kept between calls, and the first misfit raises.
 */
#include "pharma/population_args_regimens.hpp"

#include <optional>
#include <string>
#include <utility>

#include "convert.hpp"
#include "errors.hpp"
#include "models/pk_keywords.hpp"
#include "pharma/nlme_records.hpp"

namespace kr::py {

namespace {

namespace pk = kr::models::pk;

bool is_dict(nb::handle h) { return PyDict_Check(h.ptr()); }
bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }

bool is_bolus_word(const std::string& w) { return w == "bolus" || w == "ivbolus" || w == "iv_bolus"; }
bool is_infusion_word(const std::string& w) { return w == "infusion" || w == "ivinfusion" || w == "iv_infusion"; }

// The route of one event: `route` as looked up in the event (absent: nothing), `duration` the
// event's own duration when it has one.
pk::DoseRoute dose_route(nb::handle event, const std::optional<nb::object>& route,
                         const std::optional<double>& duration, const std::string& model, double bioavailability) {
  // The comparison is exact and case matters: "2cpt_iv" gives a bolus, while "2cpt_oral" falls
  // through to an oral dose with the call's bioavailability.
  if (!route) {
    if (model == "1cpt_iv" || model == "2cpt_iv" || model == "3cpt_iv") return pk::DoseRoute::iv_bolus();
    return pk::DoseRoute::oral(bioavailability);
  }
  // In the string form the route's parameters sit beside it in the event; in the dict form further
  // down they sit inside the route dict.
  if (PyUnicode_Check(route->ptr())) {
    const std::string word = ascii_lower(arg_str(*route, "route"));
    if (word == "oral") {
      // The event's own value wins over the default: with 0.8 passed in, an event holding 0.5 is
      // given 0.5, and an event without the key 0.8.
      std::optional<nb::object> f = dict_lookup(event, "bioavailability");
      return pk::DoseRoute::oral(f ? arg_f64(*f, "bioavailability") : bioavailability);
    }
    if (is_bolus_word(word)) return pk::DoseRoute::iv_bolus();
    if (is_infusion_word(word)) {
      if (!duration) raise_value_error("infusion route requires 'duration' in event dict");
      return pk::DoseRoute::infusion(*duration);
    }
    raise_value_error("Unknown route '" + word + "'. Use iv_bolus/oral/infusion.");
  }
  if (is_dict(*route)) {
    const std::string word = ascii_lower(arg_str(dict_required(*route, "type", "route dict missing 'type'"), "type"));
    if (word == "oral") {
      std::optional<nb::object> f = dict_lookup(*route, "bioavailability");
      return pk::DoseRoute::oral(f ? arg_f64(*f, "bioavailability") : bioavailability);
    }
    if (is_bolus_word(word)) return pk::DoseRoute::iv_bolus();
    if (is_infusion_word(word)) {
      // Here the duration must be in the route dict itself; one given on the event does not stand
      // in for it.
      return pk::DoseRoute::infusion(
          arg_f64(dict_required(*route, "duration", "infusion route missing 'duration'"), "duration"));
    }
    raise_value_error("Unknown route type '" + word + "'. Use iv_bolus/oral/infusion.");
  }
  // A route that is present but neither a string nor a dict, such as a number, ends here. The
  // raising helper does not return, so no value is needed after it.
  raise_value_error("route must be string or dict {'type', ...}");
}

pk::DosingRegimen read_regimen(nb::handle entry, const std::string& model, double bioavailability) {
  if (!is_dict(entry)) raise_value_error("each regimen must be a dict");
  nb::object events = dict_required(entry, "events", "each regimen dict must include 'events'");
  // PyList_Check accepts list and its subclasses, so a tuple of events is refused.
  if (!is_list(events)) raise_value_error("'events' must be a list of event dicts");
  std::vector<pk::DosingEvent> out;
  walk_list(events, [&](nb::handle event) {
    if (!is_dict(event)) raise_value_error("each dosing event must be a dict");
    pk::DosingEvent e;
    e.time = arg_f64(dict_required(event, "time", "event missing 'time'"), "time");
    e.amount = arg_f64(dict_required(event, "amount", "event missing 'amount'"), "amount");
    const std::optional<nb::object> route = dict_lookup(event, "route");
    std::optional<double> duration;
    // The duration is converted whenever the key is found, before the route is known, so a value
    // that cannot be converted fails the event even when its dose is oral.
    if (std::optional<nb::object> d = dict_lookup(event, "duration")) duration = arg_f64(*d, "duration");
    e.route = dose_route(event, route, duration, model, bioavailability);
    out.push_back(e);
  });
  // The builder sees all events of one subject together, an empty list included, and its result is
  // tested before it is dereferenced.
  auto regimen = pk::DosingRegimen::from_events(std::move(out));
  if (!regimen) raise_value_error("invalid regimen: " + regimen.error().display());
  return std::move(*regimen);
}

// Indices: a negative or too large integer is a value of the wrong kind, raised as TypeError
// naming the key (the kit raises an unnamed OverflowError).
std::vector<std::size_t> read_indices(nb::handle obj, const char* key) {
  try {
    const std::vector<std::uint64_t> v = arg_u64_seq(obj, key);
    // The braces pick the vector's range constructor, which converts each 64-bit value to
    // std::size_t.
    return {v.begin(), v.end()};
  } catch (nb::python_error& e) {
    // Only the overflow is reworded; any other Python error goes on to the caller unchanged.
    if (!e.matches(PyExc_OverflowError)) throw;
    raise_arg_type_error(key, "expected non-negative integers below 2**64");
  }
}

}  // namespace

std::vector<pk::DosingRegimen> parse_regimens(nb::handle regimens, std::uint64_t n_subjects, const std::string& model,
                                              double bioavailability) {
  // PyList_GET_SIZE does not check the type, so the caller must already have established that
  // `regimens` is a list. The length test comes before any entry is read: 2 regimens for 3
  // subjects fail whatever they contain.
  const auto n = static_cast<std::uint64_t>(PyList_GET_SIZE(regimens.ptr()));
  if (n != n_subjects) {
    raise_value_error("regimens length (" + std::to_string(n) + ") must equal n_subjects (" +
                      std::to_string(n_subjects) + ")");
  }
  std::vector<pk::DosingRegimen> out;
  walk_list(regimens, [&](nb::handle entry) { out.push_back(read_regimen(entry, model, bioavailability)); });
  return out;
}

kr::pharma::IovSpec parse_iov_spec(nb::handle iov, std::uint64_t n_subjects) {
  kr::pharma::IovSpec spec;
  spec.param_indices =
      read_indices(dict_required(iov, "param_indices", "IOV dict missing 'param_indices'"), "param_indices");
  spec.occasion_start_times = arg_f64_rows(
      dict_required(iov, "occasion_start_times", "IOV dict missing 'occasion_start_times'"), "occasion_start_times");
  spec.omega_iov_init =
      arg_f64_seq(dict_required(iov, "omega_iov_init", "IOV dict missing 'omega_iov_init'"), "omega_iov_init");
  // Only the outer length is compared, one row of start times per subject. The row lengths, and
  // the indices against the initial omegas, are not compared here.
  if (spec.occasion_start_times.size() != n_subjects) {
    raise_value_error("IOV occasion_start_times length (" + std::to_string(spec.occasion_start_times.size()) +
                      ") != n_subjects (" + std::to_string(n_subjects) + ")");
  }
  return spec;
}

}  // namespace kr::py
