/*
 * Exercises the workspace operations prune, rename, sorted and combine, and the two builders of
 * simple background models, on small workspaces held in memory. Short factories make modifiers,
 * samples and measurements, and two_channels joins them into the fixture that the prune and rename
 * tests and one combine test start from. Results are often reduced to lists of names, so a failure
 * shows both the order and the missing entry. Refusals are compared by their full message, so
 * rewording one in the library breaks a test here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "translate/pyhf/simplemodels.hpp"
#include "translate/pyhf/workspace_ops.hpp"

namespace {

using namespace kr::translate::pyhf;
namespace tj = kr::translate::json;

// The five modifier helpers return the common Modifier type, so different kinds can stand together
// in one braced list.
Modifier normfactor(const char* name) { return NormFactor{name, std::nullopt}; }
// The high value comes first, then the low one; the histosys helper below keeps the same order
// with one list of bins for each side.
Modifier normsys(const char* name) { return NormSys{name, {1.1, 0.9}}; }
Modifier histosys(const char* name) { return HistoSys{name, {{2.0}, {0.5}}}; }
Modifier lumi(const char* name) { return Lumi{name, std::nullopt}; }
// The text must be valid JSON, because parse throws on anything else, but it need not be an
// object: the sorting test passes a bare 3.
Modifier unknown(const char* json) { return Unknown{tj::Value(nlohmann::json::parse(json))}; }

// The default is one bin, which matches the one-bin lists of the histosys helper.
Sample sample(const char* name, std::vector<Modifier> modifiers = {}, std::vector<double> data = {1.0}) {
  return Sample{name, std::move(data), std::move(modifiers)};
}

// Each entry of params becomes a parameter configuration that has only its name set. The POI is
// not added to them, so a test decides separately whether it is configured.
Measurement measurement(const char* name, const char* poi, std::vector<const char*> params = {}) {
  Measurement m{name, {poi, {}}};
  for (const char* p : params) m.config.parameters.push_back(ParameterConfig{p});
  return m;
}

// Works for any range whose items have a name member: channels, samples, observations,
// measurements and parameter configurations all pass through here. The names are copied, so the
// result does not depend on the range staying alive.
std::vector<std::string> names_of(const auto& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.name);
  return out;
}

// Writes each modifier as name:type in stored order, for example "syst:normsys". The type is
// needed because one sample may hold several modifiers of the same name, which names alone could
// not tell apart.
std::vector<std::string> modifier_names(const Sample& s) {
  std::vector<std::string> out;
  for (const Modifier& m : s.modifiers) out.push_back(modifier_sort_name(m) + ":" + std::string(modifier_type_name(m)));
  return out;
}

// Two channels SR and CR, observations for both plus one for a channel that does not exist.
Workspace two_channels() {
  // The names overlap on purpose: "bkg" and "lumi" occur in both channels and "signal" only in SR.
  // An operation that stopped at the first channel, or that confused the kinds of names, would
  // show up in the results.
  Workspace ws;
  ws.channels.push_back(Channel{"SR", {sample("signal", {normfactor("mu"), normsys("syst")}),
                                       sample("bkg", {histosys("shape"), lumi("lumi")})}});
  ws.channels.push_back(Channel{"CR", {sample("bkg", {lumi("lumi"), unknown(R"({"type": "x", "name": "odd"})")})}});
  ws.observations = {Observation{"SR", {5.0}}, Observation{"CR", {7.0}}, Observation{"VR", {1.0}}};
  // "syst" is a modifier, a configured parameter of "meas" and the POI of "alt", which configures
  // no parameters. This lets a test see whether a POI is followed even where no configuration
  // carries its name.
  ws.measurements = {measurement("meas", "mu", {"syst", "lumi"}), measurement("alt", "syst")};
  ws.version = "1.0.0";
  return ws;
}

// The lists passed to prune are, in order, channels, samples, modifiers and measurements. Each
// block starts again from the same const workspace, so no block depends on another.
TEST(WsPrune, Table) {
  const Workspace ws = two_channels();
  {
    // Nothing named: only the observation of no channel goes.
    const Workspace out = prune(ws, {}, {}, {}, {}).value();
    EXPECT_EQ(names_of(out.observations), (std::vector<std::string>{"SR", "CR"}));
    EXPECT_EQ(out.channels, ws.channels);
    EXPECT_EQ(out.measurements, ws.measurements);
    EXPECT_EQ(out.version, ws.version);
  }
  {
    // A channel and its observation; parameter configurations stay.
    const Workspace out = prune(ws, {"CR", "CR"}, {}, {}, {}).value();
    // "CR" is named twice and this still succeeds: the second mention is not reported as a channel
    // that is no longer there.
    EXPECT_EQ(names_of(out.channels), (std::vector<std::string>{"SR"}));
    // Two observations go for different reasons: CR's because its channel is pruned, VR's because
    // it never had a channel.
    EXPECT_EQ(names_of(out.observations), (std::vector<std::string>{"SR"}));
    EXPECT_EQ(out.measurements, ws.measurements);
  }
  {
    // A sample name acts in every channel.
    const Workspace out = prune(ws, {}, {"signal"}, {}, {}).value();
    // Asserted rather than expected, because the next lines index both channels.
    ASSERT_EQ(out.channels.size(), 2u);
    EXPECT_EQ(names_of(out.channels[0].samples), (std::vector<std::string>{"bkg"}));
    EXPECT_EQ(names_of(out.channels[1].samples), (std::vector<std::string>{"bkg"}));
  }
  {
    // Modifiers by name whatever their type, Unknown modifiers by their held name; the
    // POI text stays, the parameter configurations of pruned modifiers go.
    const Workspace out = prune(ws, {}, {}, {"mu", "lumi", "odd"}, {"alt"}).value();
    EXPECT_EQ(modifier_names(out.channels[0].samples[0]), (std::vector<std::string>{"syst:normsys"}));
    EXPECT_EQ(modifier_names(out.channels[0].samples[1]), (std::vector<std::string>{"shape:histosys"}));
    // The only sample of CR loses both "lumi" and "odd". A sample without modifiers is a valid
    // result, while a channel without samples is refused in the next test.
    EXPECT_TRUE(out.channels[1].samples[0].modifiers.empty());
    EXPECT_EQ(names_of(out.measurements), (std::vector<std::string>{"meas"}));
    EXPECT_EQ(out.measurements[0].config.poi, "mu");
    // "meas" configures "syst" and "lumi"; only "lumi" was pruned, so "syst" stays.
    EXPECT_EQ(names_of(out.measurements[0].config.parameters), (std::vector<std::string>{"syst"}));
  }
  // A workspace that had no channels or measurements from the start is no error when nothing is
  // named, although pruning the last channel of a filled one is.
  EXPECT_EQ(prune(Workspace{}, {}, {}, {}, {}).value(), Workspace{});
}

// A refused operation: its four lists of names (or maps) and the message.
template <class Names>
struct Refusal {
  // One type serves all four lists: NameList for prune and RenameMap for rename. The order matches
  // the parameters of both operations, so a case can be handed over member by member.
  Names channels, samples, modifiers, measurements;
  const char* message;
};

// Runs every case through op and compares the whole message. The array is taken by reference so
// that N is deduced and the table needs no size.
template <class Names, std::size_t N, class Op>
void expect_refusals(const Refusal<Names> (&cases)[N], Op op) {
  for (const Refusal<Names>& c : cases) {
    const std::expected<Workspace, std::string> out = op(c.channels, c.samples, c.modifiers, c.measurements);
    // Must be asserted, since reading error() from a result that holds a value is undefined. The
    // assertion leaves only this helper, so the calling test goes on after it.
    ASSERT_FALSE(out.has_value()) << c.message;
    EXPECT_EQ(out.error(), c.message);
  }
}

TEST(WsPrune, RefusedNamesAndEmptyResults) {
  const Workspace ws = two_channels();
  // The rows also fix precedence and matching. "Lumi" fails because names are case-sensitive, and
  // a line break in a name is shown escaped. Pruning "bkg" empties only CR, as SR still has
  // "signal"; pruning both samples empties both channels, and the message names SR, the first in
  // the workspace.
  const Refusal<NameList> cases[] = {
      // "VR" has an observation but no channel; "syst" names a modifier, not a sample.
      {{"SR", "VR"}, {}, {}, {}, "Cannot prune: the workspace has no channel named \"VR\""},
      {{}, {"syst"}, {}, {}, "Cannot prune: the workspace has no sample named \"syst\""},
      {{}, {}, {"Lumi"}, {}, "Cannot prune: the workspace has no modifier named \"Lumi\""},
      {{}, {}, {}, {"meas", "m\n"}, "Cannot prune: the workspace has no measurement named \"m\\n\""},
      // Unknown names are found before empty results.
      {{"SR", "CR"}, {"nope"}, {}, {}, "Cannot prune: the workspace has no sample named \"nope\""},
      {{"SR", "CR"}, {}, {}, {}, "Cannot prune: no channel would remain"},
      {{}, {"bkg"}, {}, {}, "Cannot prune: channel \"CR\" would keep no samples"},
      {{}, {"bkg", "signal"}, {}, {}, "Cannot prune: channel \"SR\" would keep no samples"},
      {{}, {}, {}, {"alt", "meas"}, "Cannot prune: no measurement would remain"},
  };
  // The parameter pack passes the four lists on in order, so the same lambda shape serves prune
  // here and rename below.
  expect_refusals(cases, [&](const auto&... names) { return prune(ws, names...); });
  EXPECT_EQ(prune(Workspace{}, {"a"}, {}, {}, {}).error(), "Cannot prune: the workspace has no channel named \"a\"");
}

TEST(WsRename, Table) {
  const Workspace ws = two_channels();
  // All new names are looked up from the old ones, not one after another: CR becomes "SR" and does
  // not move on to "signal_region". Renaming "syst" to "mu" gives one sample two modifiers called
  // "mu", which is accepted. "odd" counts as a known name, so its entry is not refused.
  const Workspace out = rename(ws, {{"SR", "signal_region"}, {"CR", "SR"}}, {{"bkg", "background"}},
                               {{"syst", "mu"}, {"odd", "even"}, {"lumi", "luminosity"}}, {{"meas", "m"}})
                            .value();
  EXPECT_EQ(names_of(out.channels), (std::vector<std::string>{"signal_region", "SR"}));
  // Observations follow their channels; the one of no channel keeps its name.
  EXPECT_EQ(names_of(out.observations), (std::vector<std::string>{"signal_region", "SR", "VR"}));
  EXPECT_EQ(names_of(out.channels[0].samples), (std::vector<std::string>{"signal", "background"}));
  EXPECT_EQ(names_of(out.channels[1].samples), (std::vector<std::string>{"background"}));
  EXPECT_EQ(modifier_names(out.channels[0].samples[0]), (std::vector<std::string>{"mu:normfactor", "mu:normsys"}));
  // The Unknown modifier keeps its held value.
  EXPECT_EQ(modifier_names(out.channels[1].samples[0]),
            (std::vector<std::string>{"luminosity:lumi", "odd:unknown"}));
  // "alt" is not in the map and keeps its name; a map need not cover every name.
  EXPECT_EQ(names_of(out.measurements), (std::vector<std::string>{"m", "alt"}));
  // Parameter configurations follow their modifiers: "syst" becomes "mu" and "lumi" becomes
  // "luminosity", in unchanged order.
  EXPECT_EQ(names_of(out.measurements[0].config.parameters), (std::vector<std::string>{"mu", "luminosity"}));
  // A POI follows its modifier.
  EXPECT_EQ(out.measurements[0].config.poi, "mu");
  // The POI of "alt" was "syst" and is renamed with that modifier; the POI of "meas" was already
  // "mu", which is no key of the map.
  EXPECT_EQ(out.measurements[1].config.poi, "mu");
  EXPECT_EQ(rename(ws, {}, {}, {}, {}).value(), ws);
}

TEST(WsRename, RefusesNamesTheWorkspaceDoesNotHave) {
  const Workspace ws = two_channels();
  // Names are looked up within their own kind: "SR" is a channel but no sample, and "bkg" is a
  // sample but no modifier. "VR" has only an observation, which does not make it a channel. "m" is
  // the start of "meas", yet only whole names match.
  const Refusal<RenameMap> cases[] = {
      {{{"VR", "CR"}}, {}, {}, {}, "Cannot rename: the workspace has no channel named \"VR\""},
      {{}, {{"SR", "x"}}, {}, {}, "Cannot rename: the workspace has no sample named \"SR\""},
      {{}, {}, {{"bkg", "x"}}, {}, "Cannot rename: the workspace has no modifier named \"bkg\""},
      {{}, {}, {}, {{"m", "x"}}, "Cannot rename: the workspace has no measurement named \"m\""},
  };
  expect_refusals(cases, [&](const auto&... names) { return rename(ws, names...); });
}

TEST(WsSorted, CanonicalOrder) {
  Workspace ws;
  // Uppercase sorts before lowercase, so "Z" comes ahead of "a". The two samples named "a" differ
  // only in their data, which shows whether equal names keep their order.
  ws.channels.push_back(Channel{"b", {sample("z"), sample("Z"), sample("a", {}, {1.0}), sample("a", {}, {2.0})}});
  // Modifiers sort by name, then by type name. The bare 3 has no name to offer and sorts as
  // "unknown", after the normfactor of that name. The object that claims type "lumi" still counts
  // as unknown, so it follows both normsys entries called "x".
  ws.channels.push_back(Channel{"B", {sample("s", {histosys("b"), normsys("x"), lumi("x"), unknown("3"),
                                                   normfactor("a"), unknown(R"({"name": "x", "type": "lumi"})"),
                                                   normsys("x"), normfactor("unknown")})}});
  ws.observations = {Observation{"b", {}}, Observation{"B", {}}};
  ws.measurements = {measurement("m2", "mu", {"q", "p"}), measurement("m1", "mu")};
  const Workspace out = sorted(ws);
  EXPECT_EQ(names_of(out.channels), (std::vector<std::string>{"B", "b"}));
  // Index 1 is channel "b", because "B" has moved to the front.
  EXPECT_EQ(names_of(out.channels[1].samples), (std::vector<std::string>{"Z", "a", "a", "z"}));
  EXPECT_EQ(out.channels[1].samples[1].data, std::vector<double>{1.0});  // stable
  EXPECT_EQ(modifier_names(out.channels[0].samples[0]),
            (std::vector<std::string>{"a:normfactor", "b:histosys", "unknown:normfactor", "unknown:unknown",
                                      "x:lumi", "x:normsys", "x:normsys", "x:unknown"}));
  EXPECT_EQ(names_of(out.observations), (std::vector<std::string>{"B", "b"}));
  EXPECT_EQ(names_of(out.measurements), (std::vector<std::string>{"m1", "m2"}));
  // Parameter configurations are not sorted: "q" stays ahead of "p" although the measurements
  // around them were reordered.
  EXPECT_EQ(names_of(out.measurements[1].config.parameters), (std::vector<std::string>{"q", "p"}));
  // Sorting a sorted workspace changes nothing, so the order can serve as a canonical form.
  EXPECT_EQ(sorted(out), out);
}

TEST(WsCombine, JoinModes) {
  Workspace left;
  left.channels = {Channel{"A", {sample("s")}}, Channel{"B", {sample("left")}}};
  left.observations = {Observation{"A", {1.0}}, Observation{"B", {2.0}}, Observation{"X", {3.0}}};
  left.measurements = {measurement("m", "mu")};
  Workspace right;
  // The right side lists the shared channels as B, A, the reverse of the left, so the expected
  // results show whose order is used.
  right.channels = {Channel{"C", {sample("s")}}, Channel{"B", {sample("right")}}, Channel{"A", {sample("rightA")}}};
  // There is no observation for B here, and X is a channel on neither side; both matter for the
  // observation lists below.
  right.observations = {Observation{"A", {10.0}}, Observation{"X", {30.0}}, Observation{"C", {40.0}}};
  // "m" clashes with the left measurement through a different POI, and "n" appears twice within
  // the right workspace itself.
  right.measurements = {measurement("m", "other"), measurement("n", "mu"), measurement("n", "second")};
  right.version = "1.0.0";

  auto none = combine(left, right, JoinMode::None);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Cannot combine: overlapping channels {\"A\", \"B\"}. Use a join mode to resolve.");

  auto lo = combine(left, right, JoinMode::LeftOuter).value();
  // Shared channels keep their place from the left, and only C is appended from the right.
  EXPECT_EQ(names_of(lo.channels), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(lo.channels[1].samples[0].name, "left");
  // The left gives A, B and X. The right's A is dropped because its channel is shared, its X is
  // appended since no channel claims it, and C comes with its new channel.
  EXPECT_EQ(names_of(lo.observations), (std::vector<std::string>{"A", "B", "X", "X", "C"}));
  EXPECT_EQ(lo.observations[0].data, std::vector<double>{1.0});
  // Of the two right measurements called "n" only the first is taken, the one with POI "mu".
  EXPECT_EQ(names_of(lo.measurements), (std::vector<std::string>{"m", "n"}));
  EXPECT_EQ(lo.measurements[0].config.poi, "mu");
  EXPECT_EQ(lo.measurements[1].config.poi, "mu");
  // The left workspace has not set a version yet, so the right one's is used.
  EXPECT_EQ(lo.version, "1.0.0");

  auto ro = combine(left, right, JoinMode::RightOuter).value();
  EXPECT_EQ(names_of(ro.channels), (std::vector<std::string>{"A", "B", "C"}));
  // RightOuter takes the content of shared channels from the right while the order still comes
  // from the left.
  EXPECT_EQ(ro.channels[0].samples[0].name, "rightA");
  EXPECT_EQ(ro.channels[1].samples[0].name, "right");
  // B keeps the left observation, as the right has none to put in its place.
  EXPECT_EQ(names_of(ro.observations), (std::vector<std::string>{"A", "B", "X", "X", "C"}));
  EXPECT_EQ(ro.observations[0].data, std::vector<double>{10.0});
  EXPECT_EQ(ro.measurements[0].config.poi, "mu");  // the left measurement wins

  // Without overlap every mode appends; the left version wins.
  Workspace disjoint = right;
  disjoint.channels = {Channel{"C", {sample("s")}}};
  // "m" now has the same POI on both sides. Outer would refuse the earlier pair, "mu" against
  // "other", and this loop needs all four modes to succeed.
  disjoint.measurements = {measurement("m", "mu", {"p"}), measurement("n", "mu")};
  left.version = "0.9";
  for (JoinMode mode : {JoinMode::None, JoinMode::Outer, JoinMode::LeftOuter, JoinMode::RightOuter}) {
    auto out = combine(left, disjoint, mode).value();
    EXPECT_EQ(names_of(out.channels), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(out.version, "0.9");
  }

  // An overlapping channel whose observation is only on the right ends up without one.
  Workspace l2;
  l2.channels = {Channel{"A", {sample("s")}}};
  Workspace r2 = l2;
  r2.observations = {Observation{"A", {1.0}}};
  EXPECT_TRUE(combine(l2, r2, JoinMode::RightOuter).value().observations.empty());
}

TEST(WsCombine, OuterComparesWrittenChannels) {
  Workspace ws = two_channels();
  // Equal channels are no conflict under Outer and appear once in the result, not twice.
  auto self = combine(ws, ws, JoinMode::Outer).value();
  EXPECT_EQ(self.channels, ws.channels);
  // VR has no channel, so its observation is appended a second time.
  EXPECT_EQ(names_of(self.observations), (std::vector<std::string>{"SR", "CR", "VR", "VR"}));

  Workspace other = ws;
  // Changes the yield of "bkg" in CR from 1.0 to 1.5 and leaves everything else equal, so the
  // message must name CR and not SR.
  other.channels[1].samples[0].data = {1.5};
  auto differs = combine(ws, other, JoinMode::Outer);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error(), "Cannot combine with join=Outer: channel 'CR' differs between workspaces");
  // NaN yields are written as null on both sides, so they compare equal.
  Workspace nan = ws;
  // NaN is unequal to itself, so a plain comparison of the doubles would refuse to join this
  // workspace with itself.
  nan.channels[0].samples[0].data = {std::nan("")};
  EXPECT_TRUE(combine(nan, nan, JoinMode::Outer));

  // Mode names are lowercase with underscores and must match exactly: other letter case or a
  // trailing space gives no mode.
  EXPECT_EQ(join_mode_from_name("left_outer"), JoinMode::LeftOuter);
  EXPECT_FALSE(join_mode_from_name("NONE"));
  EXPECT_FALSE(join_mode_from_name("outer "));

  Workspace quotes;
  // The name holds a quote, a backslash and a line break, each of which has to appear escaped in
  // the message so that the list of quoted names stays readable.
  quotes.channels = {Channel{"a\"b\\c\n", {}}};
  EXPECT_EQ(combine(quotes, quotes, JoinMode::None).error(),
            "Cannot combine: overlapping channels {\"a\\\"b\\\\c\\n\"}. Use a join mode to resolve.");
}

TEST(WsCombine, OuterJoinsObservationsAndMeasurements) {
  Workspace left;
  left.channels = {Channel{"A", {sample("s")}}};
  left.observations = {Observation{"A", {1.0, std::nan("")}}};
  left.measurements = {measurement("m", "mu", {"p", "q"})};
  left.measurements[0].config.parameters[0].bounds = {{0.0, 5.0}};
  // Right begins as a copy of left, so channel A and its observation agree until a case below
  // changes them.
  Workspace right = left;
  right.channels.push_back(Channel{"B", {sample("t")}});
  right.measurements = {measurement("m", "mu", {"r", "p"}), measurement("n", "mu")};
  // "p" is at index 1 here and at index 0 on the left. The bounds must be equal on both, since
  // Outer refuses a parameter that is configured in two ways.
  right.measurements[0].config.parameters[1].bounds = {{0.0, 5.0}};

  // Configurations of both, the left's first; NaN counts agree with NaN.
  const Workspace out = combine(left, right, JoinMode::Outer).value();
  EXPECT_EQ(names_of(out.measurements), (std::vector<std::string>{"m", "n"}));
  // "p" is in both lists and is kept once, at its left position; only "r" is added.
  EXPECT_EQ(names_of(out.measurements[0].config.parameters), (std::vector<std::string>{"p", "q", "r"}));
  // The other joins keep the left measurement as it is.
  for (JoinMode mode : {JoinMode::LeftOuter, JoinMode::RightOuter}) {
    EXPECT_EQ(combine(left, right, mode).value().measurements[0], left.measurements[0]);
  }

  struct Case {
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*change)(Workspace&);
    const char* message;
  };
  // Each row breaks one agreement that Outer needs: a count, the number of bins, the POI, or the
  // bounds of a shared parameter. Index 1 in the last row is "p" in the right workspace's order.
  const Case cases[] = {
      {[](Workspace& w) { w.observations[0].data[0] = 2.0; },
       "Cannot combine with join=Outer: the observed data of channel 'A' differ between workspaces"},
      {[](Workspace& w) { w.observations[0].data.push_back(0.0); },
       "Cannot combine with join=Outer: the observed data of channel 'A' differ between workspaces"},
      {[](Workspace& w) { w.measurements[0].config.poi = "p"; },
       "Cannot combine with join=Outer: measurement 'm' has POI 'mu' in the first workspace and 'p' in the second"},
      {[](Workspace& w) { w.measurements[0].config.parameters[1].bounds = {{0.0, 6.0}}; },
       "Cannot combine with join=Outer: parameter 'p' of measurement 'm' is configured differently in the two "
       "workspaces"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one change does not carry over into the next.
    Workspace changed = right;
    c.change(changed);
    const auto refused = combine(left, changed, JoinMode::Outer);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error(), c.message);
    // The same change is accepted by LeftOuter, which keeps the left side instead of requiring
    // both to agree.
    EXPECT_TRUE(combine(left, changed, JoinMode::LeftOuter).has_value());
  }
}

TEST(WsSimpleModels, Records) {
  // The arguments are signal, background, background up and background down, with one entry per
  // bin.
  auto corr = correlated_background({5.0, 10.0}, {50.0, 60.0}, {52.0, 63.0}, {48.0, 57.0}).value();
  ASSERT_EQ(corr.channels.size(), 1u);
  EXPECT_EQ(corr.channels[0].name, "singlechannel");
  ASSERT_EQ(corr.channels[0].samples.size(), 2u);
  EXPECT_EQ(corr.channels[0].samples[0], (Sample{"signal", {5.0, 10.0}, {NormFactor{"mu", std::nullopt}}}));
  EXPECT_EQ(corr.channels[0].samples[1],
            (Sample{"background", {50.0, 60.0}, {HistoSys{"corr_bkguncrt", {{52.0, 63.0}, {48.0, 57.0}}}}}));
  // The observed data are the sums of signal and background in each bin: 5 + 50 = 55 and 10 + 60 =
  // 70.
  EXPECT_EQ(corr.observations, (std::vector<Observation>{{"singlechannel", {55.0, 70.0}}}));
  EXPECT_EQ(corr.measurements, (std::vector<Measurement>{{"Measurement", {"mu", {}}}}));
  EXPECT_EQ(corr.version, "1.0.0");

  auto unc = uncorrelated_background({5.0}, {50.0}, {7.0}).value();
  EXPECT_EQ(unc.channels[0].samples[1], (Sample{"background", {50.0}, {ShapeSys{"uncorr_bkguncrt", {7.0}}}}));
  EXPECT_EQ(unc.observations[0].data, std::vector<double>{55.0});

  // Yields that are no counts are refused, naming the list and the index.
  auto with_nan = uncorrelated_background({std::nan(""), -1.0}, {1.0, 1.0}, {0.0, -2.0});
  ASSERT_FALSE(with_nan);
  EXPECT_EQ(with_nan.error(), "signal[0] must be finite and non-negative, got NaN");
}

TEST(WsSimpleModels, InputChecks) {
  using V = std::vector<double>;
  const V one{1.0}, two{1.0, 2.0}, three{1.0, 2.0, 3.0};
  // Emptiness of the signal is tested before any lengths are compared; the next line gets the same
  // message although its other lists are longer.
  EXPECT_EQ(correlated_background({}, {}, {}, {}).error(), "signal must not be empty");
  EXPECT_EQ(uncorrelated_background({}, two, two).error(), "signal must not be empty");
  // All three background lists have the wrong length here. They are checked in the order nominal,
  // up, down, each against the signal, so the nominal one is named.
  EXPECT_EQ(correlated_background(two, three, one, one).error(),
            "bkg length (3) != signal length (2)");
  EXPECT_EQ(correlated_background(three, three, two, one).error(),
            "bkg_up length (2) != signal length (3)");
  EXPECT_EQ(correlated_background(two, two, two, one).error(),
            "bkg_down length (1) != signal length (2)");
  EXPECT_EQ(uncorrelated_background(two, two, three).error(),
            "bkg_uncertainty length (3) != signal length (2)");
}

}  // namespace
