/*
 * Checks the workspace digest from the bottom up: first the SHA-256 routine against known answers,
 * then the compact text and digest of an empty workspace, then which differences between
 * workspaces the digest ignores and which it must notice. A failure in an earlier test therefore
 * helps to explain one in a later test.
 */
#include <gtest/gtest.h>

#include "translate/pyhf/digest.hpp"
#include "translate/pyhf/workspace.hpp"

namespace {

using namespace kr::translate::pyhf;

TEST(WsDigest, Sha256KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks of padding.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(WsDigest, EmptyWorkspace) {
  // Empty lists are still written and an unset version becomes null, so the text has the same four
  // keys whatever is filled in.
  EXPECT_EQ(Workspace{}.to_compact_json(), R"({"channels":[],"observations":[],"measurements":[],"version":null})");
  EXPECT_EQ(digest(Workspace{}), "c879e044eca61b9b3a4284224300237a828bb1d9310ed73fcae89dbacea17df4");
}

TEST(WsDigest, InvariantUnderOrderAndSpelling) {
  const char* a = R"({"channels": [
      {"name": "SR", "samples": [
         {"name": "sig", "data": [1, 2.0], "modifiers": [{"type": "normfactor", "name": "mu", "data": null},
                                                      {"type": "lumi", "name": "lumi"}]},
         {"name": "bkg", "data": [10, 20], "modifiers": []}]},
      {"name": "CR", "samples": []}],
    "observations": [{"name": "SR", "data": [11, 22]}, {"name": "CR", "data": []}],
    "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [{"name": "lumi", "inits": []}]}}],
    "version": "1.0.0"})";
  // The same workspace as a, with keys, channels, samples, modifiers and observations reordered
  // and numbers respelled, such as 11 as 1.1e1. It also leaves out the null data and the empty
  // inits, and adds a metadata block that must not affect the digest.
  const char* b = R"({"version":"1.0.0","measurements":[{"config":{"parameters":[{"name":"lumi"}],"poi":"mu"},"name":"m"}],
    "observations":[{"data":[],"name":"CR"},{"data":[1.1e1,22.0],"name":"SR"}],"metadata":{"ignored":true},
    "channels":[{"samples":[],"name":"CR"},{"name":"SR","samples":[{"name":"bkg","data":[1e1,20],"modifiers":[]},
      {"modifiers":[{"name":"lumi","type":"lumi"},{"name":"mu","type":"normfactor"}],"data":[1.0,2],"name":"sig"}]}]})";
  auto wa = parse_workspace_json(a);
  auto wb = parse_workspace_json(b);
  ASSERT_TRUE(wa) << wa.error().display();
  ASSERT_TRUE(wb) << wb.error().display();
  const std::string expected = digest(*wa);
  EXPECT_EQ(expected.size(), 64u);
  EXPECT_EQ(digest(*wb), expected);

  // Each change starts from a fresh copy of *wa, so a differing digest can be put down to that one
  // change.
  Workspace changed = *wa;
  changed.version.reset();
  EXPECT_NE(digest(changed), expected);
  changed = *wa;
  changed.measurements[0].config.parameters.push_back(ParameterConfig{"x"});
  EXPECT_NE(digest(changed), expected);
  // Two samples of the same name keep their relative order, which the digest sees.
  changed = *wa;
  // Renaming bkg gives two samples called sig with different data, which a sort by name cannot
  // tell apart. The indexes need parsing to keep document order: channels[0] must be SR, as CR has
  // no samples.
  changed.channels[0].samples[1].name = "sig";
  Workspace swapped = changed;
  std::swap(swapped.channels[0].samples[0], swapped.channels[0].samples[1]);
  EXPECT_NE(digest(swapped), digest(changed));
}

}  // namespace
