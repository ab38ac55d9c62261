// Fits of the binned model on a caller's scratch, and the generic fits instantiated for it.
#include "core/try.hpp"
#include "inference/mle/histfactory_fits.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/internal_fault.hpp"
#include "platform/number_text.hpp"
#include "platform/pool.hpp"

namespace kr::inference::mle {

using kr::models::histfactory::HistFactoryModel;
using kr::models::histfactory::NllScratch;
using kr::models::histfactory::PreparedModel;

namespace {

constexpr const char* kWhere = "kr_inference::mle::HFObjective";

// Value into the scratch buffers, gradient in the model's fused pass on the prepared state
// (a reverse pass over a tape recorded at every point cost six times as much: a ranking of
// 265 parameters 80 CPU s against 12.6, the same numbers to 2e-14). The value that pass
// makes on the way is the prepared value bit for bit: it answers a value asked for at the
// same point next (a line search's trial asks for both); nothing else is remembered.
class HFObjective final : public kr::optimize::ObjectiveFunction {
 public:
  HFObjective(const HistFactoryModel& model, PreparedModel prepared, NllScratch scratch)
      : prepared_(std::make_shared<const PreparedModel>(std::move(prepared))),
        model_(model),
        scratch_(std::move(scratch)) {}
  HFObjective(const HistFactoryModel& model, std::shared_ptr<const PreparedModel> prepared, NllScratch scratch)
      : prepared_(std::move(prepared)), model_(model), scratch_(std::move(scratch)) {}

  Result<double> eval(std::span<const double> x) const override {
    KR_ASSERT(!scratch_busy_, kWhere, "nested use of the scratch");
    if (value_known_ && kr::optimize::same_point(value_at_, x)) return value_;
    scratch_busy_ = true;
    auto v = prepared_->nll_reuse(x, scratch_);
    scratch_busy_ = false;
    return v;
  }

  Result<std::vector<double>> gradient(std::span<const double> x) const override {
    value_known_ = false;
    auto both = model_.nll_grad_prepared(*prepared_, x);
    KR_TRY(both);
    value_at_.assign(x.begin(), x.end());
    value_ = both->first;
    value_known_ = true;
    return std::move(both->second);
  }

  // The model's own gradient (one pass where it applies, else a tape of the task's own)
  // at every point, spread over the pool.
  Result<std::vector<std::vector<double>>> gradients(std::span<const std::vector<double>> points) const override {
    return kr::platform::parallel_map(points.size(), [&](std::size_t i) {
      return kr::optimize::gradient_on_state(model_, *prepared_, points[i]);
    });
  }

  // A large model's search matrix in the arrow shape: the polish steps on it instead of
  // forward differences of n gradients (small models keep the differences).
  std::optional<kr::core::ArrowMatrix> arrow_hessian(std::span<const double> x) const override {
    if (x.size() < kr::core::ArrowMatrix::kMinOrder) return std::nullopt;
    auto h = model_.search_hessian_nll_arrow(*prepared_, x);
    if (!h || h->size() != x.size()) return std::nullopt;
    return std::move(*h);
  }

  // The prepared state's lines (along each parameter the yields that parameter moves).
  std::unique_ptr<kr::optimize::ObjectiveLines> lines(std::span<const double> x) const override {
    auto l = prepared_->lines(x);
    if (!l) return nullptr;
    return std::make_unique<kr::optimize::CallableLines<kr::models::histfactory::ParameterLines>>(std::move(*l));
  }

  // The prepared state's restriction to a set of parameters (the bins they move only).
  std::unique_ptr<kr::optimize::RestrictedObjective> restricted(std::span<const double> x,
                                                                std::span<const std::size_t> free) const override {
    if (auto r = kr::optimize::restricted_from(*prepared_, x, free)) return r;
    return ObjectiveFunction::restricted(x, free);
  }

  // The parameters acting on the bins a parameter moves.
  std::vector<std::size_t> sharing(std::size_t index, std::size_t n) const override {
    if (auto s = kr::optimize::sharing_from(model_, index, n); !s.empty()) return s;
    return ObjectiveFunction::sharing(index, n);
  }

  // The objective of the model's smooth twin, on a scratch of its own.
  std::unique_ptr<kr::optimize::ObjectiveFunction> smoothed() const override {
    std::optional<HistFactoryModel> twin = model_.smoothed_interpolation();
    if (!twin) return nullptr;
    auto held = std::make_shared<const HistFactoryModel>(std::move(*twin));
    auto inner = std::make_unique<HFObjective>(*held, held->prepare(), NllScratch::for_model(*held));
    return std::make_unique<kr::optimize::HoldingObjective>(std::move(held), std::move(inner));
  }

  // The same prepared state on a scratch of its own (the state answers const calls from
  // several threads; the scratch is the one thing an evaluation changes).
  std::unique_ptr<kr::optimize::ObjectiveFunction> concurrent() const override {
    return std::make_unique<HFObjective>(model_, prepared_, NllScratch::for_model(model_));
  }

  NllScratch take_scratch() { return std::exchange(scratch_, NllScratch{}); }

 private:
  std::shared_ptr<const PreparedModel> prepared_;
  const HistFactoryModel& model_;
  mutable NllScratch scratch_;
  mutable bool scratch_busy_ = false;
  // The point of the last gradient and the value its pass made.
  mutable std::vector<double> value_at_;
  mutable double value_ = 0.0;
  mutable bool value_known_ = false;
};

// Steps 2 to 7 of a minimum-only fit on a caller's scratch (`scratch` null: a scratch of
// the call's own).
Result<OptimizationResult> minimize_on_scratch(const MaximumLikelihoodEstimator& est, const HistFactoryModel& model,
                                               std::span<const double> start, std::span<const Bound> bounds,
                                               NllScratch* scratch) {
  PreparedModel prepared = model.prepare();
  NllScratch lent = scratch ? std::exchange(*scratch, NllScratch{}) : NllScratch::for_model(model);
  HFObjective objective(model, std::move(prepared), std::move(lent));
  const std::vector<double> scales = natural_scales(model);
  auto result = est.optimizer().minimize(objective, start, bounds, scales, model_pieces(model));
  if (scratch) *scratch = objective.take_scratch();
  if (result) {
    if (std::string note = model.impossible_data_note(); !note.empty()) {
      result->converged = false;
      result->message = std::move(note);
    }
  }
  return result;
}

std::string length_message(const char* op, const char* what, std::size_t given, std::uint64_t dim) {
  return std::string(op) + ": " + what + " length " + std::to_string(given) + " != model.dim() " +
         std::to_string(dim);
}

}  // namespace

Result<void> check_poi_free(const HistFactoryModel& model) {
  if (!model.poi_index || *model.poi_index >= model.parameters.size()) return {};
  const auto& p = model.parameters[static_cast<std::size_t>(*model.poi_index)];
  if (p.bounds.first < p.bounds.second) return {};
  return fail(Error::validation("POI '" + p.name + "' is fixed (bounds [" + kr::platform::plain_float(p.bounds.first) +
                                ", " + kr::platform::plain_float(p.bounds.second) +
                                "]): a likelihood-ratio test needs it free"));
}

std::vector<double> natural_scales(const HistFactoryModel& model) {
  std::vector<double> scales(model.parameters.size(), 0.0);
  for (std::size_t i = 0; i < scales.size(); ++i) {
    if (const auto& w = model.parameters[i].constraint_width) scales[i] = *w;
  }
  for (const auto& [index, sigma] : model.poisson_constraint_sigmas()) {
    if (index < scales.size()) scales[index] = sigma;
  }
  return scales;
}

std::vector<kr::optimize::Knot> model_knots(const HistFactoryModel& model) {
  namespace modifier = kr::models::histfactory::modifier;
  using kr::models::histfactory::ConstraintKind;
  using kr::models::histfactory::HistoSysInterpCode;
  using kr::models::histfactory::NormSysInterpCode;
  const std::size_t n = model.parameters.size();
  std::vector<char> seen(n, 0);
  std::vector<kr::optimize::Knot> out;
  auto add = [&](std::size_t i, double knot) {
    if (i < n && !seen[i]) {
      seen[i] = 1;
      out.push_back({i, knot});
    }
  };
  for (const auto& ch : model.channels) {
    for (const auto& s : ch.samples) {
      for (const auto& mod : s.modifiers) {
        if (const auto* h = std::get_if<modifier::HistoSys>(&mod); h && h->interp == HistoSysInterpCode::Code0) {
          add(h->param, 0.0);
        } else if (const auto* m = std::get_if<modifier::NormSys>(&mod); m && m->interp == NormSysInterpCode::Code1) {
          // The knot is at alpha = 0; a Gamma-kind parameter reads alpha = (theta - 1) / r.
          const auto& kind = m->param < n ? model.parameters[m->param].constraint_kind : std::nullopt;
          add(m->param, kind && kind->type == ConstraintKind::Type::Gamma && kind->rel_uncertainty > 0.0 ? 1.0 : 0.0);
        }
      }
    }
  }
  return out;
}

namespace {

// Calls turns(param) for each modifier whose variation turns back, until it returns true.
template <class Turns>
void each_turning_modifier(const HistFactoryModel& model, Turns&& turns) {
  namespace modifier = kr::models::histfactory::modifier;
  for (const auto& ch : model.channels) {
    for (const auto& s : ch.samples) {
      for (const auto& mod : s.modifiers) {
        if (const auto* h = std::get_if<modifier::HistoSys>(&mod)) {
          const std::size_t bins = std::min({s.nominal.size(), h->hi_template.size(), h->lo_template.size()});
          for (std::size_t k = 0; k < bins; ++k) {
            if ((h->hi_template[k] - s.nominal[k]) * (h->lo_template[k] - s.nominal[k]) > 0.0) {
              if (turns(h->param)) return;
              break;
            }
          }
        } else if (const auto* m = std::get_if<modifier::NormSys>(&mod); m && (m->hi - 1.0) * (m->lo - 1.0) > 0.0) {
          if (turns(m->param)) return;
        }
      }
    }
  }
}

}  // namespace

bool has_turning_variation(const HistFactoryModel& model) {
  bool any = false;
  each_turning_modifier(model, [&](std::size_t) { return any = true; });
  return any;
}

std::vector<kr::optimize::Knot> turning_centres(const HistFactoryModel& model) {
  using kr::models::histfactory::ConstraintKind;
  const std::size_t n = model.parameters.size();
  std::vector<char> seen(n, 0);
  std::vector<kr::optimize::Knot> out;
  each_turning_modifier(model, [&](std::size_t i) {
    if (i < n && !seen[i]) {
      seen[i] = 1;
      // The nominal is at alpha = 0; a Gamma-kind parameter reads alpha = (theta - 1) / r.
      const auto& kind = model.parameters[i].constraint_kind;
      out.push_back({i, kind && kind->type == ConstraintKind::Type::Gamma && kind->rel_uncertainty > 0.0 ? 1.0 : 0.0});
    }
    return false;
  });
  return out;
}

kr::optimize::Pieces model_pieces(const HistFactoryModel& model) {
  kr::optimize::Pieces out;
  out.knots = model_knots(model);
  out.turns = turning_centres(model);
  if (model.poi_index && *model.poi_index < model.parameters.size()) {
    out.line = static_cast<std::size_t>(*model.poi_index);
  }
  return out;
}

Result<OptimizationResult> MaximumLikelihoodEstimator::fit_minimum_histfactory_on_scratch(
    const HistFactoryModel& model, std::span<const double> start, std::span<const Bound> bounds,
    NllScratch* scratch) const {
  constexpr const char* kOp = "fit_minimum_histfactory_on_scratch";
  if (start.size() != model.dim()) {
    return fail(Error::validation(length_message(kOp, "start", start.size(), model.dim())));
  }
  if (bounds.size() != start.size()) {
    return fail(Error::validation(length_message(kOp, "bounds", bounds.size(), model.dim())));
  }
  return minimize_on_scratch(*this, model, start, bounds, scratch);
}

Result<kr::FitResult> MaximumLikelihoodEstimator::complete_histfactory_fit(const HistFactoryModel& model,
                                                                           OptimizationResult&& minimum) const {
  auto opt = std::optional<OptimizationResult>(std::move(minimum));
  const Bounds bounds = model.parameter_bounds();
  // The Hessian of the generic fit, so that both routes report the same uncertainties.
  const std::vector<std::size_t> at_knots = opt->at_knots;
  std::optional<kr::FitResult> completed;
  const std::optional<kr::core::ArrowMatrix> arrow = end_arrow_hessian(model, *opt);
  if (arrow) {
    completed = complete_fit(std::move(*opt), bounds, *arrow, {}, /*with_warnings=*/false, {}, covariance);
  } else {
    auto hessian = compute_hessian(model, opt->parameters);
    KR_TRY(hessian);
    completed = complete_fit(std::move(*opt), bounds, *hessian, {}, /*with_warnings=*/false);
  }
  kr::FitResult out = std::move(*completed);
  if (!covariance) out.covariance.reset();
  if (at_knots.empty()) return out;
  if (arrow) {
    KR_TRY(add_knot_uncertainties(out, at_knots, arrow_hessian_fn(model), bounds, natural_scales(model)));
    return out;
  }
  const PreparedModel prepared = model.prepare();
  KR_TRY(add_knot_uncertainties(
      out, at_knots, [&](std::span<const double> p) { return kr::optimize::gradient_on_state(model, prepared, p); },
      bounds, natural_scales(model)));
  return out;
}

template Result<OptimizationResult> MaximumLikelihoodEstimator::fit_minimum_from<HistFactoryModel>(
    const HistFactoryModel&, std::span<const double>) const;
template Result<OptimizationResult> MaximumLikelihoodEstimator::fit_minimum_within<HistFactoryModel>(
    const HistFactoryModel&, std::span<const double>, const Bounds&) const;
template Result<kr::FitResult> MaximumLikelihoodEstimator::fit_from<HistFactoryModel>(const HistFactoryModel&,
                                                                                      std::span<const double>) const;
template Result<OptimizationResult> MaximumLikelihoodEstimator::fit_minimum_keeping_hessian<HistFactoryModel>(
    const HistFactoryModel&, std::span<const double>, const Bounds&, std::optional<DenseMatrix>*) const;

}  // namespace kr::inference::mle
