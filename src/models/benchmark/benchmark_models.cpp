/*
 * Evaluates the negative log-density and gradient of four small models whose formulas can be
 * checked by hand. Objects are made through make(), which refuses a bad dimension or bad data
 * first, so the const methods only need to check their arguments. Three models share the length
 * and finiteness checks of UnboundedModel; the fourth holds its data as an inverse variance and a
 * mean. Where a model has nll_grad_into, it repeats the formulas of nll and grad_nll in one pass,
 * so a change to one of the three must be made in the others.
 */
#include "models/benchmark/benchmark_models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/math_constants.hpp"
#include "core/try.hpp"
#include "platform/number_text.hpp"
#include "platform/memory.hpp"

namespace kr::models::benchmark {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The log of 3, the standard deviation of y, which enters the normalising constant of its density.
constexpr double kLn3 = 1.0986122886681098;
using kr::core::kHalfLn2Pi;

kr::core::Bounds open_bounds(std::uint64_t n) { return kr::core::Bounds(n, {-kInf, kInf}); }

// The first parameter has a bare name and the others carry their position: first "y", letter 'x'
// and dim 3 give y, x[1], x[2]. A dim of 0 would still yield one name; the callers have dim >= 2
// from make().
std::vector<std::string> indexed_names(std::string first, char letter, std::uint64_t dim) {
  std::vector<std::string> names;
  names.reserve(dim);
  names.push_back(std::move(first));
  for (std::uint64_t i = 1; i < dim; ++i) names.push_back(std::string(1, letter) + "[" + std::to_string(i) + "]");
  return names;
}

// Half the sum of squares of x[1..], in index order.
double half_tail_squares(std::span<const double> x) {
  // Starts at 1 because x[0] is the scale parameter, which has its own term. For x = (5, 1, 2) the
  // result is (1 + 4) / 2 = 2.5.
  double s = 0.0;
  for (std::size_t i = 1; i < x.size(); ++i) s += x[i] * x[i];
  return s * 0.5;
}

// A fit or a draw keeps a few dozen vectors of the parameters besides their names: a
// dimension whose parameters the machine's memory cannot hold is refused when the model is
// made, not met by the allocator in the first call that lists them.
Result<void> check_dim_memory(std::uint64_t dim) {
  // Equal to 64 doubles per parameter, so dim = 1000000 is taken to need 512000000 bytes. The
  // product is formed in double, since a huge dim would wrap around in 64-bit integers and pass
  // the test.
  constexpr double kBytesPerParameter = 512.0;
  const double bytes = static_cast<double>(dim) * kBytesPerParameter;
  const double available = static_cast<double>(kr::platform::available_memory_bytes());
  if (bytes <= available) return {};
  return fail(Error::validation("dim = " + std::to_string(dim) + " needs about " + kr::platform::plain_float(bytes) +
                                " bytes, more than the " + kr::platform::plain_float(available) +
                                " bytes of memory available"));
}

}  // namespace

kr::core::Bounds UnboundedModel::parameter_bounds() const { return open_bounds(dim_); }

// The length is tested before any entry, so callers may index x[0] up to x[dim_ - 1] once this
// succeeds.
Result<void> UnboundedModel::check_params(std::span<const double> x) const {
  if (x.size() != dim_) {
    return fail(Error::validation("expected " + std::to_string(dim_) + " parameters, got " + std::to_string(x.size())));
  }
  for (const double v : x) {
    if (!std::isfinite(v)) return fail(Error::validation("params must be finite"));
  }
  return {};
}

// Both checks come before the caller's first write, so a refused call leaves g as it was.
Result<void> UnboundedModel::check_params_and_grad(std::span<const double> x, std::span<double> g) const {
  KR_TRY(check_params(x));
  if (g.size() != dim_) {
    return fail(Error::validation("expected a gradient of " + std::to_string(dim_) + " entries, got " +
                                  std::to_string(g.size())));
  }
  return {};
}

Result<FunnelModel> FunnelModel::make(std::uint64_t dim) {
  // At least one x besides y is needed; with dim 1 there would be no tail and the funnel would be
  // a plain normal.
  if (dim < 2) return fail(Error::validation("FunnelModel requires d >= 2"));
  KR_TRY(check_dim_memory(dim));
  return FunnelModel(dim);
}

std::vector<std::string> FunnelModel::parameter_names() const { return indexed_names("y", 'x', dim_); }

Result<double> FunnelModel::nll(std::span<const double> x) const {
  KR_TRY(check_params(x));
  const double y = x[0];
  const double n = static_cast<double>(dim_ - 1);
  // The part from y alone; b below is the part from the dim - 1 conditional normals, whose
  // variance exp(y) gives the log term y * n / 2 and the factor exp(-y). For x = (0, 2): a =
  // 1.0986 + 0.9189, b = 0.9189 + 0 + 2, together about 4.9365.
  const double a = ((y * y * 0.5) / 9.0 + kLn3) + kHalfLn2Pi;
  const double b = n * 0.5 * kr::core::kLn2Pi + (y * (n * 0.5) + std::exp(-y) * half_tail_squares(x));
  return a + b;
}

Result<std::vector<double>> FunnelModel::grad_nll(std::span<const double> x) const {
  KR_TRY(check_params(x));
  const double y = x[0];
  const double e = std::exp(-y);
  std::vector<double> g(dim_);
  // The derivative of y^2 / 18, of y * n / 2 and of exp(-y) * tail, in that order. For x = (0, 2)
  // it is 0 + 0.5 - 2 = -1.5, and g[1] is 2.
  g[0] = y / 9.0 + static_cast<double>(dim_ - 1) * 0.5 - half_tail_squares(x) * e;
  for (std::size_t i = 1; i < dim_; ++i) g[i] = x[i] * e;
  return g;
}

Result<double> FunnelModel::nll_grad_into(const FunnelModel& /*state*/, std::span<const double> x,
                                          std::span<double> g) const {
  KR_TRY(check_params_and_grad(x, g));
  const double y = x[0];
  const double n = static_cast<double>(dim_ - 1);
  // The tail sum and the exponential are computed once and serve both the value and the gradient,
  // which is the gain over calling nll and grad_nll.
  const double tail = half_tail_squares(x);
  const double e = std::exp(-y);
  const double a = ((y * y * 0.5) / 9.0 + kLn3) + kHalfLn2Pi;
  const double b = n * 0.5 * kr::core::kLn2Pi + (y * (n * 0.5) + e * tail);
  g[0] = y / 9.0 + n * 0.5 - tail * e;
  for (std::size_t i = 1; i < dim_; ++i) g[i] = x[i] * e;
  return a + b;
}

Result<FunnelNcpModel> FunnelNcpModel::make(std::uint64_t dim) {
  if (dim < 2) return fail(Error::validation("FunnelNcpModel requires d >= 2"));
  KR_TRY(check_dim_memory(dim));
  return FunnelNcpModel(dim);
}

std::vector<std::string> FunnelNcpModel::parameter_names() const { return indexed_names("v", 'z', dim_); }

Result<double> FunnelNcpModel::nll(std::span<const double> x) const {
  KR_TRY(check_params(x));
  // With v = 3 z the term v^2 / 18 is z^2 / 2, so v has standard deviation 3. The tail has no
  // factor depending on v, unlike in FunnelModel.
  return x[0] * x[0] / 18.0 + half_tail_squares(x);
}

Result<std::vector<double>> FunnelNcpModel::grad_nll(std::span<const double> x) const {
  KR_TRY(check_params(x));
  std::vector<double> g(x.begin(), x.end());
  // The copy of x is already the gradient for the unit normals; only the entry of v differs.
  g[0] = x[0] / 9.0;
  return g;
}

Result<double> FunnelNcpModel::nll_grad_into(const FunnelNcpModel& /*state*/, std::span<const double> x,
                                             std::span<double> g) const {
  KR_TRY(check_params_and_grad(x, g));
  // x is read again for the return value after g has been written, so g must not share memory with
  // x.
  std::copy(x.begin(), x.end(), g.begin());
  g[0] = x[0] / 9.0;
  return x[0] * x[0] / 18.0 + half_tail_squares(x);
}

Result<StdNormalModel> StdNormalModel::make(std::uint64_t dim) {
  // One dimension is enough here, as no parameter sets the scale of the others.
  if (dim == 0) return fail(Error::validation("dim must be >= 1"));
  KR_TRY(check_dim_memory(dim));
  return StdNormalModel(dim);
}

std::vector<std::string> StdNormalModel::parameter_names() const {
  std::vector<std::string> names;
  names.reserve(dim_);
  for (std::uint64_t i = 0; i < dim_; ++i) names.push_back("x" + std::to_string(i));
  return names;
}


Result<double> StdNormalModel::nll(std::span<const double> x) const {
  KR_TRY(check_params(x));
  double s = 0.0;
  for (const double v : x) s += v * v;
  return 0.5 * s;
}

Result<std::vector<double>> StdNormalModel::grad_nll(std::span<const double> x) const {
  KR_TRY(check_params(x));
  return std::vector<double>(x.begin(), x.end());
}

Result<double> StdNormalModel::nll_grad_into(const StdNormalModel& /*state*/, std::span<const double> x,
                                             std::span<double> g) const {
  KR_TRY(check_params_and_grad(x, g));
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    s += x[i] * x[i];
    g[i] = x[i];
  }
  return 0.5 * s;
}

Result<GaussianMeanModel> GaussianMeanModel::make(std::vector<double> y, double sigma) {
  if (y.empty()) return fail(Error::validation("y must be non-empty"));
  // Written as a negated conjunction so that NaN, zero, negative and infinite values all end in
  // the same error.
  if (!(std::isfinite(sigma) && sigma > 0.0)) return fail(Error::validation("sigma must be finite and > 0"));
  // A NaN observation would surface later as a non-finite parameter; name the data instead.
  for (const double v : y) {
    if (!std::isfinite(v)) return fail(Error::validation("y must contain only finite values"));
  }
  // Stored once so that evaluations multiply instead of dividing. For y = {1, 3} and sigma = 2,
  // inv_var is 0.25 and the mean is 2; the mean is the start point and also the minimum of nll.
  const double inv_var = 1.0 / (sigma * sigma);
  double sum = 0.0;
  for (const double v : y) sum += v;
  const double mean = sum / static_cast<double>(y.size());
  return GaussianMeanModel(std::move(y), inv_var, mean);
}

kr::core::Bounds GaussianMeanModel::parameter_bounds() const { return open_bounds(1); }

Result<double> GaussianMeanModel::nll(std::span<const double> x) const {
  if (x.size() != 1) return fail(Error::validation("expected 1 parameter"));
  const double mu = x[0];
  if (!std::isfinite(mu)) return fail(Error::validation("mu must be finite"));
  double s = 0.0;
  // For y = {1, 3}, inv_var 0.25 and mu = 0 the sum is 0.125 + 1.125 = 1.25.
  for (const double y : y_) s += ((y - mu) * 0.5 * (y - mu)) * inv_var_;
  return s;
}

Result<std::vector<double>> GaussianMeanModel::grad_nll(std::span<const double> x) const {
  if (x.size() != 1) return fail(Error::validation("expected 1 parameter"));
  const double mu = x[0];
  if (!std::isfinite(mu)) return fail(Error::validation("mu must be finite"));
  double g = 0.0;
  // The sign is that of nll: with the same data, mu = 0 gives -0.25 - 0.75 = -1, so nll falls as
  // mu rises towards the mean.
  for (const double y : y_) g += (mu - y) * inv_var_;
  return std::vector<double>{g};
}

}  // namespace kr::models::benchmark
