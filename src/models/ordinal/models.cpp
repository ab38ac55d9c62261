#include "models/ordinal/models.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Core>

#include "core/try.hpp"
#include "models/regression/aliased.hpp"
#include "models/regression/glm_hessian.hpp"
#include "models/regression/glm_pass.hpp"
#include "models/regression/linear.hpp"
#include "models/regression/row_sum.hpp"

namespace kr::models::ordinal {

namespace {

using kr::models::regression::check_params;

constexpr double kLn2 = 0.6931471805599453;
constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr double kInvSqrt2 = 0.7071067811865476;

double softplus(double r) noexcept { return std::fmax(r, 0.0) + std::log1p(std::exp(-std::abs(r))); }

double sigmoid(double v) noexcept {
  const double e = std::exp(-std::abs(v));
  return v >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

double log_sigmoid(double v) noexcept {
  return v >= 0.0 ? -std::log1p(std::exp(-v)) : v - std::log1p(std::exp(v));
}

double big_phi(double v) noexcept { return 0.5 * std::erfc(-v * kInvSqrt2); }
double upper_q(double v) noexcept { return 0.5 * std::erfc(v * kInvSqrt2); }
double small_phi(double v) noexcept { return kInvSqrt2Pi * std::exp(-v * v / 2.0); }

// Non-finite-safe floor: a NaN becomes the floor as well.
double floor_at(double v, double lo) noexcept { return v > lo ? v : lo; }

struct Split {
  std::span<const double> beta;
  std::span<const double> cut_raw;
  std::vector<double> cuts;
};

Result<Split> split(const OrderedData& d, std::span<const double> params) {
  KR_TRY(check_params(params, d.dim()));
  Split s;
  s.beta = params.first(d.x().p);
  s.cut_raw = params.subspan(d.x().p);
  s.cuts.resize(s.cut_raw.size());
  s.cuts[0] = s.cut_raw[0];
  for (std::size_t j = 1; j < s.cuts.size(); ++j) s.cuts[j] = s.cuts[j - 1] + softplus(s.cut_raw[j]);
  return s;
}

// Gradient with respect to the cutpoints -> gradient with respect to the raw cutpoints.
void chain_to_raw(const std::vector<double>& g_c, std::span<const double> cut_raw, double* out) {
  const std::size_t m = g_c.size();
  double total = 0.0;
  for (double v : g_c) total += v;
  out[0] = total;
  double running = 0.0;
  for (std::size_t j = m - 1; j >= 1; --j) {
    running += g_c[j];
    out[j] = sigmoid(cut_raw[j]) * running;
  }
}


// The links' distribution functions for the Hessian: F, 1 - F, the density f and f'.
struct LogitLink {
  static double cdf(double u) noexcept { return sigmoid(u); }
  static double upper(double u) noexcept { return sigmoid(-u); }
  static double pdf(double u) noexcept { return sigmoid(u) * sigmoid(-u); }
  static double dpdf(double u) noexcept { return pdf(u) * (sigmoid(-u) - sigmoid(u)); }
  static double between(double a, double b) noexcept { return cdf(b) - cdf(a); }
};

struct ProbitLink {
  static double cdf(double u) noexcept { return big_phi(u); }
  static double upper(double u) noexcept { return upper_q(u); }
  static double pdf(double u) noexcept { return small_phi(u); }
  static double dpdf(double u) noexcept { return -u * small_phi(u); }
  static double between(double a, double b) noexcept {
    return a > 0.0 ? upper_q(a) - upper_q(b) : big_phi(b) - big_phi(a);
  }
};

// The Hessian in (beta, cut_raw). A row of level l has nll -ln P with P = F(b) - F(a),
// a = c_{l-1} - eta, b = c_l - eta (no a for the lowest level, no b for the highest);
// its second derivatives in (a, b) carried to (eta, c_{l-1}, c_l) give X^T W X, the
// cross terms and the cutpoints' block, which the raw parametrisation c_0 = r_0,
// c_j = c_{j-1} + softplus(r_j) turns into J^T H J plus the curvature of the map,
// sigma'(r_k) times the sum of the cutpoint gradient over j >= k, that is
// (1 - sigma(r_k)) times the raw gradient.
template <class Link>
Result<std::vector<double>> ordinal_hessian(const OrderedData& d, const Split& s, std::span<const double> raw_grad) {
  const std::vector<double>& c = s.cuts;
  const std::size_t p = d.x().p;
  const std::size_t m = c.size();
  const std::size_t last = d.n_levels() - 1;
  std::vector<double> h = kr::models::regression::glm_hessian_eta(d.x(), false, s.beta, m, [&](std::size_t i,
                                                                                           double eta) {
    const std::size_t l = d.y()[i];
    const bool has_a = l > 0;
    const bool has_b = l < last;
    const double a = has_a ? c[l - 1] - eta : 0.0;
    const double b = has_b ? c[l] - eta : 0.0;
    double prob;
    if (!has_a) {
      prob = Link::cdf(b);
    } else if (!has_b) {
      prob = Link::upper(a);
    } else {
      prob = Link::between(a, b);
    }
    prob = floor_at(prob, 1e-300);
    const double ra = has_a ? Link::pdf(a) / prob : 0.0;
    const double rb = has_b ? Link::pdf(b) / prob : 0.0;
    const double haa = has_a ? Link::dpdf(a) / prob + ra * ra : 0.0;
    const double hbb = has_b ? -Link::dpdf(b) / prob + rb * rb : 0.0;
    const double hab = -ra * rb;
    kr::models::regression::RowCoupling rc;
    rc.coef = haa + hbb + 2.0 * hab;
    if (has_a && has_b) {
      rc.n_extra = 2;
      rc.idx[0] = static_cast<std::uint32_t>(l - 1);
      rc.idx[1] = static_cast<std::uint32_t>(l);
      rc.cross[0] = -(haa + hab);
      rc.cross[1] = -(hab + hbb);
      rc.extra[0] = haa;
      rc.extra[1] = hab;
      rc.extra[2] = hbb;
    } else {
      rc.n_extra = 1;
      rc.idx[0] = static_cast<std::uint32_t>(has_a ? l - 1 : l);
      rc.cross[0] = has_a ? -haa : -hbb;
      rc.extra[0] = has_a ? haa : hbb;
    }
    return rc;
  });
  // J (m x m): dc_j / dr_0 = 1, dc_j / dr_k = sigma(r_k) for 1 <= k <= j.
  const std::size_t dim = p + m;
  std::vector<double> jac(m * m, 0.0);  // jac[j * m + k]
  for (std::size_t j = 0; j < m; ++j) {
    jac[j * m] = 1.0;
    for (std::size_t k = 1; k <= j; ++k) jac[j * m + k] = sigmoid(s.cut_raw[k]);
  }
  // As matrix products: a sum per entry of J^T H_cc J costs m^4 (255 cut points: 2e9 terms,
  // a second without a look for Ctrl-C), the products 2 m^3.
  std::vector<double> out(dim * dim, 0.0);
  auto at = [&](std::vector<double>& v, std::size_t r, std::size_t col) -> double& { return v[col * dim + r]; };
  {
    const auto di = static_cast<Eigen::Index>(dim);
    const auto mi = static_cast<Eigen::Index>(m);
    const auto pi = static_cast<Eigen::Index>(p);
    const Eigen::Map<const Eigen::MatrixXd> hm(h.data(), di, di);
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> j(jac.data(), mi,
                                                                                                     mi);
    Eigen::Map<Eigen::MatrixXd> om(out.data(), di, di);
    om.topLeftCorner(pi, pi) = hm.topLeftCorner(pi, pi);
    // H_beta,r = H_beta,c J.
    const Eigen::MatrixXd beta_raw = hm.topRightCorner(pi, mi) * j;
    om.topRightCorner(pi, mi) = beta_raw;
    om.bottomLeftCorner(mi, pi) = beta_raw.transpose();
    // J^T H_cc J, its upper triangle mirrored (exactly symmetric).
    const Eigen::MatrixXd hj = hm.bottomRightCorner(mi, mi) * j;
    const Eigen::MatrixXd product = j.transpose() * hj;
    Eigen::MatrixXd cc = product;
    cc.triangularView<Eigen::StrictlyLower>() = product.transpose();
    om.bottomRightCorner(mi, mi) = cc;
  }
  // The map's own curvature on the diagonal.
  for (std::size_t k = 1; k < m; ++k) at(out, p + k, p + k) += sigmoid(-s.cut_raw[k]) * raw_grad[p + k];
  return out;
}

// The likelihood of rows at the levels they hold: a level without rows gives no term that
// holds its probability above 0, and the maximum is where that probability is 0. Cut point
// c_j splits the levels <= j from those above: it runs to -inf where every level up to j is
// empty, to +inf where every level above is, and where level j is empty between two finite
// cut points the gap c_j - c_{j-1} closes. The raw cut points follow: r_0 = c_0, and r_j,
// the inverse softplus of the gap, grows where the gap opens without bound and falls where
// it closes.
std::string empty_levels_note(const std::vector<std::uint8_t>& y, std::uint64_t n_levels) {
  const std::size_t k = static_cast<std::size_t>(n_levels);
  std::vector<bool> seen(k, false);
  for (std::uint8_t level : y) seen[level] = true;
  std::vector<std::size_t> empty;
  for (std::size_t l = 0; l < k; ++l) {
    if (!seen[l]) empty.push_back(l);
  }
  if (empty.empty()) return {};
  // side[j]: -1 for a cut point that runs to -inf, +1 to +inf, 0 finite.
  std::vector<int> side(k - 1, 0);
  for (std::size_t j = 0; j + 1 < k; ++j) {
    const bool none_below = std::none_of(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(j + 1),
                                         [](bool b) { return b; });
    const bool none_above = std::none_of(seen.begin() + static_cast<std::ptrdiff_t>(j + 1), seen.end(),
                                         [](bool b) { return b; });
    side[j] = none_below ? -1 : (none_above ? 1 : 0);
  }
  std::string grows, falls;
  const auto add = [](std::string& list, std::size_t j) {
    list += (list.empty() ? "" : ", ") + std::string("cut_raw") + std::to_string(j + 1);
  };
  if (side[0] != 0) add(side[0] > 0 ? grows : falls, 0);
  for (std::size_t j = 1; j + 1 < k; ++j) {
    if (side[j] == 0 && side[j - 1] == 0) {
      if (!seen[j]) add(falls, j);
    } else if (side[j] > 0 && side[j - 1] <= 0) {
      add(grows, j);
    } else if (side[j - 1] < 0 && side[j] >= 0) {
      add(grows, j);
    }
  }
  std::string what;
  if (!grows.empty()) what = grows + (grows.find(',') == std::string::npos ? " grows" : " grow") + " without bound";
  if (!falls.empty()) {
    what += (what.empty() ? "" : "; ") + falls + (falls.find(',') == std::string::npos ? " falls" : " fall") +
            " without bound";
  }
  std::string levels;
  for (std::size_t i = 0; i < empty.size(); ++i) {
    levels += (i == 0 ? "" : (i + 1 == empty.size() ? " and " : ", ")) + std::to_string(empty[i]);
  }
  return "no finite maximum: " + what + " (" + (empty.size() == 1 ? "level " : "levels ") + levels +
         (empty.size() == 1 ? " has" : " have") + " no rows)";
}

}  // namespace

Result<OrderedData> OrderedData::create(DesignInput x, std::vector<std::uint8_t> y,
                                        std::uint64_t n_levels) {
  if (n_levels < 2) return fail(Error::validation("n_levels must be >= 2"));
  // The levels are bytes (0..255): more than 256 of them cannot occur in y.
  if (n_levels > 256) {
    return fail(Error::validation("n_levels must be <= 256 (y holds levels 0..255), got " + std::to_string(n_levels)));
  }
  auto m = std::move(x).build(false, false, true);
  KR_TRY(m);
  KR_TRY(kr::models::regression::validate_xy_dims(m->n, m->p, m->size(), y.size()));
  for (std::uint8_t level : y) {
    if (level >= n_levels) {
      return fail(Error::validation("y contains a level >= n_levels (n_levels=" + std::to_string(n_levels) + ")"));
    }
  }
  OrderedData data(std::move(*m), std::move(y), n_levels);
  const kr::models::regression::DesignLead lead{true, 0, "the cut points"};
  KR_TRY_ASSIGN(aliased, kr::models::regression::find_aliased_columns(data.x_, lead, data.parameter_names()));
  data.aliased_ = std::move(aliased);
  data.empty_levels_note_ = empty_levels_note(data.y_, data.n_levels_);
  return data;
}

std::vector<double> OrderedData::parameter_init() const { return cut_start(1.0); }

std::vector<double> OrderedData::cut_start(double spread) const {
  // The cut points at the log odds of the empirical cumulative proportions (a share of a
  // row per level added, so that a level without rows keeps its cut above the one before,
  // and no proportion is 0 or 1), taken as ln(a) - ln(n + 1 - a): nothing overflows. A
  // start of evenly spaced cuts (-1 plus ln 2 per level) put the highest cut of 61 levels
  // at 40.6, where the logistic probability of a level rounds to 0.
  const std::size_t k = static_cast<std::size_t>(n_levels_);
  std::vector<double> count(k, 0.0);
  for (std::uint8_t level : y_) count[level] += 1.0;
  const double n = static_cast<double>(y_.size());
  std::vector<double> init(dim(), 0.0);
  double below = 0.0;
  double previous = 0.0;
  for (std::size_t j = 0; j + 1 < k; ++j) {
    below += count[j];
    const double a = below + static_cast<double>(j + 1) / static_cast<double>(k);
    const double cut = spread * (std::log(a) - std::log(n + 1.0 - a));
    double& raw = init[static_cast<std::size_t>(x_.p) + j];
    if (j == 0) {
      raw = cut;
    } else {
      // The inverse of the softplus step: ln(e^d - 1) = d + ln(1 - e^-d).
      const double d = cut - previous;
      raw = d + std::log(-std::expm1(-d));
    }
    previous = cut;
  }
  return init;
}

std::vector<std::string> OrderedData::parameter_names() const {
  std::vector<std::string> names;
  names.reserve(dim());
  for (std::uint64_t j = 1; j <= x_.p; ++j) names.push_back("beta" + std::to_string(j));
  for (std::uint64_t j = 1; j < n_levels_; ++j) names.push_back("cut_raw" + std::to_string(j));
  return names;
}

kr::Bounds OrderedData::parameter_bounds() const {
  kr::Bounds b = kr::models::regression::unbounded(dim());
  kr::models::regression::hold_aliased(b, aliased_);
  return b;
}

Result<OrderedLogitModel> OrderedLogitModel::create(DesignInput x, std::vector<std::uint8_t> y,
                                                    std::uint64_t n_levels) {
  auto d = OrderedData::create(std::move(x), std::move(y), n_levels);
  KR_TRY(d);
  return OrderedLogitModel(std::move(*d));
}

namespace {

// Row terms of the two links: the row's nll term and its derivative in eta (the row's
// share of the pass), with the derivatives in the cutpoints added into g_c. A row whose
// probability is not finite (the logit link only) gives an infinite term.
struct LogitRows {
  static kr::models::regression::RowShare row(double eta, std::size_t l, const std::vector<double>& c,
                                              std::size_t last, double* g_c) noexcept {
    if (l == 0) {
      const double sg = sigmoid(c[0] - eta);
      g_c[0] += sg - 1.0;
      return {-log_sigmoid(c[0] - eta), 1.0 - sg};
    }
    if (l == last) {
      const double sg = sigmoid(eta - c[last - 1]);
      g_c[last - 1] += 1.0 - sg;
      return {-log_sigmoid(eta - c[last - 1]), -(1.0 - sg)};
    }
    const double a = log_sigmoid(c[l] - eta);
    const double b = log_sigmoid(c[l - 1] - eta);
    const double d = b - a;
    double t;
    if (d > 0.0 || std::isnan(d)) {
      t = -std::numeric_limits<double>::infinity();
    } else if (d < -kLn2) {
      t = std::log1p(-std::exp(d));
    } else {
      t = std::log(-std::expm1(d));
    }
    const double logp = a + t;
    const double s_lo = sigmoid(c[l - 1] - eta);
    const double s_hi = sigmoid(c[l] - eta);
    const double f_lo = s_lo * (1.0 - s_lo);
    const double f_hi = s_hi * (1.0 - s_hi);
    const double prob = floor_at(s_hi - s_lo, 1e-300);
    g_c[l - 1] += f_lo / prob;
    g_c[l] += -f_hi / prob;
    return {std::isfinite(logp) ? -logp : std::numeric_limits<double>::infinity(), (f_hi - f_lo) / prob};
  }
};

struct ProbitRows {
  static kr::models::regression::RowShare row(double eta, std::size_t l, const std::vector<double>& c,
                                              std::size_t last, double* g_c) noexcept {
    if (l == 0) {
      const double z = c[0] - eta;
      const double cdf = big_phi(z);
      const double m = small_phi(z) / floor_at(cdf, 1e-300);
      g_c[0] -= m;
      return {-std::log(floor_at(cdf, 1e-300)), m};
    }
    if (l == last) {
      const double z = c[last - 1] - eta;
      const double m = small_phi(z) / floor_at(upper_q(z), 1e-300);
      g_c[last - 1] += m;
      return {-std::log(floor_at(big_phi(eta - c[last - 1]), 1e-300)), -m};
    }
    const double lo = c[l - 1] - eta;
    const double hi = c[l] - eta;
    const double between = lo > 0.0 ? upper_q(lo) - upper_q(hi) : big_phi(hi) - big_phi(lo);
    const double prob = floor_at(between, 1e-300);
    g_c[l] -= small_phi(hi) / prob;
    g_c[l - 1] += small_phi(lo) / prob;
    return {-std::log(floor_at(std::fmax(between, 0.0), 1e-300)), (small_phi(hi) - small_phi(lo)) / prob};
  }
};

// Value and gradient in (beta, cut_raw) in one pass over the rows.
template <class Rows>
Result<kr::NllGrad> ordinal_value_grad(const OrderedData& d, std::span<const double> params) {
  auto s = split(d, params);
  KR_TRY(s);
  const std::vector<double>& c = s->cuts;
  const std::size_t p = d.x().p;
  const std::size_t last = d.n_levels() - 1;
  kr::models::regression::RowSum total = kr::models::regression::glm_value_grad(
      d.x(), false, s->beta, c.size(), [&](std::size_t i, double eta, double* g_c) {
        return Rows::row(eta, d.y()[i], c, last, g_c);
      });
  std::vector<double> grad = std::move(total.grad);
  const std::vector<double> g_c(grad.begin() + static_cast<std::ptrdiff_t>(p), grad.end());
  chain_to_raw(g_c, s->cut_raw, grad.data() + p);
  return kr::NllGrad{total.value, std::move(grad)};
}

Result<kr::NllGrad> logit_value_grad(const OrderedData& d, std::span<const double> params) {
  auto both = ordinal_value_grad<LogitRows>(d, params);
  KR_TRY(both);
  if (!std::isfinite(both->first)) return fail(Error::computation("ordered_logit produced non-finite logp"));
  return both;
}

}  // namespace

Result<double> OrderedLogitModel::nll(std::span<const double> params) const {
  auto both = logit_value_grad(*this, params);
  KR_TRY(both);
  return both->first;
}

Result<std::vector<double>> OrderedLogitModel::grad_nll(std::span<const double> params) const {
  auto both = ordinal_value_grad<LogitRows>(*this, params);
  KR_TRY(both);
  return std::move(both->second);
}

Result<kr::NllGrad> OrderedLogitModel::nll_grad_prepared(const OrderedLogitModel& /*state*/,
                                                         std::span<const double> params) const {
  return logit_value_grad(*this, params);
}

Result<double> OrderedProbitModel::nll(std::span<const double> params) const {
  auto both = ordinal_value_grad<ProbitRows>(*this, params);
  KR_TRY(both);
  return both->first;
}

Result<std::vector<double>> OrderedProbitModel::grad_nll(std::span<const double> params) const {
  auto both = ordinal_value_grad<ProbitRows>(*this, params);
  KR_TRY(both);
  return std::move(both->second);
}

Result<kr::NllGrad> OrderedProbitModel::nll_grad_prepared(const OrderedProbitModel& /*state*/,
                                                          std::span<const double> params) const {
  return ordinal_value_grad<ProbitRows>(*this, params);
}

std::string OrderedProbitModel::flat_note(std::span<const double> params) const {
  auto s = split(*this, params);
  if (!s) return {};
  const std::vector<double>& c = s->cuts;
  const std::size_t last = n_levels() - 1;
  const std::uint64_t p = x().p;
  bool floored = false;
  x().for_row_runs(0, x().n, [&](std::size_t first, std::size_t count, const double* rows) {
    for (std::size_t r = 0; r < count && !floored; ++r) {
      const double eta = kr::models::regression::linear_predictor(rows + r * p, p, s->beta, false);
      const std::size_t l = y()[first + r];
      // The probabilities whose floor the row's value takes (ProbitRows).
      const double prob = l == 0      ? big_phi(c[0] - eta)
                          : l == last ? big_phi(eta - c[last - 1])
                                      : ProbitLink::between(c[l - 1] - eta, c[l] - eta);
      floored = !(prob > 1e-300);
    }
  });
  if (!floored) return {};
  return "stopped on a plateau: the probability of an observed level is on its floor of 1e-300, where the "
         "likelihood is flat";
}

Result<std::vector<double>> OrderedLogitModel::hessian_nll(std::span<const double> params) const {
  auto s = split(*this, params);
  KR_TRY(s);
  auto g = grad_nll(params);
  KR_TRY(g);
  return ordinal_hessian<LogitLink>(*this, *s, *g);
}

Result<std::vector<double>> OrderedProbitModel::hessian_nll(std::span<const double> params) const {
  auto s = split(*this, params);
  KR_TRY(s);
  auto g = grad_nll(params);
  KR_TRY(g);
  return ordinal_hessian<ProbitLink>(*this, *s, *g);
}

}  // namespace kr::models::ordinal
