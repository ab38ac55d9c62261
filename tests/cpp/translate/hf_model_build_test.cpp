// Building the binned model from workspace records: parameter order and defaults,
// StatError widths, ShapeSys constraints, the measurement configuration, warnings
// and validation errors.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "translate/hf_model_support.hpp"

namespace {

namespace pyhf = kr::translate::pyhf;
namespace hf = kr::models::histfactory;
using nlohmann::json;
using kr::test::hf::build;

// The null "data" matters only as a present key, since a normfactor carries no numbers. nlohmann
// turns a braced list into an object when each element is a pair starting with a string, so these
// lists become objects, not arrays.
json nf(const std::string& name) { return {{"name", name}, {"type", "normfactor"}, {"data", nullptr}}; }
json ns(const std::string& name, double hi, double lo) {
  return {{"name", name}, {"type", "normsys"}, {"data", {{"hi", hi}, {"lo", lo}}}};
}
// Serves shapefactor, staterror and shapesys alike. A shapefactor is given an empty list, because
// its number of parameters follows from the bins of the sample and not from its data.
json per_bin(const std::string& type, const std::string& name, std::vector<double> d) {
  return {{"name", name}, {"type", type}, {"data", d}};
}
json sample(const std::string& name, std::vector<double> data, json mods) {
  return {{"name", name}, {"data", data}, {"modifiers", mods}};
}
// Builds a complete workspace around the channels. The observations are filler, 1.0 in every bin,
// so tests that need missing or wrongly sized observations have to assemble their own JSON.
json workspace(json channels, json config = nullptr) {
  json obs = json::array();
  for (const auto& c : channels) {
    // The bin count is taken from the first sample alone. The empty check must come first:
    // indexing element 0 of an empty const JSON array is undefined behaviour. A channel without
    // samples gets an empty observation list.
    std::vector<double> d(c["samples"].empty() ? 0 : c["samples"][0]["data"].size(), 1.0);
    obs.push_back({{"name", c["name"]}, {"data", d}});
  }
  json ws = {{"channels", channels}, {"observations", obs}, {"measurements", json::array()}};
  // With no config the measurement list stays empty, and the model falls back to the POI "mu".
  // Tests relying on that must declare a modifier named "mu", or the build refuses the unused POI.
  if (!config.is_null()) ws["measurements"].push_back({{"name", "m"}, {"config", config}});
  return ws;
}

// Returns a reference into the model, so the model must outlive it. The search is linear and
// matches the full name, including a bin suffix such as "sf[1]".
const hf::Parameter& param(const hf::HistFactoryModel& m, const std::string& name) {
  for (const auto& p : m.parameters)
    if (p.name == name) return p;
  // ADD_FAILURE marks the test failed but goes on. FAIL and the ASSERT macros return from the
  // function without a value, so they cannot be used in one that returns a reference.
  ADD_FAILURE() << "no parameter " << name;
  // Static, so that the returned reference stays valid after the function ends and the caller's
  // remaining checks can still run.
  static hf::Parameter none;
  return none;
}

// Captures warnings of the model build for one test.
struct WarningLog {
  // Guards the lines while the sink appends. The tests read them without the lock, which is fine
  // only once the build has returned.
  std::mutex mu;
  std::vector<std::string> lines;
  WarningLog() {
    // The sink captures this, so the object has to stay where it is while the sink is installed;
    // the mutex member already rules out copying and moving.
    kr::platform::log::set_sink([this](kr::platform::log::Level lvl, std::string_view target, std::string_view msg) {
      std::lock_guard<std::mutex> lock(mu);
      // Other levels are dropped, so a test can count warnings exactly. The stored text is
      // "target: message", which is the form the expected strings use.
      if (lvl == kr::platform::log::Level::Warn) lines.push_back(std::string(target) + ": " + std::string(msg));
    });
  }
  // Replaces the sink with an empty one. Without this, a later log call would reach through the
  // captured pointer into a destroyed object. A sink that was set earlier is not put back.
  ~WarningLog() { kr::platform::log::set_sink({}); }
};

TEST(HfModelBuild, ParameterOrderDefaultsAndChannelOrder) {
  // SR listed before CR: channels sorted by name, parameters in walking order.
  json ws = workspace({
      {{"name", "SR"},
       {"samples",
        {sample("sig", {1, 2}, {nf("mu"), ns("shared", 1.1, 0.9), per_bin("shapefactor", "sf", {})}),
         sample("bkg", {5, 6}, {nf("shared"), {{"name", "lumi"}, {"type", "lumi"}, {"data", nullptr}}})}}},
      {{"name", "CR"},
       {"samples", {sample("bkg", {7}, {nf("cr_norm"), nf("mu"), per_bin("staterror", "stat", {0.5})})}}},
  });
  auto m = build(ws);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->channel_names(), (std::vector<std::string>{"CR", "SR"}));
  // Walking follows the workspace's listing, SR before CR, although the channels end up sorted. SR
  // gives mu, shared, sf[0], sf[1] and then lumi, its second "shared" being known already; CR adds
  // cr_norm and stat[0]. Walking the sorted channels would put cr_norm ahead of shared.
  EXPECT_EQ(m->parameter_names(),
            (std::vector<std::string>{"mu", "shared", "sf[0]", "sf[1]", "lumi", "cr_norm", "stat[0]"}));
  ASSERT_EQ(m->poi_index, 0u);
  // No measurement: POI "mu" with init 1 and bounds (0, 10); the normfactor "mu" adds nothing.
  EXPECT_EQ(m->parameters[0].init, 1.0);
  EXPECT_EQ(m->parameters[0].bounds, (kr::Bound{0.0, 10.0}));
  EXPECT_FALSE(m->parameters[0].constrained);
  // A normsys and a normfactor sharing a name: defaults of the first met (normsys).
  const auto& shared = param(*m, "shared");
  EXPECT_EQ(shared.init, 0.0);
  EXPECT_EQ(shared.bounds, (kr::Bound{-5.0, 5.0}));
  EXPECT_TRUE(shared.constrained);
  EXPECT_EQ(shared.constraint_center, 0.0);
  EXPECT_EQ(shared.constraint_width, 1.0);
  // The lumi modifier has null data and there is no measurement, so 0.02 is the model's default
  // width.
  EXPECT_EQ(param(*m, "lumi").constraint_width, 0.02);
  EXPECT_EQ(param(*m, "sf[1]").bounds, (kr::Bound{0.0, 10.0}));
  EXPECT_EQ(m->parameter_init().size(), m->dim());
  EXPECT_EQ(m->parameter_bounds().size(), m->dim());
  // Channel indices refer to the sorted order: 1 is SR with two bins, although SR was listed
  // first.
  EXPECT_EQ(*m->channel_bin_count(1), 2u);
  // With two channels, 2 is the first index out of range, and it must give an error value.
  auto bad = m->channel_bin_count(2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Validation error: Channel index out of range: 2");

  // No channels: a POI that nothing depends on, refused as pyhf refuses it unless the
  // caller keeps it.
  const json no_channels{{"channels", json::array()}, {"observations", json::array()}, {"measurements", json::array()}};
  auto empty = build(no_channels);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "Validation error: The parameter of interest 'mu' is declared by no modifier of the model, so it cannot be "
            "fitted");
  auto kept = kr::translate::pyhf::model_from_workspace(kr::test::hf::workspace_from_json(no_channels),
                                                        hf::NormSysInterpCode::Code4, hf::HistoSysInterpCode::Code4p,
                                                        kr::translate::pyhf::UnusedPoi::keep);
  ASSERT_TRUE(kept);
  // The single parameter is the POI itself, which exists here without any modifier to introduce
  // it.
  EXPECT_EQ(kept->dim(), 1u);
  EXPECT_TRUE(kept->channels.empty());
}

TEST(HfModelBuild, NamesOfBinsAreMatchedAsWholeTexts) {
  // A normfactor named as a bin of a shapefactor is that bin's parameter, whichever comes
  // first; a name that only resembles one ("g[01]") is a parameter of its own.
  json ws = workspace({{{"name", "c"},
                        {"samples",
                         {sample("a", {1, 2}, {nf("mu"), nf("sf[1]"), per_bin("shapefactor", "sf", {}),
                                               per_bin("shapefactor", "g", {}), nf("g[0]"), nf("g[01]")})}}}});
  auto m = build(ws);
  ASSERT_TRUE(m) << m.error().display();
  // The normfactor "sf[1]" is met before the shapefactor and takes index 1, so the shapefactor
  // only has to add sf[0], at index 2. For "g" it is the other way round: the shapefactor creates
  // g[0] and g[1], and the later normfactor "g[0]" reuses index 3.
  EXPECT_EQ(m->parameter_names(), (std::vector<std::string>{"mu", "sf[1]", "sf[0]", "g[0]", "g[1]", "g[01]"}));
  const auto& mods = m->channels[0].samples[0].modifiers;
  ASSERT_EQ(mods.size(), 6u);
  EXPECT_EQ(std::get<hf::modifier::NormFactor>(mods[1]).param, 1u);
  // Entries are in bin order, but the indices need not be consecutive or rising: bin 0 is
  // parameter 2 and bin 1 is parameter 1. Code that takes the first index and counts upwards would
  // read the wrong parameters.
  EXPECT_EQ(std::get<hf::modifier::ShapeFactor>(mods[2]).params, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(std::get<hf::modifier::ShapeFactor>(mods[3]).params, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(std::get<hf::modifier::NormFactor>(mods[4]).param, 3u);
  EXPECT_EQ(std::get<hf::modifier::NormFactor>(mods[5]).param, 5u);
}

TEST(HfModelBuild, StatErrorWidthsAndShapeSysConstraints) {
  json ws = workspace({{{"name", "c"},
                        {"samples",
                         {sample("a", {10, 20, 5, 0}, {per_bin("staterror", "st", {1, 2, 0, 1}),
                                                       per_bin("shapesys", "ss", {2, 0, 1, 1})}),
                          sample("b", {30, 0, 5, 0}, {per_bin("staterror", "st", {2, 1, 0, 0})})}}}});
  // Supplies the default POI "mu", without which the build is refused. It is appended at the end
  // so that the shapesys keeps modifier index 1, which is checked below.
  ws["channels"][0]["samples"][0]["modifiers"].push_back({{"name", "mu"}, {"type", "normfactor"}, {"data", nullptr}});
  auto m = build(ws);
  ASSERT_TRUE(m) << m.error().display();
  // One set of gammas for both samples: width sqrt(sum sq) / sum nominal.
  EXPECT_DOUBLE_EQ(*param(*m, "st[0]").constraint_width, std::sqrt(1.0 + 4.0) / 40.0);
  // Sample b has no yield in bin 1, yet its uncertainty of 1 still enters the sum: sqrt(4 + 1) /
  // (20 + 0), about 0.112.
  EXPECT_DOUBLE_EQ(*param(*m, "st[1]").constraint_width, std::sqrt(4.0 + 1.0) / 20.0);
  // Zero uncertainty, or no yield: held at 1 without a constraint.
  for (const char* name : {"st[2]", "st[3]"}) {
    // The two bins get here by different routes. Bin 2 has a yield of 10 but no uncertainty; bin 3
    // has an uncertainty of 1 but a total yield of 0, where the width would divide by zero.
    const auto& p = param(*m, name);
    EXPECT_EQ(p.bounds, (kr::Bound{1.0, 1.0})) << name;
    EXPECT_EQ(p.init, 1.0);
    EXPECT_FALSE(p.constrained);
    EXPECT_FALSE(p.constraint_width.has_value());
  }
  // ShapeSys: tau = (nominal / sigma)^2; a bin without uncertainty or yield gets tau 1
  // and its gamma is held at 1 (as pyhf fixes it), so it cannot drift in a fit.
  const auto& aux = m->channels[0].aux_constraints.at(0);
  // Bin 0 gives (10 / 2)^2 = 25 and bin 2 gives (5 / 1)^2 = 25. Bin 1 has sigma 0, which would
  // divide by zero, and bin 3 has nominal 0, which would give tau 0; both get 1 instead.
  EXPECT_EQ(aux.tau, (std::vector<double>{25.0, 1.0, 25.0, 1.0}));
  EXPECT_EQ(aux.observed, aux.tau);
  EXPECT_EQ(aux.sample_index, 0u);
  // Together with the sample index this points back to the modifier: sample "a", second in its
  // list after the staterror. Reordering the modifiers in the workspace changes the value.
  EXPECT_EQ(aux.modifier_index, 1u);
  EXPECT_EQ(param(*m, "ss[0]").bounds, (kr::Bound{1e-10, 10.0}));
  EXPECT_EQ(param(*m, "ss[2]").bounds, (kr::Bound{1e-10, 10.0}));
  EXPECT_EQ(param(*m, "ss[1]").bounds, (kr::Bound{1.0, 1.0}));
  EXPECT_EQ(param(*m, "ss[3]").bounds, (kr::Bound{1.0, 1.0}));
  // The shapesys constraint is held in the channel's aux_constraints, so the parameter's own flag
  // stays false even for a bin with a real uncertainty.
  EXPECT_FALSE(param(*m, "ss[0]").constrained);
}

TEST(HfModelBuild, MeasurementConfiguration) {
  // Six bins give "sf" six parameters, enough to tell a single value, which applies to all, from a
  // short list, which reaches only the first bins.
  json channels = {{{"name", "c"},
                    {"samples",
                     {sample("s", {1, 1, 1, 1, 1, 1},
                             {nf("mu"), per_bin("shapefactor", "sf", {}), ns("a_gamma", 1.1, 0.9),
                              ns("a_fixed_gamma", 1.1, 0.9), ns("a_nc", 1.1, 0.9), nf("n_nc"), ns("a_logn", 1.2, 0.8),
                              nf("n_uni"), nf("n_fixed"), ns("a_gamma_uni", 1.1, 0.9)})}}}};
  // The order of entries counts, because several entries for one name are applied one after
  // another. For "sf", 2.0 goes to all six bins, then {5, 3} overwrites bins 0 and 1, and the
  // bounds entry leaves the inits alone.
  json params = json::array({
      {{"name", "sf"}, {"inits", {2.0}}},
      {{"name", "sf"}, {"inits", {5.0, 3.0}}},
      {{"name", "sf"}, {"bounds", {{0.5, 4.0}}}},
      {{"name", "a_gamma"}, {"constraint", {{"type", " Gamma "}, {"rel_uncertainty", 0.1}}}},
      {{"name", "a_fixed_gamma"}, {"fixed", true}, {"constraint", {{"type", "gamma"}, {"rel_uncertainty", 0.2}}}},
      {{"name", "a_nc"}, {"constraint", {{"type", "noconstraint"}}}},
      {{"name", "n_nc"}, {"inits", {1.3}}, {"constraint", {{"type", "NoSys"}}}},
      {{"name", "a_logn"}, {"constraint", {{"type", "lognormal"}, {"rel_uncertainty", 0.05}}}},
      {{"name", "n_uni"}, {"auxdata", {1.0}}, {"sigmas", {0.1}}, {"constraint", {{"type", "uniform"}}}},
      {{"name", "n_fixed"}, {"fixed", true}, {"inits", {1.5}}},
      {{"name", "a_gamma_uni"}, {"constraint", {{"type", "gamma"}, {"rel_uncertainty", 0.3}}}},
      {{"name", "a_gamma_uni"}, {"constraint", {{"type", "uniform"}}}},
      {{"name", "mu"}, {"auxdata", {2.0}}, {"sigmas", {0.5}}},
  });
  auto m = build(workspace(channels, {{"poi", "mu"}, {"parameters", params}}));
  ASSERT_TRUE(m) << m.error().display();
  // One value applies to every bin; a longer list by bin index.
  EXPECT_EQ(param(*m, "sf[0]").init, 5.0);
  EXPECT_EQ(param(*m, "sf[1]").init, 3.0);
  EXPECT_EQ(param(*m, "sf[5]").init, 2.0);  // list too short for bin 5: kept
  EXPECT_EQ(param(*m, "sf[4]").bounds, (kr::Bound{0.5, 4.0}));
  const auto& g = param(*m, "a_gamma");
  ASSERT_TRUE(g.constraint_kind);
  // The type was written " Gamma ", so surrounding blanks and letter case must be ignored.
  EXPECT_EQ(*g.constraint_kind, hf::ConstraintKind::gamma(0.1));
  EXPECT_EQ(g.init, 1.0);
  // Only the lower bound moves from the normsys default of (-5, 5), to keep the parameter
  // positive; the upper bound of 5 stays. The init likewise moves from 0 to 1.
  EXPECT_EQ(g.bounds, (kr::Bound{1e-10, 5.0}));
  EXPECT_EQ(g.constraint_center, 1.0);
  EXPECT_EQ(g.constraint_width, 0.1);
  EXPECT_TRUE(g.constrained);
  // Fixed together with a Gamma constraint: held at the adjusted init 1.
  const auto& fg = param(*m, "a_fixed_gamma");
  EXPECT_EQ(fg.init, 1.0);
  // Fixing has to use the init after the Gamma adjustment. With the normsys default of 0 the
  // bounds would be (0, 0), outside the range a Gamma constraint allows.
  EXPECT_EQ(fg.bounds, (kr::Bound{1.0, 1.0}));
  EXPECT_TRUE(fg.constrained);
  // A Gamma kind comes only with the constrained flag: a later entry that clears the flag
  // replaces the kind too.
  EXPECT_EQ(*param(*m, "a_gamma_uni").constraint_kind, hf::ConstraintKind::uniform());
  EXPECT_FALSE(param(*m, "a_gamma_uni").constrained);
  // noconstraint: held at the centre (normsys 0) or at the init (normfactor).
  EXPECT_EQ(param(*m, "a_nc").bounds, (kr::Bound{0.0, 0.0}));
  EXPECT_FALSE(param(*m, "a_nc").constrained);
  // A normfactor has no constraint centre to fall back on, so the configured init of 1.3 is used.
  // "NoSys" acts here as "noconstraint" does above.
  EXPECT_EQ(param(*m, "n_nc").bounds, (kr::Bound{1.3, 1.3}));
  EXPECT_EQ(*param(*m, "a_logn").constraint_kind, hf::ConstraintKind::log_normal(0.05));
  EXPECT_TRUE(param(*m, "a_logn").constrained);
  EXPECT_FALSE(param(*m, "n_uni").constrained);
  // This entry also gives auxdata and sigmas, which on their own would constrain the parameter, as
  // they do for "mu" below. The uniform type wins and the centre is cleared.
  EXPECT_FALSE(param(*m, "n_uni").constraint_center.has_value());
  EXPECT_EQ(param(*m, "n_fixed").init, 1.5);
  EXPECT_EQ(param(*m, "n_fixed").bounds, (kr::Bound{1.5, 1.5}));
  // auxdata and sigmas make even the POI constrained.
  EXPECT_TRUE(m->parameters[0].constrained);
  EXPECT_EQ(m->parameters[0].constraint_center, 2.0);
  EXPECT_EQ(m->parameters[0].constraint_width, 0.5);
}

TEST(HfModelBuild, InvertedBoundsAreRefused) {
  json channels = {{{"name", "c"}, {"samples", {sample("s", {1}, {nf("mu"), nf("k")})}}}};
  // One (lower, upper) pair with the lower value above the upper. "mu" is left valid so that only
  // "k" can cause the error.
  json cfg = {{"poi", "mu"}, {"parameters", {{{"name", "k"}, {"bounds", {{3.0, 2.0}}}}}}};
  auto m = build(workspace(channels, cfg));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), kr::ErrorKind::Validation);
  // Only the name and the pair are looked for, so the rest of the wording may change without
  // breaking the test.
  EXPECT_NE(m.error().message().find("'k'"), std::string::npos) << m.error().message();
  EXPECT_NE(m.error().message().find("(3.0, 2.0)"), std::string::npos) << m.error().message();
}

TEST(HfModelBuild, UnknownModifiersAreRefusedAndNonPositiveFactorsWarned) {
  WarningLog log;
  auto m = build(workspace({{{"name", "c"}, {"samples", {sample("s", {1}, {nf("mu"), ns("zero_lo", 1.2, 0.0)})}}}}));
  ASSERT_TRUE(m) << m.error().display();
  // Both modifiers are still there: a zero factor leads to a warning and the linear fallback, not
  // to the modifier being dropped.
  EXPECT_EQ(m->channels[0].samples[0].modifiers.size(), 2u);
  // This must be an ASSERT, since the next check indexes the first line.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "kr_translate::pyhf::model: NormSys 'zero_lo': non-positive factor (hi=1.2, lo=0), will use linear fallback");

  // Skipping a modifier the model cannot read would change the likelihood without a word.
  const std::pair<json, std::string> refused[] = {
      {{{"name", "x"}, {"type", "custom"}, {"data", 1}}, "Unknown modifier type 'custom' of modifier 'x'"},
      {42, "Unknown modifier type '?' of modifier '?'"},
      {{{"name", "y"}, {"type", "normsys"}, {"data", {{"hi", 1.1}}}}, "Malformed normsys modifier 'y'"},
  };
  for (const auto& [mod, text] : refused) {
    // A valid "mu" goes with each bad modifier, so the refusal cannot come from an unused POI. The
    // bare 42 has neither type nor name, hence the question marks in its message.
    auto r = build(workspace({{{"name", "c"}, {"samples", {sample("s", {1}, {nf("mu"), mod})}}}}));
    ASSERT_FALSE(r) << mod;
    EXPECT_EQ(r.error().message(), text + " in sample 's' of channel 'c'");
  }
}

TEST(HfModelBuild, ValidationErrors) {
  // These helpers take the observations explicitly, unlike workspace(), so that a case can leave
  // them out or give them the wrong length.
  auto chan = [](const std::string& name, json samples) { return json{{"name", name}, {"samples", samples}}; };
  auto obs = [](const std::string& name, std::vector<double> d) { return json{{"name", name}, {"data", d}}; };
  auto ws = [](json channels, json observations) {
    return json{{"channels", channels}, {"observations", observations}, {"measurements", json::array()}};
  };
  // The hi template has the right length for two bins and only lo is short, so a check of hi alone
  // would let it through.
  const json hs_bad = {{"name", "h"}, {"type", "histosys"}, {"data", {{"hi_data", {1, 2}}, {"lo_data", {1}}}}};
  struct Case {
    json ws;
    std::string message;
  };
  // No case declares "mu", so these errors must be reported ahead of the unused POI. In the last
  // case two samples share the StatError "q", and the message sets their lists against each other
  // (2 != 1), not against the channel's bin count as in the case before it.
  const std::vector<Case> cases = {
      // The first channel's missing observation is reported before the second's bad sample.
      {ws({chan("A", {sample("s", {1}, json::array())}), chan("B", {sample("s", {1, 2}, json::array()),
                                                                     sample("t", {1}, json::array())})},
          {obs("B", {1, 2})}),
       "Workspace missing observations for channel 'A'"},
      {ws({chan("A", json::array())}, {obs("A", {})}), "Channel 'A' has no bins (empty sample data)"},
      {ws({chan("A", {sample("s", {}, json::array())})}, {obs("A", {})}), "Channel 'A' has no bins (empty sample data)"},
      {ws({chan("A", {sample("s", {1, 2}, json::array())})}, {obs("A", {1})}),
       "Channel 'A' observations length mismatch: expected 2, got 1"},
      {ws({chan("A", {sample("s", {1, 2}, json::array()), sample("t", {1}, json::array())})}, {obs("A", {1, 2})}),
       "Channel 'A' sample 't' bin length mismatch: expected 2, got 1"},
      {ws({chan("A", {sample("s", {1, 2}, {hs_bad})})}, {obs("A", {1, 2})}),
       "Channel 'A' sample 's' HistoSys 'h' template length mismatch: expected 2, got hi=2, lo=1"},
      {ws({chan("A", {sample("s", {1, 2}, {per_bin("shapesys", "q", {1})})})}, {obs("A", {1, 2})}),
       "Channel 'A' sample 's' ShapeSys 'q' bin length mismatch: expected 2, got 1"},
      {ws({chan("A", {sample("s", {1, 2}, {per_bin("staterror", "q", {1, 1, 1})})})}, {obs("A", {1, 2})}),
       "Channel 'A' sample 's' StatError 'q' bin length mismatch: expected 2, got 3"},
      {ws({chan("A", {sample("s", {1, 2}, {per_bin("staterror", "q", {1, 1})}),
                      sample("t", {1, 2}, {per_bin("staterror", "q", {1})})})},
          {obs("A", {1, 2})}),
       "StatError modifier 'q' bin length mismatch: 2 != 1"},
  };
  for (const auto& c : cases) {
    auto m = build(c.ws);
    ASSERT_FALSE(m) << c.message;
    // Compares the whole text, so the error kind is checked through its prefix and any change of
    // wording has to be made here too.
    EXPECT_EQ(m.error().display(), "Validation error: " + c.message);
  }
}

}  // namespace
