// Bayesian trial design: the twelve functions on JSON documents of the beta-binomial and
// normal-normal families. Simulating calls run without the interpreter lock on copies of
// their texts and stay interruptible.
#include <deque>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "convert.hpp"
#include "design/api.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace kd = kr::design;

// Binds two families of trial-design functions to Python, with one template defining the same six
// functions for either family. A call copies its Python texts into std::string, runs the kd
// function for the family type F and passes the result through text_or_raise, which returns the
// text or raises ValueError with the core's error. Five of the six go through run_interruptible;
// the Markdown one calls the core directly. Names and signatures are built at run time, so kept
// stores them before m.def gets a pointer.
std::string text_or_raise(kd::TextResult r) {
  if (!r) raise_value_error(r.error());
  return std::move(*r);
}

// Function names and signatures stay alive for the life of the module.
const char* kept(std::string text) {
  // A deque growing at its end never moves the strings it already holds, so pointers handed out
  // earlier stay valid. A vector would move them as it grows, and short strings keep their
  // characters inside the moved object.
  static std::deque<std::string> texts;
  return texts.emplace_back(std::move(text)).c_str();
}

template <class F>
void register_family(nb::module_& m, const std::string& family) {
  // The prefix comes from the caller and F from the template argument, and nothing ties the two
  // together: "beta_binomial" gives beta_binomial_design_analyze_json whatever F is.
  const std::string analyze = family + "_design_analyze_json";
  const std::string oc = family + "_design_operating_characteristics_json";
  const std::string pp = family + "_design_posterior_predictive_json";
  const std::string ps = family + "_design_prior_sensitivity_json";
  const std::string report = family + "_design_report_json";
  const std::string markdown = family + "_design_report_markdown";
  m.def(
      kept(analyze),
      [](nb::handle spec, nb::handle observed) {
        const std::string s = arg_str(spec, "spec_json");
        const std::string o = arg_str(observed, "observed_json");
        // The inner lambda holds s and o by reference, so both must outlive the run; they do, as
        // locals of this body.
        return text_or_raise(run_interruptible([&] { return kd::analyze_json<F>(s, o); }));
      },
      param("spec_json"), param("observed_json"), nb::sig(kept("def " + analyze + "(spec_json, observed_json)")));
  m.def(
      kept(oc),
      [](nb::handle spec) {
        const std::string s = arg_str(spec, "spec_json");
        return text_or_raise(run_interruptible([&] { return kd::operating_characteristics_json<F>(s); }));
      },
      param("spec_json"), nb::sig(kept("def " + oc + "(spec_json)")));
  m.def(
      kept(pp),
      [](nb::handle spec, nb::handle observed) {
        const std::string s = arg_str(spec, "spec_json");
        const std::string o = arg_str(observed, "observed_json");
        return text_or_raise(run_interruptible([&] { return kd::posterior_predictive_json<F>(s, o); }));
      },
      param("spec_json"), param("observed_json"), nb::sig(kept("def " + pp + "(spec_json, observed_json)")));
  m.def(
      kept(ps),
      [](nb::handle spec, nb::handle observed, nb::handle campaign) {
        // Converted one statement at a time to fix the order: with several bad arguments, the
        // error is about the first in the signature.
        const std::string s = arg_str(spec, "spec_json");
        const std::string o = arg_str(observed, "observed_json");
        const std::string c = arg_str(campaign, "campaign_json");
        return text_or_raise(run_interruptible([&] { return kd::prior_sensitivity_json<F>(s, o, c); }));
      },
      param("spec_json"), param("observed_json"), param("campaign_json"),
      nb::sig(kept("def " + ps + "(spec_json, observed_json, campaign_json)")));
  m.def(
      kept(report),
      [](nb::handle spec, nb::handle observed, nb::handle campaign) {
        const std::string s = arg_str(spec, "spec_json");
        const std::string o = arg_str(observed, "observed_json");
        const std::string c = arg_str(campaign, "campaign_json");
        return text_or_raise(run_interruptible([&] { return kd::report_json<F>(s, o, c); }));
      },
      param("spec_json"), param("observed_json"), param("campaign_json"),
      nb::sig(kept("def " + report + "(spec_json, observed_json, campaign_json)")));
  m.def(
      kept(markdown),
      [](nb::handle report_obj) {
        const std::string r = arg_str(report_obj, "report_json");
        // No run_interruptible here: the interpreter lock stays held while the report is rendered.
        return text_or_raise(kd::report_markdown<F>(r));
      },
      param("report_json"), nb::sig(kept("def " + markdown + "(report_json)")));
}

}  // namespace

void register_design(nb::module_& m) {
  register_family<kd::BetaBinomialFamily>(m, "beta_binomial");
  register_family<kd::NormalNormalFamily>(m, "normal_normal");
}

}  // namespace kr::py
