// Building workspaces from HistFactory exports with ROOT histograms (written by uproot),
// the measurement settings, input-file resolution and channel bin edges.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/test_paths.hpp"
#include "translate/histfactory/builder.hpp"

namespace hf = kr::translate::histfactory;
namespace pyhf = kr::translate::pyhf;
namespace fs = std::filesystem;

namespace {

// A ROOT file `hists.root` in `dir`: "nom" (100, 50 with sumw2 4, 9), "obs" (110, 60),
// "b" (10, 20), "rel" (0.1, 0.2), "three" (1, 2, 3), "d/obs" (1, 2).
bool write_histograms(const fs::path& dir) {
  // Status 3 stands for a missing uproot or numpy. The arrays of `nom` carry an underflow and an
  // overflow bin around the two real ones, so its contents are 100 and 50 with squared errors 4
  // and 9, which means absolute errors of 2 and 3. The other histograms are plain (values, edges)
  // pairs.
  const std::string code =
      "import sys\n"
      "try:\n"
      "    import uproot, numpy as np\n"
      "    from uproot.writing.identify import to_TH1x, to_TAxis\n"
      "except ImportError:\n"
      "    sys.exit(3)\n"
      "e2 = np.array([0., 1., 2.])\n"
      "with uproot.recreate(r'" + (dir / "hists.root").string() + "') as f:\n"
      "    f['nom'] = to_TH1x('nom', '', np.array([0, 100, 50, 0.]), 150, 150, 13, 0, 0,\n"
      "                       np.array([0, 4, 9, 0.]), to_TAxis('xaxis', '', 2, 0.0, 2.0))\n"
      "    f['obs'] = (np.array([110., 60.]), e2)\n"
      "    f['b'] = (np.array([10., 20.]), e2)\n"
      "    f['rel'] = (np.array([0.1, 0.2]), e2)\n"
      "    f['three'] = (np.array([1., 2., 3.]), np.array([0., 1., 2., 3.]))\n"
      "    f['d/obs'] = (np.array([1., 2.]), np.array([0., 0.5, 2.]))\n";
  // Any failure of the script, not just the missing import, comes back as false and ends in
  // skipped tests rather than failed ones.
  return kr::test::run_python(code) == 0;
}

// Fixture that gives each test a private folder with a copy of the shared ROOT file. A test writes
// its XML beside that copy, mostly through `export_with`, and passes the path of the combination
// file to the code under test.
class HistFactoryXmlBuilder : public ::testing::Test {
 protected:
  // The histograms are written once for the suite; each test has its own XML folder.
  static void SetUpTestSuite() {
    // One folder per process: ctest runs each test of this suite in its own process, in parallel.
    root_dir_ = kr::test::scratch_dir("hf_build_histograms_" + std::to_string(::getpid()));
    // The result is kept instead of asserted here, so that `SetUp` can turn a missing fixture into
    // a skip.
    have_root_ = write_histograms(root_dir_);
  }
  // Skipping here returns before `dir_` is set, and GoogleTest then does not run the test body, so
  // no test sees an empty `dir_`.
  void SetUp() override {
    if (!have_root_) GTEST_SKIP() << "uproot is not available to write the ROOT fixtures";
    dir_ = kr::test::scratch_dir(std::string("hf_build_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Without `overwrite_existing`, a `hists.root` already present in the folder would make the
    // copy throw.
    fs::copy_file(root_dir_ / "hists.root", dir_ / "hists.root", fs::copy_options::overwrite_existing);
  }
  // Static because `SetUpTestSuite` runs once, before any fixture object exists; `dir_` below
  // belongs to a single test.
  static inline fs::path root_dir_;
  static inline bool have_root_ = false;
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // parser opens the file. A second call with the same name replaces the file.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // One channel "SR" whose samples are `samples_xml`, and a combination with `measurement_xml`.
  std::string export_with(const std::string& samples_xml, const std::string& channel_head = "",
                          const std::string& measurement_xml = "<Measurement Name=\"m\"><POI>mu</POI></Measurement>") {
    // `channel_head` goes in front of <Data>, the place for a StatErrorConfig. The channel's
    // InputFile serves the data and those samples that name no file of their own, so the observed
    // counts are 110 and 60.
    write("SR.xml", "<!DOCTYPE Channel SYSTEM 'HistFactorySchema.dtd'>\n<Channel Name=\"SR\" InputFile=\"hists.root\">\n" +
                        channel_head + "<Data HistoName=\"obs\"/>\n" + samples_xml + "</Channel>\n");
    write("combination.xml", "<Combination><Input>SR.xml</Input>" + measurement_xml + "</Combination>");
    // The path of the top file is returned because the channel file and the histograms are found
    // from its folder.
    return (dir_ / "combination.xml").string();
  }
  fs::path dir_;
};

// The reference points into `s`, so the workspace must outlive it. Finding no staterror throws,
// which GoogleTest reports as a failure of the calling test.
const pyhf::StatError& staterror_of(const pyhf::Sample& s) {
  for (const auto& m : s.modifiers) {
    if (const auto* se = std::get_if<pyhf::StatError>(&m)) return *se;
  }
  throw std::runtime_error("no staterror");
}

}  // namespace

// The errors of `nom` are sqrt(4) = 2 on 100 and sqrt(9) = 3 on 50, or 0.02 and 0.06 relative.
// With no StatErrorConfig the threshold is 0.05 and the constraint is Poisson, so just the second
// bin survives.
TEST_F(HistFactoryXmlBuilder, StatErrorsArePrunedAndPoissonConstrained) {
  const std::string sample = "<Sample Name=\"s\" HistoName=\"nom\"><StatError Activate=\"True\"/></Sample>\n";
  auto ws = hf::from_xml_with_basedir(export_with(sample));
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  EXPECT_EQ(ws->version, "1.0.0");
  const auto& se = staterror_of(ws->channels[0].samples[0]);
  EXPECT_EQ(se.name, "staterror_SR");
  EXPECT_EQ(se.data, (std::vector<double>{0.0, 3.0}));  // 2/100 is below 0.05 and pruned
  const auto& params = ws->measurements[0].config.parameters;
  // A pruned bin keeps its slot in the data as 0.0 but gets no parameter entry. The surviving
  // entry keeps its bin index, hence the name ends in [1] although it is the first in the list.
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].name, "staterror_SR[1]");
  ASSERT_TRUE(params[0].constraint.has_value());
  EXPECT_EQ(params[0].constraint->type, "Gamma");
  // The relative error of the surviving bin, 3 / 50.
  EXPECT_DOUBLE_EQ(*params[0].constraint->rel_uncertainty, 0.06);
  EXPECT_EQ(ws->observations[0].data, (std::vector<double>{110.0, 60.0}));

  // `n_gamma` is the expected size of the whole parameter list. The statistical errors are its
  // sole source here, as the sample has no other modifier and the measurement no settings.
  struct Case {
    const char* config;
    std::vector<double> data;
    std::size_t n_gamma;
  };
  // A zero threshold keeps both bins. The Gaussian type still prunes by 0.05 but writes no Gamma
  // entries. The constraint type is matched without regard to case, so POISSON acts like the
  // default.
  const Case cases[] = {
      {"<StatErrorConfig RelErrorThreshold=\"0\"/>", {2.0, 3.0}, 2},
      {"<StatErrorConfig ConstraintType=\"Gaussian\"/>", {0.0, 3.0}, 0},
      {"<StatErrorConfig ConstraintType=\"POISSON\"/>", {0.0, 3.0}, 1},
  };
  for (const auto& c : cases) {
    auto w = hf::from_xml_with_basedir(export_with(sample, c.config));
    ASSERT_TRUE(w.has_value()) << w.error().display();
    EXPECT_EQ(staterror_of(w->channels[0].samples[0]).data, c.data) << c.config;
    EXPECT_EQ(w->measurements[0].config.parameters.size(), c.n_gamma) << c.config;
  }
}

// The sample nominal is `b` = (10, 20), and the elements are written in an order that differs from
// the expected one, so that the sorting shows.
TEST_F(HistFactoryXmlBuilder, ModifiersTranslatedAndSorted) {
  const std::string sample =
      "<Sample Name=\"s\" HistoName=\"b\" NormalizeByTheory=\"True\">"
      "<StatError Activate=\"True\" HistoName=\"rel\"/><NormFactor Name=\"mu\" Val=\"1\" Low=\"0\" High=\"5\"/>"
      "<OverallSys Name=\"b\" Low=\"0.9\" High=\"1.1\"/><HistoSys Name=\"a\" HistoNameHigh=\"three\" "
      "HistoNameLow=\"obs\"/><ShapeSys Name=\"r\" HistoName=\"rel\"/><ShapeSys Name=\"q\"/></Sample>\n";
  // One ParamSetting names two parameters, so its value and its constness apply to `mu` and to
  // `alpha_b` alike.
  auto ws = hf::from_xml_with_basedir(
      export_with(sample, "<StatErrorConfig RelErrorThreshold=\"0\"/>",
                  "<Measurement Name=\"m\" LumiRelErr=\"0.02\"><POI>mu</POI>"
                  "<ParamSetting Const=\"true\" Val=\"2\">mu alpha_b</ParamSetting></Measurement>"));
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  const auto& mods = ws->channels[0].samples[0].modifiers;
  std::vector<std::string> order;
  for (const auto& m : mods) order.push_back(std::string(pyhf::modifier_type_name(m)) + ":" + *pyhf::modifier_name(m));
  // The order is by type name first and by modifier name within a type, which is why q precedes r.
  // The lumi modifier has no element of its own; it comes from NormalizeByTheory.
  EXPECT_EQ(order, (std::vector<std::string>{"histosys:a", "lumi:Lumi", "normfactor:mu", "normsys:b", "shapesys:q",
                                             "shapesys:r", "staterror:staterror_SR"}));
  EXPECT_EQ(std::get<pyhf::HistoSys>(mods[0]).data.hi_data, (std::vector<double>{1.0, 2.0, 3.0}));  // no bin check
  // The high factor comes first in NormSysData, the reverse of the attribute order in the XML.
  EXPECT_EQ(std::get<pyhf::NormSys>(mods[3]).data, (pyhf::NormSysData{1.1, 0.9}));
  // A ShapeSys without a histogram falls back to the square root of the nominal yields.
  EXPECT_EQ(std::get<pyhf::ShapeSys>(mods[4]).data, (std::vector<double>{std::sqrt(10.0), std::sqrt(20.0)}));
  // Histogram values are relative errors and are multiplied by the nominal: 0.1 * 10 = 1 and 0.2 *
  // 20 = 4. The StatError below follows the same rule.
  EXPECT_EQ(std::get<pyhf::ShapeSys>(mods[5]).data, (std::vector<double>{1.0, 4.0}));
  EXPECT_EQ(std::get<pyhf::StatError>(mods[6]).data, (std::vector<double>{1.0, 4.0}));

  std::map<std::string, pyhf::ParameterConfig> params;
  // Indexing the map below inserts an empty record for an absent name, so a missing parameter
  // shows up as a failed comparison and not as a crash.
  for (const auto& p : ws->measurements[0].config.parameters) params[p.name] = p;
  // The ParamSetting's value stays; the NormFactor gives the bounds.
  EXPECT_EQ(params["mu"].inits, std::vector<double>{2.0});
  EXPECT_TRUE(params["mu"].fixed);
  EXPECT_EQ(params["mu"].bounds, (std::vector<std::array<double, 2>>{{0.0, 5.0}}));
  // "alpha_b" is HistFactory's name of the OverallSys "b".
  EXPECT_TRUE(params["b"].fixed);
  // `count` does not insert, so this proves that the setting was stored under `b` instead of being
  // added a second time under the longer name.
  EXPECT_EQ(params.count("alpha_b"), 0u);
  EXPECT_EQ(params["Lumi"].inits, std::vector<double>{1.0});
  EXPECT_EQ(params["Lumi"].auxdata, std::vector<double>{1.0});
  // The width is LumiRelErr times the central value, 0.02 * 1.
  EXPECT_EQ(params["Lumi"].sigmas, std::vector<double>{0.02});
  EXPECT_TRUE(params["Lumi"].bounds.empty());
}

// Messages are compared by their start, because the ROOT errors go on with text from the reader
// that the test does not fix.
TEST_F(HistFactoryXmlBuilder, Failures) {
  struct Case {
    std::string samples;
    std::string message;
  };
  const std::string file = (dir_ / "hists.root").string();
  // NormFactor attributes left out appear in the message with their defaults, 1 for Val and 0 for
  // Low. An empty InputFile on a sample counts as given: it does not fall back to the channel's
  // file, so the folder itself is what gets opened.
  const Case cases[] = {
      {"<Sample Name=\"s\" HistoName=\"b\"><ShapeSys Name=\"r\" HistoName=\"three\"/></Sample>",
       "XML error: ShapeSys histogram 'three' bin count mismatch: got=3 expected=2 (channel=SR)"},
      {"<Sample Name=\"s\" HistoName=\"b\"><StatError Activate=\"True\" HistoName=\"three\"/></Sample>",
       "XML error: StatError histogram 'three' bin count mismatch: got=3 expected=2 (channel=SR)"},
      {"<Sample Name=\"s\" HistoName=\"b\"><NormFactor Name=\"mu\" High=\"10\"/></Sample>"
       "<Sample Name=\"t\" HistoName=\"b\"><NormFactor Name=\"mu\" High=\"5\"/></Sample>",
       "Validation error: NormFactor 'mu' has inconsistent settings across channels/samples (existing val/lo/hi = "
       "1/0/10; new = 1/0/5)"},
      {"<Sample Name=\"s\" HistoName=\"absent\"/>",
       "ROOT file error: reading histogram 'absent' from " + file + ": "},
      {"<Sample Name=\"s\" HistoName=\"b\" InputFile=\"\"/>", "ROOT file error: opening " + dir_.string() + "/: "},
      {"<Sample Name=\"s\" HistoName=\"b\"><StatError Activate=\"True\"/></Sample>"
       "<Sample Name=\"t\" HistoName=\"three\"><StatError Activate=\"True\"/></Sample>",
       "Validation error: sample 't' of channel 'SR' has 3 statistical-error bins, but the channel's statistical "
       "errors were sized for 2 bins by an earlier sample"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the XML files of the round before; the ROOT file stays.
    auto ws = hf::from_xml_with_basedir(export_with(c.samples));
    ASSERT_FALSE(ws.has_value()) << c.samples;
    EXPECT_TRUE(ws.error().display().starts_with(c.message)) << ws.error().display();
  }
  // Within 1e-12 the first settings stay.
  auto ws = hf::from_xml_with_basedir(
      export_with("<Sample Name=\"s\" HistoName=\"b\"><NormFactor Name=\"mu\" High=\"10\"/></Sample>"
                  "<Sample Name=\"t\" HistoName=\"b\"><NormFactor Name=\"mu\" High=\"10.0000000000001\"/></Sample>"));
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  // The two High values differ by about 1e-13, so they count as equal and the bound is exactly the
  // 10 of the first sample.
  EXPECT_EQ(ws->measurements[0].config.parameters[0].bounds[0][1], 10.0);
}

TEST_F(HistFactoryXmlBuilder, InputFilesAndBinEdges) {
  const std::string base = dir_.string();
  // The first folder is left empty, so the search covers the working folder and the top file's
  // folder, the two named in the error below.
  const hf::SearchFolders folders{std::nullopt, base};
  // Gives the resolved path or the error text, so that both outcomes can be compared as strings.
  const auto located = [&](const std::string& written) {
    auto r = hf::locate(folders, written, true, &kr::Error::root_file, "opening");
    return r ? *r : r.error().display();
  };
  // Moved into the top file's folder: the file name alone resolves.
  EXPECT_EQ(located("elsewhere/hists.root"), base + "/hists.root");
  // An absolute path that does not exist is also retried by its file name.
  EXPECT_EQ(located("/no/such/dir/hists.root"), base + "/hists.root");
  // A folder's ".." names no file to look for by name.
  EXPECT_TRUE(located("sub/..").ends_with("(looked for sub/.., " + base + "/sub/..)")) << located("sub/..");
  // Held by no folder: every place looked in is named.
  const std::string cwd = fs::current_path().string();
  // The list in the message is the search order: the path as written from the working folder, then
  // under the top file's folder, then the bare file name in each of the two.
  EXPECT_EQ(located("elsewhere/none.root"),
            "ROOT file error: opening elsewhere/none.root: found neither from the working folder " + cwd +
                " nor from the top file's folder " + base + " (looked for elsewhere/none.root, " + base +
                "/elsewhere/none.root, none.root, " + base + "/none.root)");
  // A path without a folder part gives an empty string, while the root, which has no file name,
  // gives a dot.
  EXPECT_EQ(hf::base_directory("combination.xml", std::nullopt), "");
  EXPECT_EQ(hf::base_directory("/", std::nullopt), ".");
  EXPECT_EQ(hf::base_directory("a/b/c.xml", std::nullopt), "a/b");

  // CR takes file and path from the channel, and the file resolves by its name since there is no
  // folder `x`. That selects `d/obs`, whose edges are uneven. SR takes both from <Data>, where the
  // empty HistoPath means the top level of the file.
  write("CR.xml", "<Channel Name=\"CR\" InputFile=\"x/hists.root\" HistoPath=\"d\"><Data HistoName=\"obs\"/></Channel>");
  write("SR.xml", "<Channel Name=\"SR\"><Data HistoName=\"obs\" InputFile=\"hists.root\" HistoPath=\"\"/></Channel>");
  write("combination.xml", "<Combination><Input>SR.xml</Input><Input>CR.xml</Input><Measurement/></Combination>");
  auto edges = hf::bin_edges_by_channel_from_xml_with_basedir((dir_ / "combination.xml").string());
  ASSERT_TRUE(edges.has_value()) << edges.error().display();
  EXPECT_EQ(edges->at("SR"), (std::vector<double>{0.0, 1.0, 2.0}));
  EXPECT_EQ(edges->at("CR"), (std::vector<double>{0.0, 0.5, 2.0}));
  // Neither <Data> nor the channel names a file now, so there is nothing to fall back to.
  write("SR.xml", "<Channel Name=\"SR\"><Data HistoName=\"obs\"/></Channel>");
  auto missing = hf::bin_edges_by_channel_from_xml_with_basedir((dir_ / "combination.xml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "XML error: no InputFile specified for channel 'SR' data histogram");
  // The workspace reads the data histogram by the same rule and says the same.
  auto built = hf::from_xml_with_basedir((dir_ / "combination.xml").string());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().display(), "XML error: no InputFile specified for channel 'SR' data histogram");
}

// Works on records built in memory, so it needs neither XML nor ROOT files and runs without
// uproot.
TEST(HistFactoryXmlMeasurement, SettingsInFixedPasses) {
  hf::MeasurementXml m;
  m.name = "meas";
  m.poi = "mu";
  m.lumi_rel_err = 0.1;
  m.lumi = 2.0;  // the luminosity parameter is centred on the measurement's Lumi
  // The Lumi setting fixes the parameter and sets its start to 1.0, whereas `k` has no value here
  // and takes its start from the NormFactor below.
  m.param_settings = {{1.0, {"Lumi"}, true}, {std::nullopt, {"k"}, false}};
  // Blanks around the type are dropped, and so is the name made of blanks alone.
  m.constraint_terms = {{std::nullopt, " Gaussian ", {"staterror_A[0]", "  "}}, {0.3, "LogNormal", {"syst"}}};
  const std::map<std::string, hf::NormFactorSetting> nf = {{"k", {1.5, -1.0, 3.0}}};
  // The values are relative errors per bin. The first bin already has an explicit Gaussian term,
  // which wins over the Gamma default; the NaN bin gets no parameter.
  const std::map<std::string, double> gammas = {{"staterror_A[0]", 0.1}, {"staterror_A[1]", 0.2},
                                                {"staterror_A[2]", NAN}};
  const pyhf::Measurement out = hf::measurement_from_xml(m, nf, gammas);
  ASSERT_EQ(out.config.parameters.size(), 5u);
  // The list is in byte order of the names: the capital L sorts before `k`, and `syst` comes last
  // although its term was read before the gammas were added.
  const auto& p = out.config.parameters;
  EXPECT_EQ(p[0].name, "Lumi");
  EXPECT_TRUE(p[0].fixed);
  EXPECT_EQ(p[0].inits, std::vector<double>{1.0});
  EXPECT_EQ(p[0].auxdata, std::vector<double>{2.0});
  // The relative error is scaled by the central value, 0.1 * 2.0 = 0.2, while the start value
  // stays at the ParamSetting's 1.0.
  EXPECT_EQ(p[0].sigmas, std::vector<double>{0.2});
  EXPECT_EQ(p[1].name, "k");
  EXPECT_EQ(p[1].inits, std::vector<double>{1.5});
  EXPECT_EQ(p[2].name, "staterror_A[0]");
  // The 0.1 from the gamma map is not merged into the explicit term, which has no uncertainty of
  // its own.
  EXPECT_EQ(p[2].constraint, (pyhf::ConstraintSpec{"Gaussian", std::nullopt}));
  EXPECT_EQ(p[3].constraint, (pyhf::ConstraintSpec{"Gamma", 0.2}));
  EXPECT_EQ(p[4].constraint, (pyhf::ConstraintSpec{"LogNormal", 0.3}));
}
