// Workspaces written as HistFactory XML texts.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "translate/pyhf/xml_export.hpp"

namespace pyhf = kr::translate::pyhf;

TEST(XmlExport, EmptyWorkspaceIsTheCombinationAlone) {
  auto files = pyhf::workspace_to_xml(pyhf::Workspace{}, "p");
  ASSERT_TRUE(files.has_value());
  // The combination file is written even when there are no channels to list in it.
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->at(0).first, "p/combination.xml");
  EXPECT_EQ(files->at(0).second,
            "<!DOCTYPE Combination SYSTEM 'HistFactorySchema.dtd'>\n\n<Combination OutputFilePrefix=\"./results\">\n"
            "\n\n</Combination>\n");
}

TEST(XmlExport, EveryModifierKindAndNumberForm) {
  pyhf::Sample s;
  s.name = "bkg";
  // Numbers are written without exponents and keep the sign of zero: 1e-7 becomes 0.0000001, 2.5e6
  // becomes 2500000 and -0.0 becomes -0.
  s.data = {1e-7, 2.5e6, -0.0};
  s.modifiers = {pyhf::NormFactor{"mu", std::nullopt},
                 pyhf::NormSys{"n\"q", {1.1, 0.9}},
                 pyhf::HistoSys{"jes", {{2.0}, {NAN}}},
                 pyhf::ShapeSys{"u", {}},
                 pyhf::ShapeFactor{"sf", std::nullopt},
                 pyhf::StatError{"staterror_x", {1.0}},
                 pyhf::Lumi{"lumi", std::nullopt},
                 pyhf::TemplateMorphing{"t", {}},
                 pyhf::Unknown{}};
  pyhf::Workspace ws;
  ws.channels = {pyhf::Channel{"A", {s}}};
  // This observation names a channel that does not exist; it adds no file and leaves no trace in
  // the text of channel A.
  ws.observations = {{"B", {1.0}}};
  auto files = pyhf::workspace_to_xml(ws, "out");
  ASSERT_TRUE(files.has_value());
  // The combination comes first, followed by the channel file.
  ASSERT_EQ(files->size(), 2u);
  // The whole text is compared, so spacing and attribute order count. NormSys holds high before
  // low, but the element writes Low first. Lumi becomes a NormFactor with a comment, and the kinds
  // without an XML form leave only a comment.
  EXPECT_EQ(files->at(1).second,
            "<!DOCTYPE Channel SYSTEM 'HistFactorySchema.dtd'>\n\n"
            "<Channel Name=\"A\" InputFile=\"out/A.root\" HistoPath=\"\">\n"
            "  <Sample Name=\"bkg\" HistoName=\"bkg\" InputFile=\"out/A.root\" HistoPath=\"\">\n"
            "    <!-- nominal: [0.0000001, 2500000, -0] -->\n"
            "    <NormFactor Name=\"mu\" Val=\"1\" Low=\"0\" High=\"10\" />\n"
            "    <OverallSys Name=\"n&quot;q\" Low=\"0.9\" High=\"1.1\" />\n"
            "    <HistoSys Name=\"jes\" HistoNameHigh=\"jes_Up\" HistoNameLow=\"jes_Down\" />\n"
            "    <!-- hi_data: [2] -->\n"
            "    <!-- lo_data: [NaN] -->\n"
            "    <ShapeSys Name=\"u\" ConstraintType=\"Poisson\" />\n"
            "    <!-- uncertainties: [] -->\n"
            "    <ShapeFactor Name=\"sf\" />\n"
            "    <StatError Activate=\"True\" />\n"
            "    <NormFactor Name=\"lumi\" Val=\"1\" Low=\"0.9\" High=\"1.1\" />\n"
            "    <!-- lumi modifier -->\n"
            "    <!-- template_morphing modifier (no XML representation) -->\n"
            "    <!-- unknown modifier type (skipped) -->\n"
            "  </Sample>\n\n"
            "</Channel>\n");
}

TEST(XmlExport, ChannelNamesThatLeaveThePrefixAreRefused) {
  // A channel name becomes part of a file path, so dot names, both kinds of slash and a null
  // character are refused. The last name needs its explicit length, as the string would otherwise
  // end at the null.
  for (const std::string& name : std::vector<std::string>{"..", ".", "a/b", "a\\b", std::string("a\0b", 3)}) {
    pyhf::Workspace ws;
    ws.channels = {pyhf::Channel{name, {}}};
    auto files = pyhf::workspace_to_xml(ws, "out");
    ASSERT_FALSE(files.has_value()) << name;
    EXPECT_TRUE(files.error().display().starts_with("Validation error: channel name '")) << files.error().display();
  }
  pyhf::Workspace ws;
  // These characters are special in XML but allowed in a channel name.
  ws.channels = {pyhf::Channel{"a<b>&c", {}}};
  auto files = pyhf::workspace_to_xml(ws, "o&p");
  ASSERT_TRUE(files.has_value());
  // The returned path keeps the raw characters, while the same path inside the XML texts is
  // escaped. Escaping the path as well would make the file name differ from the one an XML reader
  // decodes.
  EXPECT_EQ(files->at(1).first, "o&p/a<b>&c.xml");
  EXPECT_NE(files->at(1).second.find("<Channel Name=\"a&lt;b&gt;&amp;c\" InputFile=\"o&amp;p/a&lt;b&gt;&amp;c.root\""),
            std::string::npos);
  EXPECT_NE(files->at(0).second.find("<Input>o&amp;p/a&lt;b&gt;&amp;c.xml</Input>"), std::string::npos);
}
