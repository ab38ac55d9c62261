// Reading HistFactory combination and channel files into records.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_paths.hpp"
#include "translate/histfactory/documents.hpp"

namespace hf = kr::translate::histfactory;

namespace {

// Each test has its own folder, so tests running in parallel do not overwrite each other; a
// repeated name within one test replaces the file.
std::string write(const std::string& test, const std::string& name, const std::string& text) {
  const auto path = kr::test::scratch_dir("hf_docs_" + test) / name;
  // Binary mode keeps the CRLF line ends in the texts as written on platforms that translate
  // newlines.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

}  // namespace

// The first measurement mixes empty, odd and missing values to pin which of them fall back to a
// default; the second gives just a POI.
TEST(HistFactoryXmlDocuments, CombinationFieldsAndDefaults) {
  const std::string text =
      "<?xml version=\"1.0\"?>\r\n<!DOCTYPE Combination SYSTEM 'HistFactorySchema.dtd'>\r\n"
      "<Combination>\r\n  <Input>\n   ch/a.xml \n</Input>\r\n  <Input/>\r\n"
      "  <Measurement Name=\"\" Lumi=\"2\" LumiRelErr=\"0.02\"><POI/><POI>second</POI>\r\n"
      "    <ParamSetting Const=\"True\" Val=\"2\">a   \n b</ParamSetting>\r\n"
      "    <ParamSetting Val=\"2 \" Const=\"1\">c</ParamSetting>\r\n"
      "    <ConstraintTerm RelativeUncertainty=\".3\">syst2</ConstraintTerm>\r\n"
      "  </Measurement>\r\n  <Measurement><POI>  sig  </POI></Measurement>\r\n</Combination>\r\n";
  auto c = hf::parse_combination(write("comb", "c.xml", text));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // The text of an <Input> is trimmed of blanks and newlines, and an empty element is dropped
  // rather than kept as an empty path.
  ASSERT_EQ(c->inputs, std::vector<std::string>{"ch/a.xml"});
  ASSERT_EQ(c->measurements.size(), 2u);
  const auto& m = c->measurements[0];
  // An empty Name is kept as it is. The fallback "default" applies when the attribute is absent,
  // as in the second measurement.
  EXPECT_EQ(m.name, "");
  // The first <POI> decides. It is empty, so the result is the default `mu`, and the second
  // element is not consulted.
  EXPECT_EQ(m.poi, "mu");
  EXPECT_EQ(m.lumi_rel_err, 0.02);
  ASSERT_EQ(m.param_settings.size(), 2u);
  // Names are split on any run of whitespace, line breaks included.
  EXPECT_EQ(m.param_settings[0].names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.param_settings[0].value, 2.0);
  EXPECT_TRUE(m.param_settings[0].is_const);
  // The trailing blank makes "2 " unreadable as a number, and the setting then has no value
  // instead of raising an error. Likewise "1" does not count as true for Const.
  EXPECT_FALSE(m.param_settings[1].value.has_value());
  EXPECT_FALSE(m.param_settings[1].is_const);
  ASSERT_EQ(m.constraint_terms.size(), 1u);
  // No Type attribute means Gaussian. The number ".3" below is accepted without a leading digit.
  EXPECT_EQ(m.constraint_terms[0].constraint_type, "Gaussian");
  EXPECT_EQ(m.constraint_terms[0].rel_uncertainty, 0.3);
  EXPECT_EQ(c->measurements[1].name, "default");
  EXPECT_EQ(c->measurements[1].poi, "sig");
}

TEST(HistFactoryXmlDocuments, CommentOrInstructionFirstMeansNoText) {
  // An element's text is its first child only when that child is text: a comment or a
  // processing instruction in front hides what follows it.
  const std::string text =
      "<Combination>\n  <Input><!--x-->hidden.xml</Input>\n  <Input><?pi x?>hidden2.xml</Input>\n"
      "  <Input>kept.xml<!--x-->tail.xml</Input>\n"
      "  <Measurement><POI><!-- c -->sig</POI>\n"
      "    <ParamSetting Name=\"attr\"><!-- c -->text</ParamSetting>\n"
      "    <ConstraintTerm Type=\"Gamma\"><!-- c -->syst</ConstraintTerm>\n"
      "  </Measurement>\n</Combination>\n";
  auto c = hf::parse_combination(write("comments", "c.xml", text));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // The third <Input> begins with text, so that text is kept, and what follows the comment inside
  // it is dropped.
  EXPECT_EQ(c->inputs, std::vector<std::string>{"kept.xml"});
  ASSERT_EQ(c->measurements.size(), 1u);
  const auto& m = c->measurements[0];
  // A hidden text acts like an empty one, so the POI falls back to its default.
  EXPECT_EQ(m.poi, "mu");
  ASSERT_EQ(m.param_settings.size(), 1u);
  // With no text to read, a ParamSetting takes its names from the Name attribute.
  EXPECT_EQ(m.param_settings[0].names, std::vector<std::string>{"attr"});
  ASSERT_EQ(m.constraint_terms.size(), 1u);
  // A ConstraintTerm has no such attribute here; the record is kept, with an empty list of names.
  EXPECT_TRUE(m.constraint_terms[0].names.empty());

  // Inputs that are dropped do not count, so a file whose single <Input> is hidden fails like one
  // without any.
  auto none = hf::parse_combination(write("comments", "d.xml", "<Combination><Input><!--a.xml--></Input></Combination>"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "XML error: combination.xml has no <Input> elements");
}

TEST(HistFactoryXmlDocuments, CombinationFailures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The messages say combination.xml whatever the file is called; the files written here are
  // c.xml. Inputs are checked before measurements.
  const Case cases[] = {
      {"<Combination><Input/><Input></Input><Measurement/></Combination>",
       "XML error: combination.xml has no <Input> elements"},
      {"<Combination><Input>a.xml</Input></Combination>", "XML error: combination.xml has no <Measurement> elements"},
  };
  for (const auto& c : cases) {
    auto r = hf::parse_combination(write("comb_fail", "c.xml", c.text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.message);
  }
  // A declaration on the line of the XML declaration stays and is refused.
  const std::string path = write("comb_fail", "d.xml",
                                 "<?xml version=\"1.0\"?><!DOCTYPE Combination SYSTEM 'x.dtd'>\n"
                                 "<Combination><Input>a</Input><Measurement/></Combination>\n");
  // Unlike the two errors above, a parse failure names the real path. The rest of the message is
  // the XML parser's own text, so the test compares the start alone.
  auto r = hf::parse_combination(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("XML error: parsing " + path + ": ")) << r.error().display();
  // A file that cannot be read is told apart from one that cannot be parsed by the word after the
  // prefix.
  auto missing = hf::parse_combination(path + ".absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().display().starts_with("XML error: reading " + path + ".absent: "));
}

TEST(HistFactoryXmlDocuments, ChannelRecords) {
  // Several elements appear twice or with unreadable values, so that the checks below show which
  // one is used and what replaces the rest.
  const std::string text =
      "<!DOCTYPE Channel SYSTEM 'HistFactorySchema.dtd'>\n"
      "<Channel Name=\"SR\" InputFile=\"f.root\">\n"
      "  <StatErrorConfig RelErrorThreshold=\"0.1\"/><StatErrorConfig ConstraintType=\"Gaussian\"/>\n"
      "  <Data HistoName=\"obs\" HistoPath=\"d\"/><Data HistoName=\"other\"/>\n"
      "  <Sample Name=\"s\" HistoName=\"h\" NormalizeByTheory=\"TRUE\">\n"
      "    <StatError Activate=\"TRUE\"/><StatError Activate=\"1\"/><StatError/>\n"
      "    <NormFactor Name=\"mu\" Val=\"x\" Const=\"True\"/>\n"
      "    <OverallSys Name=\"b\" Low=\"0.9\" High=\"1.1\"/><OverallSys Name=\"c\"/>\n"
      "    <HistoSys Name=\"a\" HistoNameHigh=\"up\" HistoNameLow=\"down\" InputFileLow=\"g.root\"/>\n"
      "    <ShapeSys Name=\"u\" HistoName=\"rel\"/><ShapeFactor Name=\"sf\"/>\n"
      "  </Sample>\n</Channel>\n";
  auto c = hf::parse_channel(write("chan", "c.xml", text));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->name, "SR");
  EXPECT_EQ(c->input_file, "f.root");
  // A HistoPath on <Data> stays with the data record and is not lifted to the channel.
  EXPECT_FALSE(c->histo_path.has_value());
  ASSERT_TRUE(c->stat_error_config.has_value());
  // The first StatErrorConfig is used whole. The Gaussian type of the second is not merged in, so
  // the type is the default.
  EXPECT_EQ(c->stat_error_config->rel_error_threshold, 0.1);
  EXPECT_EQ(c->stat_error_config->constraint_type, "Poisson");
  // Of two <Data> elements the first is taken.
  EXPECT_EQ(c->data.histo_name, "obs");
  EXPECT_EQ(c->data.histo_path, "d");
  ASSERT_EQ(c->samples.size(), 1u);
  const auto& s = c->samples[0];
  EXPECT_TRUE(s.normalize_by_theory);
  // Nine elements are written, but a StatError counts only when Activate reads as true in any
  // case: "1" and a missing attribute leave no record. The others keep document order, which the
  // indices below rely on.
  ASSERT_EQ(s.modifiers.size(), 7u);
  const auto& se = std::get<hf::modifier_xml::StatError>(s.modifiers[0]);
  EXPECT_FALSE(se.histo_name || se.histo_path || se.input_file);
  const auto& nf = std::get<hf::modifier_xml::NormFactor>(s.modifiers[1]);
  // "x" is not a number, so Val takes its default 1, just as the missing Low and High become 0 and
  // 10.
  EXPECT_EQ(std::tuple(nf.val, nf.low, nf.high), std::tuple(1.0, 0.0, 10.0));
  const auto& os = std::get<hf::modifier_xml::OverallSys>(s.modifiers[2]);
  EXPECT_EQ(std::tuple(os.low, os.high), std::tuple(0.9, 1.1));
  const auto& os2 = std::get<hf::modifier_xml::OverallSys>(s.modifiers[3]);
  // Missing factors default to 1, which leaves the yield unchanged.
  EXPECT_EQ(std::tuple(os2.low, os2.high), std::tuple(1.0, 1.0));
  const auto& hs = std::get<hf::modifier_xml::HistoSys>(s.modifiers[4]);
  // The file is set per variation; the up side stays empty and does not borrow the down side's
  // file.
  EXPECT_EQ(hs.input_file_low, "g.root");
  EXPECT_FALSE(hs.input_file_high.has_value());
  EXPECT_EQ(std::get<hf::modifier_xml::ShapeSys>(s.modifiers[5]).constraint_type, "Poisson");
  EXPECT_EQ(std::get<hf::modifier_xml::ShapeFactor>(s.modifiers[6]).name, "sf");
}

// The cases pin the order of the checks too: the first also lacks HistoName and the second also
// lacks the Sample's Name, yet the channel's name and then the presence of <Data> are reported
// first.
TEST(HistFactoryXmlDocuments, ChannelFailuresInOrder) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"<Channel><Data/></Channel>", "XML error: Channel element missing Name attribute"},
      {"<Channel Name=\"A\"><Sample/></Channel>", "XML error: channel A has no <Data> element"},
      {"<Channel Name=\"A\"><Data/></Channel>", "XML error: Data element missing HistoName"},
      {"<Channel Name=\"A\"><Data HistoName=\"d\"/><Sample HistoName=\"h\"/></Channel>",
       "XML error: Sample element missing Name attribute"},
      {"<Channel Name=\"A\"><Data HistoName=\"d\"/><Sample Name=\"s\"/></Channel>",
       "XML error: Sample 's' missing HistoName"},
      {"<Channel Name=\"A\"><Data HistoName=\"d\"/><Sample Name=\"s\" HistoName=\"h\"><HistoSys Name=\"x\"/></Sample>"
       "</Channel>",
       "XML error: missing attribute 'HistoNameHigh'"},
      {"<Channel Name=\"A\"><Data HistoName=\"d\"/><Sample Name=\"s\" HistoName=\"h\"><NormFactor Val=\"1\"/>"
       "</Sample></Channel>",
       "XML error: missing attribute 'Name'"},
  };
  for (const auto& c : cases) {
    auto r = hf::parse_channel(write("chan_fail", "c.xml", c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    // Compared in full, because these messages hold nothing that depends on the path or on the XML
    // library.
    EXPECT_EQ(r.error().display(), c.message);
  }
}
