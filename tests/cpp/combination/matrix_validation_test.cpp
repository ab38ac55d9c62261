/*
 * Checks what a combination spec must satisfy before use and the matrix routines that work on its
 * covariances and correlations. The validation tests start from good specs, disturb them, and
 * compare the message of the first failing check, including the deviations that are tolerated. The
 * matrix tests use small cases whose results can be worked out by hand: pseudo-inverses, the shift
 * that regularises a correlation, and a trace identity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "combination/matrix.hpp"
#include "combination/records.hpp"
#include "combination/spec_fixtures.hpp"

namespace kr::combination {
namespace {

using testing::identity_rows;
using testing::make_spec;
using testing::systematic;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns success into the text "ok" so that good and bad specs fit one table, and checks along the
// way that each refusal has the Validation kind.
std::string validation_text(const MeasurementCombinationSpec& spec) {
  auto r = spec.validate();
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Validation);
  return r.error().message();
}

TEST(CombinationValidate, FirstFailureInOrder) {
  // The edit works on the spec in place, and what is printed when the comparison fails, since the
  // message alone may not tell which row it was.
  struct Case {
    const char* what;
    std::function<void(MeasurementCombinationSpec&)> edit;
    std::string message;
  };
  // The rows pin exact texts. The schema is compared without trimming: the added blank shows up as
  // the second space before "expected". The floor of 1e-100 for a non-zero error_on_error keeps
  // its square, 1e-200, representable; the square of 1e-320 underflows to zero, and the penalty
  // divides by that square.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"schema with trailing blank", [](auto& s) { s.schema_version += " "; },
       "unsupported schema_version for measurement combination: got=korvalis_measurement_combination_v0  "
       "expected=korvalis_measurement_combination_v0"},
      {"blank poi (ideographic space)", [](auto& s) { s.poi = " \t\xE3\x80\x80"; }, "poi must be non-empty"},
      {"no measurement, malformed covariance",
       [](auto& s) {
         // Both faults are present at once, and the message is about the measurements, so the
         // empty list is noticed before the shape of the covariance.
         s.measurements.clear();
         s.stat_covariance = {{1.0, 2.0}};
       },
       "measurement combination requires at least one measurement: measurements is empty"},
      {"NaN measurement", [](auto& s) { s.measurements[1].value = kNaN; }, "measurements[1].value must be finite, got=NaN"},
      {"missing row", [](auto& s) { s.stat_covariance.pop_back(); }, "stat_covariance row count mismatch: got=2 expected=3"},
      {"short row", [](auto& s) { s.stat_covariance[1].pop_back(); },
       "stat_covariance row 1 column count mismatch: got=2 expected=3"},
      {"non-finite covariance", [](auto& s) { s.stat_covariance[2][0] = INFINITY; }, "stat_covariance contains non-finite values"},
      {"asymmetric 2e-9", [](auto& s) { s.stat_covariance[0][1] = 0.5 + 2e-9; s.stat_covariance[1][0] = 0.5; },
       "stat_covariance must be symmetric"},
      {"eigenvalue -1e-9", [](auto& s) { s.stat_covariance[2][2] = -1e-9; }, "stat_covariance must be positive semidefinite"},
      {"blank systematic name", [](auto& s) { s.systematics[0].name = "  "; }, "systematics[0].name must be non-empty"},
      {"short magnitudes", [](auto& s) { s.systematics[0].magnitudes.pop_back(); },
       "systematics[0].magnitudes length mismatch: got=2 expected=3"},
      {"negative eoe", [](auto& s) { s.systematics[0].error_on_error = -0.1; }, "systematics[0].error_on_error must be >= 0"},
      {"infinite eoe", [](auto& s) { s.systematics[0].error_on_error = INFINITY; },
       "systematics[0].error_on_error must be finite"},
      {"subnormal eoe", [](auto& s) { s.systematics[0].error_on_error = 1e-320; },
       "systematics[0].error_on_error must be 0 or >= 1e-100"},
      {"NaN magnitude", [](auto& s) { s.systematics[0].magnitudes[2] = kNaN; },
       "systematics[0].magnitudes contains non-finite values"},
      {"corr diagonal 1+2e-9", [](auto& s) { s.systematics[0].corr[1][1] = 1.0 + 2e-9; },
       "systematics[0] ('s').corr diagonal must equal 1 within tolerance"},
      {"ragged corr", [](auto& s) { s.systematics[0].corr[2].push_back(0.0); },
       "systematics[0] ('s').corr row 2 column count mismatch: got=4 expected=3"},
  };
  // Each row gets a fresh spec, so edits do not add up. The base has three measurements, unit
  // variances and one systematic with error_on_error 0.2, and passes unedited as the first row
  // shows.
  for (const auto& c : cases) {
    auto spec = make_spec({1.0, 2.0, 3.0}, testing::diag_rows({1.0, 1.0, 1.0}));
    spec.systematics.push_back(systematic("s", {1.0, 1.0, 1.0}, identity_rows(3), 0.2));
    c.edit(spec);
    EXPECT_EQ(validation_text(spec), c.message) << c.what;
  }
}

TEST(CombinationValidate, ToleratedDeviations) {
  // The asymmetry of 5e-10 is below what the symmetry check objects to, while 2e-9 in the table
  // above is refused. This spec is validated further down, where the message names the correlation
  // and not the covariance.
  auto spec = make_spec({1.0, 2.0}, {{1.0, 0.5}, {0.5 + 5e-10, 1.0}});
  // Eigenvalue -1e-11 passes the semidefinite test.
  auto tiny = make_spec({1.0}, {{-1e-11}});
  EXPECT_TRUE(tiny.validate());
  // A correlation that is not positive semidefinite passes (it is regularised later); NaN
  // error_on_error passes (treated as a known size).
  auto three = make_spec({1.0, 2.0, 3.0}, {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}});
  // The signs contradict each other: the vector (1, -1, 1) has eigenvalue 1 - 0.9 - 0.9 = -0.8.
  // Each entry still lies within [-1, 1], and validation asks no more than that of a correlation's
  // entries.
  three.systematics.push_back(
      systematic("s", {1.0, 1.0, 1.0}, {{1.0, 0.9, -0.9}, {0.9, 1.0, 0.9}, {-0.9, 0.9, 1.0}}, kNaN));
  EXPECT_TRUE(three.validate());
  // An entry beyond 1 in size is no correlation.
  spec.systematics.push_back(systematic("s", {1.0, 1.0}, {{1.0, 1.2}, {1.2, 1.0}}, kNaN));
  const auto refused = spec.validate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "systematics[0] ('s').corr[0][1] = 1.2 is outside [-1, 1]");
}

TEST(CombinationMatrix, PseudoInverseRoutes) {
  // Builds the diagonal matrix (a, b), whose inverse can be read off entry by entry.
  auto pinv = [](double a, double b) { return symmetric_pseudoinverse(Eigen::Vector2d(a, b).asDiagonal().toDenseMatrix()); };
  // A zero variance gives a zero in the result, not an infinity: the direction is dropped from the
  // inverse.
  EXPECT_EQ(*pinv(1.0, 0.0), Eigen::Vector2d(1.0, 0.0).asDiagonal().toDenseMatrix());
  // A variance of 1e-12 is a measurement known to 1e-6, not an exact one: scaled to a unit
  // diagonal the matrix is the identity, and its inverse is exact.
  EXPECT_EQ(*pinv(1.0, 1e-12), Eigen::Vector2d(1.0, 1e12).asDiagonal().toDenseMatrix());
  // Cholesky ratio 1e-3: the exact inverse.
  EXPECT_NEAR((*pinv(1.0, 1e-6))(1, 1), 1e6, 1e-6);
  // A negative diagonal entry is refused, not dropped as a zero would be.
  auto bad = pinv(1.0, -1e-9);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "matrix must be positive semidefinite");
  EXPECT_EQ(symmetric_pseudoinverse(Matrix(2, 3)).error().message(), "matrix must be square");
  // A singular correlation: the Moore-Penrose conditions hold.
  const Matrix c = Matrix::Ones(3, 3);
  // The matrix of ones has a single non-zero eigenvalue, 3, with the unit vector (1, 1,
  // 1)/sqrt(3). Its pseudo-inverse is therefore 1/3 times 1/3, or 1/9, in each entry.
  const Matrix p = *symmetric_pseudoinverse(c);
  EXPECT_NEAR((c * p * c - c).norm(), 0.0, 1e-12);
  EXPECT_NEAR(p(0, 1), 1.0 / 9.0, 1e-15);
}

TEST(CombinationMatrix, RegularizationAndTraces) {
  Matrix c(2, 2);
  // The eigenvalues are 1 + 1.2 = 2.2 and 1 - 1.2 = -0.2, so a shift of 0.2 on the diagonal is the
  // least that makes the matrix positive semidefinite. The identity below needs none and must give
  // exactly 0.
  c << 1.0, 1.2, 1.2, 1.0;
  EXPECT_NEAR(*corr_regularization_delta(c), 0.2, 1e-14);
  EXPECT_EQ(*corr_regularization_delta(Matrix::Identity(3, 3)), 0.0);
  EXPECT_EQ(corr_regularization_delta(Matrix(2, 3)).error().message(),
            "correlation matrix must be square for regularization");
  Matrix a(2, 2), b(2, 2);
  // The product is (2, 1; 4, 3) and its square has the diagonal 8 and 13, so both sides are 21.
  // The factors do not commute, which would expose a wrong order of indices. Empty matrices give
  // 0.
  a << 1, 2, 3, 4;
  b << 0, 1, 1, 0;
  const Matrix m = a * b;
  EXPECT_DOUBLE_EQ(trace_square_of_product(a, b), (m * m).trace());
  EXPECT_EQ(trace_square_of_product(Matrix(0, 0), Matrix(0, 0)), 0.0);
}

}  // namespace
}  // namespace kr::combination
