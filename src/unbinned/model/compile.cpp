/*
 * Compiles an unbinned spec into an UnbinnedModel: names become parameter indices, data sources
 * become event stores, and density and yield records become objects. compile_unbinned_model
 * indexes the parameters, then loads each channel's events and, for each of its processes, builds
 * the density, resolves its parameter names and builds the yield. build_inline serves top-level
 * densities and product components alike, with Where carrying the difference into checks and
 * messages. Work stops at the first error, and no partial model is returned.
 */
#include "unbinned/model/compile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "root/file.hpp"
#include "unbinned/event_parquet.hpp"
#include "unbinned/event_tree.hpp"
#include "unbinned/model/compile_detail.hpp"
#include "unbinned/pdf/argus.hpp"
#include "unbinned/pdf/chebyshev.hpp"
#include "unbinned/pdf/crystal_ball.hpp"
#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/gaussian.hpp"
#include "unbinned/pdf/histogram.hpp"
#include "unbinned/pdf/kde.hpp"
#include "unbinned/pdf/product.hpp"
#include "unbinned/pdf/spline.hpp"
#include "unbinned/pdf/voigtian.hpp"

namespace kr::unbinned::model {

namespace detail {

// Relative paths are taken from the directory of the spec, not from the working directory:
// "ev.root" with spec "fits/a.json" gives "fits/ev.root". A spec path without a directory has an
// empty parent, which "." replaces, giving "./ev.root".
std::string resolve_path(const std::string& file, const std::filesystem::path& spec_path) {
  if (!file.empty() && file[0] == '/') return file;
  std::filesystem::path dir = spec_path.parent_path();
  if (dir.empty()) dir = ".";
  return (dir / file).string();
}

}  // namespace detail

namespace {

using spec::ChainedError;
using kr::platform::debug_pair;
using kr::platform::plain_float;
using namespace detail;

// Loads one channel's events from Parquet or ROOT. Options that the chosen format cannot honour
// are refused instead of ignored, since ignoring a selection or weight would change the fitted
// data without notice.
Compiled<std::shared_ptr<const EventStore>> load_channel(const spec::ChannelSpec& ch,
                                                          const std::filesystem::path& spec_path) {
  std::vector<ObservableSpec> obs;
  for (const auto& o : ch.observables) {
    // An observable without an expression stands for the branch of its own name.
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
    // With data.channel set, only the rows of that channel enter the store.
    auto store = ch.data.channel ? read_event_parquet_channel(path, obs, *ch.data.channel) : read_event_parquet(path, obs);
    if (!store) {
      std::string msg = "failed to load channel '" + ch.name + "' data from Parquet " + path;
      if (ch.data.channel) msg += " (channel='" + *ch.data.channel + "')";
      return std::unexpected(ChainedError::explain(std::move(msg), ChainedError{store.error().message()}));
    }
    return std::make_shared<const EventStore>(std::move(*store));
  }
  if (ch.data.channel) return refuse("channel '" + ch.name + "': data.channel is only supported for Parquet data sources");
  // The file first: a directory or a FIFO taken for a ROOT file (by its name or by default)
  // is said to be no regular file, not to lack a tree.
  auto file = kr::root::RootFile::open(path);
  if (!file) {
    return std::unexpected(ChainedError::explain("failed to open ROOT file " + path, ChainedError{file.error().display()}));
  }
  auto tree = ch.data.tree_name();
  if (!tree) {
    return std::unexpected(ChainedError::wrap("channel '" + ch.name + "' uses ROOT format but has no tree name",
                                              std::move(tree.error())));
  }
  // No extra weights are requested, so the second half of the result is empty and only the store
  // is used below.
  auto loaded = from_tree_with_extra_weights(*file, std::string(*tree), obs, ch.data.selection, ch.data.weight, {});
  if (!loaded) {
    return std::unexpected(ChainedError::explain("failed to load channel '" + ch.name + "' data from " + path,
                                                 ChainedError{loaded.error().message()}));
  }
  return std::make_shared<const EventStore>(std::move(loaded->first));
}

// Tail parameters of the Crystal Ball kinds: looked up, then start value and bounds.
Compiled<void> check_tail(const spec::ParameterSpec& p, double floor, const std::string& hint,
                          const std::string& process, const std::string& channel) {
  // The floor itself is excluded: with floor 1.0 an init of 1.0 fails and 1.01 passes. The negated
  // form refuses NaN as well.
  if (!(std::isfinite(p.init) && p.init > floor)) {
    return refuse("process '" + process + "' parameter '" + p.name + "' init=" + plain_float(p.init) + " violates " +
                  hint + " (channel '" + channel + "')");
  }
  // Both ends must be finite, but only the lower one is held against the floor. As the floor is
  // exceeded at the lower end, it is exceeded throughout an ordered range.
  if (!(std::isfinite(p.bounds[0]) && std::isfinite(p.bounds[1]) && p.bounds[0] > floor)) {
    return refuse("process '" + process + "' parameter '" + p.name + "' bounds " + debug_pair(p.bounds[0], p.bounds[1]) +
                  " violate " + hint + " (channel '" + channel + "')");
  }
  return {};
}

// How a message about a process's density begins and ends: the process, and for a
// product component its position and the channel.
struct Where {
  // Held by reference, so a Where must not outlive the ProcessContext it was made from.
  const ProcessContext& ctx;
  // Position in the product, counted from 0, and empty at top level. It also decides whether
  // build_inline runs the tail checks.
  std::optional<std::size_t> component;

  // Ends in a space so that callers can append directly: component 1 of process 'sig' gives
  // "process 'sig' product component 1 ". build_product cuts that space off where a colon follows.
  std::string head() const {
    std::string out = "process '" + ctx.process.name + "' ";
    if (component) out += "product component " + std::to_string(*component) + " ";
    return out;
  }
  std::string channel() const { return " (channel '" + ctx.channel.name + "')"; }
  // Names the channel for product components only. Messages that name it at top level too call
  // channel() directly.
  std::string tail() const { return component ? channel() : std::string(); }
};

// Parametric kinds: the kind's name, its parameter count (0: at least one) and the
// parameter list shown in the count message.
struct Parametric {
  const char* type;
  std::size_t count;
  const char* names;
};

// Works on any record with a params list. It compares the number of names only; whether the names
// exist is found out later, when they are looked up in the index.
template <class Rec>
Compiled<void> check_count(const Rec& rec, const Parametric& kind, const Where& at) {
  if (kind.count == 0) {
    if (!rec.params.empty()) return {};
    return refuse(at.head() + kind.type + " params must be non-empty (" + kind.names + "), got 0" + at.tail());
  }
  if (rec.params.size() == kind.count) return {};
  return refuse(at.head() + kind.type + " params must have length " + std::to_string(kind.count) + " (" + kind.names +
                "), got " + std::to_string(rec.params.size()) + at.tail());
}

// The density object receives just the observable's name. Parameters travel beside it as names, in
// the order of the record, until compile_unbinned_model turns them into indices. The observable is
// not looked up here, so callers have to do that.
template <class Pdf, int Kind>
Compiled<BuiltPdf> parametric(const spec::ParametricPdf<Kind>& rec, const Parametric& kind, const Where& at) {
  KR_TRY(check_count(rec, kind, at));
  return BuiltPdf{std::make_shared<const Pdf>(rec.observable), rec.observable, rec.params, {}};
}

// The returned pointer refers into the context's observable map and is valid only as long as that
// map is.
Compiled<const ObservableSpec*> lookup_observable(const std::string& name, const Where& at) {
  auto it = at.ctx.observables.find(name);
  if (it == at.ctx.observables.end()) {
    return refuse(at.head() + "references unknown observable '" + name + "'" + at.channel());
  }
  return &it->second;
}

// Moves a successfully made density into shared ownership and leaves the parameter list empty,
// which suits densities fixed entirely by numbers. A density with parameters needs them added by
// the caller, as the Chebyshev case does.
template <class Pdf>
Compiled<BuiltPdf> shared_density(Result<Pdf> made, const std::string& observable) {
  if (!made) return refuse(made.error());
  return BuiltPdf{std::make_shared<const Pdf>(std::move(*made)), observable, {}, {}};
}

// The debug rendering of a product component that cannot be one.
std::string render_refused(const spec::PdfSpec::Kind& kind) {
  auto tree = [](const char* name, const std::string& observable, const spec::DataSpec& source) {
    return std::string(name) + " { observable: \"" + observable + "\", source: DataSpec { file: \"" + source.file +
           "\", .. }, .. }";
  };
  if (auto* h = std::get_if<spec::PdfSpec::HistogramFromTree>(&kind)) {
    return tree("HistogramFromTree", h->observable, h->source);
  }
  if (auto* k = std::get_if<spec::PdfSpec::KdeFromTree>(&kind)) return tree("KdeFromTree", k->observable, k->source);
  if (auto* f = std::get_if<spec::PdfSpec::Flow>(&kind)) return "Flow { manifest: \"" + f->manifest + "\" }";
  if (auto* c = std::get_if<spec::PdfSpec::ConditionalFlow>(&kind)) {
    return "ConditionalFlow { manifest: \"" + c->manifest + "\", .. }";
  }
  // std::get throws if the kind is none of the five rendered here. A kind newly added to the
  // variant therefore needs a case either in build_inline or in this function.
  return "DcrSurrogate { manifest: \"" + std::get<spec::PdfSpec::DcrSurrogate>(kind).manifest + "\", .. }";
}

// An exponential on a range with an infinite end is normalisable only while lambda keeps
// the sign that makes it fall towards that end (and stays off the flat threshold): the
// slope parameter's bounds must allow nothing else; with both ends infinite, nothing is.
// An unknown observable or parameter is left to the reference checks.
Compiled<void> check_exponential_range(const spec::PdfSpec::Exponential& e, const Where& at,
                                       const spec::ModelSpec& model) {
  auto obs = at.ctx.observables.find(e.observable);
  // A wrong parameter count also returns success, but build_inline has already refused it by then.
  if (obs == at.ctx.observables.end() || e.params.size() != 1) return {};
  const auto [low, high] = obs->second.bounds;
  if (std::isfinite(low) && std::isfinite(high)) return {};
  const std::string range = at.head() + "exponential cannot be normalised on observable '" + e.observable +
                            "' bounds " + debug_pair(low, high);
  if (!std::isfinite(low) && !std::isfinite(high)) return refuse(range + at.tail());
  auto it = at.ctx.params.find(e.params[0]);
  if (it == at.ctx.params.end()) return {};
  const spec::ParameterSpec& lam = model.parameters[it->second];
  // Exactly one end is infinite at this point, so a finite low end means that the open end is the
  // high one.
  const bool falls_to_high = std::isfinite(low);
  // The bound nearest to the forbidden sign decides. On (0, +inf), lambda in [-5, -0.1] passes
  // because its upper bound is negative enough, while [-5, 0.5] is refused. On (-inf, 0) the lower
  // bound is tested in the same way.
  const bool ok = falls_to_high ? lam.bounds[1] <= -pdf::kExponentialFlatThreshold
                                : lam.bounds[0] >= pdf::kExponentialFlatThreshold;
  if (ok) return {};
  // The 1e-12 in these messages is plain text and does not follow the constant; change both
  // together.
  return refuse(range + " for parameter '" + lam.name + "' bounds " + debug_pair(lam.bounds[0], lam.bounds[1]) +
                (falls_to_high ? ": lambda must stay at or below -1e-12" : ": lambda must stay at or above 1e-12") +
                at.tail());
}

// The kinds given by numbers in the document, at top level or as a product component
// (components skip the Crystal Ball tail checks). Returns nothing for the other kinds.
std::optional<Compiled<BuiltPdf>> build_inline(const spec::PdfSpec::Kind& kind, const Where& at,
                                               const spec::ModelSpec& model) {
  const auto& ctx = at.ctx;
  // Checks the tail parameters from position 2 on, after mu and sigma. The hint arrays are indexed
  // by i - 2 and hold two and four entries, so the parameter count must have been checked before
  // this runs. For six names i goes from 2 to 5 and the floors are 0, 1, 0, 1.
  auto tails = [&](const std::vector<std::string>& names, bool double_sided) -> Compiled<void> {
    static const char* const kSingle[] = {"CrystalBall requires alpha > 0 (strictly)",
                                          "CrystalBall requires n > 1 (strictly, e.g. lower bound 1.01)"};
    static const char* const kDouble[] = {"DoubleCrystalBall requires alpha_l > 0 (strictly)",
                                          "DoubleCrystalBall requires n_l > 1 (strictly, e.g. lower bound 1.01)",
                                          "DoubleCrystalBall requires alpha_r > 0 (strictly)",
                                          "DoubleCrystalBall requires n_r > 1 (strictly, e.g. lower bound 1.01)"};
    // This return also skips the lookup of the names; for components, an unknown parameter is
    // reported later by compile_unbinned_model.
    if (at.component) return {};
    for (std::size_t i = 2; i < names.size(); ++i) {
      auto it = ctx.params.find(names[i]);
      if (it == ctx.params.end()) {
        return refuse("process '" + ctx.process.name + "' references unknown parameter '" + names[i] + "'" +
                      at.channel());
      }
      const std::string hint = double_sided ? kDouble[i - 2] : kSingle[i - 2];
      // (.., alpha, n, ..): alpha-type at even positions, n-type at odd ones.
      if (auto r = check_tail(model.parameters[it->second], i % 2 == 1 ? 1.0 : 0.0, hint, ctx.process.name,
                              ctx.channel.name);
          !r) {
        return r;
      }
    }
    return {};
  };
  if (auto* g = std::get_if<spec::PdfSpec::Gaussian>(&kind)) {
    return parametric<pdf::GaussianPdf>(*g, {"gaussian", 2, "mu,sigma"}, at);
  }
  if (auto* cb = std::get_if<spec::PdfSpec::CrystalBall>(&kind)) {
    auto b = parametric<pdf::CrystalBallPdf>(*cb, {"crystal_ball", 4, "mu,sigma,alpha,n"}, at);
    if (!b) return b;
    // Must follow parametric, whose count check guarantees four names and so keeps the hint index
    // in range.
    if (auto r = tails(cb->params, false); !r) return refuse(std::move(r.error().message));
    return b;
  }
  if (auto* dcb = std::get_if<spec::PdfSpec::DoubleCrystalBall>(&kind)) {
    auto b = parametric<pdf::DoubleCrystalBallPdf>(
        *dcb, {"double_crystal_ball", 6, "mu,sigma,alpha_l,n_l,alpha_r,n_r"}, at);
    if (!b) return b;
    // The same order applies here, with six names and four hints.
    if (auto r = tails(dcb->params, true); !r) return refuse(std::move(r.error().message));
    return b;
  }
  if (auto* e = std::get_if<spec::PdfSpec::Exponential>(&kind)) {
    auto b = parametric<pdf::ExponentialPdf>(*e, {"exponential", 1, "lambda"}, at);
    if (!b) return b;
    // Unlike the tail checks, this one also runs for product components.
    KR_TRY(check_exponential_range(*e, at, model));
    return b;
  }
  if (auto* a = std::get_if<spec::PdfSpec::Argus>(&kind)) return parametric<pdf::ArgusPdf>(*a, {"argus", 2, "c,p"}, at);
  if (auto* v = std::get_if<spec::PdfSpec::Voigtian>(&kind)) {
    return parametric<pdf::VoigtianPdf>(*v, {"voigtian", 3, "mu,sigma,gamma"}, at);
  }
  if (auto* c = std::get_if<spec::PdfSpec::Chebyshev>(&kind)) {
    // A count of 0 asks for at least one coefficient; the number of names given then sets the
    // order of the polynomial.
    KR_TRY(check_count(*c, {"chebyshev", 0, "c_1..c_order"}, at));
    auto made = shared_density(pdf::ChebyshevPdf::create(c->observable, c->params.size()), c->observable);
    // create sees only how many coefficients there are, and shared_density leaves params empty, so
    // the names are attached here. Without this the coefficients would never be bound to model
    // parameters.
    if (made) made->params = c->params;
    return made;
  }
  if (auto* h = std::get_if<spec::PdfSpec::Histogram>(&kind)) {
    // An omitted pseudo_count means 0.0.
    return shared_density(
        pdf::HistogramPdf::from_edges_and_contents(h->observable, h->bin_edges, h->bin_content,
                                                   h->pseudo_count.value_or(0.0)),
        h->observable);
  }
  if (auto* k = std::get_if<spec::PdfSpec::Kde>(&kind)) {
    auto obs = lookup_observable(k->observable, at);
    KR_TRY(obs);
    // The support of the density comes from the channel's observable, as the record passes no
    // range of its own.
    const auto [low, high] = (*obs)->bounds;
    return shared_density(pdf::KdePdf::from_samples(k->observable, k->centers, k->weights, low, high, k->bandwidth),
                          k->observable);
  }
  if (auto* s = std::get_if<spec::PdfSpec::Spline>(&kind)) {
    auto obs = lookup_observable(s->observable, at);
    KR_TRY(obs);
    const auto [low, high] = (*obs)->bounds;
    // NaN stands for the ends of an empty knot list. Comparisons with NaN are false, so the
    // support test below does not fire and the empty list goes on to from_knots.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double x0 = s->knots_x.empty() ? nan : s->knots_x.front();
    const double x1 = s->knots_x.empty() ? nan : s->knots_x.back();
    // The tolerance is absolute. An observable with an infinite end never matches finite knots,
    // because the difference is infinite.
    if (std::fabs(x0 - low) > 1e-12 || std::fabs(x1 - high) > 1e-12) {
      return refuse(at.head() + "spline support [" + plain_float(x0) + ", " + plain_float(x1) +
                    "] must match observable '" + s->observable + "' bounds " + debug_pair(low, high) +
                    at.channel());
    }
    return shared_density(pdf::SplinePdf::from_knots(s->observable, s->knots_x, s->knots_y), s->observable);
  }
  // Nothing means that another builder has to take this kind; an error inside the optional means
  // that the kind was recognised but could not be built. Callers must keep the two apart.
  return std::nullopt;
}

// Builds each component through build_inline and joins the results. Densities and parameter names
// are collected in component order, so the two lists stay matched.
Compiled<BuiltPdf> build_product(const spec::ProductPdfSpec& prod, const ProcessContext& ctx,
                                 const spec::ModelSpec& model) {
  // For messages about the product as a whole; the loop makes its own Where with the component's
  // position.
  const Where top{ctx, std::nullopt};
  if (prod.components.empty()) {
    return refuse(top.head() + "product requires a non-empty components list" + top.channel());
  }
  BuiltPdf out;
  std::vector<std::shared_ptr<const pdf::UnbinnedPdf>> parts;
  std::vector<std::string> used;
  for (std::size_t i = 0; i < prod.components.size(); ++i) {
    const Where at{ctx, i};
    const auto& kind = prod.components[i].kind;
    // Tested before build_inline, which would return nothing for a product too, and render_refused
    // has no rendering for one.
    if (std::holds_alternative<spec::PdfSpec::Product>(kind)) {
      return refuse(at.head().substr(0, at.head().size() - 1) + ": nested product is not supported" + at.channel());
    }
    auto built = build_inline(kind, at, model);
    if (!built) {
      return refuse(at.head().substr(0, at.head().size() - 1) + ": unsupported pdf " + render_refused(kind) +
                    ". Product components must be inline PDFs (no *_from_tree and no neural PDFs)" + at.channel());
    }
    if (!*built) return std::unexpected(std::move(built->error()));
    // Parametric components do not look their observable up while being built, so an unknown name
    // is caught here.
    KR_TRY(lookup_observable((*built)->observable, at));
    if (std::find(used.begin(), used.end(), (*built)->observable) != used.end()) {
      return refuse(top.head() + "product requires disjoint observables, but '" + (*built)->observable +
                    "' is used more than once" + top.channel());
    }
    used.push_back((*built)->observable);
    // The product is filed under its first component's observable. compile_unbinned_model tests
    // only that one name, which suffices because each component was looked up above.
    if (i == 0) out.observable = (*built)->observable;
    parts.push_back(std::move((*built)->pdf));
    // A gaussian with (m, s) followed by an exponential with (k) gives m, s, k. A name that two
    // components share is kept twice, so each component keeps a full run of its own.
    out.params.insert(out.params.end(), (*built)->params.begin(), (*built)->params.end());
  }
  auto made = pdf::ProductPdf::create(std::move(parts));
  if (!made) return refuse(made.error());
  out.pdf = std::make_shared<const pdf::ProductPdf>(std::move(*made));
  return out;
}

Compiled<BuiltPdf> build_pdf(const ProcessContext& ctx, const spec::ModelSpec& model) {
  const auto& kind = ctx.process.pdf.kind;
  // A filled optional ends the search even when it holds an error; only an empty one goes on to
  // the kinds below.
  if (auto built = build_inline(kind, Where{ctx, std::nullopt}, model)) return std::move(*built);
  if (auto* p = std::get_if<spec::PdfSpec::Product>(&kind)) return build_product(*p, ctx, model);
  if (auto* h = std::get_if<spec::PdfSpec::HistogramFromTree>(&kind)) return detail::build_histogram_from_tree(*h, ctx);
  if (auto* k = std::get_if<spec::PdfSpec::KdeFromTree>(&kind)) return detail::build_kde_from_tree(*k, ctx);
  return refuse("process '" + ctx.process.name +
                "': flow/conditional_flow/dcr_surrogate PDFs require the 'neural' feature (this build of korvalis has "
                "no neural pdfs: the optional 'neural' feature is not available)");
}

// The document's rate modifiers around a base yield: the base itself when there are none.
Compiled<YieldExpr> wrap_yield_modifiers(YieldExpr base, const std::vector<spec::RateModifierSpec>& mods,
                                         const NameIndex& index, const std::string& process) {
  if (mods.empty()) return base;
  std::vector<RateModifier> out;
  for (const auto& m : mods) {
    if (auto* ns = std::get_if<spec::RateModifierSpec::NormSys>(&m.kind)) {
      auto it = index.find(ns->param);
      if (it == index.end()) {
        return refuse("process '" + process + "' references unknown NormSys nuisance parameter '" + ns->param + "'");
      }
      // The modifier stores the parameter's index, not its name, so it depends on the parameter
      // order staying as it is in the index.
      out.emplace_back(NormSys{it->second, ns->lo, ns->hi});
    } else {
      const auto& ws = std::get<spec::RateModifierSpec::WeightSys>(m.kind);
      auto it = index.find(ws.param);
      if (it == index.end()) {
        return refuse("process '" + process + "' references unknown WeightSys nuisance parameter '" + ws.param + "'");
      }
      // Only these two spellings select Code4p; an absent code or any other text gives Code0.
      const bool code4p = ws.interp_code && (*ws.interp_code == "code4p" || *ws.interp_code == "Code4p");
      out.emplace_back(WeightSys{it->second, ws.lo, ws.hi,
                                 code4p ? interp::HistoSysInterpCode::Code4p : interp::HistoSysInterpCode::Code0});
    }
  }
  return YieldExpr::modified(std::move(base), std::move(out));
}

// The process's yield: its base kind, the document's modifiers, then those its density
// derived (appended to the document's list, or around the base when there are none).
Compiled<YieldExpr> build_yield(const spec::YieldSpec& y, const NameIndex& index, const std::string& process,
                                std::vector<RateModifier> extra) {
  std::optional<YieldExpr> base;
  // Points into y, which outlives the call, so the document's list is not copied.
  const std::vector<spec::RateModifierSpec>* mods = nullptr;
  if (auto* f = std::get_if<spec::YieldSpec::Fixed>(&y.kind)) {
    base = YieldExpr::fixed(f->value);
    mods = &f->modifiers;
  } else if (auto* p = std::get_if<spec::YieldSpec::Parameter>(&y.kind)) {
    auto it = index.find(p->name);
    if (it == index.end()) return refuse("process '" + process + "' references unknown yield parameter '" + p->name + "'");
    // Yield parameters are stored by index, just like shape parameters.
    base = YieldExpr::parameter(it->second);
    mods = &p->modifiers;
  } else {
    const auto& s = std::get<spec::YieldSpec::Scaled>(y.kind);
    auto it = index.find(s.scale);
    if (it == index.end()) return refuse("process '" + process + "' references unknown scale parameter '" + s.scale + "'");
    base = YieldExpr::scaled(s.base_yield, it->second);
    mods = &s.modifiers;
  }
  auto wrapped = wrap_yield_modifiers(std::move(*base), *mods, index, process);
  // Passes on either an error from the modifiers or a finished yield to which the density adds
  // nothing.
  if (!wrapped || extra.empty()) return wrapped;
  // The document's modifiers already made a Modified node. Its list is copied and extended so that
  // a single node holds all of them, the document's first: {A, B} with derived {C} becomes {A, B,
  // C} around the same base.
  if (const auto* m = std::get_if<YieldExpr::Modified>(&wrapped->kind())) {
    std::vector<RateModifier> all = m->modifiers;
    all.insert(all.end(), extra.begin(), extra.end());
    return YieldExpr(YieldExpr::Modified{m->base, std::move(all)});
  }
  return YieldExpr::modified(std::move(*wrapped), std::move(extra));
}

}  // namespace

// The cheap checks on the document come before any file is opened. A channel's data is loaded
// before its processes are built, so a data error is reported ahead of an error in a density.
std::expected<UnbinnedModel, ChainedError> compile_unbinned_model(const spec::UnbinnedSpecV0& doc,
                                                                  const std::filesystem::path& spec_path) {
  const auto& model = doc.model;
  if (model.parameters.empty()) return refuse("unbinned spec: model.parameters must be non-empty");
  if (doc.channels.empty()) return refuse("unbinned spec: channels must be non-empty");
  // Maps each name to its position in model.parameters. The POI, shape parameters, yields and
  // modifiers all use these positions, so params further down must be filled in the same order
  // without gaps.
  NameIndex index;
  for (std::size_t i = 0; i < model.parameters.size(); ++i) {
    // emplace leaves an existing entry alone and reports false, which exposes the duplicate.
    if (!index.emplace(model.parameters[i].name, i).second) {
      return refuse("duplicate parameter name: '" + model.parameters[i].name + "'");
    }
  }
  // Stays empty when the document names no POI.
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
    KR_TRY(store);
    ObservableIndex observables;
    for (const auto& o : ch.observables) {
      observables.insert_or_assign(o.name, ObservableSpec{o.name, o.expr.value_or(o.name), {o.bounds[0], o.bounds[1]}});
    }
    UnbinnedChannel out{ch.name, std::move(*store), ch.include_in_fit, {}};
    for (const auto& pr : ch.processes) {
      const ProcessContext ctx{pr, ch, observables, index, spec_path};
      auto built = build_pdf(ctx, model);
      KR_TRY(built);
      // A parametric density at top level was built without looking its observable up, so this is
      // where an unknown name is refused.
      if (!observables.contains(built->observable)) {
        return refuse("process '" + pr.name + "' references unknown observable '" + built->observable + "' (channel '" +
                      ch.name + "')");
      }
      // Keeps the order of built->params, by which the density's parameters are told apart: names
      // (mu, s) at positions 3 and 0 give {3, 0}, which must not be sorted.
      std::vector<std::uint64_t> shape;
      for (const auto& name : built->params) {
        auto it = index.find(name);
        if (it == index.end()) return refuse("process '" + pr.name + "' references unknown shape parameter '" + name + "'");
        shape.push_back(it->second);
      }
      // Modifiers that the density derived while being built act on the yield, so the density has
      // to be built first.
      auto yield = build_yield(pr.yield, index, pr.name, std::move(built->extra_modifiers));
      KR_TRY(yield);
      out.processes.push_back(Process{pr.name, std::move(built->pdf), std::move(shape), std::move(*yield)});
    }
    channels.push_back(std::move(out));
  }
  // Copies the parameters in document order, which makes the positions in the index valid for the
  // model.
  std::vector<Parameter> params;
  for (const auto& p : model.parameters) {
    std::optional<GaussianConstraint> c;
    if (p.constraint) {
      // std::get throws for a constraint of another kind, so a new kind needs its own case here.
      // Parameters without a constraint keep c empty.
      const auto& g = std::get<spec::ConstraintSpec::Gaussian>(p.constraint->kind);
      c = GaussianConstraint{g.mean, g.sigma};
    }
    params.push_back(Parameter{p.name, p.init, {p.bounds[0], p.bounds[1]}, c});
  }
  auto m = UnbinnedModel::create(std::move(params), std::move(channels), poi);
  if (!m) return std::unexpected(ChainedError::explain("failed to construct UnbinnedModel", ChainedError{m.error().message()}));
  return std::move(*m);
}

}  // namespace kr::unbinned::model
