#pragma once
// Random binned models for tests: a pool of parameters of every constraint kind, then channels
// of samples whose modifiers of every kind draw their parameters from the pool (so that one
// parameter acts on several samples and channels, and in several roles on one sample).

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compute/eval_mode.hpp"
#include "models/histfactory/model.hpp"

namespace kr::test {

namespace hf = kr::models::histfactory;

struct Draw {
  std::mt19937_64 rng;
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
  std::size_t index(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
};

// A pool of parameters of every constraint: free, Gaussian, Gamma and LogNormal kinds, a
// Uniform one; then channels of samples whose modifiers draw their parameters from the pool.
// `morph` adds a TemplateMorphing to some samples (the model then takes the modifier walk).
inline hf::HistFactoryModel random_model(std::uint64_t seed, hf::HistoSysInterpCode hcode, hf::NormSysInterpCode ncode,
                              bool morph) {
  Draw d{std::mt19937_64(seed)};
  hf::HistFactoryModel m;
  const std::size_t n_params = 6 + d.index(8);
  for (std::size_t p = 0; p < n_params; ++p) {
    hf::Parameter q{"p" + std::to_string(p), 1.0, {0.0, 5.0}, false, std::nullopt, std::nullopt, std::nullopt};
    switch (d.index(5)) {
      case 0: break;  // free, a factor that may reach 0
      case 1: q = {q.name, 0.0, {-5.0, 5.0}, true, 0.0, d.uniform(0.5, 1.5), std::nullopt}; break;
      case 2:
        q = {q.name, 1.0, {1e-10, 5.0}, true, 1.0, 0.1, hf::ConstraintKind::gamma(d.uniform(0.05, 0.3))};
        break;
      case 3:
        q = {q.name, 0.0, {-5.0, 5.0}, true, 0.0, 1.0, hf::ConstraintKind::log_normal(d.uniform(0.02, 0.2))};
        break;
      default: q.constraint_kind = hf::ConstraintKind::uniform(); break;
    }
    m.parameters.push_back(q);
  }
  m.poi_index = 0;
  const std::size_t n_channels = 1 + d.index(3);
  for (std::size_t c = 0; c < n_channels; ++c) {
    hf::ModelChannel ch;
    ch.name = "c" + std::to_string(c);
    const std::size_t B = 1 + d.index(6);
    const std::size_t n_samples = 1 + d.index(4);
    for (std::size_t s = 0; s < n_samples; ++s) {
      // A later sample may be shorter than the channel.
      const std::size_t bb = s > 0 && d.chance(0.2) ? 1 + d.index(B) : B;
      hf::ModelSample sample{"s" + std::to_string(s), {}, {}};
      for (std::size_t i = 0; i < bb; ++i) sample.nominal.push_back(d.chance(0.1) ? 0.0 : d.uniform(0.5, 40.0));
      const std::size_t n_mods = 1 + d.index(6);
      for (std::size_t k = 0; k < n_mods; ++k) {
        const std::uint64_t p = d.index(n_params);
        auto per_bin = [&] {
          std::vector<std::uint64_t> g;
          for (std::size_t i = 0; i < bb; ++i) g.push_back(d.chance(0.5) ? p : d.index(n_params));
          return g;
        };
        switch (d.index(8)) {
          case 0: sample.modifiers.push_back(hf::modifier::NormFactor{p}); break;
          case 1: sample.modifiers.push_back(hf::modifier::Lumi{p}); break;
          case 2: {
            // Both variations on one side now and then; a factor of 0 takes the linear form.
            const double hi = d.chance(0.1) ? 0.0 : d.uniform(0.7, 1.4);
            const double lo = d.uniform(0.6, 1.3);
            sample.modifiers.push_back(hf::modifier::NormSys{p, hi, lo, ncode});
            break;
          }
          case 3: {
            std::vector<double> hi, lo;
            // Templates shorter than the sample now and then (a missing bin reads the nominal).
            const std::size_t n = d.chance(0.2) ? d.index(bb + 1) : bb;
            for (std::size_t i = 0; i < n; ++i) {
              hi.push_back(sample.nominal[i] * d.uniform(0.5, 1.6));
              lo.push_back(sample.nominal[i] * d.uniform(0.4, 1.5));
            }
            sample.modifiers.push_back(hf::modifier::HistoSys{hi, lo, p, hcode});
            break;
          }
          case 4: {
            std::vector<double> unc;
            for (std::size_t i = 0; i < bb; ++i) unc.push_back(d.uniform(0.5, 3.0));
            ch.aux_constraints.push_back({{}, {}, s, sample.modifiers.size()});
            auto& aux = ch.aux_constraints.back();
            for (std::size_t i = 0; i < bb; ++i) {
              aux.tau.push_back(d.uniform(5.0, 200.0));
              aux.observed.push_back(std::round(aux.tau.back() * d.uniform(0.8, 1.2)));
            }
            sample.modifiers.push_back(hf::modifier::ShapeSys{per_bin(), unc, sample.nominal});
            break;
          }
          case 5: sample.modifiers.push_back(hf::modifier::StatError{per_bin(), std::vector<double>(bb, 1.0)}); break;
          case 6: sample.modifiers.push_back(hf::modifier::ShapeFactor{per_bin()}); break;
          default:
            if (morph) {
              std::vector<std::vector<double>> co;
              for (std::size_t i = 0; i < bb; ++i) co.push_back({d.uniform(1.0, 20.0), d.uniform(-2.0, 2.0), d.uniform(0.0, 0.5)});
              sample.modifiers.push_back(hf::modifier::TemplateMorphing{co, p});
            } else {
              sample.modifiers.push_back(hf::modifier::NormFactor{p});
            }
        }
      }
      ch.samples.push_back(std::move(sample));
    }
    for (std::size_t i = 0; i < B; ++i) ch.observed.push_back(d.chance(0.15) ? 0.0 : std::round(d.uniform(0.0, 80.0)));
    ch.included = !(c > 0 && d.chance(0.25));
    m.channels.push_back(std::move(ch));
  }
  return m;
}

// Runs f() in each evaluation mode, Fast last (the mode the other tests expect).
template <class F>
void in_each_mode(F&& f) {
  for (auto mode : {kr::compute::EvalMode::Parity, kr::compute::EvalMode::Fast}) {
    kr::compute::set_eval_mode(mode);
    f();
  }
}

// f(model, seed) for `reps` random models of each pair of interpolation codes (morphed ones
// too where `morphs`), seeds from `first`, in each evaluation mode; false from f ends it.
template <class F>
void each_random_model(std::uint64_t first, bool morphs, int reps, F&& f) {
  using H = hf::HistoSysInterpCode;
  using N = hf::NormSysInterpCode;
  bool go = true;
  in_each_mode([&] {
    std::uint64_t seed = first;
    for (H h : {H::Code0, H::Code2, H::Code4p})
      for (N n : {N::Code1, N::Code4})
        for (bool morph : {false, true}) {
          if (morph && !morphs) continue;
          for (int rep = 0; rep < reps && go; ++rep, ++seed) go = f(random_model(seed, h, n, morph), seed);
        }
  });
}

}  // namespace kr::test
