// PK concentrations against the matrix exponential of the compartment rate matrix
// (Eigen's Pade scaling-and-squaring expm): single doses of every form, regimens that mix
// bolus, oral and overlapping infusion doses (an infusion as a constant input carried by
// an augmented state), the coincident-rate rules, the cubic root finders, and the
// gradient routines against central differences.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>

#include <array>
#include <cmath>
#include <iomanip>
#include <string>
#include <utility>
#include <vector>

#include "models/pk/concentrations.hpp"
#include "models/pk/dosing.hpp"

namespace pk = kr::models::pk;

namespace {

// Compartment amounts: 0 central, 1 and 2 peripheral (as many as the model has), then
// the depot when `ka` > 0, then (for an infusion) a constant state of value 1.
struct Compartments {
  double cl, v1, v2 = 0, q2 = 0, v3 = 0, q3 = 0;
  int n = 1;  // compartments without the depot
};

Eigen::MatrixXd rate_matrix(const Compartments& c, double ka, double infusion_rate) {
  const int depot = ka > 0 ? 1 : 0;
  const int inf = infusion_rate > 0 ? 1 : 0;
  const int m = c.n + depot + inf;
  Eigen::MatrixXd k = Eigen::MatrixXd::Zero(m, m);
  k(0, 0) = -c.cl / c.v1;
  if (c.n >= 2) {
    k(0, 0) -= c.q2 / c.v1;
    k(0, 1) = c.q2 / c.v2;
    k(1, 0) = c.q2 / c.v1;
    k(1, 1) = -c.q2 / c.v2;
  }
  if (c.n >= 3) {
    k(0, 0) -= c.q3 / c.v1;
    k(0, 2) = c.q3 / c.v3;
    k(2, 0) = c.q3 / c.v1;
    k(2, 2) = -c.q3 / c.v3;
  }
  if (depot) {
    k(c.n, c.n) = -ka;
    k(0, c.n) = ka;
  }
  if (inf) k(0, m - 1) = infusion_rate;
  return k;
}

// Central concentration at dt after one dose (dt < 0: nothing).
double expm_single(const Compartments& c, pk::DoseRoute route, double amount, double ka, double dt) {
  if (dt < 0) return 0.0;
  if (route.kind == pk::DoseRouteKind::IvBolus) {
    const Eigen::MatrixXd k = rate_matrix(c, 0, 0);
    Eigen::VectorXd x0 = Eigen::VectorXd::Zero(c.n);
    x0(0) = amount;
    return ((k * dt).exp() * x0)(0) / c.v1;
  }
  if (route.kind == pk::DoseRouteKind::Oral) {
    const Eigen::MatrixXd k = rate_matrix(c, ka, 0);
    Eigen::VectorXd x0 = Eigen::VectorXd::Zero(c.n + 1);
    x0(c.n) = route.value * amount;
    return ((k * dt).exp() * x0)(0) / c.v1;
  }
  const double d = route.value;
  const Eigen::MatrixXd k = rate_matrix(c, 0, amount / d);
  Eigen::VectorXd x0 = Eigen::VectorXd::Zero(c.n + 1);
  x0(c.n) = 1.0;
  if (dt <= d) return ((k * dt).exp() * x0)(0) / c.v1;
  Eigen::VectorXd x = (k * d).exp() * x0;
  x(c.n) = 0.0;  // the infusion has stopped
  return ((k * (dt - d)).exp() * x)(0) / c.v1;
}

::testing::AssertionResult rel_close(double got, double want, double rtol, double atol = 0.0) {
  if (std::abs(got - want) <= atol + rtol * std::abs(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::setprecision(17) << "got " << got << ", want " << want << " (rel "
                                       << std::abs(got - want) / std::abs(want) << ")";
}

// Times from tiny to long (relative checks while the value stays above 1e-8 of its scale).
const std::vector<double> kTimes{1e-9, 1e-4, 0.05, 0.5, 1.0, 2.0, 6.0, 24.0, 72.0, 240.0};

}  // namespace

TEST(PkCubic, RootsLargestFirstAndTheSingleRootRules) {
  const auto r = pk::solve_cubic(-6, 11, -6);
  EXPECT_NEAR(r[0], 3, 1e-12);
  EXPECT_NEAR(r[1], 2, 1e-12);
  EXPECT_NEAR(r[2], 1, 1e-12);
  EXPECT_EQ(pk::solve_cubic(-3, 3, -1), (std::array<double, 3>{1, 1, 1}));  // triple root rule
  for (double x : pk::solve_cubic(0, 0, -1)) EXPECT_NEAR(x, 1.0, 1e-15);    // one real root, repeated
  // A three-compartment characteristic polynomial with widely spread roots.
  const double l[3] = {3.7, 0.21, 0.0093};
  const auto s = pk::solve_cubic(-(l[0] + l[1] + l[2]), l[0] * l[1] + l[0] * l[2] + l[1] * l[2], -l[0] * l[1] * l[2]);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rel_close(s[i], l[i], 1e-12));

  const auto e = pk::solve_cubic_eigenvalues(-6, 11, -6);
  EXPECT_NEAR(e[0], 3, 1e-12);
  EXPECT_NEAR(e[1], 2, 1e-12);
  EXPECT_NEAR(e[2], 1, 1e-12);
  const auto one = pk::solve_cubic_eigenvalues(-3, 3, -1);  // spread, not repeated
  EXPECT_DOUBLE_EQ(one[0], 1.0);
  EXPECT_DOUBLE_EQ(one[1], 0.99);
  EXPECT_DOUBLE_EQ(one[2], 0.98);
}

TEST(PkConcentrations, SingleDoseFormsEqualTheMatrixExponential) {
  const double dose = 250, f = 0.8;
  // Two- and three-compartment parameters with peripheral volume != clearance.
  const Compartments one{2.0, 15.0};
  const Compartments two{1.3, 9.0, 31.0, 2.7, 0, 0, 2};
  const Compartments three{1.1, 8.0, 25.0, 3.1, 70.0, 0.45, 3};
  const double ka = 1.7;
  for (double t : kTimes) {
    SCOPED_TRACE("t = " + std::to_string(t));
    const pk::DoseRoute bolus = pk::DoseRoute::iv_bolus(), oral = pk::DoseRoute::oral(f);
    EXPECT_TRUE(rel_close(pk::conc_iv_1cpt(dose, t, one.cl, one.v1), expm_single(one, bolus, dose, 0, t), 1e-10));
    EXPECT_TRUE(rel_close(pk::conc_oral_1cpt(dose, f, one.cl, one.v1, ka, t), expm_single(one, oral, dose, ka, t),
                          1e-10));
    EXPECT_TRUE(rel_close(pk::conc_iv_2cpt(dose, t, two.cl, two.v1, two.v2, two.q2),
                          expm_single(two, bolus, dose, 0, t), 1e-10));
    EXPECT_TRUE(rel_close(pk::conc_oral_2cpt(dose, f, t, two.cl, two.v1, two.v2, two.q2, ka),
                          expm_single(two, oral, dose, ka, t), 1e-10));
    EXPECT_TRUE(rel_close(pk::conc_iv_3cpt_macro(dose, t, three.cl, three.v1, three.q2, three.v2, three.q3, three.v3),
                          expm_single(three, bolus, dose, 0, t), 1e-10));
    const double oral3 = expm_single(three, oral, dose, ka, t);
    EXPECT_TRUE(rel_close(
        pk::conc_oral_3cpt_macro(dose * f, t, three.cl, three.v1, three.q2, three.v2, three.q3, three.v3, ka), oral3,
        1e-10));
    const auto rates =
        pk::ThreeCompartmentRates::from_parameters(three.cl, three.v1, three.q2, three.v2, three.q3, three.v3);
    EXPECT_TRUE(rel_close(pk::conc_oral_3cpt(rates, dose, f, three.v1, ka, t), oral3, 1e-10));
  }
  // At t = 0: D / v1 for the IV forms, 0 for the oral forms.
  EXPECT_DOUBLE_EQ(pk::conc_iv_2cpt(dose, 0, 1, 10, 20, 0.5), dose / 10);
  EXPECT_NEAR(pk::conc_iv_3cpt_macro(dose, 0, 1, 10, 0.5, 20, 0.3, 30), dose / 10, 1e-12);
  EXPECT_EQ(pk::conc_oral_1cpt(dose, f, 1, 10, 1, 0), 0.0);
  EXPECT_NEAR(pk::conc_oral_2cpt(dose, f, 0, 1, 10, 20, 0.5, 1.5), 0.0, 1e-12);
  EXPECT_NEAR(pk::conc_oral_3cpt_macro(dose, 0, 1, 10, 0.5, 20, 0.3, 30, 1.5), 0.0, 1e-12);
}

TEST(PkConcentrations, CoincidentRatesStayAccurate) {
  // ka at, and near, k = cl / v (flip-flop limit): the expm of the Jordan block is the oracle.
  const Compartments one{1.0, 10.0};
  const double k = 0.1;
  for (double rel : {0.0, 1e-13, 1e-11, 1e-9, 1e-7, 1e-5}) {
    const double ka = k * (1 + rel);
    for (double t : {0.0, 0.3, 5.0, 40.0}) {
      const double want = expm_single(one, pk::DoseRoute::oral(1.0), 100, ka, t);
      EXPECT_TRUE(rel_close(pk::conc_oral_1cpt(100, 1.0, 1.0, 10.0, ka, t), want, 1e-9, 1e-300))
          << "ka = k (1 + " << rel << "), t = " << t;
      const auto g = pk::conc_oral_and_grad(100, 1.0, 1.0, 10.0, ka, t);
      EXPECT_TRUE(rel_close(g[0], want, 1e-7, 1e-300)) << "gradient routine value, rel " << rel;
      for (double x : g) EXPECT_TRUE(std::isfinite(x));
    }
  }
  EXPECT_DOUBLE_EQ(pk::conc_oral_1cpt(100, 1.0, 1.0, 10.0, 0.1, 2.0), 100 * 0.1 / 10 * 2.0 * std::exp(-0.2));

  // Two-compartment oral with ka at alpha: finite and close to the neighbouring ka.
  const double cl = 1.3, v1 = 9.0, v2 = 31.0, q = 2.7;
  const double k10 = cl / v1, k12 = q / v1, k21 = q / v2, s = k10 + k12 + k21;
  const double alpha = (s + std::sqrt(s * s - 4 * k10 * k21)) / 2, beta = (s - std::sqrt(s * s - 4 * k10 * k21)) / 2;
  const Compartments two{cl, v1, v2, q, 0, 0, 2};
  for (double ka : {alpha, beta}) {
    for (double t : {0.5, 3.0, 30.0}) {
      const double got = pk::conc_oral_2cpt(100, 1.0, t, cl, v1, v2, q, ka);
      EXPECT_TRUE(rel_close(got, expm_single(two, pk::DoseRoute::oral(1.0), 100, ka, t), 1e-6));
    }
  }
  // Three-compartment oral with ka at a disposition rate, and a triple-rate IV model.
  const auto rates = pk::ThreeCompartmentRates::from_parameters(1.1, 8.0, 3.1, 25.0, 0.45, 70.0);
  const Compartments three{1.1, 8.0, 25.0, 3.1, 70.0, 0.45, 3};
  for (double ka : {rates.lambda1, rates.lambda2, rates.lambda3}) {
    const double got = pk::conc_oral_3cpt_macro(100, 4.0, 1.1, 8.0, 3.1, 25.0, 0.45, 70.0, ka);
    EXPECT_TRUE(rel_close(got, expm_single(three, pk::DoseRoute::oral(1.0), 100, ka, 4.0), 1e-6));
  }
  // Equal alpha and beta are not reachable with positive parameters; a one-rate cubic is
  // (solve_cubic gives one rate three times): the nudge keeps the IV form finite.
  EXPECT_TRUE(std::isfinite(pk::conc_iv_3cpt_macro(100, 1.0, 1e-9, 10, 1e-9, 20, 1e-9, 30)));
}

TEST(PkConcentrations, GradientRoutinesMatchCentralDifferences) {
  const double dose = 100, f = 0.9, t = 2.5;
  auto fd = [](auto fn, std::vector<double> p, std::size_t i) {
    const double h = 1e-6 * p[i];
    auto q = p;
    q[i] = p[i] + h;
    const double up = fn(q);
    q[i] = p[i] - h;
    return (up - fn(q)) / (2 * h);
  };
  auto check = [&](auto fn, auto grad, const std::vector<double>& p) {
    const auto g = grad(p);
    EXPECT_TRUE(rel_close(g[0], fn(p), 1e-14));
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_TRUE(rel_close(g[i + 1], fd(fn, p, i), 1e-6, 1e-10)) << i;
  };
  check([&](const std::vector<double>& p) { return pk::conc_oral_1cpt(dose, f, p[0], p[1], p[2], t); },
        [&](const std::vector<double>& p) { return pk::conc_oral_and_grad(dose, f, p[0], p[1], p[2], t); },
        {2.0, 15.0, 1.7});
  check([&](const std::vector<double>& p) { return pk::conc_iv_2cpt(dose, t, p[0], p[1], p[2], p[3]); },
        [&](const std::vector<double>& p) { return pk::conc_iv_2cpt_and_grad(dose, t, p[0], p[1], p[2], p[3]); },
        {1.3, 9.0, 31.0, 2.7});
  check([&](const std::vector<double>& p) { return pk::conc_oral_2cpt(dose, f, t, p[0], p[1], p[2], p[3], p[4]); },
        [&](const std::vector<double>& p) {
          return pk::conc_oral_2cpt_and_grad(dose, f, t, p[0], p[1], p[2], p[3], p[4]);
        },
        {1.3, 9.0, 31.0, 2.7, 1.7});
  check([&](const std::vector<double>& p) {
          return pk::conc_iv_3cpt_macro(dose, t, p[0], p[1], p[2], p[3], p[4], p[5]);
        },
        [&](const std::vector<double>& p) {
          return pk::conc_iv_3cpt_and_grad(dose, t, p[0], p[1], p[2], p[3], p[4], p[5]);
        },
        {1.1, 8.0, 3.1, 25.0, 0.45, 70.0});
  check([&](const std::vector<double>& p) {
          return pk::conc_oral_3cpt_macro(dose * f, t, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
        },
        [&](const std::vector<double>& p) {
          return pk::conc_oral_3cpt_and_grad(dose, f, t, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
        },
        {1.1, 8.0, 3.1, 25.0, 0.45, 70.0, 1.7});
  // Either side of the 1e-8 switch of the one-compartment oral routine: mean-rate value
  // and differences below it, analytic above it; they agree to several digits.
  const auto below = pk::conc_oral_and_grad(dose, 1.0, 1.0, 10.0, 0.1 + 0.9e-8, t);
  const auto above = pk::conc_oral_and_grad(dose, 1.0, 1.0, 10.0, 0.1 + 1.1e-8, t);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rel_close(below[i], above[i], 1e-5)) << i;
}

// Before the dose (t < 0) nothing of it is in the body: every value and gradient routine gives
// 0 and a zero gradient, on the exact road and within a coincidence (central differences),
// where the formulas run backwards gave a negative oral and a growing IV concentration. At 0
// the closed forms hold (dose / V for a bolus).
TEST(PkConcentrations, NothingBeforeTheDose) {
  const double dose = 100, f = 0.9;
  const Compartments two{1.3, 9.0, 31.0, 2.7, 0, 0, 2};
  for (double t : {-1e-9, -0.5, -24.0, -1e6}) {
    std::vector<double> values = {
        pk::conc_iv_1cpt(dose, t, 2.0, 15.0),
        pk::conc_oral_1cpt(dose, f, 2.0, 15.0, 1.7, t),
        pk::conc_oral_1cpt(dose, f, 1.0, 10.0, 0.1, t),  // ka = k: the limit form
        pk::conc_iv_2cpt(dose, t, 1.3, 9.0, 31.0, 2.7),
        pk::conc_oral_2cpt(dose, f, t, 1.3, 9.0, 31.0, 2.7, 1.7),
        pk::conc_iv_3cpt_macro(dose, t, 1.1, 8.0, 3.1, 25.0, 0.45, 70.0),
        pk::conc_oral_3cpt_macro(dose, t, 1.1, 8.0, 3.1, 25.0, 0.45, 70.0, 1.7),
    };
    auto add = [&](const auto& g) { values.insert(values.end(), g.begin(), g.end()); };
    add(pk::conc_oral_and_grad(dose, f, 2.0, 15.0, 1.7, t));
    add(pk::conc_oral_and_grad(dose, f, 1.0, 10.0, 0.1 + 0.5e-8, t));  // central differences
    add(pk::conc_iv_2cpt_and_grad(dose, t, 1.3, 9.0, 31.0, 2.7));
    add(pk::conc_oral_2cpt_and_grad(dose, f, t, 1.3, 9.0, 31.0, 2.7, 1.7));
    add(pk::conc_iv_3cpt_and_grad(dose, t, 1.1, 8.0, 3.1, 25.0, 0.45, 70.0));
    add(pk::conc_oral_3cpt_and_grad(dose, f, t, 1.1, 8.0, 3.1, 25.0, 0.45, 70.0, 1.7));
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], 0.0) << "t = " << t << ", entry " << i;
  }
  EXPECT_DOUBLE_EQ(pk::conc_iv_1cpt(dose, 0.0, 2.0, 15.0), dose / 15.0);
  EXPECT_TRUE(rel_close(pk::conc_iv_2cpt(dose, 0.0, 1.3, 9.0, 31.0, 2.7),
                        expm_single(two, pk::DoseRoute::iv_bolus(), dose, 0.0, 0.0), 1e-12));
  EXPECT_EQ(pk::conc_oral_1cpt(dose, f, 2.0, 15.0, 1.7, 0.0), 0.0);
}

// The gradient routines in far time units (times times s, clearances and ka over s): the value is
// the unit-scale one, the derivative in a clearance or ka s times the unit-scale one, in a volume
// the same. Within a coincidence (ka at k or at a disposition rate) the routines take central
// differences, whose absolute steps of 1e-7 turned a rate of 1e-100 negative.
TEST(PkConcentrations, GradientRoutinesInFarTimeUnits) {
  const double cl = 1.1, v1 = 8.0, q2 = 3.1, v2 = 25.0, q3 = 0.45, v3 = 70.0;
  const double k10 = 1.3 / 9.0, k12 = 2.7 / 9.0, k21 = 2.7 / 31.0, sum = k10 + k12 + k21;
  const double alpha = (sum + std::sqrt(sum * sum - 4 * k10 * k21)) / 2;
  const auto rates3 = pk::ThreeCompartmentRates::from_parameters(cl, v1, q2, v2, q3, v3);
  struct Case {
    const char* name;
    std::vector<double> theta;
    std::vector<bool> per_time;
  };
  auto grad = [](const std::string& name, const std::vector<double>& p, double t) -> std::vector<double> {
    if (name == "1cpt oral") {
      const auto g = pk::conc_oral_and_grad(100, 0.8, p[0], p[1], p[2], t);
      return {g.begin(), g.end()};
    }
    if (name == "2cpt iv") {
      const auto g = pk::conc_iv_2cpt_and_grad(100, t, p[0], p[1], p[2], p[3]);
      return {g.begin(), g.end()};
    }
    if (name == "2cpt oral") {
      const auto g = pk::conc_oral_2cpt_and_grad(100, 0.8, t, p[0], p[1], p[2], p[3], p[4]);
      return {g.begin(), g.end()};
    }
    if (name == "3cpt iv") {
      const auto g = pk::conc_iv_3cpt_and_grad(100, t, p[0], p[1], p[2], p[3], p[4], p[5]);
      return {g.begin(), g.end()};
    }
    const auto g = pk::conc_oral_3cpt_and_grad(100, 0.8, t, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    return {g.begin(), g.end()};
  };
  const std::vector<Case> cases{
      {"1cpt oral", {2.0, 15.0, 0.9}, {true, false, true}},
      {"1cpt oral", {2.0, 15.0, 2.0 / 15.0}, {true, false, true}},
      {"2cpt iv", {1.3, 9.0, 31.0, 2.7}, {true, false, false, true}},
      {"2cpt oral", {1.3, 9.0, 31.0, 2.7, 0.9}, {true, false, false, true, true}},
      {"2cpt oral", {1.3, 9.0, 31.0, 2.7, alpha}, {true, false, false, true, true}},
      {"3cpt iv", {cl, v1, q2, v2, q3, v3}, {true, false, true, false, true, false}},
      {"3cpt oral", {cl, v1, q2, v2, q3, v3, 0.9}, {true, false, true, false, true, false, true}},
      {"3cpt oral", {cl, v1, q2, v2, q3, v3, rates3.lambda2}, {true, false, true, false, true, false, true}},
  };
  for (const Case& c : cases) {
    for (double t0 : {0.5, 3.0, 24.0}) {
      const auto want = grad(c.name, c.theta, t0);
      for (double s : {1e100, 1e30, 1e-30, 1e-100}) {
        SCOPED_TRACE(std::string(c.name) + ", ka " + std::to_string(c.theta.back()) + ", t " + std::to_string(t0) +
                     ", time unit 1e" + std::to_string(std::lround(std::log10(s))));
        std::vector<double> far = c.theta;
        for (std::size_t i = 0; i < far.size(); ++i)
          if (c.per_time[i]) far[i] /= s;
        const auto got = grad(c.name, far, t0 * s);
        EXPECT_TRUE(rel_close(got[0], want[0], 1e-9));
        // Differences within a coincidence are good to some 1e-6 of the gradient's size.
        double size = 0.0;
        for (std::size_t i = 1; i < want.size(); ++i) size = std::fmax(size, std::abs(want[i]));
        for (std::size_t i = 0; i < far.size(); ++i) {
          const double scaled = c.per_time[i] ? got[1 + i] / s : got[1 + i];
          EXPECT_TRUE(rel_close(scaled, want[1 + i], 1e-5, 1e-5 * size)) << "parameter " << i;
        }
      }
    }
  }
}

TEST(PkRegimen, SuperpositionOfMixedRoutesEqualsTheMatrixExponential) {
  const double ka = 0.9;
  auto r = pk::DosingRegimen::from_events({
      {12.0, 80.0, pk::DoseRoute::oral(0.7)},
      {0.0, 100.0, pk::DoseRoute::iv_bolus()},
      {0.0, 50.0, pk::DoseRoute::infusion(4.0)},
      {2.0, 40.0, pk::DoseRoute::infusion(1.5)},  // overlaps the first infusion
      {24.0, 60.0, pk::DoseRoute::oral(1.0)},
  });
  ASSERT_TRUE(r) << r.error().display();
  const Compartments one{2.0, 15.0};
  const Compartments two{1.3, 9.0, 31.0, 2.7, 0, 0, 2};
  const Compartments three{1.1, 8.0, 25.0, 3.1, 70.0, 0.45, 3};
  auto reference = [&](const Compartments& c, double t, bool oral) {
    double sum = 0.0;
    for (const auto& e : r->events()) {
      if (!oral && e.route.kind == pk::DoseRouteKind::Oral) continue;
      sum += expm_single(c, e.route, e.amount, ka, t - e.time);
    }
    return sum;
  };
  const std::vector<double> times{0.0, 0.5, 2.0, 3.0, 3.5, 4.0, 5.0, 12.0, 13.0, 24.0, 30.0, 96.0};
  const auto p1 = r->predict_1cpt(times, one.cl, one.v1, ka);
  ASSERT_EQ(p1.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double t = times[i];
    SCOPED_TRACE("t = " + std::to_string(t));
    EXPECT_TRUE(rel_close(p1[i], reference(one, t, true), 1e-10));
    EXPECT_TRUE(rel_close(r->conc_2cpt_iv(two.cl, two.v1, two.v2, two.q2, t), reference(two, t, false), 1e-10));
    EXPECT_TRUE(rel_close(r->conc_2cpt_oral(two.cl, two.v1, two.v2, two.q2, ka, t), reference(two, t, true), 1e-10));
    EXPECT_TRUE(rel_close(r->conc_3cpt_iv(three.cl, three.v1, three.v2, three.q2, three.v3, three.q3, t),
                          reference(three, t, false), 1e-10));
    EXPECT_TRUE(rel_close(r->conc_3cpt_oral(three.cl, three.v1, three.v2, three.q2, three.v3, three.q3, ka, t),
                          reference(three, t, true), 1e-10));
  }
}

// A regimen in far time units is the same regimen: with times and durations times s and
// clearances and ka over s, every concentration is the unit-scale one (the expm oracle).
// The equal-rate tests were absolute: at s = 1e100 every pair of rates (1e-100 apart) met
// within 1e-12, so the two-compartment bolus took one mean rate and the three-compartment
// partial fractions were clamped; at s = 1e-100 rates 1e-16 apart relative never met.
// Also ka at k, alpha or a three-compartment rate, where the limit must be taken.
TEST(PkRegimen, FarTimeUnitsGiveTheUnitScaleConcentrations) {
  const Compartments one{2.0, 15.0};
  const Compartments two{1.3, 9.0, 31.0, 2.7, 0, 0, 2};
  const Compartments three{1.1, 8.0, 25.0, 3.1, 70.0, 0.45, 3};
  const double k10 = two.cl / two.v1, k12 = two.q2 / two.v1, k21 = two.q2 / two.v2, sum = k10 + k12 + k21;
  const double alpha = (sum + std::sqrt(sum * sum - 4 * k10 * k21)) / 2;
  const auto rates3 = pk::ThreeCompartmentRates::from_parameters(three.cl, three.v1, three.q2, three.v2, three.q3,
                                                                three.v3);
  const std::vector<double> times{0.0, 0.5, 2.0, 3.0, 3.5, 5.0, 12.0, 13.0, 30.0, 96.0};
  for (double ka : {0.9, one.cl / one.v1, alpha, rates3.lambda2}) {
    for (double s : {1.0, 1e100, 1e30, 1e-30, 1e-100}) {
      SCOPED_TRACE("ka = " + std::to_string(ka) + ", time unit " + std::to_string(std::log10(s)));
      auto r = pk::DosingRegimen::from_events({
          {12.0 * s, 80.0, pk::DoseRoute::oral(0.7)},
          {0.0, 100.0, pk::DoseRoute::iv_bolus()},
          {0.0, 50.0, pk::DoseRoute::infusion(4.0 * s)},
          {2.0 * s, 40.0, pk::DoseRoute::infusion(1.5 * s)},
          {24.0 * s, 60.0, pk::DoseRoute::oral(1.0)},
      });
      ASSERT_TRUE(r) << r.error().display();
      auto reference = [&](const Compartments& c, double t, bool oral) {
        double total = 0.0;
        for (const auto& e : r->events()) {
          if (!oral && e.route.kind == pk::DoseRouteKind::Oral) continue;
          pk::DoseRoute route = e.route;
          if (route.kind == pk::DoseRouteKind::Infusion) route.value /= s;
          total += expm_single(c, route, e.amount, ka, (t - e.time) / s);
        }
        return total;
      };
      // ka at a rate: the limit form is exact only to the width of the nudge.
      const double tol = ka == 0.9 ? 1e-9 : 1e-6;
      for (double t0 : times) {
        const double t = t0 * s;
        SCOPED_TRACE("t = " + std::to_string(t0));
        const double ws = 1.0 / s;
        EXPECT_TRUE(rel_close(r->conc_1cpt(one.cl * ws, one.v1, ka * ws, t), reference(one, t, true), tol));
        EXPECT_TRUE(rel_close(r->conc_2cpt_iv(two.cl * ws, two.v1, two.v2, two.q2 * ws, t), reference(two, t, false),
                              1e-9));
        EXPECT_TRUE(rel_close(r->conc_2cpt_oral(two.cl * ws, two.v1, two.v2, two.q2 * ws, ka * ws, t),
                              reference(two, t, true), tol));
        EXPECT_TRUE(rel_close(
            r->conc_3cpt_iv(three.cl * ws, three.v1, three.v2, three.q2 * ws, three.v3, three.q3 * ws, t),
            reference(three, t, false), 1e-9));
        EXPECT_TRUE(rel_close(r->conc_3cpt_oral(three.cl * ws, three.v1, three.v2, three.q2 * ws, three.v3,
                                                three.q3 * ws, ka * ws, t),
                              reference(three, t, true), tol));
      }
    }
  }
}

// The same regimen in time units of 1e-100 to 1e100 gives the concentrations in hours to
// rounding, and its one-compartment oral doses the closed form (in long double, expm1l for the
// difference of the exponentials). The regimen took that difference plainly: ka 1e-9 from k kept
// 7 digits (3e-8 off in every unit), and ka 3e-12 from k, which meets the equal-rate test in
// hours but not in the rates' own unit of 1e10, kept 5 (3e-5 between the two). The
// three-compartment oral form sums four exponentials whose coefficients cancel at the dose, so
// right after it only an absolute 1e-14 holds; where ka meets one of its rates both sides take
// the same nudge, whose partial fractions of 1e8 keep some 7 digits (and leave up to 7e-8 at the
// dose itself).
TEST(PkRegimen, FarTimeUnitsEqualHoursToRounding) {
  const Compartments one{2.0, 15.0};
  const Compartments two{1.3, 9.0, 31.0, 2.7, 0, 0, 2};
  const Compartments three{1.1, 8.0, 25.0, 3.1, 70.0, 0.45, 3};
  const double k = one.cl / one.v1;
  const auto rates3 = pk::ThreeCompartmentRates::from_parameters(three.cl, three.v1, three.q2, three.v2, three.q3,
                                                                three.v3);
  auto regimen = [](double s) {
    auto r = pk::DosingRegimen::from_events({
        {12.0 * s, 80.0, pk::DoseRoute::oral(0.7)},
        {0.0, 100.0, pk::DoseRoute::oral(1.0)},
        {0.0, 50.0, pk::DoseRoute::infusion(4.0 * s)},
        {2.0 * s, 40.0, pk::DoseRoute::iv_bolus()},
        {24.0 * s, 60.0, pk::DoseRoute::oral(1.0)},
    });
    EXPECT_TRUE(r) << r.error().display();
    return *r;
  };
  // The oral doses of the one-compartment model alone, as a regimen and in closed form.
  auto oral_only = [](double s) {
    return *pk::DosingRegimen::from_events({{0.0, 100.0, pk::DoseRoute::oral(1.0)},
                                            {12.0 * s, 80.0, pk::DoseRoute::oral(0.7)}});
  };
  auto closed_form = [&](double cl, double v, double ka, double t, double s) {
    long double c = 0.0L;
    const long double kk = static_cast<long double>(cl) / v, d = ka - kk;
    for (auto [at, amount] : {std::pair{0.0, 100.0}, std::pair{12.0 * s, 80.0 * 0.7}}) {
      const long double dt = t - at;
      if (dt < 0) continue;
      const long double g = d == 0 ? dt : -std::expm1l(-d * dt) / d;
      c += amount / static_cast<long double>(v) * ka * std::exp(-kk * dt) * g;
    }
    return static_cast<double>(c);
  };
  const std::vector<double> times{0.0, 0.5, 2.0, 3.0, 3.5, 5.0, 12.0, 13.0, 30.0, 96.0};
  for (double ka : {0.9, k, k * (1 + 1e-9), k * (1 + 3e-12), rates3.lambda2}) {
    const auto unit = regimen(1.0);
    for (double s : {1.0, 1e-100, 1e-10, 1e10, 1e100}) {
      SCOPED_TRACE("ka = " + std::to_string(ka) + ", time unit 1e" + std::to_string(std::lround(std::log10(s))));
      // 3e-12 from k the limit is taken in hours, off by |ka - k| t / 2: 3e-11 at 96 h.
      const double limit_tol = ka == k * (1 + 3e-12) ? 5e-11 : 1e-12;
      const auto far = regimen(s);
      const auto oral = oral_only(s);
      const double w = 1.0 / s;
      for (double t0 : times) {
        SCOPED_TRACE("t = " + std::to_string(t0));
        const double t = t0 * s;
        EXPECT_TRUE(rel_close(oral.conc_1cpt(one.cl * w, one.v1, ka * w, t),
                              closed_form(one.cl * w, one.v1, ka * w, t, s), s == 1.0 ? limit_tol : 1e-12));
        EXPECT_TRUE(rel_close(far.conc_1cpt(one.cl * w, one.v1, ka * w, t), unit.conc_1cpt(one.cl, one.v1, ka, t0),
                              limit_tol));
        EXPECT_TRUE(rel_close(far.conc_2cpt_iv(two.cl * w, two.v1, two.v2, two.q2 * w, t),
                              unit.conc_2cpt_iv(two.cl, two.v1, two.v2, two.q2, t0), 1e-12));
        EXPECT_TRUE(rel_close(far.conc_2cpt_oral(two.cl * w, two.v1, two.v2, two.q2 * w, ka * w, t),
                              unit.conc_2cpt_oral(two.cl, two.v1, two.v2, two.q2, ka, t0), 1e-12));
        EXPECT_TRUE(rel_close(far.conc_3cpt_iv(three.cl * w, three.v1, three.v2, three.q2 * w, three.v3,
                                               three.q3 * w, t),
                              unit.conc_3cpt_iv(three.cl, three.v1, three.v2, three.q2, three.v3, three.q3, t0),
                              1e-12));
        EXPECT_TRUE(rel_close(far.conc_3cpt_oral(three.cl * w, three.v1, three.v2, three.q2 * w, three.v3,
                                                 three.q3 * w, ka * w, t),
                              unit.conc_3cpt_oral(three.cl, three.v1, three.v2, three.q2, three.v3, three.q3, ka, t0),
                              ka == rates3.lambda2 ? 1e-6 : 1e-12, ka == rates3.lambda2 ? 1e-7 : 1e-14));
      }
    }
  }
}

TEST(PkRegimen, ChecksOrderAndSimpleValues) {
  auto err = [](std::vector<pk::DosingEvent> ev) {
    auto r = pk::DosingRegimen::from_events(std::move(ev));
    return r ? std::string("<ok>") : r.error().display();
  };
  const double nan = std::nan("");
  EXPECT_EQ(err({}), "Validation error: dosing regimen must have \xE2\x89\xA5" "1 event");
  EXPECT_EQ(err({{-1.0, -5.0, pk::DoseRoute::iv_bolus()}}), "Validation error: event 0: time must be finite and >= 0");
  EXPECT_EQ(err({{0.0, 1.0, pk::DoseRoute::iv_bolus()}, {nan, 1.0, pk::DoseRoute::iv_bolus()}}),
            "Validation error: event 1: time must be finite and >= 0");
  EXPECT_EQ(err({{0.0, 0.0, pk::DoseRoute::iv_bolus()}}), "Validation error: event 0: amount must be finite and > 0");
  EXPECT_EQ(err({{0.0, 1.0, pk::DoseRoute::oral(1.0)}}), "<ok>");
  EXPECT_EQ(err({{0.0, 1.0, pk::DoseRoute::iv_bolus()}, {0.0, 1.0, pk::DoseRoute::oral(1.5)}}),
            "Validation error: event 1: bioavailability must be in (0, 1]");
  EXPECT_EQ(err({{0.0, 1.0, pk::DoseRoute::oral(0.0)}}), "Validation error: event 0: bioavailability must be in (0, 1]");
  EXPECT_EQ(err({{0.0, 1.0, pk::DoseRoute::infusion(nan)}}),
            "Validation error: event 0: infusion duration must be finite and > 0");

  // Stable sort in the total order: -0.0 before +0.0, equal times in given order.
  auto r = pk::DosingRegimen::from_events({{24, 1, pk::DoseRoute::iv_bolus()},
                                           {0.0, 2, pk::DoseRoute::iv_bolus()},
                                           {12, 3, pk::DoseRoute::iv_bolus()},
                                           {-0.0, 4, pk::DoseRoute::iv_bolus()},
                                           {0.0, 5, pk::DoseRoute::iv_bolus()}});
  ASSERT_TRUE(r);
  std::vector<double> amounts;
  for (const auto& e : r->events()) amounts.push_back(e.amount);
  EXPECT_EQ(amounts, (std::vector<double>{4, 2, 5, 3, 1}));

  auto bolus = pk::DosingRegimen::from_events({{0.0, 100.0, pk::DoseRoute::iv_bolus()}});
  const std::vector<double> t{-1.0, 0.0, 1.0};
  const auto c = bolus->predict_1cpt(t, 1.0, 10.0, 1.0);
  EXPECT_EQ(c[0], 0.0);
  EXPECT_DOUBLE_EQ(c[1], 10.0);
  EXPECT_DOUBLE_EQ(c[2], 10.0 * std::exp(-0.1));
  EXPECT_TRUE(bolus->predict_1cpt({}, 1.0, 10.0, 1.0).empty());

  auto oral = pk::DosingRegimen::from_events({{0.0, 100.0, pk::DoseRoute::oral(1.0)}});
  const std::vector<double> t0{0.0, 3.0};
  const auto o = oral->predict_1cpt(t0, 1.0, 10.0, 0.1);  // ka = k: the limit form
  EXPECT_EQ(o[0], 0.0);
  EXPECT_DOUBLE_EQ(o[1], 100 * 0.1 / 10 * 3.0 * std::exp(-0.3));
  EXPECT_EQ(oral->conc_2cpt_iv(1, 10, 20, 0.5, 5.0), 0.0);
  EXPECT_EQ(oral->conc_3cpt_iv(1, 10, 20, 0.5, 30, 0.3, 5.0), 0.0);

  auto inf = pk::DosingRegimen::from_events({{0.0, 100.0, pk::DoseRoute::infusion(2.0)}});
  const std::vector<double> ti{2.0, 3.0};
  const auto ci = inf->predict_1cpt(ti, 1.0, 10.0, 1.0);
  EXPECT_DOUBLE_EQ(ci[0], 100 * (1 - std::exp(-0.2)) / 2);
  EXPECT_DOUBLE_EQ(ci[1], 50 * (1 - std::exp(-0.2)) * std::exp(-0.1));
}
