// Writing workspaces as pyhf JSON: key order, absent values, stored generic values,
// number and text forms, pretty and compact layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "translate/pyhf/workspace.hpp"

namespace pyhf = kr::translate::pyhf;

namespace {

// After a failed parse the test goes on with an empty workspace, and the failure is already
// recorded.
pyhf::Workspace read(const std::string& text) {
  auto r = pyhf::parse_workspace_json(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : pyhf::Workspace{};
}

// Reduces pretty text to compact form so that the two layouts can be compared token by token. Only
// spaces and newlines are dropped; a tab used for indentation would remain and show up as a
// difference.
std::string strip_layout(const std::string& pretty) {
  // Whitespace outside strings only.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string. This relies on JSON text not ending in a lone backslash.
      if (c == '\\') out += pretty[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

}  // namespace

TEST(PyhfWorkspaceWriter, EmptyWorkspacePrettyAndCompact) {
  const pyhf::Workspace ws;
  // Empty arrays stay on one line even in the pretty layout, and an absent version is written as
  // null instead of being left out.
  EXPECT_EQ(ws.to_pretty_json(),
            "{\n  \"channels\": [],\n  \"observations\": [],\n  \"measurements\": [],\n  \"version\": null\n}");
  EXPECT_EQ(ws.to_compact_json(), R"({"channels":[],"observations":[],"measurements":[],"version":null})");
}

TEST(PyhfWorkspaceWriter, KeyOrderAndAbsentValues) {
  pyhf::Workspace ws;
  pyhf::Measurement m{"meas", {"mu", {}}};
  // Empty lists and an absent constraint are omitted when written, but fixed appears even when
  // false, so this entry becomes {"name":"bare","fixed":false}.
  m.config.parameters.push_back(pyhf::ParameterConfig{.name = "bare"});
  pyhf::ParameterConfig full{.name = "full",
                             .inits = {1.0},
                             .bounds = {{0.0, 10.0}},
                             .fixed = true,
                             .auxdata = {1.0},
                             .sigmas = {0.1},
                             .constraint = pyhf::ConstraintSpec{"poisson", std::nullopt}};
  m.config.parameters.push_back(full);
  // push_back stored a copy, so the entry already added keeps its absent rel_uncertainty. The two
  // entries show the key left out and then written.
  full.constraint->rel_uncertainty = 0.25;
  m.config.parameters.push_back(full);
  ws.measurements.push_back(m);
  ws.version = "1.0.0";
  EXPECT_EQ(ws.to_compact_json(),
            R"({"channels":[],"observations":[],"measurements":[{"name":"meas","config":{"poi":"mu","parameters":[)"
            R"({"name":"bare","fixed":false},)"
            R"({"name":"full","inits":[1.0],"bounds":[[0.0,10.0]],"fixed":true,"auxdata":[1.0],"sigmas":[0.1],"constraint":{"type":"poisson"}},)"
            R"({"name":"full","inits":[1.0],"bounds":[[0.0,10.0]],"fixed":true,"auxdata":[1.0],"sigmas":[0.1],"constraint":{"type":"poisson","rel_uncertainty":0.25}})"
            R"(]}}],"version":"1.0.0"})");
  // Bound pairs are sequences of two lines in the pretty layout.
  EXPECT_NE(ws.to_pretty_json().find("\"bounds\": [\n              [\n                0.0,\n                10.0\n"
                                     "              ]\n            ],"),
            std::string::npos)
      << ws.to_pretty_json();
  EXPECT_EQ(strip_layout(ws.to_pretty_json()), ws.to_compact_json());
}

TEST(PyhfWorkspaceWriter, ModifiersAndStoredValues) {
  // The input deliberately differs from the written form: typed keys out of order, array data for
  // normsys, absent data, and escapes that need no escaping on output.
  const std::string text = R"({"channels":[{"name":"c","samples":[{"name":"s","data":[1,0.5],"modifiers":[
    {"type":"normfactor","name":"mu"},
    {"type":"normfactor","name":"k","data":{"b":[1,1.0,1e5,-2,18446744073709551615],"a":"\u00e9\"\\\/\b\t\n\f\r\u0001"}},
    {"type":"normsys","name":"n","data":[1.1,0.9]},
    {"name":"h","type":"histosys","data":{"lo_data":[1],"hi_data":[2]}},
    {"type":"shapesys","name":"ss","data":[0.1]},
    {"type":"shapefactor","name":"sf","data":null},
    {"type":"staterror","name":"st","data":[0.2]},
    {"type":"lumi","name":"l","data":true},
    {"type":"template_morphing","name":"t","data":{"coefficients":[[1],[]]}},
    {"type":"mystery","name":"u","data":{"z":1,"y":2}}
  ]}]}],"observations":[{"name":"c","data":[3,4]}],"measurements":[]})";
  const pyhf::Workspace ws = read(text);
  EXPECT_EQ(ws.channels[0].to_compact_json(),
            R"({"name":"c","samples":[{"name":"s","data":[1.0,0.5],"modifiers":[)"
            R"({"type":"normfactor","name":"mu","data":null},)"
            R"({"type":"normfactor","name":"k","data":{"a":"é\"\\/\b\t\n\f\r\u0001","b":[1,1.0,100000.0,-2,18446744073709551615]}},)"
            R"({"type":"normsys","name":"n","data":{"hi":1.1,"lo":0.9}},)"
            R"({"type":"histosys","name":"h","data":{"hi_data":[2.0],"lo_data":[1.0]}},)"
            R"({"type":"shapesys","name":"ss","data":[0.1]},)"
            R"({"type":"shapefactor","name":"sf","data":null},)"
            R"({"type":"staterror","name":"st","data":[0.2]},)"
            R"({"type":"lumi","name":"l","data":true},)"
            R"({"type":"template_morphing","name":"t","data":{"coefficients":[[1.0],[]]}},)"
            R"({"data":{"y":2,"z":1},"name":"u","type":"mystery"}]}]})");
  // The channel stands in the workspace text exactly as written alone.
  EXPECT_NE(ws.to_compact_json().find(ws.channels[0].to_compact_json()), std::string::npos);
  // The stored text holds an escaped quote, so this also depends on strip_layout following escapes
  // correctly.
  EXPECT_EQ(strip_layout(ws.to_pretty_json()), ws.to_compact_json());
  // Written text reads back into the same records.
  EXPECT_EQ(read(ws.to_pretty_json()), ws);
  // The text differs from the input, but the records match: the written form loses nothing that
  // Workspace holds.
  EXPECT_EQ(read(ws.to_compact_json()), ws);
}

TEST(PyhfWorkspaceWriter, NumberForms) {
  const double inf = std::numeric_limits<double>::infinity();
  pyhf::Workspace ws;
  // The values sit on both sides of the switches in notation: 1e15 is written out while 1e16 takes
  // an exponent, and 0.00001 is written out while 1e-6 is not. Positive exponents carry a plus
  // sign, and whole values keep ".0". Negative zero keeps its sign. JSON has no form for NaN or
  // the infinities, so all three become null.
  ws.observations.push_back({"o", {1.0, 100.0, 0.001, 0.00001, 1e15, 1e16, 1.25e16, 1e-6, 1.5e-7, 5e-324,
                                   1.7976931348623157e308, 0.0, -0.0, -2.5, std::nan(""), inf, -inf}});
  EXPECT_EQ(ws.to_compact_json(),
            R"({"channels":[],"observations":[{"name":"o","data":[1.0,100.0,0.001,0.00001,1000000000000000.0,)"
            R"(1e+16,1.25e+16,1e-6,1.5e-7,5e-324,1.7976931348623157e+308,0.0,-0.0,-2.5,null,null,null]}],)"
            R"("measurements":[],"version":null})");
}
