// The Hessian of the binned negative log-likelihood in closed form, over the prepared
// layout (model_layout.hpp).
//
// Each sample bin's yield is a product of factors, nu = b * S_1 * ... * S_K * q_1 * ... *
// q_L: b the nominal plus the HistoSys shifts (a sum of functions of one parameter
// each), S_k the scalar factors (NormFactor, Lumi, NormSys; one parameter each) and q_l
// the per-bin factors (StatError, ShapeSys, ShapeFactor; linear in one parameter). Its
// second derivatives are those of a product,
//   d2 nu = sum_t d2 u_t prod_{r != t} u_r + sum_{t != s} du_t du_s^T prod_{r != t, s} u_r,
// the products of the other factors formed from prefix and suffix products (no
// division: a zero factor is harmless). A main bin's Poisson term nu - n ln nu adds
//   (n / nu^2) g g^T + (1 - n / nu) d2 nu,  g = d nu (summed over the bin's samples),
// the auxiliary Poisson terms of the ShapeSys gammas o / gamma^2, the Gamma constraints
// tau / x^2 and the Gaussian ones 1 / sigma^2.
//
// The floors follow the gradient: a yield (or auxiliary rate, or Gamma argument) below
// 1e-10 contributes nothing, one at 1e-10 contributes its derivatives. On a piecewise
// interpolation (NormSys code 1 and the linear form, HistoSys code 0 and the outer parts
// of codes 2 and 4p) the derivatives are those of the piece the value takes: alpha >= 0
// reads the upper piece of code 1 and code 0, |alpha| <= 1 the inner piece of code 2 and
// |alpha| < 1 that of code 4 (NormSys) and |alpha| <= 1 that of code 4p (HistoSys), as
// the value does at the knot itself.
//
// The terms are summed in one fixed order on the calling thread, so the matrix is the
// same whatever the pool does.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/try.hpp"
#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"
#include "models/histfactory/model_layout.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::models::histfactory {

namespace {

using detail::LayoutScalar;
using detail::LayoutShift;

// First and second derivative of a factor with respect to its parameter.
struct Slopes {
  double d1;
  double d2;
};

// d alpha / d theta and d2 alpha / d theta2 of the transform a NormSys reads.
Slopes alpha_slopes(const LayoutScalar& s, double theta) noexcept {
  switch (s.alpha) {
    case LayoutScalar::kGamma:
      return {1.0 / s.r, 0.0};
    case LayoutScalar::kLogNormal: {
      const double e = std::exp(theta * s.ln_1r) / s.r;
      return {s.ln_1r * e, s.ln_1r * s.ln_1r * e};
    }
    default:
      return {1.0, 0.0};
  }
}

double alpha_of(const LayoutScalar& s, double theta) noexcept {
  switch (s.alpha) {
    case LayoutScalar::kGamma: return (theta - 1.0) * (1.0 / s.r);
    case LayoutScalar::kLogNormal: return (std::exp(s.ln_1r * theta) - 1.0) * (1.0 / s.r);
    default: return theta;
  }
}

// Derivatives of a scalar factor of value v at theta, by the branch rules of the value.
Slopes scalar_slopes(const LayoutScalar& s, double theta, double v) noexcept {
  if (s.kind == LayoutScalar::kPlain) return {1.0, 0.0};
  const double alpha = alpha_of(s, theta);
  double dv = 0.0, d2v = 0.0;
  switch (s.kind) {
    case LayoutScalar::kLinear:
      dv = alpha >= 0.0 ? s.hi - 1.0 : 1.0 - s.lo;
      break;
    case LayoutScalar::kCode1: {
      const double k = alpha >= 0.0 ? s.ln_hi : -s.ln_lo;
      dv = k * v;
      d2v = k * k * v;
      break;
    }
    default: {
      if (std::fabs(alpha) < 1.0) {
        const double* a = s.co;
        const double a2 = alpha * alpha, a3 = a2 * alpha, a4 = a2 * a2, a5 = a4 * alpha;
        dv = a[0] + 2.0 * a[1] * alpha + 3.0 * a[2] * a2 + 4.0 * a[3] * a3 + 5.0 * a[4] * a4 + 6.0 * a[5] * a5;
        d2v = 2.0 * a[1] + 6.0 * a[2] * alpha + 12.0 * a[3] * a2 + 20.0 * a[4] * a3 + 30.0 * a[5] * a4;
      } else {
        const double k = (alpha >= 0.0 ? 1.0 : -1.0) * (alpha >= 0.0 ? s.ln_hi : s.ln_lo);
        dv = k * v;
        d2v = k * k * v;
      }
    }
  }
  const Slopes a = alpha_slopes(s, theta);
  return {dv * a.d1, d2v * a.d1 * a.d1 + dv * a.d2};
}

// d shift / d alpha = D / 2 + c1 E and d2 shift / d alpha2 = c2 E for the shift's code.
void shift_coefficients(const LayoutShift& h, double alpha, double& c1, double& c2) noexcept {
  switch (h.code) {
    case LayoutShift::kCode0:
      c1 = alpha >= 0.0 ? 0.5 : -0.5;
      c2 = 0.0;
      return;
    case LayoutShift::kCode2:
      if (std::fabs(alpha) <= 1.0) {
        c1 = alpha;
        c2 = 1.0;
      } else {
        c1 = alpha > 1.0 ? 1.0 : -1.0;
        c2 = 0.0;
      }
      return;
    default:
      if (alpha > 1.0 || alpha < -1.0) {
        c1 = alpha > 1.0 ? 0.5 : -0.5;
        c2 = 0.0;
        return;
      }
      const double a2 = alpha * alpha;
      c1 = 0.0625 * (alpha * (30.0 + a2 * (-40.0 + 18.0 * a2)));
      c2 = 0.0625 * (30.0 + a2 * (-120.0 + 90.0 * a2));
  }
}

// One derivative entry of a factor: its parameter and d, d2 of the factor by it.
struct Entry {
  std::uint64_t param;
  double d1;
  double d2;
};

// The factors of one sample bin: values u_t, entries [first_t, first_{t+1}).
struct Factors {
  std::vector<double> u;
  std::vector<std::uint32_t> first;
  std::vector<Entry> entries;
  std::vector<double> prefix, suffix;
  std::vector<double> weighted;  // per entry: w d1
  void clear() {
    u.clear();
    first.clear();
    entries.clear();
  }
  void open(double value) {
    u.push_back(value);
    first.push_back(static_cast<std::uint32_t>(entries.size()));
  }
};

}  // namespace

namespace detail {

namespace {

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}

// The arrow shape of a layout's Hessian. A parameter that is only ever a per-bin factor is
// local, and the per-bin parameters of one main bin share a block (joined over every bin
// they act on). A parameter that is a scalar factor or a shift in the bins of one channel
// only (a channel's own systematic) is in the border of that channel's group, with the
// blocks of the channel's bins; one that acts on more than one channel is global, and so
// are the borders of a channel that one block joins to another (that block would couple
// with both borders). One that the layout never reads has a block of its own (only its
// constraint reaches it).
std::optional<core::ArrowMatrix> arrow_of_layout(const Layout& L, std::size_t n) {
  constexpr std::uint32_t kNone = 0xffffffffu, kMany = 0xfffffffeu;
  auto meet = [](std::uint32_t& at, std::uint32_t channel) { at = at == kNone || at == channel ? channel : kMany; };
  // Per parameter: the channel its scalar factors and shifts act in (kMany: several).
  std::vector<std::uint32_t> channel_of(n, kNone);
  std::vector<char> global(n, 0);
  for (std::uint32_t c = 0; c < L.channels.size(); ++c) {
    const auto& ch = L.channels[c];
    for (std::uint32_t si = ch.sample_begin; si < ch.sample_end; ++si) {
      const auto& s = L.samples[si];
      for (std::uint32_t k = s.scalar_begin; k < s.scalar_end; ++k) {
        if (L.scalars[k].param >= n) return std::nullopt;
        global[L.scalars[k].param] = 1;
        meet(channel_of[L.scalars[k].param], c);
      }
      for (std::uint32_t h = s.shift_begin; h < s.shift_end; ++h) {
        if (L.shifts[h].param >= n) return std::nullopt;
        global[L.shifts[h].param] = 1;
        meet(channel_of[L.shifts[h].param], c);
      }
    }
  }
  // The per-bin parameters of each main bin, with the channel of the bin.
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  auto for_each_per_bin = [&](auto&& visit) {
    for (std::uint32_t c = 0; c < L.channels.size(); ++c) {
      const auto& ch = L.channels[c];
      for (std::uint32_t i = 0; i < ch.bins; ++i) {
        std::size_t first = n;
        for (std::uint32_t si = ch.sample_begin; si < ch.sample_end; ++si) {
          const auto& s = L.samples[si];
          if (i >= s.bins) continue;
          for (std::uint32_t p = s.per_bin_begin; p < s.per_bin_end; ++p) {
            const auto& pb = L.per_bin[p];
            if (i < pb.n && !visit(pb.p[i], c, first)) return false;
          }
        }
      }
    }
    return true;
  };
  // A per-bin factor of a parameter that also scales or shifts acts in its channel too.
  std::vector<std::uint32_t> local_channel(n, kNone);
  const bool joined = for_each_per_bin([&](std::size_t q, std::uint32_t c, std::size_t& first) {
    if (q >= n) return false;
    if (global[q]) {
      meet(channel_of[q], c);
      return true;
    }
    meet(local_channel[q], c);
    if (first == n) {
      first = q;
    } else {
      parent[find_root(parent, q)] = find_root(parent, first);
    }
    return true;
  });
  if (!joined) return std::nullopt;
  // The channel of each block (at its root), and the channels whose borders a block joins.
  std::vector<std::uint32_t> block_channel(n, kNone);
  for (std::size_t i = 0; i < n; ++i) {
    if (!global[i] && local_channel[i] != kNone) meet(block_channel[find_root(parent, i)], local_channel[i]);
  }
  std::vector<char> joined_channel(L.channels.size(), 0);
  for_each_per_bin([&](std::size_t q, std::uint32_t c, std::size_t&) {
    if (!global[q] && block_channel[find_root(parent, q)] == kMany) joined_channel[c] = 1;
    return true;
  });
  auto border_of = [&](std::size_t i) {
    const std::uint32_t c = channel_of[i];
    return c < L.channels.size() && !joined_channel[c] ? c : kNone;
  };
  std::vector<std::size_t> globals;
  std::vector<std::vector<std::size_t>> blocks;
  std::vector<core::ArrowMatrix::Group> groups;
  std::vector<std::uint32_t> group_of_channel(L.channels.size(), kNone);
  for (std::size_t i = 0; i < n; ++i) {
    if (!global[i]) continue;
    const std::uint32_t c = border_of(i);
    if (c == kNone) {
      globals.push_back(i);
      continue;
    }
    if (group_of_channel[c] == kNone) {
      group_of_channel[c] = static_cast<std::uint32_t>(groups.size());
      groups.emplace_back();
    }
    groups[group_of_channel[c]].border.push_back(i);
  }
  std::vector<std::size_t> block_of_root(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (global[i]) continue;
    const std::size_t r = find_root(parent, i);
    if (block_of_root[r] == n) {
      block_of_root[r] = blocks.size();
      const std::uint32_t c = block_channel[r];
      if (c < L.channels.size() && group_of_channel[c] != kNone) groups[group_of_channel[c]].blocks.push_back(blocks.size());
      blocks.emplace_back();
    }
    blocks[block_of_root[r]].push_back(i);
  }
  return core::ArrowMatrix::with_shape(n, std::move(globals), std::move(blocks), std::move(groups));
}

}  // namespace

// H, dense (column-major) or in the arrow shape, with a sparse accumulator of one bin's
// gradient. Both stores receive the same additions in the same order, so their entries
// agree bit for bit.
//
// The bins' outer products w2 g g^T dominate the assembly where many systematics act on
// every bin: among the parameters that act through scalar factors or shifts (the arrow's
// globals) every pair of a bin is a term. Their part is gathered over consecutive bins
// that share one list of such parameters and added once per run of bins as the matrix
// product G diag(w2) G^T (its upper triangle, mirrored), not pair by pair and bin by bin;
// the pairs with a per-bin parameter are added as they come.
struct HessianSink {
  // Bins gathered at most before their product is added (G is m x kBatch).
  static constexpr std::size_t kBatch = 256;

  std::size_t n = 0;
  std::vector<double> h;
  std::optional<core::ArrowMatrix> arrow;
  std::vector<double> g;            // d nu / d x of the current main bin
  std::vector<std::uint64_t> used;  // parameters with a g entry
  std::vector<char> in_use;
  std::vector<char> global;  // per parameter: acts through a scalar factor or a shift

  std::vector<std::uint64_t> run;        // the global parameters of the gathered bins
  std::vector<double> run_g, run_w2;     // their gradients (one column per bin) and weights
  std::vector<double> product;           // G diag(w2) G^T of the run
  std::vector<std::uint64_t> bin_globals, bin_locals;

  bool want_arrow = false;
  std::vector<double*> diagonal;  // per parameter: where H(i, i) is stored
  // Per parameter: its place among the arrow's globals, or kNotGlobal. The pairs that have
  // a global are written through it, without the arrow's case analysis.
  static constexpr std::uint32_t kNotGlobal = 0xffffffffu;
  std::vector<std::uint32_t> global_place;

  // The zero matrix of the model's shape: dense, or in the arrow shape of the layout when
  // `want_arrow` is set (a Computation error where that shape does not hold).
  Result<void> open(const Layout& L, std::size_t n_) {
    n = n_;
    g.assign(n, 0.0);
    in_use.assign(n, 0);
    global.assign(n, 0);
    for (const auto& sc : L.scalars) {
      if (sc.param < n) global[sc.param] = 1;
    }
    for (const auto& sh : L.shifts) {
      if (sh.param < n) global[sh.param] = 1;
    }
    run.clear();
    run_g.clear();
    run_w2.clear();
    diagonal.resize(n);
    if (!want_arrow) {
      h.assign(n * n, 0.0);
      for (std::size_t i = 0; i < n; ++i) diagonal[i] = &h[i * n + i];
      return {};
    }
    arrow = arrow_of_layout(L, n);
    if (!arrow) return fail(Error::computation("the Hessian is not of the arrow shape"));
    global_place.assign(n, kNotGlobal);
    for (std::size_t i = 0; i < n; ++i) {
      diagonal[i] = arrow->entry(i, i);
      if (arrow->is_global(i)) global_place[i] = arrow->global_place(i);
    }
    return {};
  }
  // Where (a, b) is stored when a or b is global, else null.
  double* global_entry(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint32_t pa = global_place[a], pb = global_place[b];
    if (pb != kNotGlobal) return pa != kNotGlobal ? arrow->global_column(b) + pa : arrow->coupling_row(a) + pb;
    return pa != kNotGlobal ? arrow->coupling_row(b) + pa : nullptr;
  }
  void add(std::uint64_t a, std::uint64_t b, double v) noexcept {
    if (arrow) {
      double* e = global_entry(a, b);
      *(e ? e : arrow->entry(a, b)) += v;
    } else {
      h[b * n + a] += v;
    }
  }
  // H(a, a) += v through the place of each diagonal entry, found once.
  void add_diagonal(std::uint64_t a, double v) noexcept { *diagonal[a] += v; }
  void add_pair(std::uint64_t a, std::uint64_t b, double v) noexcept {
    if (arrow) {
      const bool ga = global_place[a] != kNotGlobal, gb = global_place[b] != kNotGlobal;
      // A pair of a global parameter and one that is not is stored once.
      if (ga != gb) {
        *global_entry(a, b) += v;
        return;
      }
      if (ga) {
        double* ab = global_entry(a, b);
        *ab += v;
        *(a == b ? ab : global_entry(b, a)) += v;
        return;
      }
      double* ab = arrow->entry(a, b);
      double* ba = arrow->entry(b, a);
      *ab += v;
      if (ba != ab || a == b) *ba += v;
    } else {
      h[b * n + a] += v;
      h[a * n + b] += v;
    }
  }
  void add_grad(std::uint64_t a, double v) {
    if (!in_use[a]) {
      in_use[a] = 1;
      used.push_back(a);
    }
    g[a] += v;
  }
  // (w2 g g^T) of the bin, then the accumulator emptied (flush_bin).
  void flush(double w2);
  // The bin's globals (bin_globals, their g) into the run of bins, whose product is added
  // where the run ends.
  void gather(double w2) { gather_values(bin_globals, nullptr, w2); }
  // The same with the globals' gradient entries given (values, in the list's order) instead
  // of read from g.
  void gather_values(std::span<const std::uint64_t> globals, const double* values, double w2) {
    if (!std::equal(globals.begin(), globals.end(), run.begin(), run.end()) || run_w2.size() == kBatch) {
      add_run();
      run.assign(globals.begin(), globals.end());
    }
    for (std::size_t k = 0; k < run.size(); ++k) run_g.push_back(values ? values[k] : g[run[k]]);
    run_w2.push_back(w2);
  }
  // The gathered bins' G diag(w2) G^T added, and the gathering emptied; called once more
  // after the last bin.
  void add_run() {
    const auto m = static_cast<Eigen::Index>(run.size());
    const auto bins = static_cast<Eigen::Index>(run_w2.size());
    if (bins > 0) {
      const Eigen::Map<const Eigen::MatrixXd> G(run_g.data(), m, bins);
      const Eigen::Map<const Eigen::VectorXd> w(run_w2.data(), bins);
      product.resize(static_cast<std::size_t>(m * m));
      Eigen::Map<Eigen::MatrixXd> P(product.data(), m, m);
      P.triangularView<Eigen::Upper>() = (G * w.asDiagonal()) * G.transpose();
      const bool all_global = arrow && std::all_of(run.begin(), run.end(), [&](std::uint64_t a) {
        return global_place[a] != kNotGlobal;
      });
      // Among the globals (the common case) each column is found once.
      for (Eigen::Index j = 0; all_global && j < m; ++j) {
        double* column = arrow->global_column(run[j]);
        const std::uint32_t pj = global_place[run[j]];
        column[pj] += P(j, j);
        for (Eigen::Index i = 0; i < j; ++i) {
          const double v = P(i, j);
          column[global_place[run[i]]] += v;
          arrow->global_column(run[i])[pj] += v;
        }
      }
      for (Eigen::Index j = 0; !all_global && j < m; ++j) {
        add(run[j], run[j], P(j, j));
        for (Eigen::Index i = 0; i < j; ++i) add_pair(run[i], run[j], P(i, j));
      }
    }
    run_g.clear();
    run_w2.clear();
  }
};

// (w2 g g^T) of the bin gathered in `s` (g, used, in_use, bin_globals, bin_locals, add,
// add_pair, gather), into the matrix of `m`, then s's accumulator emptied. The pairs with a
// parameter that acts through no scalar factor or shift (a local one) are added as they
// come; the bin's other parameters are gathered (s.gather).
template <class S>
void flush_bin(S& s, HessianSink& m, double w2) {
  if (w2 != 0.0) {
    s.bin_globals.clear();
    s.bin_locals.clear();
    for (std::uint64_t a : s.used) (m.global[a] ? s.bin_globals : s.bin_locals).push_back(a);
    for (std::size_t p = 0; p < s.bin_locals.size(); ++p) {
      const std::uint64_t a = s.bin_locals[p];
      const double ga = w2 * s.g[a];
      s.add(a, a, ga * s.g[a]);
      for (std::size_t q = p + 1; q < s.bin_locals.size(); ++q) s.add_pair(a, s.bin_locals[q], ga * s.g[s.bin_locals[q]]);
      if (m.arrow && m.global_place[a] == HessianSink::kNotGlobal) {
        // a's row against the globals, the others (a channel's border) as they come.
        double* row = m.arrow->coupling_row(a);
        for (std::uint64_t b : s.bin_globals) {
          const std::uint32_t pb = m.global_place[b];
          if (pb != HessianSink::kNotGlobal) {
            row[pb] += ga * s.g[b];
          } else {
            s.add_pair(a, b, ga * s.g[b]);
          }
        }
        continue;
      }
      for (std::uint64_t b : s.bin_globals) s.add_pair(a, b, ga * s.g[b]);
    }
    if (!s.bin_globals.empty()) s.gather(w2);
  }
  for (std::uint64_t a : s.used) {
    s.g[a] = 0.0;
    s.in_use[a] = 0;
  }
  s.used.clear();
}

inline void HessianSink::flush(double w2) { flush_bin(*this, *this, w2); }

// The sink of one range of channels formed beside the others (hessian_terms): its own bin
// accumulator; the pairs with a local parameter (a channel's own, which no other range
// reaches) written into the shared matrix as they come; every addition among the other
// parameters, and each bin's gathering of them, kept in order for the caller to replay into
// the matrix after the ranges before it, as one pass makes them.
struct RangeSink {
  HessianSink& m;
  std::vector<double> g;
  std::vector<std::uint64_t> used;
  std::vector<char> in_use;
  std::vector<std::uint64_t> bin_globals, bin_locals;
  // An addition kept: H(a, a) += v (b = kDiagonal), a bin's gathering (b = kGather: its
  // globals and values from gathered_at[a], v = w2), else the pair (a, b).
  static constexpr std::uint32_t kDiagonal = 0xffffffffu, kGather = 0xfffffffeu;
  struct Op {
    std::uint32_t a, b;
    double v;
  };
  std::vector<Op> ops;
  // Per gathering: where its list of globals starts in `gathered` (a list equal to the one
  // before is not kept again) and where its entries of g start in `gathered_values`.
  std::vector<std::uint64_t> gathered;
  std::vector<double> gathered_values;
  std::vector<std::pair<std::size_t, std::size_t>> gathered_at;

  explicit RangeSink(HessianSink& main) : m(main), g(main.n, 0.0), in_use(main.n, 0) {}
  void add_grad(std::uint64_t a, double v) {
    if (!in_use[a]) {
      in_use[a] = 1;
      used.push_back(a);
    }
    g[a] += v;
  }
  void add_diagonal(std::uint64_t a, double v) {
    if (m.global[a]) {
      ops.push_back({static_cast<std::uint32_t>(a), kDiagonal, v});
    } else {
      m.add_diagonal(a, v);
    }
  }
  void add(std::uint64_t a, std::uint64_t b, double v) {
    // Only a local parameter's own square comes here (flush_bin).
    m.add(a, b, v);
  }
  void add_pair(std::uint64_t a, std::uint64_t b, double v) {
    if (m.global[a] && m.global[b]) {
      ops.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), v});
    } else {
      m.add_pair(a, b, v);
    }
  }
  void gather(double w2) {
    ops.push_back({static_cast<std::uint32_t>(gathered_at.size()), kGather, w2});
    const bool same = !gathered_at.empty() && gathered.size() - gathered_at.back().first == bin_globals.size() &&
                      std::equal(bin_globals.begin(), bin_globals.end(),
                                 gathered.begin() + static_cast<std::ptrdiff_t>(gathered_at.back().first));
    const std::size_t list = same ? gathered_at.back().first : gathered.size();
    if (!same) gathered.insert(gathered.end(), bin_globals.begin(), bin_globals.end());
    gathered_at.emplace_back(list, gathered_values.size());
    for (std::uint64_t a : bin_globals) gathered_values.push_back(g[a]);
  }
  // The bin accumulator let go once the range's channels are done (the kept additions stay).
  void release_scratch() {
    std::vector<double>().swap(g);
    std::vector<char>().swap(in_use);
    std::vector<std::uint64_t>().swap(used);
  }
  void flush(double w2) { flush_bin(*this, m, w2); }
  // The kept additions into the matrix, in their order.
  void replay() {
    for (const Op& op : ops) {
      if (op.b == kDiagonal) {
        m.add_diagonal(op.a, op.v);
      } else if (op.b == kGather) {
        const auto [list, values] = gathered_at[op.a];
        const std::size_t count =
            (op.a + 1 < gathered_at.size() ? gathered_at[op.a + 1].second : gathered_values.size()) - values;
        m.gather_values(std::span<const std::uint64_t>(gathered).subspan(list, count), gathered_values.data() + values,
                        op.v);
      } else {
        m.add_pair(op.a, op.b, op.v);
      }
    }
  }
};

}  // namespace detail

namespace {

using Accumulator = detail::HessianSink;
using detail::Layout;

// Adds w d2 nu of one sample bin to H and d nu to the bin's gradient. The pairs between
// the first `fixed` factors (the shifts' factor, then scalar factors of one entry each: the
// same parameters on every bin of the sample) are summed into `pairs`, in the order of the
// loops, for the caller to add once for all the sample's bins; the other pairs go to H as
// they come.
template <class Sink>
void add_sample_bin(Factors& f, std::size_t fixed, double w, Sink& acc, double* pairs) {
  const std::size_t T = f.u.size();
  f.first.push_back(static_cast<std::uint32_t>(f.entries.size()));
  f.prefix.assign(T + 1, 1.0);
  f.suffix.assign(T + 1, 1.0);
  for (std::size_t t = 0; t < T; ++t) f.prefix[t + 1] = f.prefix[t] * f.u[t];
  for (std::size_t t = T; t-- > 0;) f.suffix[t] = f.suffix[t + 1] * f.u[t];
  // w times each entry's slope, the first factor of every pair term it takes part in.
  f.weighted.resize(f.entries.size());
  for (std::size_t e = 0; e < f.entries.size(); ++e) f.weighted[e] = w * f.entries[e].d1;
  for (std::size_t t = 0; t < T; ++t) {
    const double others = f.prefix[t] * f.suffix[t + 1];
    for (std::uint32_t e = f.first[t]; e < f.first[t + 1]; ++e) {
      const Entry& a = f.entries[e];
      acc.add_grad(a.param, a.d1 * others);
      if (a.d2 != 0.0) acc.add_diagonal(a.param, w * a.d2 * others);
    }
    if (w == 0.0) continue;
    const double* wd = f.weighted.data() + f.first[t];
    const std::size_t count = f.first[t + 1] - f.first[t];
    // The pairs (t, s > t): the factors strictly between them multiplied as s grows.
    double between = 1.0;
    for (std::size_t s = t + 1; s < T; ++s) {
      const double rest = (f.prefix[t] * between) * f.suffix[s + 1];
      between = between * f.u[s];
      if (s < fixed) {
        // A scalar factor: one entry, against each entry of factor t (a term of zero weight
        // leaves its sum as it was).
        const double b1 = f.entries[f.first[s]].d1;
        for (std::size_t e = 0; e < count; ++e) {
          const double wa = wd[e] * rest;
          const double sum = pairs[e] + wa * b1;
          pairs[e] = wa != 0.0 ? sum : pairs[e];
        }
        pairs += count;
        continue;
      }
      for (std::size_t e = 0; e < count; ++e) {
        const double wa = wd[e] * rest;
        if (wa == 0.0) continue;
        const std::uint64_t a = f.entries[f.first[t] + e].param;
        for (std::uint32_t k = f.first[s]; k < f.first[s + 1]; ++k) {
          const Entry& b = f.entries[k];
          acc.add_pair(a, b.param, wa * b.d1);
        }
      }
    }
  }
}

// The number of pairs add_sample_bin sums for sample s: its shifts (one factor) against
// each scalar factor, and the scalar factors among themselves.
std::size_t sample_pair_count(const detail::LayoutSample& s) noexcept {
  const std::size_t shifts = s.shift_end - s.shift_begin, scalars = s.scalar_end - s.scalar_begin;
  return shifts * scalars + scalars * (scalars - 1) / 2;
}

// The pairs add_sample_bin summed for sample s added to H, in the order it summed them.
template <class Sink>
void add_sample_pairs(const Layout& L, const detail::LayoutSample& s, double* pairs, Sink& acc) {
  for (std::uint32_t k = s.scalar_begin; k < s.scalar_end; ++k) {
    const std::uint64_t b = L.scalars[k].param;
    for (std::uint32_t h = s.shift_begin; h < s.shift_end; ++h) {
      acc.add_pair(L.shifts[h].param, b, *pairs++);
    }
  }
  for (std::uint32_t t = s.scalar_begin; t < s.scalar_end; ++t) {
    for (std::uint32_t k = t + 1; k < s.scalar_end; ++k) {
      acc.add_pair(L.scalars[t].param, L.scalars[k].param, *pairs++);
    }
  }
}

// What the terms of every channel read: the layout at x, the expected and observed yields,
// the kept shifted nominals, the scalar factors and their slopes, the shifts' coefficients.
struct ChannelTerms {
  const Layout& L;
  std::span<const double> x;
  const std::vector<double>& expected;
  const std::vector<double>& observed;
  const std::vector<double>& base;
  const std::vector<double>& scalars;
  const std::vector<Slopes>& scalar_d;
  const std::vector<double>& c1;
  const std::vector<double>& c2;
};

// The terms of one included channel's bins into `acc` (a HessianSink, or a RangeSink of
// channels formed beside the others), bin after bin, then its samples' fixed pairs.
// `pair_offset` and `pairs` are scratch.
template <class Sink>
void channel_terms(const ChannelTerms& t, const detail::LayoutChannel& ch, Sink& acc, Factors& f,
                   std::vector<std::size_t>& pair_offset, std::vector<double>& pairs) {
  const Layout& L = t.L;
  // Per sample of the channel: the sums of its fixed pairs over the channel's bins.
  pair_offset.assign(1, 0);
  for (std::uint32_t si = ch.sample_begin; si < ch.sample_end; ++si) {
    pair_offset.push_back(pair_offset.back() + sample_pair_count(L.samples[si]));
  }
  pairs.assign(pair_offset.back(), 0.0);
  for (std::uint32_t i = 0; i < ch.bins; ++i) {
    const double nu = t.expected[ch.offset + i];
    if (!(nu >= 1e-10)) continue;  // below the floor: a constant term
    const double obs = t.observed[ch.offset + i];
    const double w = obs > 0.0 ? 1.0 - obs / nu : 1.0;
    const double w2 = obs > 0.0 ? (obs / nu) / nu : 0.0;
    for (std::uint32_t si = ch.sample_begin; si < ch.sample_end; ++si) {
      const auto& s = L.samples[si];
      if (i >= s.bins) continue;
      f.clear();
      const bool shifted = s.shift_end > s.shift_begin;
      f.open(shifted ? t.base[s.slot + i] : s.nominal[i]);
      for (std::uint32_t h = s.shift_begin; h < s.shift_end; ++h) {
        const LayoutShift& sh = L.shifts[h];
        const double* T = L.shift_terms.data() + sh.terms;
        const double D = sh.split ? T[i] + T[s.bins + i] : T[i];
        const double E = sh.split ? T[i] - T[s.bins + i] : T[s.bins + i];
        f.entries.push_back({sh.param, 0.5 * D + t.c1[h] * E, t.c2[h] * E});
      }
      for (std::uint32_t k = s.scalar_begin; k < s.scalar_end; ++k) {
        f.open(t.scalars[k]);
        f.entries.push_back({L.scalars[k].param, t.scalar_d[k].d1, t.scalar_d[k].d2});
      }
      for (std::uint32_t p = s.per_bin_begin; p < s.per_bin_end; ++p) {
        const auto& pb = L.per_bin[p];
        if (i >= pb.n) continue;
        f.open(t.x[pb.p[i]]);
        f.entries.push_back({pb.p[i], 1.0, 0.0});
      }
      add_sample_bin(f, 1 + (s.scalar_end - s.scalar_begin), w, acc, pairs.data() + pair_offset[si - ch.sample_begin]);
    }
    acc.flush(w2);
  }
  for (std::uint32_t si = ch.sample_begin; si < ch.sample_end; ++si) {
    add_sample_pairs(L, L.samples[si], pairs.data() + pair_offset[si - ch.sample_begin], acc);
  }
}

// Whether the channels' terms can be formed in ranges side by side: a large layout in the
// arrow shape on a pool of threads, where no parameter that acts through no scalar factor or
// shift (a local one) is read by the per-bin factors of two channels (their entries would be
// written from two ranges).
bool ranges_apart(const Layout& L, const detail::HessianSink& acc) {
  constexpr std::uint32_t kNone = 0xffffffffu;
  if (!acc.arrow || acc.n >= detail::RangeSink::kGather) return false;
  std::vector<std::uint32_t> channel_of(acc.n, kNone);
  for (std::uint32_t c = 0; c < L.channels.size(); ++c) {
    const auto& ch = L.channels[c];
    if (!ch.included) continue;
    for (std::uint32_t si = ch.sample_begin; si < ch.sample_end; ++si) {
      const auto& s = L.samples[si];
      for (std::uint32_t p = s.per_bin_begin; p < s.per_bin_end; ++p) {
        const auto& pb = L.per_bin[p];
        for (std::uint32_t i = 0; i < pb.n; ++i) {
          const std::uint64_t q = pb.p[i];
          if (acc.global[q]) continue;
          if (channel_of[q] != kNone && channel_of[q] != c) return false;
          channel_of[q] = c;
        }
      }
    }
  }
  return true;
}

// The terms of every included channel into `acc`, in their order. A large layout in the
// arrow shape is formed in ranges of channels side by side (detail::channel_ranges), each
// into a RangeSink whose kept additions are replayed into `acc` in the order of the ranges:
// every entry receives the same additions in the same order as in one pass, the matrix is
// the same bit for bit on any number of threads.
Result<void> all_channel_terms(const ChannelTerms& t, detail::HessianSink& acc) {
  const Layout& L = t.L;
  const auto ranges = detail::channel_ranges(L);
  if (ranges.size() > 1 && ranges_apart(L, acc)) {
    std::vector<std::unique_ptr<detail::RangeSink>> sinks(ranges.size());
    std::vector<char> failed(ranges.size(), 0);
    auto one = [&](std::size_t k) noexcept {
      try {
        sinks[k] = std::make_unique<detail::RangeSink>(acc);
        Factors f;
        std::vector<std::size_t> pair_offset;
        std::vector<double> pairs;
        for (std::size_t c = ranges[k].first; c < ranges[k].second; ++c) {
          if (!L.channels[c].included) continue;
          if (kr::platform::cancel::cancelled()) return;
          channel_terms(t, L.channels[c], *sinks[k], f, pair_offset, pairs);
        }
        sinks[k]->release_scratch();
      } catch (...) {
        failed[k] = 1;
      }
    };
    kr::platform::detail::run_indexed(
        ranges.size(), [](void* ctx, std::size_t k) { (*static_cast<decltype(one)*>(ctx))(k); }, &one);
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    if (std::find(failed.begin(), failed.end(), char{1}) != failed.end()) {
      return fail(Error::computation("out of memory forming the Hessian"));
    }
    for (auto& sink : sinks) {
      sink->replay();
      sink.reset();
    }
    return {};
  }
  Factors f;
  std::vector<std::size_t> pair_offset;
  std::vector<double> pairs;
  for (const auto& ch : L.channels) {
    if (!ch.included) continue;
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    channel_terms(t, ch, acc, f, pair_offset, pairs);
  }
  return {};
}

}  // namespace

Result<void> HistFactoryModel::hessian_terms(std::span<const double> x, const PreparedModel& st,
                                             detail::HessianSink& acc) const {
  const std::size_t n = parameters.size();
  if (x.size() != n) return fail(detail::length_mismatch(n, x.size()));
  KR_TRY(check_parameters_not_nan(x));
  if (!st.layout_ || st.layout_->parameter_count != n) {
    return fail(Error::computation("no closed-form Hessian for a model with a TemplateMorphing modifier"));
  }
  const detail::Layout& L = *st.layout_;
  KR_TRY(acc.open(L, n));
  const std::uint64_t N = L.main_bins;
  const std::uint64_t SB = L.sample_bins;
  std::vector<double> expected(N), base(SB), factor(SB), scalars(L.scalars.size());
  detail::layout_expected(L, x.data(), expected.data(), base.data(), factor.data(), true, scalars.data());
  for (double e : expected) {
    if (!std::isfinite(e)) return fail(Error::computation("expected yields are not finite"));
  }

  // Per sample: the derivatives of its scalar factors, the same on every bin.
  std::vector<Slopes> scalar_d(L.scalars.size());
  for (std::size_t k = 0; k < L.scalars.size(); ++k) {
    const LayoutScalar& sc = L.scalars[k];
    scalar_d[k] = scalar_slopes(sc, x[sc.param], scalars[k]);
  }
  std::vector<double> c1(L.shifts.size()), c2(L.shifts.size());
  for (std::size_t h = 0; h < L.shifts.size(); ++h) shift_coefficients(L.shifts[h], x[L.shifts[h].param], c1[h], c2[h]);

  const ChannelTerms terms{L, x, expected, st.observed_, base, scalars, scalar_d, c1, c2};
  KR_TRY(all_channel_terms(terms, acc));
  acc.add_run();

  for (const auto& t : st.aux_) {
    const double g = x[t.param];
    const detail::AuxPoisson& a = t.term;
    const bool live = a.centred ? g >= a.floor : a.tau * g >= 1e-10;
    if (live && a.observed > 0.0) acc.add(t.param, t.param, (a.observed / g) / g);
  }
  for (const auto& c : st.constraints_) {
    const double theta = x[c.param];
    if (c.gamma) {
      if (theta >= 1e-10) acc.add(c.param, c.param, (c.a / theta) / theta);
    } else {
      acc.add(c.param, c.param, (1.0 / c.b) / c.b);
    }
  }
  return {};
}

Result<std::vector<double>> HistFactoryModel::hessian_nll(std::span<const double> x) const {
  detail::HessianSink acc;
  KR_TRY(hessian_terms(x, prepare(), acc));
  return std::move(acc.h);
}

Result<core::ArrowMatrix> HistFactoryModel::hessian_nll_arrow(std::span<const double> x) const {
  detail::HessianSink acc;
  acc.want_arrow = true;
  KR_TRY(hessian_terms(x, prepare(), acc));
  return std::move(*acc.arrow);
}

Result<void> HistFactoryModel::check_smooth_for_search() const {
  for (const auto& ch : channels) {
    for (const auto& s : ch.samples) {
      for (const auto& m : s.modifiers) {
        const auto* ns = std::get_if<modifier::NormSys>(&m);
        const auto* hs = std::get_if<modifier::HistoSys>(&m);
        if ((ns && ns->interp == NormSysInterpCode::Code1) || (hs && hs->interp == HistoSysInterpCode::Code0))
          return fail(Error::computation("the nll has kinks: Newton steps take finite differences"));
      }
    }
  }
  return {};
}

Result<std::vector<double>> HistFactoryModel::search_hessian_nll(std::span<const double> x) const {
  KR_TRY(check_smooth_for_search());
  return hessian_nll(x);
}

Result<core::ArrowMatrix> HistFactoryModel::search_hessian_nll_arrow(std::span<const double> x) const {
  return hessian_nll_arrow(x);
}

Result<core::ArrowMatrix> HistFactoryModel::search_hessian_nll_arrow(const PreparedModel& prepared,
                                                                     std::span<const double> x) const {
  if (prepared.model_ != this) return hessian_nll_arrow(x);
  detail::HessianSink acc;
  acc.want_arrow = true;
  KR_TRY(hessian_terms(x, prepared, acc));
  return std::move(*acc.arrow);
}

}  // namespace kr::models::histfactory
