// Simplified likelihood to pyhf workspace, and the simplified-likelihood audit.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "translate/simplified/audit.hpp"
#include "translate/simplified/convert.hpp"

namespace {

using namespace kr::translate::simplified;
namespace pyhf = kr::translate::pyhf;

// The two bins of channel A stand at positions 0 and 2 with B between them, so grouping by channel
// has to gather bins that are not adjacent. The tests change copies of this document.
SimplifiedLikelihoodWorkspace basis_doc() {
  SimplifiedLikelihoodWorkspace d;
  d.schema_version = "korvalis_simplified_likelihood_v0";
  d.metadata = {"EXP", "ANA-1", "basis", "ref", std::nullopt};
  d.poi = {"mu", 20.0, {0.0, 10.0}};  // init outside the bounds is kept
  d.bins = {{"A", "x"}, {"B", "x"}, {"A", "y"}};
  d.observed = {10, 20, 30};
  d.background_nominal = {9, 19, 31};
  d.signal_nominal = std::vector<double>{1, 2, 3};
  // The component lists are full templates in bin order, not shifts: the first "jes" entry goes up
  // to 10 and down to 8 around the nominal 9.
  d.uncertainty_model = SimplifiedBasis{{{"jes", {10, 21, 33}, {8, 17, 29}}, {"lumi", {9.5, 19.5, 31.5}, {8.5, 18.5, 30.5}}}};
  return d;
}

// Throws if the modifier is missing or of another kind, which ends the test at once. The reference
// points into the sample, so the sample must outlive it.
const pyhf::HistoSys& histosys(const pyhf::Sample& s, std::size_t k) { return std::get<pyhf::HistoSys>(s.modifiers.at(k)); }

TEST(SimplifiedConvert, BasisDocumentGroupsBinsByChannel) {
  auto ws = simplified_to_workspace(basis_doc());
  ASSERT_TRUE(ws) << ws.error().message();
  // Channels follow the order of first appearance in bins: A, then B.
  ASSERT_EQ(ws->channels.size(), 2u);
  EXPECT_EQ(ws->version, std::optional<std::string>("korvalis_simplified_likelihood_v0"));

  const auto& a = ws->channels[0];
  EXPECT_EQ(a.name, "A");
  ASSERT_EQ(a.samples.size(), 2u);
  EXPECT_EQ(a.samples[0].name, "signal");
  // Bins 0 and 2 of the signal {1, 2, 3}.
  EXPECT_EQ(a.samples[0].data, (std::vector<double>{1, 3}));
  // The signal carries only the free factor named after the parameter of interest; the uncertainty
  // components go to the background alone.
  ASSERT_EQ(a.samples[0].modifiers.size(), 1u);
  const auto& nf = std::get<pyhf::NormFactor>(a.samples[0].modifiers[0]);
  EXPECT_EQ(nf.name, "mu");
  EXPECT_FALSE(nf.data.has_value());
  EXPECT_EQ(a.samples[1].name, "total_background");
  EXPECT_EQ(a.samples[1].data, (std::vector<double>{9, 31}));
  ASSERT_EQ(a.samples[1].modifiers.size(), 2u);
  EXPECT_EQ(histosys(a.samples[1], 0).name, "jes");
  // The same selection applies to each template: {10, 21, 33} gives {10, 33} for A and {21} for B.
  EXPECT_EQ(histosys(a.samples[1], 0).data.hi_data, (std::vector<double>{10, 33}));
  EXPECT_EQ(histosys(a.samples[1], 0).data.lo_data, (std::vector<double>{8, 29}));
  EXPECT_EQ(histosys(a.samples[1], 1).name, "lumi");

  const auto& b = ws->channels[1];
  EXPECT_EQ(b.name, "B");
  // Index 1 is the background only because a signal sample comes before it; without a signal the
  // background moves to index 0.
  EXPECT_EQ(b.samples[1].data, (std::vector<double>{19}));
  EXPECT_EQ(histosys(b.samples[1], 0).data.hi_data, (std::vector<double>{21}));

  ASSERT_EQ(ws->observations.size(), 2u);
  EXPECT_EQ(ws->observations[0].name, "A");
  EXPECT_EQ(ws->observations[0].data, (std::vector<double>{10, 30}));
  EXPECT_EQ(ws->observations[1].data, (std::vector<double>{20}));

  ASSERT_EQ(ws->measurements.size(), 1u);
  const auto& m = ws->measurements[0];
  EXPECT_EQ(m.name, "SimplifiedLikelihood");
  EXPECT_EQ(m.config.poi, "mu");
  ASSERT_EQ(m.config.parameters.size(), 1u);
  const auto& p = m.config.parameters[0];
  EXPECT_EQ(p.name, "mu");
  // 20 comes through unclamped although the upper bound is 10.
  EXPECT_EQ(p.inits, (std::vector<double>{20.0}));
  ASSERT_EQ(p.bounds.size(), 1u);
  EXPECT_EQ(p.bounds[0][0], 0.0);
  EXPECT_EQ(p.bounds[0][1], 10.0);
  // Only the start value and the bounds are filled in; the remaining fields keep the defaults of
  // ParameterConfig.
  EXPECT_FALSE(p.fixed);
  EXPECT_TRUE(p.auxdata.empty());
  EXPECT_TRUE(p.sigmas.empty());
  EXPECT_FALSE(p.constraint.has_value());
}

TEST(SimplifiedConvert, ChannelNamesAreExactTextsAndSignalIsOptional) {
  auto d = basis_doc();
  // The names differ only in case or in a trailing space. Any trimming or case folding would merge
  // channels and break the count of three.
  d.bins = {{"a", "x"}, {"A", "x"}, {"A ", "x"}};
  d.signal_nominal.reset();
  // std::get gives a reference, so this empties the list inside the document itself. With no
  // components the background has no modifiers.
  std::get<SimplifiedBasis>(d.uncertainty_model).components.clear();
  auto ws = simplified_to_workspace(d);
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->channels.size(), 3u);
  for (const auto& c : ws->channels) {
    ASSERT_EQ(c.samples.size(), 1u);
    EXPECT_EQ(c.samples[0].name, "total_background");
    EXPECT_TRUE(c.samples[0].modifiers.empty());
  }
  // The measurement still names the parameter of interest, although no sample is scaled by it
  // here.
  EXPECT_EQ(ws->measurements[0].config.poi, "mu");
}

TEST(SimplifiedConvert, CovarianceDocumentGivesFactorisedHistosys) {
  auto d = basis_doc();
  d.metadata.source_format = "covariance";
  d.bins = {{"A", "x"}, {"B", "y"}};
  d.observed = {10, 10};
  d.background_nominal = {10, 10};
  d.signal_nominal = std::vector<double>{1, 1};
  // A diagonal matrix makes the result easy to follow: variances 4 and 1 give shifts of 2 in the
  // first bin and 1 in the second.
  d.uncertainty_model = SimplifiedCovariance{{{4, 0}, {0, 1}}, std::nullopt};
  auto ws = simplified_to_workspace(d);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_EQ(ws->channels.size(), 2u);
  // Both channels hold both components under the same names, even where a component has no effect,
  // and each template is cut down to the channel's single bin.
  for (const auto& c : ws->channels) {
    const auto& bkg = c.samples[1];
    ASSERT_EQ(bkg.modifiers.size(), 2u);
    EXPECT_EQ(histosys(bkg, 0).name, "sl_cov_000");
    EXPECT_EQ(histosys(bkg, 1).name, "sl_cov_001");
    EXPECT_EQ(histosys(bkg, 0).data.hi_data.size(), 1u);
  }
  // The first component (variance 4) lives in channel A; in channel B it is flat.
  EXPECT_NEAR(std::fabs(histosys(ws->channels[0].samples[1], 0).data.hi_data[0] - 10), 2.0, 1e-12);
  // The first component does not touch bin B, so hi and lo both equal the nominal 10.
  EXPECT_NEAR(histosys(ws->channels[1].samples[1], 0).data.hi_data[0], 10.0, 1e-12);
  EXPECT_NEAR(histosys(ws->channels[1].samples[1], 0).data.lo_data[0], 10.0, 1e-12);
  // The absolute value is needed because an eigenvector may come with either sign: lo may be 9 or
  // 11.
  EXPECT_NEAR(std::fabs(histosys(ws->channels[1].samples[1], 1).data.lo_data[0] - 10), 1.0, 1e-12);

  // Errors of validation and factorisation pass unchanged.
  d.uncertainty_model = SimplifiedCovariance{{{400, 0}, {0, 1}}, std::nullopt};
  // Variance 400 gives a shift of 20 on a background of 10, so one side becomes 10 - 20 = -10.
  auto neg = simplified_to_workspace(d);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().kind(), kr::ErrorKind::Validation);
  // rfind with position 0 tests for a prefix. The rest of the message depends on the eigenvector's
  // sign, which decides whether hi or lo is the negative one.
  EXPECT_EQ(neg.error().message().rfind("factorized covariance produced negative ", 0), 0u);
  d.background_nominal[1] = -1;
  // The covariance still holds 400, yet the message is about the background: input values are
  // checked before the factorisation runs.
  EXPECT_EQ(simplified_to_workspace(d).error().message(), "background_nominal[1] must be >= 0, got -1");
}

TEST(SimplifiedAudit, BasisDocument) {
  auto d = basis_doc();
  d.bins = {{"SR", "a"}, {"CR", "b"}, {"SR", "c"}};
  auto a = audit_simplified_likelihood(d);
  ASSERT_TRUE(a) << a.error().message();
  // Each channel is listed once, in order of first appearance, although SR has two bins.
  EXPECT_EQ(a->channel_names, (std::vector<std::string>{"SR", "CR"}));
  EXPECT_EQ(a->channel_count, 2u);
  EXPECT_EQ(a->total_bins, 3u);
  EXPECT_EQ(a->uncertainty_model_kind, "basis");
  EXPECT_EQ(a->reduced_nuisance_count, 2u);
  // Two components plus the parameter of interest.
  EXPECT_EQ(a->parameter_count_estimate, 3u);
  // Plain sums over the bins: 10 + 20 + 30, then 9 + 19 + 31 and 1 + 2 + 3.
  EXPECT_EQ(a->total_observed_yield, 60.0);
  EXPECT_EQ(a->total_background_yield, 59.0);
  EXPECT_EQ(a->total_signal_yield, std::optional<double>(6.0));
  EXPECT_FALSE(a->input_has_factorization_diagnostics);
  EXPECT_FALSE(a->input_has_fidelity_diagnostics);

  const nlohmann::json j = audit_to_json(*a);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // A JSON object iterates its keys in sorted order, so this list is alphabetical, and an added,
  // removed or renamed key fails the comparison.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "analysis_id", "channel_count", "channel_names", "diagnostics", "experiment", "has_signal",
                      "input_has_factorization_diagnostics", "input_has_fidelity_diagnostics", "input_schema_version",
                      "parameter_count_estimate", "poi_name", "reduced_nuisance_count", "schema_version",
                      "source_format", "total_background_yield", "total_bins", "total_observed_yield",
                      "total_signal_yield", "uncertainty_model_kind"}));
  // The audit has a schema version of its own; that of the audited document goes under
  // input_schema_version.
  EXPECT_EQ(j["schema_version"], "korvalis_simplified_likelihood_audit_v0");
  EXPECT_EQ(j["input_schema_version"], "korvalis_simplified_likelihood_v0");
  EXPECT_TRUE(j["channel_count"].is_number_unsigned());
  EXPECT_TRUE(j["diagnostics"]["factorization"].is_null());
  EXPECT_TRUE(j["diagnostics"]["fidelity"].is_null());

  // Without signal the estimate still counts the parameter of interest.
  d.signal_nominal.reset();
  SimplifiedFidelityDiagnostics fid;
  fid.qmu_delta_smoke = 0.5;
  d.diagnostics = SimplifiedDiagnostics{std::nullopt, fid};
  auto b = audit_simplified_likelihood(d);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_signal);
  EXPECT_EQ(b->parameter_count_estimate, 3u);
  EXPECT_TRUE(b->input_has_fidelity_diagnostics);
  const nlohmann::json jb = audit_to_json(*b);
  // A missing signal is reported as null, not as a yield of zero.
  EXPECT_TRUE(jb["total_signal_yield"].is_null());
  EXPECT_TRUE(jb["diagnostics"]["factorization"].is_null());
  EXPECT_EQ(jb["diagnostics"]["fidelity"]["qmu_delta_smoke"], 0.5);
  EXPECT_TRUE(jb["diagnostics"]["fidelity"]["bins_count"].is_null());
  // Fields of the fidelity block that were not set are written as null, so the object has all ten
  // keys although only one was given a value.
  EXPECT_EQ(jb["diagnostics"]["fidelity"].size(), 10u);
}

TEST(SimplifiedAudit, CovarianceDocumentReportsFreshFactorisation) {
  auto d = basis_doc();
  d.metadata.source_format = "covariance";
  // The third bin has no variance, so three bins give only two components.
  d.uncertainty_model = SimplifiedCovariance{{{4, 0, 0}, {0, 1, 0}, {0, 0, 0}}, Rows{{1, 0, 0}, {0, 0.5, 0}, {0, 0, 0}}};
  SimplifiedFactorizationDiagnostics own;
  // A marker in the document's own diagnostics. The audit only flags that such a block was
  // present; the reported method comes from a new factorisation, not "mine".
  own.method = "mine";
  d.diagnostics = SimplifiedDiagnostics{own, std::nullopt};
  auto a = audit_simplified_likelihood(d);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->input_has_factorization_diagnostics);
  EXPECT_EQ(a->uncertainty_model_kind, "covariance");
  EXPECT_EQ(a->reduced_nuisance_count, 2u);
  ASSERT_TRUE(a->diagnostics.factorization);
  EXPECT_EQ(a->diagnostics.factorization->method, "symmetric_eigendecomposition");
  const nlohmann::json f = audit_to_json(*a)["diagnostics"]["factorization"];
  std::vector<std::string> keys;
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clipped_negative_eigenvalues", "explained_variance_fraction",
                                            "frobenius_residual", "input_trace",
                                            "max_clipped_negative_eigenvalue_magnitude", "method", "original_rank",
                                            "retained_rank", "retained_trace", "shared_systematic_trace",
                                            "stat_covariance_trace"}));
  // The stat matrix has trace 1 + 0.5 = 1.5, and the total has trace 4 + 1 + 0 = 5, leaving 3.5
  // for the shared part.
  EXPECT_EQ(f["stat_covariance_trace"], 1.5);
  EXPECT_EQ(f["shared_systematic_trace"], 3.5);
  EXPECT_EQ(f["original_rank"], 2);

  // A factorisation that makes a negative template gives no audit.
  d.uncertainty_model = SimplifiedCovariance{{{400, 0, 0}, {0, 1, 0}, {0, 0, 0}}, std::nullopt};
  // The shift of 20 on the first background of 9 gives -11. The audit fails as a whole instead of
  // returning a partial result.
  auto bad = audit_simplified_likelihood(d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("factorized covariance produced negative ", 0), 0u);
}

}  // namespace
