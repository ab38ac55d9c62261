/*
 * Evaluates and samples a binned density whose bin masses shift with one parameter per systematic.
 * create validates the templates once, so the later code can index them without checks.
 * Evaluation, gradient and sampling then pass their parameters through masses_and_total, which
 * rebuilds the masses and their sum on each call; no result that depends on the parameters is kept
 * in the object. The log density of an event is the log of its bin's share of the total minus the
 * log of the bin width, while sampling turns the same shares into a cumulative table.
 */
#include "unbinned/pdf/morphing_histogram.hpp"

#include <algorithm>
#include <cmath>

#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "unbinned/pdf/histogram.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {
constexpr std::string_view kType = "MorphingHistogramPdf";

Error invalid(std::string text) { return Error::validation("MorphingHistogramPdf " + std::move(text)); }

// Zero passes, so empty bins are accepted; NaN and infinities do not.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }
}  // namespace

// The bin count n comes from the edges, and the nominal, down and up templates must all match it.
Result<MorphingHistogramPdf> MorphingHistogramPdf::create(std::string observable, std::vector<double> bin_edges,
                                                          std::vector<double> nominal_bin_content,
                                                          std::vector<HistogramSystematic> systematics,
                                                          double pseudo_count) {
  if (bin_edges.size() < 2)
    return fail(invalid("requires at least 2 bin edges, got " + std::to_string(bin_edges.size())));
  const std::size_t n = bin_edges.size() - 1;
  if (nominal_bin_content.size() != n)
    return fail(invalid("nominal_bin_content length mismatch: expected " + std::to_string(n) + ", got " +
                        std::to_string(nominal_bin_content.size())));
  if (systematics.empty()) return fail(invalid("requires at least one systematic (n_params > 0)"));
  if (!finite_non_negative(pseudo_count))
    return fail(invalid("pseudo_count must be finite and >=0, got " + plain_float(pseudo_count)));
  // Runs to n inclusive because n bins have n + 1 edges. Strict ordering rules out bins of zero
  // width, whose log would be -inf.
  for (std::size_t j = 0; j <= n; ++j) {
    if (!std::isfinite(bin_edges[j]))
      return fail(invalid("bin_edges[" + std::to_string(j) + "] must be finite, got " + plain_float(bin_edges[j])));
    if (j > 0 && !(bin_edges[j] > bin_edges[j - 1])) return fail(invalid("bin edges must be strictly increasing"));
  }
  for (std::size_t k = 0; k < n; ++k)
    if (!finite_non_negative(nominal_bin_content[k]))
      return fail(invalid("nominal_bin_content[" + std::to_string(k) + "] must be finite and >=0, got " +
                          plain_float(nominal_bin_content[k])));
  for (std::size_t s = 0; s < systematics.size(); ++s) {
    const auto& sys = systematics[s];
    const std::string at = "systematic[" + std::to_string(s) + "]";
    if (sys.down.size() != n || sys.up.size() != n)
      return fail(invalid(at + " length mismatch: expected " + std::to_string(n) + " bins, got down=" +
                          std::to_string(sys.down.size()) + " up=" + std::to_string(sys.up.size())));
    // Pairs each name with a pointer, so both templates go through one check without being copied
    // and the error can say which one failed.
    for (const auto& [name, values] : {std::pair<const char*, const std::vector<double>*>{"down", &sys.down},
                                       std::pair<const char*, const std::vector<double>*>{"up", &sys.up}})
      for (std::size_t k = 0; k < n; ++k)
        if (!finite_non_negative((*values)[k]))
          return fail(invalid(at + "." + name + "[" + std::to_string(k) + "] must be finite and >=0, got " +
                              plain_float((*values)[k])));
  }
  MorphingHistogramPdf pdf(std::move(observable));
  pdf.log_widths_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double w = bin_edges[k + 1] - bin_edges[k];
    // Finite edges can still give an infinite width: from -1e308 to 1e308 the difference
    // overflows.
    if (!(std::isfinite(w) && w > 0.0))
      return fail(invalid("bin width must be finite and >0, got width=" + plain_float(w) + " for bin " +
                          std::to_string(k)));
    pdf.log_widths_[k] = std::log(w);
  }
  // The vectors are moved only now, after the last check and the widths have read them.
  pdf.edges_ = std::move(bin_edges);
  pdf.nominal_ = std::move(nominal_bin_content);
  pdf.systematics_ = std::move(systematics);
  pdf.pseudo_count_ = pseudo_count;
  return pdf;
}

// Each bin starts from its nominal content and adds one independent shift per systematic. When
// `deriv` is given it receives d m_k / d params[j] at k * s_count + j; a null pointer skips that
// work.
Result<std::pair<std::vector<double>, double>> MorphingHistogramPdf::masses_and_total(
    std::span<const double> params, std::vector<double>* deriv) const {
  const std::size_t s_count = systematics_.size();
  if (params.size() != s_count)
    return fail(invalid("params length mismatch: expected " + std::to_string(s_count) + ", got " +
                        std::to_string(params.size())));
  const std::size_t n = nominal_.size();
  std::vector<double> m(n);
  if (deriv) deriv->assign(n * s_count, 0.0);
  double total = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    // The pseudo count goes into nominal, down and up alike, so it lifts empty bins without
    // altering the differences between the templates.
    const double base = nominal_[k] + pseudo_count_;
    double mk = base;
    for (std::size_t j = 0; j < s_count; ++j) {
      const auto& sys = systematics_[j];
      auto v = interp::histosys_interp(sys.code, params[j], sys.down[k] + pseudo_count_, base, sys.up[k] + pseudo_count_);
      KR_TRY(v);
      // The interpolated value already contains the base, so only its excess is added. With base
      // 10 and two systematics giving 12 and 9, the mass is 10 + 2 - 1 = 11. Adding whole values
      // would count the base several times.
      mk += v->first - base;
      // The shifts are additive and the base is constant, so the interpolation's own slope is the
      // complete derivative for this parameter.
      if (deriv) (*deriv)[k * s_count + j] = v->second;
    }
    // Must come before the floor: NaN fails the comparison mk <= 0 and would slip through, and
    // -inf would be silently replaced.
    if (!std::isfinite(mk)) return fail(invalid("interpolated mass is not finite (bin " + std::to_string(k) + ")"));
    // Several downward shifts together can exceed the content: base 1 with two systematics at 0.2
    // gives 1 - 0.8 - 0.8 = -0.6. The floor keeps the log finite, and since it is a constant the
    // bin's whole derivative row is cleared to match.
    if (mk <= 0.0) {
      mk = kMinPositive;
      if (deriv) std::fill_n(deriv->begin() + k * s_count, s_count, 0.0);
    }
    m[k] = mk;
    total += mk;
  }
  // The floor makes every mass positive, but finite masses can still overflow in the sum.
  if (!(std::isfinite(total) && total > 0.0))
    return fail(invalid("total mass must be finite and >0, got " + plain_float(total)));
  return std::pair<std::vector<double>, double>{std::move(m), total};
}

Result<std::span<const double>> MorphingHistogramPdf::column_on_support(const EventStore& events) const {
  return fixed_support_column(kType, observable(), edges_.front(), edges_.back(), events);
}

// Keeps the order of x, so entry i belongs to event i; the first value that has no bin ends the
// lookup with its error.
Result<std::vector<std::size_t>> MorphingHistogramPdf::bins_of(std::span<const double> x) const {
  std::vector<std::size_t> bins(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    auto k = histogram_bin(kType, edges_, x[i]);
    KR_TRY(k);
    bins[i] = *k;
  }
  return bins;
}

// Everything that can fail runs before the loop, so `out` is untouched on an error.
Result<void> MorphingHistogramPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                                  std::span<double> out) const {
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  auto x = column_on_support(events);
  KR_TRY(x);
  auto mt = masses_and_total(params);
  KR_TRY(mt);
  auto bins = bins_of(*x);
  KR_TRY(bins);
  // Taken once because all events share the total. With masses 3 and 1 and a width of 2, an event
  // in bin 0 gets ln(3 / 4 / 2) = -0.981.
  const double ln_t = std::log(mt->second);
  for (std::size_t i = 0; i < bins->size(); ++i) {
    const std::size_t k = (*bins)[i];
    out[i] = (std::log(mt->first[k]) - ln_t) - log_widths_[k];
  }
  return {};
}

// out_grad holds one row per event, with the derivative for parameter j at i * s_count + j. As in
// log_prob_batch, neither output is written before the last possible error.
Result<void> MorphingHistogramPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                                       std::span<double> out_logp, std::span<double> out_grad) const {
  const std::size_t s_count = systematics_.size();
  if (auto ok = check_length(kType, "out_logp", events.n_events(), out_logp.size()); !ok) return ok;
  if (params.size() != s_count)
    return fail(invalid("params length mismatch: expected " + std::to_string(s_count) + ", got " +
                        std::to_string(params.size())));
  if (auto ok = check_length(kType, "out_grad", events.n_events() * s_count, out_grad.size()); !ok) return ok;
  auto x = column_on_support(events);
  KR_TRY(x);
  std::vector<double> d;
  auto mt = masses_and_total(params, &d);
  KR_TRY(mt);
  auto bins = bins_of(*x);
  KR_TRY(bins);
  const auto& m = mt->first;
  const double total = mt->second;
  const double ln_t = std::log(total);
  // dt is the derivative of the total, summed over all bins, because a parameter that moves one
  // bin also changes the normalisation of the others. Floored bins add nothing, their rows being
  // zero.
  std::vector<double> dt(s_count, 0.0);
  for (std::size_t k = 0; k < m.size(); ++k)
    for (std::size_t j = 0; j < s_count; ++j) dt[j] += d[k * s_count + j];
  const double inv_t = 1.0 / total;
  for (std::size_t i = 0; i < bins->size(); ++i) {
    const std::size_t k = (*bins)[i];
    out_logp[i] = (std::log(m[k]) - ln_t) - log_widths_[k];
    const double inv_m = 1.0 / m[k];
    // The width does not depend on the parameters and drops out. For masses 3 and 1 with
    // derivatives 1 and 0, bin 0 gets 1/3 - 1/4 = 0.083 and bin 1 gets 0 - 1/4 = -0.25; weighted
    // by the shares 0.75 and 0.25 they cancel, as they must for a normalised density.
    for (std::size_t j = 0; j < s_count; ++j) out_grad[i * s_count + j] = d[k * s_count + j] * inv_m - dt[j] * inv_t;
  }
  return {};
}

Result<EventStore> MorphingHistogramPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                                Support support, kr::platform::ChaCha12Rng& rng) const {
  // Guards the support.front() call below, which needs an entry to read.
  if (support.size() != 1)
    return fail(invalid("expects 1D support, got " + std::to_string(support.size()) + " dims"));
  const auto [low, high] = support.front();
  KR_TRY(check_fixed_support(kType, "support", edges_.front(), edges_.back(), low, high));
  auto mt = masses_and_total(params);
  KR_TRY(mt);
  const std::size_t n = mt->first.size();
  std::vector<double> cdf(n);
  double run = 0.0;
  // Accumulates shares rather than raw masses, so masses 3 and 1 give {0.75, 1}.
  for (std::size_t k = 0; k < n; ++k) {
    run += mt->first[k] / mt->second;
    cdf[k] = run;
  }
  // Rounding can leave the running sum slightly off 1; pinning the last entry makes the table
  // cover the full probability range.
  cdf[n - 1] = 1.0;
  return sample_store(low, high, draw_from_bins(edges_, cdf, low, high, n_events, rng));
}

}  // namespace kr::unbinned::pdf
