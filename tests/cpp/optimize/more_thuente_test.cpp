// The More-Thuente line search on the one-dimensional test functions of its
// authors: every accepted step satisfies the strong Wolfe conditions.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "optimize/lbfgs.hpp"
#include "platform/cancel.hpp"

namespace opt = kr::optimize;

namespace {

class Phi final : public opt::ObjectiveFunction {
 public:
  Phi(std::function<double(double)> f, std::function<double(double)> df) : f_(std::move(f)), df_(std::move(df)) {}
  kr::Result<double> eval(std::span<const double> x) const override { return f_(x[0]); }
  kr::Result<std::vector<double>> gradient(std::span<const double> x) const override {
    return std::vector<double>{df_(x[0])};
  }

 private:
  std::function<double(double)> f_;
  std::function<double(double)> df_;
};

}  // namespace

TEST(MoreThuente, AcceptedStepsSatisfyTheStrongWolfeConditions) {
  struct Case {
    const char* name;
    std::function<double(double)> f;
    std::function<double(double)> df;
    double c1;
    double c2;
  };
  const double b2 = 0.004;
  const std::vector<Case> cases = {
      {"-a/(a^2+2)", [](double a) { return -a / (a * a + 2.0); },
       [](double a) { return (a * a - 2.0) / ((a * a + 2.0) * (a * a + 2.0)); }, 1e-3, 0.1},
      {"(a+b)^5-2(a+b)^4", [b2](double a) { return std::pow(a + b2, 5) - 2.0 * std::pow(a + b2, 4); },
       [b2](double a) { return 5.0 * std::pow(a + b2, 4) - 8.0 * std::pow(a + b2, 3); }, 0.1, 0.1},
      {"quadratic", [](double a) { return (a - 0.1) * (a - 0.1); }, [](double a) { return 2.0 * (a - 0.1); }, 1e-4,
       0.9},
  };
  for (const auto& c : cases) {
    for (double first : {1e-3, 1e-1, 1e1, 1e3}) {
      const Phi phi(c.f, c.df);
      const opt::BoundedProblem problem(phi, {{-std::numeric_limits<double>::infinity(),
                                               std::numeric_limits<double>::infinity()}},
                                        nullptr);
      opt::MoreThuenteSettings settings;
      settings.c1 = c.c1;
      settings.c2 = c.c2;
      settings.initial_step = first;
      const std::vector<double> x = {0.0};
      const std::vector<double> g = {c.df(0.0)};
      const std::vector<double> d = {1.0};
      auto step = opt::more_thuente_search(problem, x, c.f(0.0), g, d, settings);
      const std::string label = std::string(c.name) + " from " + std::to_string(first);
      ASSERT_TRUE(step.has_value()) << label << ": " << step.error().display();
      const double a = step->x[0];
      EXPECT_GT(a, 0.0) << label;
      EXPECT_LE(step->f, c.f(0.0) + c.c1 * a * c.df(0.0)) << label;
      EXPECT_LE(std::fabs(step->g[0]), c.c2 * std::fabs(c.df(0.0))) << label;
      EXPECT_EQ(step->f, c.f(a)) << label;
    }
  }
}

TEST(MoreThuente, RefusesAnAscentDirection) {
  const Phi phi([](double a) { return a * a; }, [](double a) { return 2.0 * a; });
  const opt::BoundedProblem problem(phi, {{-10.0, 10.0}}, nullptr);
  const std::vector<double> x = {1.0};
  const std::vector<double> g = {2.0};
  for (double direction : {1.0, 0.0}) {
    const std::vector<double> d = {direction};
    auto step = opt::more_thuente_search(problem, x, 1.0, g, d, opt::MoreThuenteSettings{});
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().message(), "Search direction must be a descent direction");
  }
}

namespace {

// phi on [0, wall); beyond the wall the objective refuses the point: with an error, a
// +inf value, or a NaN gradient. Counts its value calls.
enum class Refusal { Error, Infinite, NaNGradient, Cancel };

class WalledPhi final : public opt::ObjectiveFunction {
 public:
  WalledPhi(std::function<double(double)> f, std::function<double(double)> df, double wall, Refusal how)
      : f_(std::move(f)), df_(std::move(df)), wall_(wall), how_(how) {}
  kr::Result<double> eval(std::span<const double> x) const override {
    ++calls;
    if (x[0] >= wall_ && how_ == Refusal::Error) return kr::fail(kr::Error::computation("out of domain"));
    if (x[0] >= wall_ && how_ == Refusal::Infinite) return std::numeric_limits<double>::infinity();
    if (x[0] >= wall_ && how_ == Refusal::Cancel) return kr::fail(kr::platform::cancel::cancelled_error());
    return f_(x[0]);
  }
  kr::Result<std::vector<double>> gradient(std::span<const double> x) const override {
    if (x[0] >= wall_ && how_ == Refusal::NaNGradient) return std::vector<double>{std::nan("")};
    return std::vector<double>{df_(x[0])};
  }
  mutable int calls = 0;

 private:
  std::function<double(double)> f_;
  std::function<double(double)> df_;
  double wall_;
  Refusal how_;
};

const opt::Bounds kOpenLine = {{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}};

}  // namespace

TEST(MoreThuente, BacksOffFromRefusedTrialsAndStaysBelowThem) {
  const auto f = [](double a) { return (a - 0.8) * (a - 0.8); };
  const auto df = [](double a) { return 2.0 * (a - 0.8); };
  // A linear descent that the wall cuts: no step satisfies the curvature condition, so the
  // search ends on the best step it found below the wall.
  const auto lin = [](double a) { return -a; };
  const auto dlin = [](double) { return -1.0; };
  for (Refusal how : {Refusal::Error, Refusal::Infinite, Refusal::NaNGradient}) {
    for (double first : {1.0, 10.0, 1e6}) {
      const std::string label = std::to_string(static_cast<int>(how)) + " from " + std::to_string(first);
      {
        const WalledPhi phi(f, df, 1.0, how);
        const opt::BoundedProblem problem(phi, kOpenLine, nullptr);
        opt::MoreThuenteSettings settings;
        settings.initial_step = first;
        const std::vector<double> x = {0.0}, g = {df(0.0)}, d = {1.0};
        auto step = opt::more_thuente_search(problem, x, f(0.0), g, d, settings);
        ASSERT_TRUE(step.has_value()) << label << ": " << step.error().display();
        const double a = step->x[0];
        EXPECT_LT(a, 1.0) << label;
        EXPECT_LE(step->f, f(0.0) + settings.c1 * a * df(0.0)) << label;
        EXPECT_LE(std::fabs(step->g[0]), settings.c2 * std::fabs(df(0.0))) << label;
      }
      {
        const WalledPhi phi(lin, dlin, 0.3, how);
        const opt::BoundedProblem problem(phi, kOpenLine, nullptr);
        opt::MoreThuenteSettings settings;
        settings.initial_step = first;
        const std::vector<double> x = {0.0}, g = {-1.0}, d = {1.0};
        auto step = opt::more_thuente_search(problem, x, 0.0, g, d, settings);
        ASSERT_TRUE(step.has_value()) << label << ": " << step.error().display();
        EXPECT_GT(step->x[0], 0.2) << label;
        EXPECT_LT(step->x[0], 0.3) << label;
        EXPECT_EQ(step->f, -step->x[0]) << label;
      }
    }
  }
}

TEST(MoreThuente, GivesUpWithTheRefusalWhenNoStepIsUsable) {
  const auto f = [](double a) { return (a - 0.8) * (a - 0.8); };
  const auto df = [](double a) { return 2.0 * (a - 0.8); };
  const std::vector<double> x = {0.0}, g = {df(0.0)}, d = {1.0};
  struct Case {
    Refusal how;
    std::uint64_t max_refused;
    const char* text;
    int calls;
  };
  // Halving from step 1 refuses 1, 1/2, ..., 2^-26, whose half is below the smallest step;
  // a smaller budget of refusals ends the search first.
  for (const Case& c : {Case{Refusal::Error, 64, "Computation error: out of domain", 27},
                        Case{Refusal::Infinite, 64, "Computation error: NaN or Inf encountered during line search", 27},
                        Case{Refusal::NaNGradient, 5, "Computation error: NaN or Inf encountered during line search", 5}}) {
    const WalledPhi phi(f, df, 0.0, c.how);
    const opt::BoundedProblem problem(phi, kOpenLine, nullptr);
    opt::MoreThuenteSettings settings;
    settings.max_refused = c.max_refused;
    auto step = opt::more_thuente_search(problem, x, f(0.0), g, d, settings);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().display(), c.text);
    EXPECT_EQ(phi.calls, c.calls);
  }
}

TEST(MoreThuente, NeverEndsOnAStepAboveTheStart) {
  // The minimum along the direction lies far below the smallest step: every trial the
  // search may take is uphill of the start, and the search ends at the smallest step. It
  // gives up there rather than hand the caller a higher point (a search from a gradient
  // of 1e5 once moved a fit from 233 to 1e18 this way).
  const auto f = [](double a) { return -a + 1e20 * a * a; };
  const auto df = [](double a) { return -1.0 + 2e20 * a; };
  const Phi phi(f, df);
  const opt::BoundedProblem problem(phi, kOpenLine, nullptr);
  const std::vector<double> x = {0.0}, g = {-1.0}, d = {1.0};
  auto step = opt::more_thuente_search(problem, x, 0.0, g, d, opt::MoreThuenteSettings{});
  ASSERT_FALSE(step.has_value()) << "step " << step->x[0] << " to " << step->f;
  EXPECT_EQ(step.error().display(), "Computation error: No decrease along the search direction");
}

TEST(MoreThuente, GivesUpAtTheValuesRoundingWhenAskedTo) {
  // A value of 1e7 whose slope along the direction promises 1e-10 over the whole step, a
  // twentieth of the value's rounding: no trial can show a decrease. Asked to, the search
  // gives up after its first trial; otherwise it spends its budget on shorter steps. A
  // descent the rounding does not hide ends on the same Wolfe step either way.
  struct Case {
    const char* name;
    std::function<double(double)> f;
    std::function<double(double)> df;
    double g0;
  };
  const std::vector<Case> cases = {
      {"hidden by rounding",
       // plus a few units of the value's rounding that vary from trial to trial, as the
       // sum of a million terms does
       [](double a) {
         const double h = std::sin(a * 12345.678) * 43758.5453;
         return 1e7 - 1e-10 * a + 1e-10 * a * a + 4e-9 * (h - std::floor(h));
       },
       [](double a) { return -1e-10 + 2e-10 * a; }, -1e-10},
      {"a clear descent", [](double a) { return 1e7 - a + 0.5 * a * a; }, [](double a) { return -1.0 + a; }, -1.0},
  };
  for (const auto& c : cases) {
    std::uint64_t fev[2] = {0, 0};
    std::optional<double> step_to[2];
    for (bool stop : {false, true}) {
      const Phi phi(c.f, c.df);
      auto counters = std::make_shared<opt::EvalCounters>();
      const opt::BoundedProblem problem(phi, kOpenLine, counters);
      opt::MoreThuenteSettings settings;
      settings.stop_at_rounding = stop;
      const std::vector<double> x = {0.0}, g = {c.g0}, d = {1.0};
      auto step = opt::more_thuente_search(problem, x, c.f(0.0), g, d, settings);
      fev[stop] = counters->n_fev.load();
      if (step) step_to[stop] = step->x[0];
    }
    if (std::string(c.name) == "hidden by rounding") {
      EXPECT_FALSE(step_to[1].has_value()) << c.name;
      EXPECT_EQ(fev[1], 1u) << c.name;
      EXPECT_GT(fev[0], 2u) << c.name;
    } else {
      ASSERT_TRUE(step_to[0] && step_to[1]) << c.name;
      EXPECT_EQ(*step_to[0], *step_to[1]) << c.name;
      EXPECT_EQ(fev[0], fev[1]) << c.name;
    }
  }
}

TEST(MoreThuente, EndsAtOnceOnACancel) {
  // A cancel reported by the objective is no refusal of the step: the search neither backs
  // off nor tries another point, and the caller gets the cancel.
  const auto f = [](double a) { return (a - 0.8) * (a - 0.8); };
  const auto df = [](double a) { return 2.0 * (a - 0.8); };
  const WalledPhi phi(f, df, 0.0, Refusal::Cancel);
  const opt::BoundedProblem problem(phi, kOpenLine, nullptr);
  const std::vector<double> x = {0.0}, g = {df(0.0)}, d = {1.0};
  auto step = opt::more_thuente_search(problem, x, f(0.0), g, d, opt::MoreThuenteSettings{});
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(kr::platform::cancel::is_cancelled_error(step.error()));
  EXPECT_EQ(phi.calls, 1);
}
