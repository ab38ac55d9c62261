#pragma once
// Small specifications shared by the combination tests.

#include <cmath>
#include <string>
#include <vector>

#include "combination/records.hpp"

namespace kr::combination::testing {

inline Rows identity_rows(std::size_t n) {
  Rows r(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) r[i][i] = 1.0;
  return r;
}

inline Rows ones_rows(std::size_t n) { return Rows(n, std::vector<double>(n, 1.0)); }

inline Rows diag_rows(const std::vector<double>& d) {
  Rows r = identity_rows(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) r[i][i] = d[i];
  return r;
}

inline MeasurementCombinationSpec make_spec(const std::vector<double>& values, Rows stat) {
  MeasurementCombinationSpec s;
  s.schema_version = kSpecSchema;
  s.poi = "mu";
  for (std::size_t i = 0; i < values.size(); ++i) s.measurements.push_back({"m" + std::to_string(i), values[i]});
  s.stat_covariance = std::move(stat);
  return s;
}

inline SystematicSource systematic(std::string name, std::vector<double> mags, Rows corr, double eoe,
                                   double aux = 0.0) {
  return {std::move(name), std::move(mags), std::move(corr), eoe, aux};
}

// Two uncorrelated measurements 10 and 12 with variances 1 and 4.
inline MeasurementCombinationSpec two_measurements() { return make_spec({10.0, 12.0}, diag_rows({1.0, 4.0})); }

// Three measurements with a full-rank uncertain systematic, one of known size and a
// fully correlated uncertain one (rank 1).
inline MeasurementCombinationSpec spec_a() {
  auto s = make_spec({172.5, 173.4, 171.9}, {{0.25, 0.05, 0.0}, {0.05, 0.49, 0.1}, {0.0, 0.1, 0.81}});
  s.systematics.push_back(systematic("jes", {0.6, 0.5, 0.8}, {{1, 0.5, 0.3}, {0.5, 1, 0.4}, {0.3, 0.4, 1}}, 0.3));
  s.systematics.push_back(systematic("model", {0.4, 0.3, 0.5}, identity_rows(3), 0.0));
  s.systematics.push_back(systematic("bkg", {0.2, 0.5, 0.3}, ones_rows(3), 0.5));
  return s;
}

// Four measurements in some tension, two full-rank uncertain systematics (one with an
// auxiliary mean).
inline MeasurementCombinationSpec spec_d() {
  auto s = make_spec({10.0, 11.8, 9.1, 10.6}, diag_rows({0.3, 0.5, 0.4, 0.6}));
  s.systematics.push_back(systematic(
      "a", {0.5, 0.7, 0.4, 0.6}, {{1, 0.2, 0.1, 0.0}, {0.2, 1, 0.3, 0.1}, {0.1, 0.3, 1, 0.2}, {0.0, 0.1, 0.2, 1}}, 0.4));
  s.systematics.push_back(systematic("b", {0.3, 0.2, 0.6, 0.4}, identity_rows(4), 0.25, 0.1));
  return s;
}

// Two measurements in strong tension with a large error on error (outside the validity
// radius of the analytic expansion).
inline MeasurementCombinationSpec spec_tension() {
  auto s = make_spec({0.0, 6.0}, diag_rows({1.0, 1.0}));
  s.systematics.push_back(systematic("s", {1.0, 1.0}, identity_rows(2), 1.5));
  return s;
}

}  // namespace kr::combination::testing
