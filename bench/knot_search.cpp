// The cost of the knots in a binned fit: the minimisation of a workspace read with the
// default interpolation codes (NormSys code 1, HistoSys code 0), once with the model's knots
// (the active set of knots and the search across them) and once without them (the same
// objective minimised as if it were smooth): driver of bench/large_models.py --knots.
//   knot_search <workspace.json>
// prints: n, the number of knots, then for each run its seconds, values, gradients, 2 nll
// and whether it converged.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inference/mle/estimator.hpp"
#include "optimize/cached_objective.hpp"
#include "translate/pyhf/model_build.hpp"
#include "translate/pyhf/workspace.hpp"

namespace hf = kr::models::histfactory;
namespace mle = kr::inference::mle;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto ws = kr::translate::pyhf::parse_workspace_json(text.str());
  if (!ws) return 3;
  auto model = kr::translate::pyhf::model_from_workspace(*ws, hf::NormSysInterpCode::Code1,
                                                          hf::HistoSysInterpCode::Code0);
  if (!model) return 4;
  const mle::MaximumLikelihoodEstimator est;
  const kr::optimize::CachedObjective<hf::HistFactoryModel, kr::core::PreparedState<hf::HistFactoryModel>> objective(
      *model, kr::core::prepare_state(*model));
  const std::vector<double> start = model->parameter_init();
  const kr::Bounds bounds = model->parameter_bounds();
  const std::vector<double> scales = mle::natural_scales(*model);
  const std::vector<kr::optimize::Knot> knots = mle::model_knots(*model);
  std::printf("%zu %zu", start.size(), knots.size());
  for (const bool with : {true, false}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = est.optimizer().minimize(objective, start, bounds, scales,
                                      with ? std::span<const kr::optimize::Knot>(knots) : std::span<const kr::optimize::Knot>());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) return 5;
    std::printf(" %.4f %llu %llu %.6f %d", seconds, static_cast<unsigned long long>(r->n_fev),
                static_cast<unsigned long long>(r->n_gev), 2.0 * r->nll, r->converged ? 1 : 0);
  }
  std::printf("\n");
  return 0;
}
