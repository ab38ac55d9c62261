// The closed-form Hessian of a binned model against central differences of its gradient,
// at the start values moved off the knots: driver of bench/large_models.py.
//   large_models_hessian <workspace.json> <columns>
// prints: n, the time of one Hessian in seconds, the number of columns checked, the
// largest |H - central| / (largest |H| of the column) over them, the time of the Hessian in
// the arrow shape, the times of one value and one gradient through a prepared state (the
// evaluations a minimiser makes), and at the minimum the time of the diagonal of the inverse
// from the block factorisation (the fit's uncertainties) and its largest relative distance
// from the diagonal of Eigen's dense LU inverse.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>

#include "inference/mle/estimator.hpp"
#include "inference/mle/hessian.hpp"
#include "models/histfactory/model.hpp"
#include "translate/pyhf/model_build.hpp"
#include "translate/pyhf/workspace.hpp"

namespace hf = kr::models::histfactory;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const std::size_t want = static_cast<std::size_t>(std::stoul(argv[2]));
  auto ws = kr::translate::pyhf::parse_workspace_json(text.str());
  if (!ws) return 3;
  auto model = kr::translate::pyhf::model_from_workspace(*ws, hf::NormSysInterpCode::Code4,
                                                          hf::HistoSysInterpCode::Code4p);
  if (!model) return 4;
  std::vector<double> x = model->parameter_init();
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) x[i] += 0.05 * std::sin(1.3 * static_cast<double>(i) + 0.2) * std::fmax(std::fabs(x[i]), 0.5);
  const auto t0 = std::chrono::steady_clock::now();
  auto h = model->hessian_nll(x);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!h) return 5;
  // Every column of a global parameter (more than 32 non-zeros) and an even spread of the others.
  std::vector<std::size_t> cols;
  std::vector<std::size_t> local;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t nz = 0;
    for (std::size_t r = 0; r < n; ++r) nz += (*h)[c * n + r] != 0.0;
    (nz > 32 ? cols : local).push_back(c);
  }
  const std::size_t stride = std::max<std::size_t>(1, local.size() / std::max<std::size_t>(want, 1));
  for (std::size_t k = 0; k < local.size(); k += stride) cols.push_back(local[k]);
  double worst = 0.0;
  for (std::size_t c : cols) {
    const double step = 1e-5 * std::fmax(std::fabs(x[c]), 0.1);
    std::vector<double> up = x, down = x;
    up[c] += step;
    down[c] -= step;
    auto gu = model->grad_nll(up);
    auto gd = model->grad_nll(down);
    if (!gu || !gd) return 6;
    double largest = 0.0, dev = 0.0;
    for (std::size_t r = 0; r < n; ++r) largest = std::fmax(largest, std::fabs((*h)[c * n + r]));
    for (std::size_t r = 0; r < n; ++r)
      dev = std::fmax(dev, std::fabs((*h)[c * n + r] - ((*gu)[r] - (*gd)[r]) / (2.0 * step)));
    worst = std::fmax(worst, dev / largest);
  }
  auto best_of = [](int k, auto&& f) {
    double t = 1e300;
    for (int i = 0; i < k; ++i) {
      const auto a = std::chrono::steady_clock::now();
      if (!f()) return -1.0;
      t = std::min(t, std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    return t;
  };
  const double t_arrow = best_of(3, [&] { return model->hessian_nll_arrow(x).has_value(); });
  const hf::PreparedModel st = model->prepare();
  const double t_nll = best_of(20, [&] { return st.nll(x).has_value(); });
  const double t_grad = best_of(20, [&] { return model->nll_grad_prepared(st, x).has_value(); });
  // The uncertainties at the minimum, where the Hessian is positive definite.
  const kr::inference::mle::MaximumLikelihoodEstimator est;
  auto minimum = est.fit_minimum(*model);
  if (!minimum) return 7;
  auto arrow = model->hessian_nll_arrow(minimum->parameters);
  auto at_minimum = model->hessian_nll(minimum->parameters);
  if (!arrow || !at_minimum) return 8;
  const double t_inverse = best_of(3, [&] { return kr::inference::mle::invert_hessian(*arrow, false).has_value(); });
  const auto blocked = kr::inference::mle::invert_hessian(*arrow, false);
  const auto en = static_cast<Eigen::Index>(n);
  const Eigen::MatrixXd inverse = Eigen::Map<const Eigen::MatrixXd>(at_minimum->data(), en, en).partialPivLu().inverse();
  double apart = blocked ? 0.0 : -1.0;
  for (std::size_t i = 0; blocked && i < n; ++i) {
    const double d = inverse(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
    apart = std::fmax(apart, std::fabs(blocked->diagonal[i] - d) / std::fabs(d));
  }
  std::printf("%zu %.6f %zu %.3e %.6f %.3e %.3e %.6f %.3e\n", n, seconds, cols.size(), worst, t_arrow, t_nll, t_grad,
              t_inverse, apart);
  return 0;
}
