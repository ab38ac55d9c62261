// Times one value and gradient of the linear model (nll_grad_prepared, one thread) on the
// designs of bench/mams.py's Gaussians (a dense diagonal d x d design, no intercept) and on
// dense random designs; built and run by bench/linear_grad.py. Prints one JSON object per
// design: the best time of one evaluation in microseconds.
//
// usage: linear_grad_bench SECONDS

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "best_of.hpp"
#include "models/regression/linear.hpp"

namespace {

namespace reg = kr::models::regression;


void run(const char* name, std::size_t n, std::size_t p, bool diagonal, bool intercept, double budget) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> rows(n, std::vector<double>(p, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    if (diagonal) {
      // sds from 0.1 to 10 on a log scale, as bench/mams.py's Gaussians
      const double t = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
      rows[i][i] = 1.0 / std::exp(std::log(0.1) + t * (std::log(10.0) - std::log(0.1)));
    } else {
      for (double& v : rows[i]) v = normal(rng);
    }
  }
  std::vector<double> y(n);
  for (double& v : y) v = diagonal ? 0.0 : normal(rng);
  auto model = reg::LinearRegressionModel::create(std::move(rows), std::move(y), intercept);
  if (!model) {
    std::fprintf(stderr, "%s: %s\n", name, model.error().message().c_str());
    std::exit(1);
  }
  std::vector<double> params(model->dim());
  for (double& v : params) v = normal(rng);
  double sink = 0.0;
  const double t_grad = best_of(
      [&] {
        auto r = model->nll_grad_prepared(*model, params);
        sink += r->first + r->second[0];
        params[0] += 1e-300;  // a new point each call
      },
      budget, 10);
  const double t_value = best_of(
      [&] {
        sink += *model->nll(params);
        params[0] += 1e-300;
      },
      budget, 10);
  std::printf("{\"design\": \"%s\", \"n\": %zu, \"p\": %zu, \"value_grad_us\": %.4f, \"value_us\": %.4f, "
              "\"sink\": %d}\n",
              name, n, p, t_grad * 1e6, t_value * 1e6, sink == 0.123 ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  run("gaussian_100", 100, 100, true, false, budget);
  run("gaussian_1000", 1000, 1000, true, false, budget);
  run("dense_1000x37_intercept", 1000, 37, false, true, budget);
  run("dense_200x5_intercept", 200, 5, false, true, budget);
  return 0;
}
