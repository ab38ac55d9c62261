#include "unbinned/model/compile.hpp"

#include <cmath>
#include <unordered_map>

#include "platform/number_text.hpp"
#include "root/file.hpp"
#include "unbinned/event_parquet.hpp"
#include "unbinned/event_tree.hpp"
#include "unbinned/pdf/crystal_ball.hpp"
#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/gaussian.hpp"

namespace kr::unbinned::model {
namespace {

using spec::ChainedError;
using kr::platform::debug_pair;
using kr::platform::plain_float;
template <class T>
using Compiled = std::expected<T, ChainedError>;
using NameIndex = std::unordered_map<std::string, std::uint64_t>;

std::unexpected<ChainedError> refuse(std::string message) { return std::unexpected(ChainedError{std::move(message)}); }
std::unexpected<ChainedError> refuse(std::string message, const Error& cause) {
  return std::unexpected(ChainedError::wrap(std::move(message), ChainedError{cause.message()}));
}

std::string resolve_path(const std::string& file, const std::filesystem::path& spec_path) {
  if (!file.empty() && file[0] == '/') return file;
  std::filesystem::path dir = spec_path.parent_path();
  if (dir.empty()) dir = ".";
  return (dir / file).string();
}

Compiled<std::shared_ptr<const EventStore>> load_channel(const spec::ChannelSpec& ch,
                                                          const std::filesystem::path& spec_path) {
  std::vector<ObservableSpec> obs;
  for (const auto& o : ch.observables) {
    obs.push_back(ObservableSpec{o.name, o.expr.value_or(o.name), {o.bounds[0], o.bounds[1]}});
  }
  const std::string path = resolve_path(ch.data.file, spec_path);
  if (ch.data.effective_format() == spec::DataFormat::Parquet) {
    if (ch.data.selection) {
      return refuse("channel '" + ch.name +
                    "': selection expressions are not supported for Parquet data sources (apply selections before "
                    "writing Parquet)");
    }
    if (ch.data.weight) {
      return refuse("channel '" + ch.name +
                    "': data.weight is not supported for Parquet data sources (write weights into the Parquet file "
                    "instead)");
    }
    auto store = ch.data.channel ? read_event_parquet_channel(path, obs, *ch.data.channel) : read_event_parquet(path, obs);
    if (!store) {
      std::string msg = "failed to load channel '" + ch.name + "' data from Parquet " + path;
      if (ch.data.channel) msg += " (channel='" + *ch.data.channel + "')";
      return refuse(std::move(msg), store.error());
    }
    return std::make_shared<const EventStore>(std::move(*store));
  }
  if (ch.data.channel) return refuse("channel '" + ch.name + "': data.channel is only supported for Parquet data sources");
  auto tree = ch.data.tree_name();
  if (!tree) {
    return std::unexpected(ChainedError::wrap("channel '" + ch.name + "' uses ROOT format but has no tree name",
                                              std::move(tree.error())));
  }
  auto file = kr::root::RootFile::open(path);
  if (!file) {
    return std::unexpected(ChainedError::wrap("failed to open ROOT file " + path, ChainedError{file.error().display()}));
  }
  auto loaded = from_tree_with_extra_weights(*file, std::string(*tree), obs, ch.data.selection, ch.data.weight, {});
  if (!loaded) return refuse("failed to load channel '" + ch.name + "' data from " + path, loaded.error());
  return std::make_shared<const EventStore>(std::move(loaded->first));
}

// Tail parameters of the Crystal Ball kinds: looked up, then start value and bounds.
Compiled<void> check_tail(const spec::ParameterSpec& p, bool is_n, const std::string& process,
                          const std::string& channel) {
  const double floor = is_n ? 1.0 : 0.0;
  const std::string hint =
      is_n ? "CrystalBall requires n > 1 (strictly, e.g. lower bound 1.01)" : "CrystalBall requires alpha > 0 (strictly)";
  if (!(std::isfinite(p.init) && p.init > floor)) {
    return refuse("process '" + process + "' parameter '" + p.name + "' init=" + plain_float(p.init) + " violates " +
                  hint + " (channel '" + channel + "')");
  }
  if (!(std::isfinite(p.bounds[0]) && std::isfinite(p.bounds[1]) && p.bounds[0] > floor)) {
    return refuse("process '" + process + "' parameter '" + p.name + "' bounds " + debug_pair(p.bounds[0], p.bounds[1]) +
                  " violate " + hint + " (channel '" + channel + "')");
  }
  return {};
}

struct BuiltPdf {
  std::shared_ptr<const pdf::UnbinnedPdf> pdf;
  std::string observable;
  std::vector<std::string> params;
};

template <class Pdf, std::size_t K, int Kind>
Compiled<BuiltPdf> parametric(const spec::ParametricPdf<Kind>& rec, const char* type, const std::string& process) {
  if (rec.params.size() != K) {
    return refuse("process '" + process + "' " + type + " pdf expects " + std::to_string(K) + " params, got " +
                  std::to_string(rec.params.size()));
  }
  return BuiltPdf{std::make_shared<const Pdf>(rec.observable), rec.observable, rec.params};
}

Compiled<BuiltPdf> build_pdf(const spec::ProcessSpec& pr, const spec::ChannelSpec& ch, const spec::ModelSpec& model,
                             const NameIndex& index) {
  const auto& kind = pr.pdf.kind;
  auto tails = [&](const std::vector<std::string>& names, std::initializer_list<std::size_t> at) -> Compiled<void> {
    for (std::size_t i : at) {
      auto it = index.find(names[i]);
      if (it == index.end()) {
        return refuse("process '" + pr.name + "' references unknown parameter '" + names[i] + "' (channel '" + ch.name + "')");
      }
      if (auto r = check_tail(model.parameters[it->second], i % 2 == 1, pr.name, ch.name); !r) return r;
    }
    return {};
  };
  if (auto* g = std::get_if<spec::PdfSpec::Gaussian>(&kind)) return parametric<pdf::GaussianPdf, 2>(*g, "gaussian", pr.name);
  if (auto* e = std::get_if<spec::PdfSpec::Exponential>(&kind)) {
    return parametric<pdf::ExponentialPdf, 1>(*e, "exponential", pr.name);
  }
  if (auto* cb = std::get_if<spec::PdfSpec::CrystalBall>(&kind)) {
    auto b = parametric<pdf::CrystalBallPdf, 4>(*cb, "crystal_ball", pr.name);
    if (!b) return b;
    // (mu, sigma, alpha, n): alpha-type tail parameters at even positions, n-type at odd.
    if (auto r = tails(cb->params, {2, 3}); !r) return std::unexpected(std::move(r.error()));
    return b;
  }
  if (auto* dcb = std::get_if<spec::PdfSpec::DoubleCrystalBall>(&kind)) {
    auto b = parametric<pdf::DoubleCrystalBallPdf, 6>(*dcb, "double_crystal_ball", pr.name);
    if (!b) return b;
    if (auto r = tails(dcb->params, {2, 3, 4, 5}); !r) return std::unexpected(std::move(r.error()));
    return b;
  }
  if (std::holds_alternative<spec::PdfSpec::Flow>(kind) || std::holds_alternative<spec::PdfSpec::ConditionalFlow>(kind) ||
      std::holds_alternative<spec::PdfSpec::DcrSurrogate>(kind)) {
    return refuse("process '" + pr.name +
                  "': flow/conditional_flow/dcr_surrogate PDFs require the 'neural' feature (this build does not "
                  "enable the optional 'neural' feature)");
  }
  return refuse("process '" + pr.name + "': this pdf type is not available in this build");
}

Compiled<YieldExpr> build_yield(const spec::YieldSpec& y, const NameIndex& index, const std::string& process) {
  std::optional<YieldExpr> base;
  const std::vector<spec::RateModifierSpec>* mods = nullptr;
  if (auto* f = std::get_if<spec::YieldSpec::Fixed>(&y.kind)) {
    base = YieldExpr::fixed(f->value);
    mods = &f->modifiers;
  } else if (auto* p = std::get_if<spec::YieldSpec::Parameter>(&y.kind)) {
    auto it = index.find(p->name);
    if (it == index.end()) return refuse("process '" + process + "' references unknown yield parameter '" + p->name + "'");
    base = YieldExpr::parameter(it->second);
    mods = &p->modifiers;
  } else {
    const auto& s = std::get<spec::YieldSpec::Scaled>(y.kind);
    auto it = index.find(s.scale);
    if (it == index.end()) return refuse("process '" + process + "' references unknown scale parameter '" + s.scale + "'");
    base = YieldExpr::scaled(s.base_yield, it->second);
    mods = &s.modifiers;
  }
  if (mods->empty()) return std::move(*base);
  std::vector<RateModifier> out;
  for (const auto& m : *mods) {
    if (auto* ns = std::get_if<spec::RateModifierSpec::NormSys>(&m.kind)) {
      auto it = index.find(ns->param);
      if (it == index.end()) {
        return refuse("process '" + process + "' references unknown NormSys nuisance parameter '" + ns->param + "'");
      }
      out.emplace_back(NormSys{it->second, ns->lo, ns->hi});
    } else {
      const auto& ws = std::get<spec::RateModifierSpec::WeightSys>(m.kind);
      auto it = index.find(ws.param);
      if (it == index.end()) {
        return refuse("process '" + process + "' references unknown WeightSys nuisance parameter '" + ws.param + "'");
      }
      const bool code4p = ws.interp_code && (*ws.interp_code == "code4p" || *ws.interp_code == "Code4p");
      out.emplace_back(WeightSys{it->second, ws.lo, ws.hi,
                                 code4p ? interp::HistoSysInterpCode::Code4p : interp::HistoSysInterpCode::Code0});
    }
  }
  return YieldExpr::modified(std::move(*base), std::move(out));
}

}  // namespace

std::expected<UnbinnedModel, ChainedError> compile_unbinned_model(const spec::UnbinnedSpecV0& doc,
                                                                  const std::filesystem::path& spec_path) {
  const auto& model = doc.model;
  if (model.parameters.empty()) return refuse("unbinned spec: model.parameters must be non-empty");
  if (doc.channels.empty()) return refuse("unbinned spec: channels must be non-empty");
  NameIndex index;
  for (std::size_t i = 0; i < model.parameters.size(); ++i) {
    if (!index.emplace(model.parameters[i].name, i).second) {
      return refuse("duplicate parameter name: '" + model.parameters[i].name + "'");
    }
  }
  std::optional<std::uint64_t> poi;
  if (model.poi) {
    auto it = index.find(*model.poi);
    if (it == index.end()) return refuse("unknown POI parameter name: '" + *model.poi + "'");
    poi = it->second;
  }
  std::vector<UnbinnedChannel> channels;
  for (const auto& ch : doc.channels) {
    if (ch.processes.empty()) return refuse("channel '" + ch.name + "' has no processes");
    if (ch.observables.empty()) return refuse("channel '" + ch.name + "' has no observables");
    auto store = load_channel(ch, spec_path);
    if (!store) return std::unexpected(std::move(store.error()));
    UnbinnedChannel out{ch.name, std::move(*store), ch.include_in_fit, {}};
    for (const auto& pr : ch.processes) {
      auto built = build_pdf(pr, ch, model, index);
      if (!built) return std::unexpected(std::move(built.error()));
      bool known = false;
      for (const auto& o : ch.observables) known = known || o.name == built->observable;
      if (!known) {
        return refuse("process '" + pr.name + "' references unknown observable '" + built->observable + "' (channel '" +
                      ch.name + "')");
      }
      std::vector<std::uint64_t> shape;
      for (const auto& name : built->params) {
        auto it = index.find(name);
        if (it == index.end()) return refuse("process '" + pr.name + "' references unknown shape parameter '" + name + "'");
        shape.push_back(it->second);
      }
      auto yield = build_yield(pr.yield, index, pr.name);
      if (!yield) return std::unexpected(std::move(yield.error()));
      out.processes.push_back(Process{pr.name, std::move(built->pdf), std::move(shape), std::move(*yield)});
    }
    channels.push_back(std::move(out));
  }
  std::vector<Parameter> params;
  for (const auto& p : model.parameters) {
    std::optional<GaussianConstraint> c;
    if (p.constraint) {
      const auto& g = std::get<spec::ConstraintSpec::Gaussian>(p.constraint->kind);
      c = GaussianConstraint{g.mean, g.sigma};
    }
    params.push_back(Parameter{p.name, p.init, {p.bounds[0], p.bounds[1]}, c});
  }
  auto m = UnbinnedModel::create(std::move(params), std::move(channels), poi);
  if (!m) return refuse("failed to construct UnbinnedModel", m.error());
  return std::move(*m);
}

}  // namespace kr::unbinned::model
