// Validation rules of the simplified-likelihood document: order and exact messages.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "translate/simplified/validate.hpp"

namespace {

using namespace kr::translate::simplified;

// Every ordered comparison with NaN is false, so a rule written as a test for values below zero
// would let it through. The cases use it to show that finiteness is checked separately.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a document that passes every rule, so that a case changing one thing gets the message for
// that thing alone. The per-bin vectors and the matrix all have size 3 and must be resized
// together. The covariance has eigenvalues of about 4.41, 1.59 and 1, well away from the
// semidefinite limit.
SimplifiedLikelihoodWorkspace base_doc() {
  SimplifiedLikelihoodWorkspace d;
  d.schema_version = "korvalis_simplified_likelihood_v0";
  // Filled by position: experiment, analysis id, source format, reference, description. Reordering
  // the struct's string members would still compile but put values in the wrong fields.
  d.metadata = {"EXP", "ANA-1", "covariance", "arXiv:0000.0000", std::nullopt};
  d.poi = {"mu", 1.0, {0.0, 10.0}};
  d.bins = {{"SR", "b0"}, {"SR", "b1"}, {"CR", "b2"}};
  d.observed = {10, 20, 30};
  d.background_nominal = {9, 19, 31};
  d.signal_nominal = std::vector<double>{1, 2, 0};
  d.uncertainty_model = SimplifiedCovariance{{{4, 1, 0}, {1, 2, 0}, {0, 0, 1}}, std::nullopt};
  return d;
}

// Sets each fidelity value that a derived document must have and leaves the two yield deltas
// unset, as they are optional. The values also have to agree with each other and with the
// document: 3 reduced nuisances do not exceed 10 full ones, and bins_count equals the 3 bins of
// base_doc.
SimplifiedFidelityDiagnostics full_fidelity() {
  SimplifiedFidelityDiagnostics f;
  f.nuisance_count_full = 10;
  f.nuisance_count_reduced = 3;
  f.bins_count = 3;
  f.relative_background_cov_residual = 0.01;
  f.max_abs_expected_delta_at_nominal = 0.0;
  f.max_abs_expected_delta_random_draws = 0.2;
  f.qmu_delta_smoke = 0.05;
  f.upper_limit_ratio_smoke = 1.01;
  return f;
}

SimplifiedLikelihoodWorkspace derived_doc() {
  auto d = base_doc();
  // This source format is what turns on the demands for a derivation and for fidelity diagnostics.
  // Without it the same derivation block would be ignored.
  d.metadata.source_format = "derived_from_workspace";
  d.derivation = SimplifiedLikelihoodDerivation{"pyhf", std::nullopt, std::nullopt, {"SR", "CR"}, std::nullopt,
                                                "eigen", 0.99, "fit", "finite_difference", false};
  // Factorization can stay empty because the model inherited from base_doc is a covariance. A
  // derived document with a basis model needs it.
  d.diagnostics = SimplifiedDiagnostics{std::nullopt, full_fidelity()};
  return d;
}

// Returns a reference into the document, so edits through it change the case under test. It throws
// std::bad_variant_access if the document holds a basis model.
SimplifiedCovariance& cov(SimplifiedLikelihoodWorkspace& d) { return std::get<SimplifiedCovariance>(d.uncertainty_model); }

// Describes a factorization that keeps everything: rank 3 of 3 and an explained fraction of
// exactly 1. Cases then spoil one field at a time.
SimplifiedFactorizationDiagnostics factorization() {
  SimplifiedFactorizationDiagnostics f;
  f.method = "symmetric_eigendecomposition";
  f.original_rank = 3;
  f.retained_rank = 3;
  f.explained_variance_fraction = 1.0;
  return f;
}

std::string message_of(const SimplifiedLikelihoodWorkspace& d) {
  auto r = validate_simplified_likelihood(d);
  if (r) return "ok";
  // Checked here once, so each refusal in the tables is also tested for its error kind. The check
  // is not fatal, and the message is still returned for comparison.
  EXPECT_EQ(r.error().kind(), kr::ErrorKind::Validation);
  return r.error().message();
}

// One table row: change edits a fresh copy of the starting document, and expected is the whole
// message, or ok when the edited document must still pass.
struct Case {
  const char* what;
  std::function<void(SimplifiedLikelihoodWorkspace&)> change;
  std::string expected;
};

void run(const SimplifiedLikelihoodWorkspace& start, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Each row needs its own copy. With a shared document, an earlier fault would remain and its
    // message would hide the later ones.
    auto d = start;
    c.change(d);
    // The comparison is for the full text, not a prefix. Since validation returns a single
    // message, a row with two faults also fixes which rule is tested first.
    EXPECT_EQ(message_of(d), c.expected) << c.what;
  }
}

TEST(SimplifiedValidate, HeaderPoiBinsAndVectors) {
  using D = SimplifiedLikelihoodWorkspace;
  // Several rows fix the number format in messages: 2.0 prints as 2, -1.5e-7 prints as -0.00000015
  // without an exponent, and the special values print as NaN and inf. Others mark what is
  // deliberately accepted, such as an initial value outside the bounds, equal bounds, repeated bin
  // names and an observed -0.0, which satisfies >= 0. With NaN at index 0 and -1 at index 1, the
  // lower index is reported.
  run(base_doc(), {
      {"valid", [](D&) {}, "ok"},
      {"schema with spaces", [](D& d) { d.schema_version = " korvalis_simplified_likelihood_v0"; },
       "expected schema_version 'korvalis_simplified_likelihood_v0' but got ' korvalis_simplified_likelihood_v0'"},
      {"other version", [](D& d) { d.schema_version = "korvalis_simplified_likelihood_v1"; },
       "expected schema_version 'korvalis_simplified_likelihood_v0' but got 'korvalis_simplified_likelihood_v1'"},
      {"blank experiment", [](D& d) { d.metadata.experiment = ""; }, "metadata.experiment must not be empty"},
      {"blank analysis id", [](D& d) { d.metadata.analysis_id = " \t"; }, "metadata.analysis_id must not be empty"},
      {"unicode white space reference", [](D& d) { d.metadata.reference = "\u3000 \u00a0\t\u2029"; },
       "metadata.reference must not be empty"},
      {"experiment before reference", [](D& d) { d.metadata.reference = ""; d.metadata.experiment = ""; },
       "metadata.experiment must not be empty"},
      {"empty description passes", [](D& d) { d.metadata.description = ""; }, "ok"},
      {"zero-width space is not white space", [](D& d) { d.metadata.reference = "\u200b"; }, "ok"},
      {"source format case", [](D& d) { d.metadata.source_format = "Basis"; },
       "metadata.source_format must be one of 'basis', 'covariance', 'derived_from_workspace'; got 'Basis'"},
      {"basis source with covariance model passes", [](D& d) { d.metadata.source_format = "basis"; }, "ok"},
      {"blank poi name", [](D& d) { d.poi.name = "  "; }, "poi.name must not be empty"},
      {"poi init NaN", [](D& d) { d.poi.init = kNaN; }, "poi.init must be finite"},
      {"poi init outside bounds passes", [](D& d) { d.poi.init = -5; }, "ok"},
      {"equal bounds pass", [](D& d) { d.poi.bounds = {1, 1}; }, "ok"},
      {"reversed bounds", [](D& d) { d.poi.bounds = {2, 1}; }, "poi.bounds must be finite and ordered, got [2, 1]"},
      {"infinite bound", [](D& d) { d.poi.bounds = {0, kInf}; }, "poi.bounds must be finite and ordered, got [0, inf]"},
      {"fractional bound text", [](D& d) { d.poi.bounds = {-0.5, kNaN}; },
       "poi.bounds must be finite and ordered, got [-0.5, NaN]"},
      {"no bins", [](D& d) { d.bins.clear(); }, "bins must contain at least one entry"},
      {"blank channel", [](D& d) { d.bins[1].channel = " "; }, "bins[1].channel must not be empty"},
      {"blank bin name", [](D& d) { d.bins[2].name = ""; }, "bins[2].name must not be empty"},
      {"duplicate bin names pass", [](D& d) { d.bins[1].name = "b0"; }, "ok"},
      {"observed too short", [](D& d) { d.observed.pop_back(); }, "observed length mismatch: got 2 expected 3"},
      {"observed minus zero", [](D& d) { d.observed = {0, -0.0, 1}; }, "ok"},
      {"observed negative", [](D& d) { d.observed = {1, -1, 1}; }, "observed[1] must be >= 0, got -1"},
      {"NaN first before sign", [](D& d) { d.observed = {kNaN, -1, 1}; }, "observed[0] must be finite"},
      {"background inf", [](D& d) { d.background_nominal[2] = kInf; }, "background_nominal[2] must be finite"},
      {"background tiny negative", [](D& d) { d.background_nominal[0] = -1.5e-7; },
       "background_nominal[0] must be >= 0, got -0.00000015"},
      {"signal length", [](D& d) { d.signal_nominal->push_back(1); }, "signal_nominal length mismatch: got 4 expected 3"},
      {"absent signal passes", [](D& d) { d.signal_nominal.reset(); }, "ok"},
  });
}

TEST(SimplifiedValidate, CovarianceMatrices) {
  using D = SimplifiedLikelihoodWorkspace;
  // Rows are checked in turn, so a NaN in row 0 is reported before the short row 1. An asymmetry
  // is named by its upper-triangle pair: changing [2][0] gives (0, 2). The limit is inclusive at
  // 1e-9 for these entries, while 2e-9 fails. The statistical part is subtracted before the shared
  // part is checked, so a total of 4 and a stat of 5 give the reported diagonal -1. A stat matrix
  // of one row fails on its row count, 1 against 3.
  run(base_doc(), {
      {"rows", [](D& d) { cov(d).total_covariance.pop_back(); },
       "uncertainty_model.total_covariance dimension mismatch: got 2 expected 3"},
      {"short row", [](D& d) { cov(d).total_covariance[1].pop_back(); },
       "uncertainty_model.total_covariance[1] length mismatch: got 2 expected 3"},
      {"non-finite in row 0 before short row 1",
       [](D& d) { cov(d).total_covariance[0][2] = kNaN; cov(d).total_covariance[1].pop_back(); },
       "uncertainty_model.total_covariance[0][2] must be finite"},
      {"negative diagonal", [](D& d) { cov(d).total_covariance[2][2] = -0.5; },
       "uncertainty_model.total_covariance[2][2] must have non-negative diagonal, got -0.5"},
      {"asymmetry of 1e-9 passes", [](D& d) { cov(d).total_covariance[0][2] = 1e-9; }, "ok"},
      {"asymmetry of 2e-9", [](D& d) { cov(d).total_covariance[2][0] = 2e-9; },
       "uncertainty_model.total_covariance must be symmetric within tolerance at (0, 2)"},
      {"stat larger than total",
       [](D& d) { cov(d).stat_covariance = kr::translate::simplified::Rows{{5, 0, 0}, {0, 1, 0}, {0, 0, 1}}; },
       "uncertainty_model.shared_systematic_covariance[0][0] must have non-negative diagonal, got -1"},
      {"stat valid", [](D& d) { cov(d).stat_covariance = kr::translate::simplified::Rows{{1, 0, 0}, {0, 1, 0}, {0, 0, 0.5}}; },
       "ok"},
      {"stat shape", [](D& d) { cov(d).stat_covariance = kr::translate::simplified::Rows{{1}}; },
       "uncertainty_model.stat_covariance dimension mismatch: got 1 expected 3"},
  });
  // [[1, 2], [2, 1]] has eigenvalues 3 and -1.
  auto d = base_doc();
  // All per-bin data shrinks to two bins along with the matrix. If one vector kept three values,
  // its length mismatch would be reported and the eigenvalue check would not be reached.
  d.bins.pop_back();
  d.observed.pop_back();
  d.background_nominal.pop_back();
  d.signal_nominal.reset();
  // The matrix is symmetric with a positive diagonal, so the simpler matrix checks accept it and
  // only the eigenvalue check can refuse it.
  cov(d).total_covariance = {{1, 2}, {2, 1}};
  std::string msg = message_of(d);
  const std::string head = "uncertainty_model.total_covariance must be positive semidefinite within tolerance, min eigenvalue=";
  // This must be fatal, because the next line parses whatever follows the prefix as a number, and
  // std::stod throws on text that is not one.
  ASSERT_EQ(msg.substr(0, head.size()), head);
  // The eigenvalue is parsed and compared with a margin, since its last digits depend on
  // floating-point rounding.
  EXPECT_NEAR(std::stod(msg.substr(head.size())), -1.0, 1e-12);
  // Smallest eigenvalue -5e-11 passes.
  cov(d).total_covariance = {{1, 1}, {1, 1 - 1e-10}};
  // Trace about 2 and determinant -1e-10 give a smaller eigenvalue near -1e-10 / 2. Slightly
  // negative values like this arise from rounding, and the tolerance has to admit them.
  EXPECT_EQ(message_of(d), "ok");
}

TEST(SimplifiedValidate, SharedSystematicPartMustBePositiveSemidefinite) {
  auto d = base_doc();
  // total - stat = [[0, 1, 0], [1, 0, 0], [0, 0, 0]]: eigenvalues 1, -1, 0.
  cov(d).stat_covariance = Rows{{4, 0, 0}, {0, 2, 0}, {0, 0, 1}};
  // The total and the stat matrix are each acceptable alone, and the difference has a zero
  // diagonal, which counts as non-negative. The fault appears only in the eigenvalues of the
  // difference, so the message must name the shared part and not either input.
  const std::string msg = message_of(d);
  const std::string head =
      "uncertainty_model.shared_systematic_covariance must be positive semidefinite within tolerance, min eigenvalue=";
  ASSERT_EQ(msg.substr(0, head.size()), head) << msg;
  EXPECT_NEAR(std::stod(msg.substr(head.size())), -1.0, 1e-12);
}

TEST(SimplifiedValidate, BasisComponents) {
  using D = SimplifiedLikelihoodWorkspace;
  auto start = base_doc();
  // The source format stays covariance while the model becomes a basis, and the valid row shows
  // that this pairing is accepted. Component c1 repeats the nominal background in both hi and lo,
  // so a component with no effect is also allowed.
  start.uncertainty_model = SimplifiedBasis{{{"c0", {10, 20, 32}, {8, 18, 30}}, {"c1", {9, 19, 31}, {9, 19, 31}}}};
  // An empty component list passes, meaning a background without systematic shifts. Messages give
  // the component index and then the bin index: the -2 in the third bin of the second component is
  // reported as components[1].lo[2].
  run(start, {
      {"valid", [](D&) {}, "ok"},
      {"no components", [](D& d) { std::get<SimplifiedBasis>(d.uncertainty_model).components.clear(); }, "ok"},
      {"blank name", [](D& d) { std::get<SimplifiedBasis>(d.uncertainty_model).components[1].name = "\n"; },
       "uncertainty_model.components[1].name must not be empty"},
      {"hi length", [](D& d) { std::get<SimplifiedBasis>(d.uncertainty_model).components[0].hi.pop_back(); },
       "uncertainty_model.components[0].hi length mismatch: got 2 expected 3"},
      {"lo negative", [](D& d) { std::get<SimplifiedBasis>(d.uncertainty_model).components[1].lo[2] = -2; },
       "uncertainty_model.components[1].lo[2] must be >= 0, got -2"},
  });
}

TEST(SimplifiedValidate, DiagnosticsAndDerivedDocuments) {
  using D = SimplifiedLikelihoodWorkspace;
  // Diagnostics are optional here, but any value that is present is still checked. The derivation
  // differs: its last row holds a format, a method and a target that a derived document would have
  // refused, yet it passes because the source format does not ask for it.
  run(base_doc(), {
      {"empty diagnostics", [](D& d) { d.diagnostics = SimplifiedDiagnostics{}; }, "ok"},
      {"ratio 0 fails even when not derived",
       [](D& d) { d.diagnostics = SimplifiedDiagnostics{std::nullopt, SimplifiedFidelityDiagnostics{}};
                  // The ratio has to be strictly positive, so zero is refused, unlike the deltas,
                  // where zero is allowed.
                  d.diagnostics->fidelity->upper_limit_ratio_smoke = 0.0; },
       "diagnostics.fidelity.upper_limit_ratio_smoke must be finite and > 0, got 0"},
      {"minus zero ratio fails",
       [](D& d) { d.diagnostics = SimplifiedDiagnostics{std::nullopt, SimplifiedFidelityDiagnostics{}};
                  // -0.0 > 0 is false, so negative zero is refused too, and the message keeps its
                  // sign. The same value passes in observed, where the rule is >= 0.
                  d.diagnostics->fidelity->upper_limit_ratio_smoke = -0.0; },
       "diagnostics.fidelity.upper_limit_ratio_smoke must be finite and > 0, got -0"},
      {"negative qmu delta",
       [](D& d) { d.diagnostics = SimplifiedDiagnostics{std::nullopt, SimplifiedFidelityDiagnostics{}};
                  d.diagnostics->fidelity->qmu_delta_smoke = -0.25; },
       "diagnostics.fidelity.qmu_delta_smoke must be finite and >= 0, got -0.25"},
      {"yield delta after ratio",
       [](D& d) { d.diagnostics = SimplifiedDiagnostics{std::nullopt, SimplifiedFidelityDiagnostics{}};
                  // Both yield deltas are bad here, but only the absolute one is reported, which
                  // fixes its place before the relative one.
                  d.diagnostics->fidelity->max_rel_yield_delta = kInf;
                  d.diagnostics->fidelity->max_abs_yield_delta = -1; },
       "diagnostics.fidelity.max_abs_yield_delta must be finite and >= 0, got -1"},
      {"blank method", [](D& d) { d.diagnostics = SimplifiedDiagnostics{factorization(), std::nullopt};
                                  // A method of one space counts as empty, as with the other
                                  // required names.
                                  d.diagnostics->factorization->method = " "; },
       "diagnostics.factorization.method must not be empty"},
      {"fraction just above 1 passes", [](D& d) { d.diagnostics = SimplifiedDiagnostics{factorization(), std::nullopt};
                                                 // The excess of 5e-10 is taken as rounding and
                                                 // passes, while the next row's excess of 1e-5 does
                                                 // not. The upper limit of 1 therefore has a small
                                                 // tolerance somewhere between the two.
                                                 d.diagnostics->factorization->explained_variance_fraction = 1.0000000005; },
       "ok"},
      {"fraction 1.00001", [](D& d) { d.diagnostics = SimplifiedDiagnostics{factorization(), std::nullopt};
                                      d.diagnostics->factorization->explained_variance_fraction = 1.00001; },
       "diagnostics.factorization.explained_variance_fraction must be finite and within [0, 1], got 1.00001"},
      {"negative residual", [](D& d) { d.diagnostics = SimplifiedDiagnostics{factorization(), std::nullopt};
                                       // Written as -1e-3 but expected as -0.001, in line with the
                                       // plain decimal format of the other messages.
                                       d.diagnostics->factorization->frobenius_residual = -1e-3; },
       "diagnostics.factorization.frobenius_residual must be finite and >= 0, got -0.001"},
      {"shared trace checked after stat trace",
       [](D& d) { d.diagnostics = SimplifiedDiagnostics{factorization(), std::nullopt};
                  // The two faults are set in the opposite order to the checks. The message names
                  // the stat trace, so the result follows the validator's order and not the order
                  // of assignment.
                  d.diagnostics->factorization->shared_systematic_trace = -1;
                  d.diagnostics->factorization->stat_covariance_trace = kNaN; },
       "diagnostics.factorization.stat_covariance_trace must be finite and >= 0, got NaN"},
      {"derivation ignored when not derived",
       [](D& d) { d.derivation = SimplifiedLikelihoodDerivation{"root", {}, {}, {}, {}, "svd", 0, "", "", false}; }, "ok"},
  });
  // Starting from a complete derived document, the rows remove or spoil one requirement at a time.
  // Absent and empty are different: derived_doc leaves selected_bins unset and passes, but a
  // present, empty list is refused. The variance target lies in (0, 1], so 1 passes and 0 fails.
  // Counts are compared as well as required: bins_count 2 against 3 bins fails, and so does 5
  // reduced against 4 full. When bins_count is missing and the qmu delta is -1, the delta is
  // reported, so range checks on given values come before the checks for missing ones.
  run(derived_doc(), {
      {"valid derived covariance without factorization", [](D&) {}, "ok"},
      {"no derivation", [](D& d) { d.derivation.reset(); },
       "derived_from_workspace artifacts must include derivation provenance"},
      {"source format", [](D& d) { d.derivation->source_workspace_format = "Pyhf"; },
       "derivation.source_workspace_format must be 'pyhf' or 'hs3', got 'Pyhf'"},
      {"blank source schema", [](D& d) { d.derivation->source_workspace_schema_version = ""; },
       "derivation.source_workspace_schema_version must not be empty"},
      {"blank fit schema", [](D& d) { d.derivation->fit_result_schema_version = " "; },
       "derivation.fit_result_schema_version must not be empty"},
      {"no channels", [](D& d) { d.derivation->selected_channels.clear(); },
       "derivation.selected_channels must contain at least one entry"},
      {"third channel blank", [](D& d) { d.derivation->selected_channels = {"a", "b", " "}; },
       "derivation.selected_channels[2] must not be empty"},
      {"empty selected bins", [](D& d) { d.derivation->selected_bins = std::vector<std::string>{}; },
       "derivation.selected_bins must contain at least one entry"},
      {"svd", [](D& d) { d.derivation->basis_method = "svd"; }, "derivation.basis_method must be 'eigen', got 'svd'"},
      {"target 1 passes", [](D& d) { d.derivation->explained_variance_target = 1; }, "ok"},
      {"target 0", [](D& d) { d.derivation->explained_variance_target = 0; },
       "derivation.explained_variance_target must be in (0, 1], got 0"},
      {"jacobian", [](D& d) { d.derivation->jacobian_method = "autodiff"; },
       "derivation.jacobian_method must be 'finite_difference', got 'autodiff'"},
      {"no diagnostics", [](D& d) { d.diagnostics.reset(); },
       "derived_from_workspace artifacts must include diagnostics with fidelity metadata"},
      {"basis needs factorization",
       [](D& d) { d.uncertainty_model = SimplifiedBasis{}; },
       "derived_from_workspace basis artifacts must include factorization diagnostics"},
      {"basis with factorization",
       [](D& d) { d.uncertainty_model = SimplifiedBasis{}; d.diagnostics->factorization = factorization(); }, "ok"},
      {"no fidelity", [](D& d) { d.diagnostics->fidelity.reset(); },
       "derived_from_workspace artifacts must include fidelity diagnostics"},
      {"full count missing", [](D& d) { d.diagnostics->fidelity->nuisance_count_full.reset(); },
       "derived_from_workspace artifacts must include diagnostics.fidelity.nuisance_count_full"},
      {"reduced count missing", [](D& d) { d.diagnostics->fidelity->nuisance_count_reduced.reset(); },
       "derived_from_workspace artifacts must include diagnostics.fidelity.nuisance_count_reduced"},
      {"bins count missing", [](D& d) { d.diagnostics->fidelity->bins_count.reset(); },
       "derived_from_workspace artifacts must include diagnostics.fidelity.bins_count"},
      {"bins count mismatch", [](D& d) { d.diagnostics->fidelity->bins_count = 2; },
       "diagnostics.fidelity.bins_count mismatch: got 2 expected 3"},
      {"reduced above full",
       [](D& d) { d.diagnostics->fidelity->nuisance_count_reduced = 5; d.diagnostics->fidelity->nuisance_count_full = 4; },
       "diagnostics.fidelity.nuisance_count_reduced must be <= nuisance_count_full, got 5 > 4"},
      {"qmu missing", [](D& d) { d.diagnostics->fidelity->qmu_delta_smoke.reset(); },
       "derived_from_workspace artifacts must include diagnostics.fidelity.qmu_delta_smoke"},
      {"residual missing", [](D& d) { d.diagnostics->fidelity->relative_background_cov_residual.reset(); },
       "derived_from_workspace artifacts must include diagnostics.fidelity.relative_background_cov_residual"},
      {"ratio missing", [](D& d) { d.diagnostics->fidelity->upper_limit_ratio_smoke.reset(); },
       "derived_from_workspace artifacts must include diagnostics.fidelity.upper_limit_ratio_smoke"},
      {"yield deltas stay optional",
       [](D& d) { d.diagnostics->fidelity->max_abs_yield_delta.reset(); d.diagnostics->fidelity->max_rel_yield_delta.reset(); },
       "ok"},
      {"scalar checks come before the counts",
       [](D& d) { d.diagnostics->fidelity->bins_count.reset(); d.diagnostics->fidelity->qmu_delta_smoke = -1; },
       "diagnostics.fidelity.qmu_delta_smoke must be finite and >= 0, got -1"},
  });
}

TEST(SimplifiedValidate, HelpersOnTheirOwn) {
  EXPECT_TRUE(is_blank(""));
  // Covers white space outside ASCII as well, so a test built on std::isspace for single bytes
  // would not be enough: these characters take several bytes in UTF-8.
  EXPECT_TRUE(is_blank(" \t\n\r\x0b\x0c\u0085\u1680\u2000\u200a\u2028\u202f\u205f\u3000"));
  EXPECT_FALSE(is_blank(" a "));
  // A lone 0xff byte is not valid UTF-8. It must count as content, not be dropped as if the string
  // were empty.
  EXPECT_FALSE(is_blank("\xff"));
  // subtract_matrices keeps the common part.
  Rows diff = subtract_matrices({{1, 2, 3}, {4, 5}}, {{1, 1}, {1, 1, 1}, {9}});
  // Sizes are cut to the smaller operand, first by rows and then within each row. Two rows against
  // three leaves two. Row 0 keeps two columns, 1 - 1 and 2 - 1, and row 1 also keeps two, 4 - 1
  // and 5 - 1; the extra entries are ignored, not treated as zero. Shape errors must therefore be
  // caught before subtracting.
  ASSERT_EQ(diff.size(), 2u);
  EXPECT_EQ(diff[0], (std::vector<double>{0, 1}));
  EXPECT_EQ(diff[1], (std::vector<double>{3, 4}));
  // A matrix with no rows has no eigenvalue to test, and it passes instead of failing.
  EXPECT_TRUE(validate_positive_semidefinite("m", {}).has_value());
  // For a present value the helper hands back the plain number, so the caller can go on to compare
  // it without unwrapping the optional again.
  auto r = require_fidelity_field("x", 2.5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2.5);
}

}  // namespace
