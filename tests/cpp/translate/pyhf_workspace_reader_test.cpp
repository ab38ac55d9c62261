// Reading pyhf workspaces: records, defaults, modifier kinds and the reader's failures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "translate/pyhf/workspace.hpp"

namespace pyhf = kr::translate::pyhf;

namespace {

// A failed parse is recorded with its display text and gives back an empty Workspace, so the
// calling test keeps running. A caller that indexes into channels has to allow for that, as
// one_modifier does.
pyhf::Workspace read_ok(const std::string& text) {
  auto r = pyhf::parse_workspace_json(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : pyhf::Workspace{};
}

// Text that unexpectedly parses yields "<read>", which differs from the messages expected here, so
// the caller's comparison fails as well and shows what happened.
std::string read_error(const std::string& text) {
  auto r = pyhf::parse_workspace_json(text);
  EXPECT_FALSE(r.has_value());
  return r ? std::string("<read>") : r.error().display();
}

// A workspace text around one sample's modifiers array.
std::string with_modifiers(const std::string& modifiers) {
  // The text before the array is 71 characters long, so the error columns expected for modifiers
  // count on from 71. Changing this wrapper shifts them.
  return R"({"channels":[{"name":"c","samples":[{"name":"s","data":[1],"modifiers":)" + modifiers +
         R"(}]}],"observations":[],"measurements":[]})";
}

// Wraps the element in a one-entry array, so it is read through the whole workspace parser. The
// Unknown returned after a failure makes a later std::get of another kind throw, which ends the
// test.
pyhf::Modifier one_modifier(const std::string& element) {
  auto ws = read_ok(with_modifiers("[" + element + "]"));
  // channels is tested first because read_ok returns an empty workspace on failure, and indexing
  // an empty vector is undefined.
  if (ws.channels.empty() || ws.channels[0].samples[0].modifiers.size() != 1) {
    ADD_FAILURE() << element;
    return pyhf::Unknown{};
  }
  return ws.channels[0].samples[0].modifiers[0];
}

}  // namespace

TEST(PyhfWorkspaceReader, ReadsRecordsWithDefaults) {
  // Mixes required, optional and unrecognised keys: "description" and the deeply nested "metadata"
  // have no effect on the result, and whole numbers such as 1 stand where doubles are stored.
  const std::string text = R"({
  "channels": [{"name": "ch", "samples": [{"name": "sig", "data": [1, 2.5],
      "modifiers": [{"name": "mu", "type": "normfactor", "data": null, "description": "x"}]}]}],
  "observations": [{"name": "ch", "data": [3, 4]}],
  "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": [
      {"name": "mu", "bounds": [[0, 10]], "inits": [1], "fixed": true,
       "constraint": {"type": "gaussian"}},
      {"name": "only"}]}}],
  "metadata": {"deep": [[[{"x": 1}]]]},
  "version": "1.0.0"
})";
  const pyhf::Workspace ws = read_ok(text);
  ASSERT_EQ(ws.channels.size(), 1u);
  EXPECT_EQ(ws.channels[0].samples[0].data, (std::vector<double>{1.0, 2.5}));
  const auto& nf = std::get<pyhf::NormFactor>(ws.channels[0].samples[0].modifiers[0]);
  EXPECT_EQ(nf.name, "mu");
  // A null "data" reads as absent, not as a stored JSON null.
  EXPECT_FALSE(nf.data.has_value());
  EXPECT_EQ(ws.observations[0].data, (std::vector<double>{3.0, 4.0}));
  const auto& params = ws.measurements[0].config.parameters;
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].bounds, (std::vector<std::array<double, 2>>{{0.0, 10.0}}));
  EXPECT_TRUE(params[0].fixed);
  ASSERT_TRUE(params[0].constraint.has_value());
  EXPECT_EQ(params[0].constraint->type, "gaussian");
  EXPECT_FALSE(params[0].constraint->rel_uncertainty.has_value());
  // A parameter given by name alone equals a default-built one, which covers all its optional
  // fields in one comparison.
  EXPECT_EQ(params[1], pyhf::ParameterConfig{.name = "only"});
  EXPECT_EQ(ws.version, std::optional<std::string>("1.0.0"));

  // Version absent or null: no version. Positional forms of the records.
  EXPECT_FALSE(read_ok(R"({"channels":[],"observations":[],"measurements":[],"version":null})").version);
  // Records may also be arrays, with values in field order: the parameter is name, inits, bounds,
  // fixed. Trailing optional fields can be left out, so three elements make a workspace without a
  // version.
  const auto positional =
      read_ok(R"([[["c", [["s", [1], []]]]], [["c", [2]]], [["m", ["mu", [["p", [], [], true]]]]]])");
  EXPECT_EQ(positional.channels[0].samples[0].name, "s");
  EXPECT_TRUE(positional.measurements[0].config.parameters[0].fixed);
  EXPECT_FALSE(positional.version);
  EXPECT_EQ(read_ok(R"([[], [], [], "v"])").version, std::optional<std::string>("v"));
}

TEST(PyhfWorkspaceReader, ModifierKinds) {
  using nlohmann::json;
  // Tagged kinds in object and array forms.
  EXPECT_EQ(std::get<pyhf::NormSys>(one_modifier(R"({"type":"normsys","name":"n","data":{"lo":0.9,"hi":1.1}})")),
            (pyhf::NormSys{"n", {1.1, 0.9}}));
  // In array form hi comes first: [1.1,0.9] equals {"lo":0.9,"hi":1.1}.
  EXPECT_EQ(std::get<pyhf::NormSys>(one_modifier(R"({"type":"normsys","name":"n","data":[1.1,0.9]})")),
            (pyhf::NormSys{"n", {1.1, 0.9}}));
  // A whole-number type picks the kind by position, and 1 means normsys. The values 8, -1 and 1.5
  // further down pick nothing and end as Unknown.
  EXPECT_EQ(std::get<pyhf::NormSys>(one_modifier(R"({"type":1,"name":"n","data":[1.1,0.9]})")),
            (pyhf::NormSys{"n", {1.1, 0.9}}));
  // Neither the place of "type" in the object nor an extra key such as "description" matters.
  EXPECT_EQ(std::get<pyhf::HistoSys>(
                one_modifier(R"({"description":"d","type":"histosys","name":"h","data":{"hi_data":[2],"lo_data":[1]}})")),
            (pyhf::HistoSys{"h", {{2.0}, {1.0}}}));
  // The array form is tag, name, data. Data may be missing only where it is optional, as for lumi
  // below; ["normsys","n"] falls back to Unknown.
  EXPECT_EQ(std::get<pyhf::ShapeSys>(one_modifier(R"(["shapesys","s",[1.0,2.0]])")),
            (pyhf::ShapeSys{"s", {1.0, 2.0}}));
  EXPECT_EQ(std::get<pyhf::StatError>(one_modifier(R"({"type":"staterror","name":"st","data":[]})")),
            (pyhf::StatError{"st", {}}));
  EXPECT_EQ(std::get<pyhf::Lumi>(one_modifier(R"(["lumi","l"])")), (pyhf::Lumi{"l", std::nullopt}));
  EXPECT_EQ(std::get<pyhf::TemplateMorphing>(
                one_modifier(R"({"type":"template_morphing","name":"t","data":{"coefficients":[[1,2],[3]]}})")),
            (pyhf::TemplateMorphing{"t", {{{1.0, 2.0}, {3.0}}}}));
  EXPECT_EQ(std::get<pyhf::ShapeFactor>(one_modifier(R"({"type":"shapefactor","name":"f"})")),
            (pyhf::ShapeFactor{"f", std::nullopt}));
  const auto nf = std::get<pyhf::NormFactor>(one_modifier(R"({"type":"normfactor","name":"f","data":{"b":1,"a":2}})"));
  // The free-form data is compared as JSON, where the order of keys does not count.
  EXPECT_EQ(nf.data->get(), (json{{"a", 2}, {"b", 1}}));

  // Anything that does not read as a tagged kind is kept whole.
  const char* unknown[] = {
      R"({"type":"normsys","name":"n","data":{"hi":1.1}})",
      R"({"type":"staterror","name":"s","data":[0.1,null]})",
      R"({"type":"histosys","data":{"hi_data":[1],"lo_data":[1]}})",
      R"({"type":"NormSys","name":"n","data":[1,1]})",
      R"({"type":8,"name":"n"})",
      R"({"type":-1,"name":"n"})",
      R"({"type":1.5,"name":"n"})",
      R"({"type":"lumi","type":"lumi","name":"n"})",
      R"(["normsys","n"])",
      R"(["lumi","n",null,1])",
      R"(3)",
      R"("text")",
      R"(null)",
  };
  // The rows cover missing hi/lo parts or names, a null among numbers, a tag in the wrong case,
  // bad numeric tags, a repeated key, arrays too short or too long, and plain scalars. None of
  // them is an error for the workspace.
  for (const char* element : unknown) {
    const auto m = one_modifier(element);
    // one_modifier also returns Unknown after a failure, so this check alone proves little. The
    // comparison of the held value below tells the two apart.
    ASSERT_TRUE(std::holds_alternative<pyhf::Unknown>(m)) << element;
    // The held value is the element itself (repeated keys: the later one).
    EXPECT_EQ(std::get<pyhf::Unknown>(m).value.get(), json::parse(element)) << element;
  }

  // The modifiers array itself must be an array.
  EXPECT_EQ(read_error(with_modifiers("null")),
            "invalid type: null, expected a sequence at line 1 column 75");
  // The column counts consumed characters. null is read whole, 71 + 4 = 75, while the opening
  // brace is only looked at, so the position stays at 71.
  EXPECT_EQ(read_error(with_modifiers("{}")), "invalid type: map, expected a sequence at line 1 column 71");
  EXPECT_TRUE(read_ok(with_modifiers("[]")).channels[0].samples[0].modifiers.empty());
}

TEST(PyhfWorkspaceReader, Failures) {
  struct Case {
    const char* text;
    const char* display;
  };
  // Messages are compared whole, columns included. A missing field is reported at the closing
  // brace, and the first missing one in field order wins: {"observations":[]} names channels, at
  // column 19. Keys are case-sensitive, so "Channels" counts as an unknown key. The last row shows
  // that broken JSON inside a modifier is still an error; the Unknown fallback covers only
  // well-formed values.
  const Case cases[] = {
      {R"({"channels":[],"measurements":[]})", "missing field `observations` at line 1 column 33"},
      {R"({"observations":[]})", "missing field `channels` at line 1 column 19"},
      {R"({"Channels":[],"observations":[],"measurements":[]})", "missing field `channels` at line 1 column 51"},
      {R"({"channels":[],"observations":[],"measurements":[]} {})", "trailing characters at line 1 column 53"},
      {R"([[],[]])", "invalid length 2, expected struct Workspace with 4 elements at line 1 column 7"},
      {R"([[],[],[],null,1])", "trailing characters at line 1 column 16"},
      {R"("ws")", "invalid type: string \"ws\", expected struct Workspace at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[)"
       R"({"name":"p","bounds":[[0]]}]}}]})",
       "invalid length 1, expected an array of length 2 at line 1 column 121"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[)"
       R"({"name":"p","bounds":[0,10]}]}}]})",
       "invalid type: integer `0`, expected an array of length 2 at line 1 column 119"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[)"
       R"({"name":"p","fixed":null}]}}]})",
       "invalid type: null, expected a boolean at line 1 column 120"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[)"
       R"({"name":"p","constraint":{"rel_uncertainty":0.1}}]}}]})",
       "missing field `type` at line 1 column 144"},
      {R"({"channels":[{"name":"c","samples":[{"name":"s","data":null,"modifiers":[]}]}],"observations":[],"measurements":[]})",
       "invalid type: null, expected a sequence at line 1 column 59"},
      {R"({"channels":[{"name":"c","samples":[{"name":"s","data":[1],"modifiers":[{"type":"lumi","name":"l"]}]}]})",
       "expected `,` or `}` at line 1 column 98"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.display) << c.text;

  // Null constraint is no constraint; integer literals read as the nearest doubles.
  const auto ws = read_ok(
      R"({"channels":[],"observations":[{"name":"o","data":[9007199254740993]}],"measurements":[{"name":"m",)"
      R"("config":{"poi":"mu","parameters":[{"name":"p","constraint":null,"constraint_x":1}]}}]})");
  EXPECT_FALSE(ws.measurements[0].config.parameters[0].constraint.has_value());
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even neighbour
  // 9007199254740992.
  EXPECT_EQ(ws.observations[0].data[0], 9007199254740992.0);
}
