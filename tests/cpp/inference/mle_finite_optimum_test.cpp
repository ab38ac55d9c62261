// The check that an optimum exists where a run ended: a fall without end is reported as
// no finite maximum, a run that merely stopped short keeps its own verdict, a value that is
// not finite is no optimum.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "inference/mle/diagnostics.hpp"
#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"

namespace mle = kr::inference::mle;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

class TwoParameters final : public kr::optimize::ObjectiveFunction {
 public:
  explicit TwoParameters(std::function<double(double, double)> f) : f_(std::move(f)) {}
  kr::Result<double> eval(std::span<const double> x) const override { return f_(x[0], x[1]); }

 private:
  std::function<double(double, double)> f_;
};

kr::optimize::OptimizationResult stopped_at(const TwoParameters& objective, std::vector<double> x, bool converged,
                                            double edm) {
  kr::optimize::OptimizationResult r;
  r.nll = *objective.eval(x);
  r.parameters = std::move(x);
  r.converged = converged;
  r.edm = edm;
  r.message = "Solver stalled: as the run left it";
  return r;
}

}  // namespace

TEST(FiniteOptimumCheck, AFallWithoutEndIsReportedAndAnUnfinishedRunKeepsItsVerdict) {
  const kr::Bounds open(2, {-kInf, kInf});
  const std::vector<double> start{-5.0, 0.0};
  const auto names = [] { return std::vector<std::string>{"a", "b"}; };
  // A weakly curved bowl with its minimum at a = -300: a run stopped at -58 from -48 (edm
  // 1171) sees the value fall along its move, and further along it too.
  const TwoParameters bowl([](double a, double b) { return 1e-2 * (a + 300.0) * (a + 300.0) + b * b; });
  // The log-likelihood of a category whose rows all fall on one side: no minimum in a.
  const TwoParameters recession([](double a, double b) { return std::log1p(std::exp(a)) + b * b; });
  struct Case {
    const TwoParameters* objective;
    std::vector<double> start;
    std::vector<double> end;
    bool converged;
    double edm;
    const char* message;
  };
  // A value that is infinite everywhere: the run never left its start.
  const TwoParameters nowhere([](double, double) { return kInf; });
  const std::vector<Case> cases = {
      {&nowhere, start, start, true, 0.0, "the objective is not finite where the run ended: nll inf"},
      {&bowl, {-48.0, 0.0}, {-58.0, 0.0}, false, 1171.0, "Solver stalled: as the run left it"},
      {&recession, start, {-25.0, 0.0}, false, 1e-11, "no finite maximum: a falls without bound (separation)"},
      {&recession, start, {-25.0, 0.0}, true, std::nan(""), "no finite maximum: a falls without bound (separation)"},
  };
  for (const Case& c : cases) {
    auto r = stopped_at(*c.objective, c.end, c.converged, c.edm);
    mle::check_finite_optimum(*c.objective, c.start, open, {}, names, {}, nullptr, r);
    EXPECT_FALSE(r.converged) << c.message;
    EXPECT_EQ(r.message, c.message) << "edm " << c.edm;
  }
}
