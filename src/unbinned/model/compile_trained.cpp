// Densities learned from the events of a ROOT tree: a histogram filled from training
// events, or one Gaussian kernel per training event, each with weight systematics (per
// event up/down weight factors that vary the shape, the yield or both) and horizontal
// systematics (up/down expressions that move every event's observable value).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "root/file.hpp"
#include "unbinned/event_tree.hpp"
#include "unbinned/model/compile_detail.hpp"
#include "unbinned/pdf/histogram.hpp"
#include "unbinned/pdf/horizontal_morphing_kde.hpp"
#include "unbinned/pdf/kde.hpp"
#include "unbinned/pdf/morphing_histogram.hpp"
#include "unbinned/pdf/morphing_kde.hpp"

namespace kr::unbinned::model::detail {

namespace {

using kr::platform::debug_pair;
using kr::platform::plain_float;
using spec::ChainedError;

// An empty text counts as blank too, since all_of holds on an empty range. The unsigned char
// parameter matters because isspace is undefined for negative char values, which bytes above 127
// can become.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Anything other than Code4p maps to Code0, so an enumerator added to the spec would silently fall
// back to Code0 until it gets a case here.
interp::HistoSysInterpCode code_of(spec::HistoSysInterpCodeSpec c) {
  return c == spec::HistoSysInterpCodeSpec::Code4p ? interp::HistoSysInterpCode::Code4p
                                                   : interp::HistoSysInterpCode::Code0;
}

// The fields both tree-trained kinds share, and the names their messages use.
struct TreeSource {
  // Starts the refusal messages through head(), while label words the messages about loading the
  // training data.
  const char* kind;   // "histogram_from_tree" / "kde_from_tree"
  const char* label;  // "histogram" / "KDE"
  // This and the following reference members point into the caller's record, so a TreeSource must
  // not outlive the record it was built from.
  const std::string& observable;
  const spec::DataSpec& source;
  const std::optional<std::uint64_t>& max_events;
  const std::vector<spec::WeightSystematicSpec>& weight_systematics;
  const std::vector<spec::HorizontalSystematicSpec>& horizontal_systematics;
  // Null for the KDE, which makes load_training skip the comparison of edges with the observable's
  // bounds.
  const std::vector<double>* bin_edges;  // histograms only
};

// The training sample after the event cut.
struct Training {
  // The observable's bounds, carried along because the KDE builder hands them to its density as
  // low and high.
  std::pair<double, double> bounds;
  // Nominal observable value per event. Index e names the same event here, in w and in each column
  // of extra and horizontal, so a cut must shorten them all alike.
  std::vector<double> x;
  // Empty when the store has no weights; weight_at then counts each event as 1.
  std::optional<std::vector<double>> w;
  std::vector<std::vector<double>> extra;       // up, down per weight systematic
  std::vector<std::vector<double>> horizontal;  // up, down per horizontal systematic
  // Names of the weight systematics with apply_to_shape, in record order. They seed
  // BuiltPdf::params, so their order must match the order in which the shape variations are
  // collected.
  std::vector<std::string> weight_shape_names;
};

// For an unweighted sample this makes the sum of weights equal the number of events.
double weight_at(const Training& t, std::size_t e) { return t.w ? (*t.w)[e] : 1.0; }

std::string head(const TreeSource& src, const ProcessContext& ctx) {
  return "process '" + ctx.process.name + "' " + src.kind;
}

// Copies instead of returning a view, because the spans passed in point into the event store,
// which is gone once load_training returns. A column shorter than n stays short rather than being
// read past its end, and the later length checks report it.
std::vector<double> first(std::span<const double> values, std::size_t n) {
  return std::vector<double>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(n, values.size())));
}

// Source checks, systematic validation, reading of the training events and the cut.
Compiled<Training> load_training(const TreeSource& src, const ProcessContext& ctx) {
  const std::string& process = ctx.process.name;
  const std::string h = head(src, ctx);
  if (src.source.effective_format() == spec::DataFormat::Parquet) {
    return refuse(h + " requires a ROOT source (got Parquet): source.file=" + src.source.file);
  }
  if (src.source.channel) return refuse(h + ": source.channel is not supported (ROOT sources do not have channels)");
  auto obs_it = ctx.observables.find(src.observable);
  if (obs_it == ctx.observables.end()) {
    return refuse("process '" + process + "' references unknown observable '" + src.observable + "' (channel '" +
                  ctx.channel.name + "')");
  }
  const ObservableSpec& obs = obs_it->second;
  const auto [low, high] = obs.bounds;
  if (src.bin_edges != nullptr) {
    // An empty edge list gets NaN ends. Comparisons with NaN are false, so the list passes this
    // test and is refused by the edge count check in build_histogram_from_tree.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double e0 = src.bin_edges->empty() ? nan : src.bin_edges->front();
    const double eb = src.bin_edges->empty() ? nan : src.bin_edges->back();
    // The outer edges must equal the bounds up to an absolute 1e-12: with bounds 0 and 10, a last
    // edge of 10.5 is refused.
    if (std::fabs(e0 - low) > 1e-12 || std::fabs(eb - high) > 1e-12) {
      return refuse(h + " bin_edges support [" + plain_float(e0) + ", " + plain_float(eb) + "] must match observable '" +
                    src.observable + "' bounds " + debug_pair(low, high) + " (channel '" + ctx.channel.name + "')");
    }
  }
  const std::string path = resolve_path(src.source.file, ctx.spec_path);
  auto file = kr::root::RootFile::open(path);
  if (!file) return refuse("failed to open ROOT file " + path, ChainedError{file.error().display()});

  Training t;
  t.bounds = obs.bounds;
  std::vector<std::string> extra_exprs;
  // Holds the names met so far in one list. It is cleared before the horizontal systematics, so
  // duplicates are searched within each list, and overlap between the two lists is judged
  // separately.
  std::vector<std::string> seen;
  for (const auto& ws : src.weight_systematics) {
    if (blank(ws.param)) return refuse(h + ": weight systematic param name must be non-empty");
    if (std::find(seen.begin(), seen.end(), ws.param) != seen.end()) {
      return refuse(h + ": duplicate weight systematic param '" + ws.param + "'");
    }
    seen.push_back(ws.param);
    if (blank(ws.up) || blank(ws.down)) {
      return refuse(h + ": weight systematic '" + ws.param + "' requires non-empty up/down expressions");
    }
    // A systematic with only apply_to_yield adds no shape name, and one with neither flag is
    // refused since it would change nothing.
    if (ws.apply_to_shape) {
      t.weight_shape_names.push_back(ws.param);
    } else if (!ws.apply_to_yield) {
      return refuse(h + ": weight systematic '" + ws.param +
                    "' is a no-op (apply_to_shape=false and apply_to_yield=false)");
    }
    // Up goes before down for each systematic. weight_systematics relies on this order when it
    // reads columns 2i and 2i+1.
    extra_exprs.push_back(ws.up);
    extra_exprs.push_back(ws.down);
  }
  // The nominal observable stays at index 0 and the shifted copies follow, so the reading loop
  // below starts at 1.
  std::vector<ObservableSpec> training{obs};
  seen.clear();
  for (const auto& hs : src.horizontal_systematics) {
    if (blank(hs.param)) return refuse(h + ": horizontal systematic param name must be non-empty");
    if (std::find(seen.begin(), seen.end(), hs.param) != seen.end()) {
      return refuse(h + ": duplicate horizontal systematic param '" + hs.param + "'");
    }
    seen.push_back(hs.param);
    // Only shape names are compared, so a parameter may drive a horizontal shift together with a
    // weight systematic that affects the yield alone.
    const auto& shape = t.weight_shape_names;
    if (std::find(shape.begin(), shape.end(), hs.param) != shape.end()) {
      return refuse(h + ": horizontal systematic '" + hs.param +
                    "' conflicts with weight_systematics shape modifier of the same param (choose one shape source "
                    "for this nuisance)");
    }
    if (!ctx.params.contains(hs.param)) {
      return refuse(h + " references unknown horizontal systematic nuisance parameter '" + hs.param + "'");
    }
    if (blank(hs.up) || blank(hs.down)) {
      return refuse(h + ": horizontal systematic '" + hs.param + "' requires non-empty up/down expressions");
    }
    // For observable "m" and parameter "s" the columns are named "__m__s__up" and "__m__s__down".
    const std::string up = "__" + src.observable + "__" + hs.param + "__up";
    const std::string down = "__" + src.observable + "__" + hs.param + "__down";
    // Columns are fetched by name, so a channel observable that already bears one of these names
    // is refused.
    if (ctx.observables.contains(up) || ctx.observables.contains(down)) {
      return refuse(h + ": internal horizontal systematic column name collision for '" + hs.param + "'");
    }
    // A shifted value is loaded as an observable of its own, with the systematic's expression but
    // the nominal bounds.
    training.push_back(ObservableSpec{up, hs.up, obs.bounds});
    training.push_back(ObservableSpec{down, hs.down, obs.bounds});
  }
  auto tree = src.source.tree_name();
  if (!tree) return refuse(h + " source requires tree name", std::move(tree.error()));
  auto loaded = from_tree_with_extra_weights(*file, std::string(*tree), training, src.source.selection,
                                             src.source.weight, extra_exprs);
  if (!loaded) {
    return refuse(std::string("failed to load ") + src.label + " training data for process '" + process +
                      "' (channel '" + ctx.channel.name + "') from " + path,
                  ChainedError{loaded.error().message()});
  }
  // The spans taken below view this store, which lives inside `loaded`; they are copied into
  // Training before the function returns.
  const EventStore& store = loaded->first;
  auto column = [&](const std::string& name) -> Compiled<std::span<const double>> {
    auto c = store.column(name);
    if (!c) return refuse(std::string(src.label) + " training data missing column '" + name + "'");
    return *c;
  };
  auto x = column(src.observable);
  KR_TRY(x);
  // Filled up, down, up, down in the order of `training`, the layout that horizontal_systematics
  // indexes.
  std::vector<std::span<const double>> horizontal;
  for (std::size_t k = 1; k < training.size(); ++k) {
    auto c = column(training[k].name);
    KR_TRY(c);
    horizontal.push_back(*c);
  }
  // The cut keeps a prefix of the loaded events: with 1000 events and max_events 200 the first 200
  // remain, while a limit of 5000 keeps all 1000. Sums of weights are taken after the cut, so
  // yield factors refer to the kept events.
  std::size_t n = x->size();
  if (src.max_events) {
    if (*src.max_events == 0) return refuse(h + " max_events must be > 0");
    // The minimum is taken in 64 bits before narrowing, so a huge limit cannot be truncated to a
    // small one.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *src.max_events));
  }
  t.x = first(*x, n);
  if (auto w = store.weights()) t.w = first(*w, n);
  for (const auto& e : loaded->second) t.extra.push_back(first(e, n));
  for (const auto& c : horizontal) t.horizontal.push_back(first(c, n));
  return t;
}

Compiled<double> nominal_total(const TreeSource& src, const ProcessContext& ctx, const Training& t) {
  double total = 0.0;
  for (std::size_t e = 0; e < t.x.size(); ++e) total += weight_at(t, e);
  // Written as a negated condition so that NaN is refused as well. Single negative weights are
  // accepted while the sum stays positive: 2, -0.5 and 1 give 2.5. An empty sample sums to 0 and
  // is refused.
  if (!(std::isfinite(total) && total > 0.0)) {
    return refuse(head(src, ctx) + ": nominal sum of weights must be finite and > 0, got " + plain_float(total));
  }
  return total;
}

// The yield factors of a weight systematic with apply_to_yield: (D / T, U / T).
Compiled<RateModifier> yield_modifier(const TreeSource& src, const ProcessContext& ctx, const Training& t,
                                      const spec::WeightSystematicSpec& ws, std::span<const double> u,
                                      std::span<const double> d, double total) {
  const std::string h = head(src, ctx);
  double up = 0.0;
  double down = 0.0;
  for (std::size_t e = 0; e < t.x.size(); ++e) {
    // The systematic's factors multiply the nominal weight rather than replace it. With weights 1,
    // 1, 2 and up factors 1.2, 1.0, 1.1 the up total is 1.2 + 1.0 + 2.2 = 4.4; over a nominal
    // total of 4 that gives hi = 1.1.
    up += weight_at(t, e) * u[e];
    down += weight_at(t, e) * d[e];
  }
  if (!(std::isfinite(up) && up > 0.0 && std::isfinite(down) && down > 0.0)) {
    return refuse(h + ": weight systematic '" + ws.param + "' totals must be finite and > 0, got up=" +
                  plain_float(up) + " down=" + plain_float(down));
  }
  const double lo = down / total;
  const double hi = up / total;
  // Finite positive totals can still give an unusable ratio: 1e300 / 1e-10 overflows to infinity,
  // and a tiny total over a huge one can underflow to 0.
  if (!(std::isfinite(lo) && lo > 0.0 && std::isfinite(hi) && hi > 0.0)) {
    return refuse(h + ": weight systematic '" + ws.param + "' yield factors must be finite and > 0, got lo=" +
                  plain_float(lo) + ", hi=" + plain_float(hi));
  }
  // The modifier stores the parameter's index, so the name has to be resolved here; shape
  // parameters stay names in BuiltPdf::params.
  auto it = ctx.params.find(ws.param);
  if (it == ctx.params.end()) {
    return refuse("process '" + ctx.process.name + "' references unknown weight systematic nuisance parameter '" +
                  ws.param + "'");
  }
  return RateModifier(WeightSys{it->second, lo, hi, code_of(ws.interp)});
}

// Walks the weight systematics in order: the per-event shape variation of those with
// apply_to_shape goes to `shape(down factors, up factors, code)`, the yield factors of
// those with apply_to_yield to `built.extra_modifiers`.
template <class Shape>
Compiled<void> weight_systematics(const TreeSource& src, const ProcessContext& ctx, const Training& t, double total,
                                  BuiltPdf& built, Shape&& shape) {
  // With no weight systematics the density gets neither weight variations nor extra modifiers.
  if (src.weight_systematics.empty()) return {};
  const std::string h = head(src, ctx);
  const std::size_t expected = 2 * src.weight_systematics.size();
  if (t.extra.size() != expected) {
    return refuse(h + ": internal error: expected " + std::to_string(expected) + " extra weight columns, got " +
                  std::to_string(t.extra.size()));
  }
  const std::size_t n = t.x.size();
  for (std::size_t i = 0; i < src.weight_systematics.size(); ++i) {
    const auto& ws = src.weight_systematics[i];
    // Systematic 0 owns columns 0 and 1, systematic 1 owns columns 2 and 3, the up column first in
    // each pair.
    const std::vector<double>& u = t.extra[2 * i];
    const std::vector<double>& d = t.extra[2 * i + 1];
    if (u.size() != n || d.size() != n) {
      return refuse(h + ": weight systematic '" + ws.param + "' length mismatch: expected " + std::to_string(n) +
                    " events, got up=" + std::to_string(u.size()) + " down=" + std::to_string(d.size()));
    }
    // Down is passed before up, the reverse of the storage order. Both have the same type, so a
    // swap would compile and silently mirror the variation.
    if (ws.apply_to_shape) shape(d, u, code_of(ws.interp));
    // Not an alternative to the shape branch: with both flags set, one systematic varies the shape
    // and also adds a yield modifier.
    if (ws.apply_to_yield) {
      auto m = yield_modifier(src, ctx, t, ws, u, d, total);
      KR_TRY(m);
      built.extra_modifiers.push_back(*m);
    }
  }
  return {};
}

// Walks the horizontal systematics in order after the length checks: `shape(down values,
// up values, code)`; their params join the shape parameter names.
template <class Shape>
Compiled<void> horizontal_systematics(const TreeSource& src, const ProcessContext& ctx, const Training& t,
                                      BuiltPdf& built, Shape&& shape) {
  const std::string h = head(src, ctx);
  const std::size_t n = t.x.size();
  for (std::size_t i = 0; i < src.horizontal_systematics.size(); ++i) {
    const auto& hs = src.horizontal_systematics[i];
    // built.params already holds the weight shape names and grows with each pass, so this catches
    // a clash with either kind of shape systematic.
    if (std::find(built.params.begin(), built.params.end(), hs.param) != built.params.end()) {
      return refuse(h + ": duplicate shape systematic param '" + hs.param + "'");
    }
    const std::vector<double>& vu = t.horizontal[2 * i];
    const std::vector<double>& vd = t.horizontal[2 * i + 1];
    if (vu.size() != n || vd.size() != n) {
      return refuse(h + ": horizontal systematic '" + hs.param + "' length mismatch: expected " + std::to_string(n) +
                    " events, got up=" + std::to_string(vu.size()) + " down=" + std::to_string(vd.size()));
    }
    // The callback appends its variation first and the name follows only on success. This keeps
    // names and variations paired by position, weight shapes first and horizontal shifts after
    // them.
    if (auto ok = shape(hs.param, vd, vu, code_of(hs.interp)); !ok) return ok;
    built.params.push_back(hs.param);
  }
  return {};
}

}  // namespace

Compiled<BuiltPdf> build_histogram_from_tree(const spec::HistogramFromTreePdfSpec& rec, const ProcessContext& ctx) {
  const TreeSource src{"histogram_from_tree", "histogram",    rec.observable,         rec.source,
                       rec.max_events,        rec.weight_systematics, rec.horizontal_systematics, &rec.bin_edges};
  auto t = load_training(src, ctx);
  KR_TRY(t);
  const std::string h = head(src, ctx);
  const std::vector<double>& edges = rec.bin_edges;
  // Must come before n_bins is computed, since the unsigned subtraction would wrap for an empty
  // list and a single edge would leave no bins.
  if (edges.size() < 2) return refuse(h + " requires at least 2 bin_edges");
  const std::size_t n_bins = edges.size() - 1;
  // Bins [e_k, e_k+1); the last bin takes its upper edge and everything above it.
  auto bin_of = [&](double v, const std::string& what) -> Compiled<std::size_t> {
    // NaN needs its own test because it is not less than anything. Without the lower bound test,
    // upper_bound would return the first edge and the subtraction of 1 below would wrap.
    if (std::isnan(v) || v < edges.front()) {
      return refuse(h + ": " + what + " x out of range: x=" + plain_float(v) + " not in [" + plain_float(edges.front()) +
                    ", " + plain_float(edges.back()) + "]");
    }
    // upper_bound finds the first edge greater than v, and the bin starts one before it. With
    // edges 0, 1, 2 the value 1 finds edge index 2 and lands in bin 1; the value 2 finds the end,
    // gives 2, and is clamped to bin 1.
    const auto k = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin()) - 1;
    return std::min(k, n_bins - 1);
  };
  const std::size_t n = t->x.size();
  // Remembers each event's nominal bin for the weight templates, which change how much an event
  // counts but not where it lies.
  std::vector<std::size_t> bins(n);
  std::vector<double> nominal(n_bins, 0.0);
  for (std::size_t e = 0; e < n; ++e) {
    auto k = bin_of(t->x[e], "nominal");
    KR_TRY(k);
    bins[e] = *k;
    nominal[*k] += weight_at(*t, e);
  }
  auto total = nominal_total(src, ctx, *t);
  KR_TRY(total);

  BuiltPdf built;
  built.observable = rec.observable;
  built.params = t->weight_shape_names;
  std::vector<pdf::HistogramSystematic> templates;
  auto weight_shape = [&](std::span<const double> d, std::span<const double> u, interp::HistoSysInterpCode code) {
    pdf::HistogramSystematic s{std::vector<double>(n_bins, 0.0), std::vector<double>(n_bins, 0.0), code};
    for (std::size_t e = 0; e < n; ++e) {
      // An event of weight 2 in bin 3 with an up factor of 1.1 adds 2.2 to bin 3 of the up
      // template.
      s.up[bins[e]] += weight_at(*t, e) * u[e];
      s.down[bins[e]] += weight_at(*t, e) * d[e];
    }
    templates.push_back(std::move(s));
  };
  KR_TRY(weight_systematics(src, ctx, *t, *total, built, weight_shape));
  auto shift_shape = [&](const std::string& param, std::span<const double> vd, std::span<const double> vu,
                         interp::HistoSysInterpCode code) -> Compiled<void> {
    pdf::HistogramSystematic s{std::vector<double>(n_bins, 0.0), std::vector<double>(n_bins, 0.0), code};
    for (std::size_t e = 0; e < n; ++e) {
      // Here the event keeps its nominal weight and changes bins: with edges 0, 1, 2 an event at
      // 0.9 whose up value is 1.05 moves from bin 0 to bin 1. A shifted value that is NaN or below
      // the first edge refuses the whole density.
      auto ku = bin_of(vu[e], "horizontal systematic '" + param + "'/up");
      KR_TRY(ku);
      auto kd = bin_of(vd[e], "horizontal systematic '" + param + "'/down");
      KR_TRY(kd);
      s.up[*ku] += weight_at(*t, e);
      s.down[*kd] += weight_at(*t, e);
    }
    templates.push_back(std::move(s));
    return {};
  };
  KR_TRY(horizontal_systematics(src, ctx, *t, built, shift_shape));
  const double pseudo = rec.pseudo_count.value_or(0.0);
  // Yield-only weight systematics create no template, so such a process gets the fixed histogram
  // and carries its systematics in extra_modifiers.
  if (!templates.empty()) {
    auto made = pdf::MorphingHistogramPdf::create(rec.observable, edges, std::move(nominal), std::move(templates), pseudo);
    if (!made) return refuse(made.error());
    built.pdf = std::make_shared<const pdf::MorphingHistogramPdf>(std::move(*made));
  } else {
    auto made = pdf::HistogramPdf::from_edges_and_contents(rec.observable, edges, std::move(nominal), pseudo);
    if (!made) return refuse(made.error());
    built.pdf = std::make_shared<const pdf::HistogramPdf>(std::move(*made));
  }
  return built;
}

Compiled<BuiltPdf> build_kde_from_tree(const spec::KdeFromTreePdfSpec& rec, const ProcessContext& ctx) {
  const TreeSource src{"kde_from_tree", "KDE",        rec.observable,         rec.source,
                       rec.max_events,  rec.weight_systematics, rec.horizontal_systematics, nullptr};
  auto t = load_training(src, ctx);
  KR_TRY(t);
  // The KDE constructors below take a weight vector, so an unweighted sample gets explicit ones.
  // This has to precede the reference to *t->w.
  if (!t->w) t->w = std::vector<double>(t->x.size(), 1.0);
  auto total = nominal_total(src, ctx, *t);
  KR_TRY(total);
  const std::vector<double>& w = *t->w;
  // Taken now because t->x is moved into the density further down; the callbacks also size their
  // vectors by it.
  const std::size_t n = t->x.size();

  BuiltPdf built;
  built.observable = rec.observable;
  built.params = t->weight_shape_names;
  std::vector<pdf::HistogramSystematic> weight_sys;
  auto weight_shape = [&](std::span<const double> d, std::span<const double> u, interp::HistoSysInterpCode code) {
    pdf::HistogramSystematic s{std::vector<double>(n), std::vector<double>(n), code};
    for (std::size_t e = 0; e < n; ++e) {
      // Unlike the histogram templates these are not summed: each event keeps its own varied
      // weight, so the vectors stay aligned with t->x.
      s.down[e] = w[e] * d[e];
      s.up[e] = w[e] * u[e];
    }
    weight_sys.push_back(std::move(s));
  };
  KR_TRY(weight_systematics(src, ctx, *t, *total, built, weight_shape));
  std::vector<pdf::HistogramSystematic> center_sys;
  // The parameter name is needed only for the histogram's refusal messages. The shifted values are
  // used directly as varied kernel centres, one per event.
  auto shift_shape = [&](const std::string&, std::span<const double> vd, std::span<const double> vu,
                         interp::HistoSysInterpCode code) -> Compiled<void> {
    center_sys.push_back(pdf::HistogramSystematic{std::vector<double>(vd.begin(), vd.end()),
                                                  std::vector<double>(vu.begin(), vu.end()), code});
    return {};
  };
  KR_TRY(horizontal_systematics(src, ctx, *t, built, shift_shape));
  const auto [low, high] = t->bounds;
  // Horizontal shifts are tested first because that density takes both kinds of variation. Testing
  // weight_sys first would drop the centre shifts of a process that has both.
  if (!center_sys.empty()) {
    auto made = pdf::HorizontalMorphingKdePdf::create(rec.observable, std::move(t->x), w, std::move(weight_sys),
                                                      std::move(center_sys), low, high, rec.bandwidth);
    if (!made) return refuse(made.error());
    built.pdf = std::make_shared<const pdf::HorizontalMorphingKdePdf>(std::move(*made));
  } else if (!weight_sys.empty()) {
    auto made = pdf::MorphingKdePdf::create(rec.observable, std::move(t->x), w, std::move(weight_sys), low, high,
                                            rec.bandwidth);
    if (!made) return refuse(made.error());
    built.pdf = std::make_shared<const pdf::MorphingKdePdf>(std::move(*made));
  } else {
    // Reached when nothing varies the shape; any yield modifiers already collected in `built` are
    // still returned with the fixed density.
    auto made = pdf::KdePdf::from_samples(rec.observable, std::move(t->x), w, low, high, rec.bandwidth);
    if (!made) return refuse(made.error());
    built.pdf = std::make_shared<const pdf::KdePdf>(std::move(*made));
  }
  return built;
}

}  // namespace kr::unbinned::model::detail
