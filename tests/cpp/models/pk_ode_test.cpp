// Nonlinear PK systems and the ODE PK solver: right-hand sides at points where their value
// is known by hand, the infusion wrapper's rate tables, the one-entry dispatch over the
// three solvers against exp(-t), the walk's order at one time (integrate, dose, observe)
// on a system without dynamics, and the likelihood's closed form.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "models/pk/dosing.hpp"
#include "models/pk/ode_pk.hpp"
#include "models/pk/ode_systems.hpp"
#include "ode/adaptive/integrate.hpp"

namespace pk = kr::models::pk;
namespace oa = kr::ode::adaptive;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> rhs_of(const oa::OdeSystem& s, std::vector<double> y) {
  std::vector<double> d(s.ndim(), -99.0);
  s.rhs(0.0, y, d);
  return d;
}

template <class T>
std::string error_of(const kr::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// dy/dt = 0 in every state: what the history puts in stays.
class Still final : public oa::OdeSystem {
 public:
  explicit Still(std::uint64_t n) : n_(n) {}
  std::uint64_t ndim() const override { return n_; }
  void rhs(double, std::span<const double>, std::span<double> d) const override {
    for (double& v : d) v = 0.0;
  }

 private:
  std::uint64_t n_;
};

// dy/dt = -y.
class Decay final : public oa::OdeSystem {
 public:
  std::uint64_t ndim() const override { return 1; }
  void rhs(double, std::span<const double> y, std::span<double> d) const override { d[0] = -y[0]; }
};

pk::OdePkSolver solver_of(std::unique_ptr<oa::OdeSystem> s, oa::OdeSolverType m = oa::OdeSolverType::Rk45) {
  return pk::OdePkSolver(std::move(s), 1e-10, 1e-12, 10000, 0.01, m);
}

pk::DosingEvent bolus(double t, double a) { return {t, a, pk::DoseRoute::iv_bolus()}; }
pk::DosingEvent infusion(double t, double a, double d) { return {t, a, pk::DoseRoute::infusion(d)}; }

}  // namespace

TEST(PkOdeSystems, RightHandSidesAtKnownPoints) {
  const double kon = 0.5, koff = 0.1, kel = 0.2, ksyn = 2.0, kdeg = 0.4, kint = 0.3;
  const pk::TmddOde tmdd(kon, koff, kel, ksyn, kdeg, kint, 7.0);
  EXPECT_EQ(tmdd.ndim(), 3u);
  // target at its baseline and no drug: a steady state
  for (double v : rhs_of(tmdd, {0.0, ksyn / kdeg, 0.0})) EXPECT_NEAR(v, 0.0, 1e-15);
  // a negative free drug counts as none
  const auto d = rhs_of(tmdd, {-1.0, 2.0, 0.0});
  EXPECT_EQ(d[0], 0.0);
  EXPECT_DOUBLE_EQ(d[1], ksyn - 2.0 * kdeg);
  EXPECT_EQ(d[2], 0.0);
  const auto e = rhs_of(tmdd, {3.0, 2.0, 1.5});
  EXPECT_DOUBLE_EQ(e[0], koff * 1.5 - kon * 6.0 - kel * 3.0);
  EXPECT_DOUBLE_EQ(e[2], kon * 6.0 - koff * 1.5 - kint * 1.5);

  const pk::MichaelisMentenPkOde mm(2, 10.0, 2.0, 4.0, 3.0, 6.0);
  const auto m = rhs_of(mm, {8.0, 12.0});  // C1 = 2, C2 = 2: no net exchange
  EXPECT_DOUBLE_EQ(m[0], -10.0 * 2.0 / 4.0);
  EXPECT_EQ(m[1], 0.0);
  const auto m1 = rhs_of(pk::MichaelisMentenPkOde(1, 10.0, 2.0, 4.0, 0.0, 0.0), {-5.0});
  EXPECT_EQ(m1[0], 0.0);

  const pk::ParameterizedTransitOde chain(3, 2, 2.0, 1.0, 4.0, 0.5, 10.0);
  EXPECT_EQ(chain.ndim(), 5u);
  const auto t = rhs_of(chain, {1.0, 2.0, 4.0, 8.0, 10.0});
  const std::vector<double> want = {-2.0, 2.0 * (1.0 - 2.0), 2.0 * (2.0 - 4.0),
                                    2.0 * 4.0 - 8.0 / 4.0 - 0.5 * 8.0 / 4.0 + 0.5 * 10.0 / 10.0,
                                    0.5 * 8.0 / 4.0 - 0.5 * 10.0 / 10.0};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(t[i], want[i]) << i;
  // no chain: the central compartment is state 0 and receives nothing
  const auto c = rhs_of(pk::ParameterizedTransitOde(0, 1, 2.0, 1.0, 4.0, 0.0, 0.0), {8.0});
  EXPECT_DOUBLE_EQ(c[0], -2.0);
}

// The closed-form Jacobians against central differences of the right-hand sides, at points
// inside each clamped region (a negative state contributes nothing), and the wrapper's
// Jacobian is its inner system's (constant rates have no slope).
TEST(PkOdeSystems, JacobiansEqualCentralDifferences) {
  const pk::ParameterizedTransitOde transit1(3, 1, 1.7, 2.0, 9.0, 0.0, 0.0), transit2(2, 2, 0.9, 3.0, 20.0, 2.5, 50.0),
      direct(0, 2, 1.0, 2.0, 4.0, 1.0, 2.0);
  const pk::MichaelisMentenPkOde mm1(1, 10.0, 2.0, 5.0, 0.0, 0.0), mm2(2, 6.0, 1.5, 8.0, 3.0, 20.0);
  const pk::TmddOde tmdd(0.8, 0.05, 0.12, 1.0, 0.25, 0.4, 3.0);
  const std::vector<double> r2 = {4.0, 0.0};
  const pk::InfusionWrapper wrapped(mm2, r2);
  struct Case {
    const oa::OdeSystem* system;
    std::vector<double> y;
  };
  const Case cases[] = {
      {&transit1, {4.0, 2.0, 6.0, 1.0}}, {&transit2, {5.0, -1.0, 3.0, 7.0}}, {&direct, {8.0, 2.0}},
      {&mm1, {10.0}},  {&mm1, {-3.0}},  {&mm2, {30.0, 4.0}},  {&mm2, {30.0, -4.0}},
      {&tmdd, {3.0, 2.0, 1.5}},  {&tmdd, {-1.0, 2.0, 0.5}},  {&tmdd, {2.0, -0.5, -0.1}},
      {&wrapped, {30.0, 4.0}},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    oa::RowMatrix closed, differenced;
    c.system->jacobian(0.0, c.y, closed);
    c.system->oa::OdeSystem::jacobian(0.0, c.y, differenced);
    const std::size_t n = c.system->ndim();
    ASSERT_EQ(closed.size(), n) << k;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(closed[i].size(), n) << k;
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(closed[i][j], differenced[i][j], 1e-6 * (1.0 + std::abs(differenced[i][j])))
            << "case " << k << " [" << i << "][" << j << "]";
      }
    }
  }
}

TEST(PkOdeSystems, InfusionWrapperAddsOneRatePerState) {
  const Still two(2), three(3);
  const std::vector<double> r1 = {5.0, 0.0}, r2 = {5.0}, r3 = {1.0, 2.0, 3.0, 4.0};
  EXPECT_EQ(rhs_of(pk::InfusionWrapper(two, r1), {1.0, 1.0}), (std::vector<double>{5.0, 0.0}));
  EXPECT_EQ(rhs_of(pk::InfusionWrapper(three, r2), {1.0, 1.0, 1.0}), (std::vector<double>{5.0, 0.0, 0.0}));
  EXPECT_EQ(rhs_of(pk::InfusionWrapper(two, r3), {1.0, 1.0}), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(pk::InfusionWrapper(three, r3).ndim(), 3u);
}

TEST(PkOdeSolver, EveryMethodOfTheDispatchIntegrates) {
  const Decay decay;
  const oa::OdeOptions o{1e-9, 1e-12, 0.0, 1e-14, std::numeric_limits<double>::infinity(), 100000, true};
  const double y0[1] = {2.0};
  for (auto m : {oa::OdeSolverType::Rk45, oa::OdeSolverType::Esdirk4, oa::OdeSolverType::Lsoda}) {
    auto r = oa::integrate_dyn(m, decay, y0, 0.0, 1.5, o);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_NEAR(r->y.back()[0], 2.0 * std::exp(-1.5), 2e-7) << static_cast<int>(m);
  }
  auto bad = oa::integrate_dyn(oa::OdeSolverType::Esdirk4, decay, y0, 1.0, 0.0, o);
  EXPECT_EQ(error_of(bad), "esdirk4: requires t1 >= t0");
}

TEST(PkOdeSolver, DosesApplyBeforeObservationsAtOneTime) {
  const auto s = solver_of(std::make_unique<Still>(2));
  // infusion of 10 over 2 from t = 1, a bolus of 3 at 2, an oral dose (f 0.5) of 4 at 2
  const std::vector<pk::DosingEvent> doses = {infusion(1.0, 10.0, 2.0), bolus(2.0, 3.0),
                                              {2.0, 4.0, pk::DoseRoute::oral(0.5)}};
  const std::vector<double> obs = {3.0, 0.5, 2.0, 1.0, 10.0};
  auto r = s.solve(doses, obs, 0, 0);
  ASSERT_TRUE(r) << error_of(r);
  const std::vector<double> want = {15.0, 0.0, 10.0, 0.0, 15.0};
  for (std::size_t i = 0; i < obs.size(); ++i) EXPECT_NEAR(r->concentrations[i], want[i], 1e-12) << i;
  EXPECT_EQ(r->times, obs);
  EXPECT_EQ(r->states[2], (std::vector<double>{r->concentrations[2], 0.0}));
  EXPECT_EQ(r->tmax, 3.0);  // the earlier in time of the equal maxima at 3 and 10
  // trapezoids in time order: 0.5, 1, 2, 3, 10
  EXPECT_NEAR(r->auc, 0.5 * (0.0 + 10.0) * 1.0 + 0.5 * (10.0 + 15.0) * 1.0 + 15.0 * 7.0, 1e-9);
  // given latest first, the earlier of the two maxima is still the one reported
  auto back = s.solve(doses, std::vector<double>{10.0, 3.0, 2.0, 1.0, 0.5}, 0, 0);
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(back->tmax, 3.0);
  EXPECT_NEAR(back->auc, r->auc, 1e-9);

  // two overlapping infusions into the second compartment; the first stays empty
  const std::vector<pk::DosingEvent> both = {infusion(0.0, 4.0, 4.0), infusion(1.0, 2.0, 1.0), bolus(0.0, 0.0)};
  auto b = s.solve(both, std::vector<double>{1.0, 2.0, 4.0}, 1, 1);
  ASSERT_TRUE(b) << error_of(b);
  EXPECT_NEAR(b->concentrations[0], 1.0, 1e-12);
  EXPECT_NEAR(b->concentrations[1], 4.0, 1e-12);
  EXPECT_NEAR(b->concentrations[2], 6.0, 1e-12);
  EXPECT_EQ(b->states[2][0], 0.0);
}

TEST(PkOdeSolver, RefusalsInTheirOrder) {
  const auto s = solver_of(std::make_unique<Still>(3));
  const std::vector<pk::DosingEvent> one = {bolus(0.0, 1.0)};
  const std::vector<double> t = {1.0};
  EXPECT_EQ(error_of(s.solve({}, {}, 9, 9)), "ode_pk: doses must be non-empty");
  EXPECT_EQ(error_of(s.solve(one, {}, 9, 9)), "ode_pk: obs_times must be non-empty");
  EXPECT_EQ(error_of(s.solve(one, t, 3, 3)), "ode_pk: dose_compartment=3 >= ndim=3");
  EXPECT_EQ(error_of(s.solve(one, t, 2, 3)), "ode_pk: obs_compartment=3 >= ndim=3");
  for (double d : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    const std::vector<pk::DosingEvent> h = {bolus(0.0, 1.0), infusion(1.0, 5.0, d)};
    EXPECT_EQ(error_of(s.solve(h, t, 0, 0)), "ode_pk: event 1: infusion duration must be finite and > 0") << d;
  }
  const std::vector<pk::DosingEvent> nan_time = {bolus(kNaN, 1.0)};
  EXPECT_EQ(error_of(s.solve(nan_time, t, 0, 0)), "ode_pk: event 0: time must be finite");
  EXPECT_EQ(error_of(s.solve(one, std::vector<double>{0.0, kNaN}, 0, 0)), "ode_pk: obs_times[1] must be finite");
  // tolerances are read only when an interval is integrated
  const pk::OdePkSolver loose(std::make_unique<Still>(1), 0.0, 1e-9, 10, 0.0, oa::OdeSolverType::Lsoda);
  EXPECT_TRUE(loose.solve(one, std::vector<double>{0.0}, 0, 0));
  EXPECT_EQ(error_of(loose.solve(one, t, 0, 0)), "rtol must be finite and > 0");
}

TEST(PkOdeSolver, LikelihoodIsTheNormalDensity) {
  const auto s = solver_of(std::make_unique<Still>(1));
  const std::vector<pk::DosingEvent> one = {bolus(0.0, 2.0)};
  const std::vector<double> t = {1.0, 2.0}, y = {2.5, 1.0};
  const double sigma = 0.7;
  auto r = pk::ode_pk_nll(s, one, t, y, sigma, 0, 0);
  ASSERT_TRUE(r) << error_of(r);
  const double want = (0.25 + 1.0) / (2 * sigma * sigma) + std::log(2 * std::numbers::pi * sigma * sigma);
  EXPECT_NEAR(*r, want, 1e-13);
  EXPECT_EQ(error_of(pk::ode_pk_nll(s, {}, t, std::vector<double>{1.0}, 0.0, 0, 0)),
            "ode_pk_nll: obs_times.len()=2 != obs_values.len()=1");
  EXPECT_EQ(error_of(pk::ode_pk_nll(s, {}, t, y, kNaN, 0, 0)), "ode_pk_nll: sigma must be finite and > 0");
  EXPECT_EQ(error_of(pk::ode_pk_nll(s, {}, t, y, 1.0, 0, 0)), "ode_pk: doses must be non-empty");
}
