// Times the binned model's evaluations on one workspace; built and run by
// bench/histfactory_nll.py. Prints one JSON object of seconds per call.
//
// usage: histfactory_nll_bench WORKSPACE.json POINTS.json SECONDS

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "models/histfactory/model.hpp"
#include "translate/pyhf/model_build.hpp"
#include "translate/pyhf/workspace.hpp"

namespace pyhf = kr::translate::pyhf;
namespace hf = kr::models::histfactory;

namespace {

// Mean seconds per call, with the clock read once per ten calls so that its cost is spread over
// them. Whole batches run until the budget is used up: at 1 ms a call and a budget of 0.025 s,
// three batches make 30 calls in 0.03 s and the result is 0.001. At least one batch runs, whatever
// the budget.
template <class F>
double per_call(F&& f, double budget) {
  using clock = std::chrono::steady_clock;
  f();  // warm-up
  std::size_t n = 0;
  const auto start = clock::now();
  double elapsed = 0.0;
  do {
    for (int k = 0; k < 10; ++k) f();
    n += 10;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < budget);
  return elapsed / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WORKSPACE.json POINTS.json SECONDS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto ws = pyhf::parse_workspace_json(text.str());
  if (!ws) {
    std::fprintf(stderr, "workspace: %s\n", ws.error().message.c_str());
    return 1;
  }
  auto model = kr::translate::pyhf::model_from_workspace(*ws, hf::NormSysInterpCode::Code4,
                                                           hf::HistoSysInterpCode::Code4p);
  if (!model) {
    std::fprintf(stderr, "model: %s\n", model.error().display().c_str());
    return 1;
  }
  // Points come by parameter name.
  std::ifstream pin(argv[2]);
  const auto pts = nlohmann::json::parse(pin);
  const auto names = model->parameter_names();
  std::vector<std::vector<double>> points;
  for (const auto& p : pts) {
    // Each point starts from the model's initial values, so an entry needs to name only the
    // parameters it moves; names the model does not have are ignored.
    std::vector<double> x = model->parameter_init();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (p.contains(names[i])) x[i] = p[names[i]].get<double>();
    points.push_back(std::move(x));
  }
  const double budget = std::stod(argv[3]);
  std::size_t k = 0;
  // Cycles through the points, 0, 1, 2, 0 and so on for three of them. The counter k is shared by
  // all timings, so each goes on where the last one stopped. There must be at least one point, as
  // the index is taken modulo their number.
  auto next = [&]() -> const std::vector<double>& { return points[k++ % points.size()]; };

  double sink = 0.0;
  const double t_nll = per_call([&] { sink += *model->nll(next()); }, budget);
  const auto prepared = model->prepare();
  const double t_prep = per_call([&] { sink += *prepared.nll(next()); }, budget);
  // Made once outside the timed call, so the reuse timing leaves out the cost of setting up the
  // buffers. The paired timing below works in the same scratch.
  auto scratch = hf::NllScratch::for_model(*model);
  const double t_reuse = per_call([&] { sink += *prepared.nll_reuse(next(), scratch); }, budget);
  const double t_grad = per_call([&] { sink += (*model->grad_nll(next()))[0]; }, budget);
  // One tape serves both reverse-gradient timings, and its size is printed at the end, after the
  // last of them has run.
  kr::ad::Tape tape;
  const double t_grad_reuse = per_call([&] { sink += (*model->gradient_reverse_reuse(next(), tape))[0]; }, budget);
  const double t_pair = per_call(
      [&] {
        // The point is drawn once for both evaluations; a second next() would take the value and
        // the gradient at different points.
        const auto& x = next();
        sink += *prepared.nll_reuse(x, scratch) + (*model->gradient_reverse_reuse(x, tape))[0];
      },
      budget);
  // Takes value and gradient from a single call on the prepared state, to set against the pair of
  // separate calls above.
  const double t_contract = per_call([&] { sink += kr::core::nll_grad_prepared(*model, prepared, next())->first; },
                                     budget);

  std::printf(
      "{\"parameters\": %zu, \"bins\": %llu, \"tape_nodes\": %llu, \"nll\": %.6e, \"prepared_nll\": %.6e, "
      "\"nll_reuse\": %.6e, \"grad\": %.6e, \"grad_reuse\": %.6e, \"nll_and_grad_reuse\": %.6e, "
      "\"nll_grad_prepared\": %.6e, \"sink\": %.3e}\n",
      names.size(), static_cast<unsigned long long>(model->main_bin_count()),
      static_cast<unsigned long long>(tape.size()), t_nll, t_prep, t_reuse, t_grad, t_grad_reuse, t_pair, t_contract,
      sink);
  return 0;
}
