#include "models/regression/dense_x.hpp"

#include <cmath>
#include <utility>

namespace kr::models::regression {

Result<DenseX> DenseX::from_rows(std::vector<std::vector<double>> rows) {
  if (rows.empty() || rows.front().empty()) return fail(Error::validation("X must be non-empty (n>0, p>0)"));
  DenseX x;
  x.n = rows.size();
  x.p = rows.front().size();
  x.data.reserve(static_cast<std::size_t>(x.n * x.p));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<double>& r = rows[i];
    if (r.size() != x.p) {
      return fail(Error::validation("X must be rectangular: row " + std::to_string(i) + " has len " +
                                    std::to_string(r.size()) + ", expected " + std::to_string(x.p)));
    }
    for (double v : r) {
      if (!std::isfinite(v)) return fail(Error::validation("X must contain only finite values"));
      x.data.push_back(v);
    }
    std::vector<double>().swap(rows[i]);  // the rows are consumed as they are copied
  }
  return x;
}

Result<void> validate_xy_dims(std::uint64_t n, std::uint64_t p, std::uint64_t x_len, std::uint64_t y_len) {
  if (n == 0) return fail(Error::validation("X/y must be non-empty"));
  if (p == 0) return fail(Error::validation("X must have at least 1 feature column"));
  if (x_len != n * p) {
    return fail(Error::validation("X has wrong length: expected n*p=" + std::to_string(n * p) + ", got " +
                                  std::to_string(x_len)));
  }
  if (y_len != n) {
    return fail(Error::validation("y has wrong length: expected n=" + std::to_string(n) + ", got " +
                                  std::to_string(y_len)));
  }
  return {};
}

std::vector<std::string> coefficient_names(std::uint64_t p, bool include_intercept) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(p + (include_intercept ? 1 : 0)));
  if (include_intercept) names.emplace_back("intercept");
  for (std::uint64_t j = 1; j <= p; ++j) names.push_back("beta" + std::to_string(j));
  return names;
}

Result<void> check_param_count(std::span<const double> params, std::uint64_t dim) {
  if (params.size() != dim) {
    return fail(Error::validation("expected " + std::to_string(dim) + " parameters, got " +
                                  std::to_string(params.size())));
  }
  return {};
}

Result<void> check_params(std::span<const double> params, std::uint64_t dim) {
  if (auto ok = check_param_count(params, dim); !ok) return ok;
  if (!all_finite(params)) return fail(Error::validation("params must contain only finite values"));
  return {};
}

std::string too_many_groups() { return "n_groups must be <= " + std::to_string(kMaxGroups); }

std::vector<double> coefficient_scales(const DenseX& x, bool implicit_intercept) {
  std::vector<double> sums(x.p, 0.0);
  for (std::size_t i = 0; i < x.n; ++i) {
    const double* row = x.row(i);
    for (std::size_t j = 0; j < x.p; ++j) sums[j] += row[j] * row[j];
  }
  std::vector<double> out;
  out.reserve(x.p + (implicit_intercept ? 1 : 0));
  if (implicit_intercept) out.push_back(1.0);
  for (std::size_t j = 0; j < x.p; ++j) {
    const double rms = std::sqrt(sums[j] / static_cast<double>(x.n));
    out.push_back(rms > 0.0 && std::isfinite(rms) ? 1.0 / rms : 1.0);
  }
  return out;
}

bool all_finite(std::span<const double> values) noexcept {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace kr::models::regression
