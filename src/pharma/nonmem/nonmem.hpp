#pragma once
// NONMEM-style event datasets: one record per dose or observation, read from CSV text or
// built from a transport dataset, and the observations the population fits use.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kr::pharma::nonmem {

struct NonmemRecord {
  std::string id;
  double time = 0.0;
  double dv = 0.0;
  double amt = 0.0;
  double rate = 0.0;
  std::uint8_t evid = 0;
  std::uint8_t mdv = 0;
  std::uint8_t cmt = 1;
};

struct ObservationData {
  std::vector<double> times;
  std::vector<double> dv;
  std::vector<std::uint64_t> subject_idx;
};

struct NonmemDataset {
  std::vector<NonmemRecord> records;
  std::vector<std::string> subject_ids;
  std::map<std::string, std::uint64_t> id_map;

  static Result<NonmemDataset> from_csv(std::string_view text);
  // Subjects in order of first appearance, records sorted by subject and time (total
  // order, stable); "no data records found" when `records` is empty.
  static Result<NonmemDataset> from_records(std::vector<NonmemRecord> records);

  ObservationData observation_data() const;
};

}  // namespace kr::pharma::nonmem
