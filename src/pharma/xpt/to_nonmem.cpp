#include "pharma/xpt/to_nonmem.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "platform/text.hpp"

namespace kr::pharma::xpt {

namespace {

using nonmem::NonmemRecord;

struct Columns {
  std::vector<std::string> upper;

  std::optional<std::size_t> find(std::initializer_list<std::string_view> candidates) const {
    for (std::string_view name : candidates)
      for (std::size_t i = 0; i < upper.size(); ++i)
        if (upper[i] == name) return i;
    return std::nullopt;
  }
};

std::optional<double> number_of(const XptValue& v) {
  if (const auto* x = std::get_if<double>(&v)) return *x;
  if (const auto* s = std::get_if<std::string>(&v)) return platform::parse_decimal_f64(*s);
  return std::nullopt;
}

// A number, a missing value as 0, a text that parses as a number, else 0.
double number_or_zero(const XptValue& v) { return number_of(v).value_or(0.0); }

std::uint8_t clamp_u8(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 255.0) return 255;
  return static_cast<std::uint8_t>(x);
}

std::string id_text(const XptValue& v) {
  if (const auto* x = std::get_if<double>(&v)) return platform::plain_float(*x);
  if (const auto* s = std::get_if<std::string>(&v)) return std::string(platform::trim_unicode(*s));
  return ".";
}

}  // namespace

Result<nonmem::NonmemDataset> xpt_to_nonmem(const XptDataset& dataset) {
  Columns cols;
  cols.upper.reserve(dataset.variables.size());
  for (const auto& v : dataset.variables) cols.upper.push_back(platform::to_upper_unicode(v.name));

  const auto id = cols.find({"USUBJID", "SUBJID", "ID"});
  if (!id) return fail(Error::validation("no subject ID column found (expected USUBJID, SUBJID, or ID)"));
  const auto dv = cols.find({"AVAL", "DV", "STRESN"});
  if (!dv) return fail(Error::validation("no dependent variable column found (expected AVAL, DV, or STRESN)"));
  // The numeric time point goes before its character label.
  const auto time = cols.find({"TIME", "ATPTN", "ATPT", "VISITNUM"});
  if (!time) return fail(Error::validation("no time column found (expected TIME, ATPT, ATPTN, or VISITNUM)"));
  const auto amt = cols.find({"AMT", "DOSE", "EXDOSE"});
  const auto evid = cols.find({"EVID"});
  const auto mdv = cols.find({"MDV"});
  const auto cmt = cols.find({"CMT"});
  const auto rate = cols.find({"RATE"});

  std::size_t needed = 0;
  for (const auto& c : {id, dv, time, amt, evid, mdv, cmt, rate})
    if (c) needed = std::max(needed, *c + 1);

  std::vector<NonmemRecord> records;
  records.reserve(dataset.data.size());
  for (std::size_t r = 0; r < dataset.data.size(); ++r) {
    if ((r & 0xFFFF) == 0xFFFF && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    const auto& row = dataset.data[r];
    if (row.size() < needed)
      return fail(Error::validation("row " + std::to_string(r) + " has " + std::to_string(row.size()) +
                                    " values but column '" + dataset.variables[needed - 1].name +
                                    "' is at position " + std::to_string(needed - 1)));
    NonmemRecord rec;
    rec.id = id_text(row[*id]);
    const XptValue& t = row[*time];
    if (const auto* s = std::get_if<std::string>(&t)) {
      const auto parsed = platform::parse_decimal_f64(*s);
      if (!parsed)
        return fail(Error::validation("row " + std::to_string(r) + ": cannot parse time " + platform::quote_text(*s) +
                                      " of column '" + dataset.variables[*time].name + "' as a number"));
      rec.time = *parsed;
    } else if (std::holds_alternative<XptMissing>(t)) {
      // A missing time is no time 0: the record has no place on the subject's time axis.
      return fail(Error::validation("row " + std::to_string(r) + ": time of column '" + dataset.variables[*time].name +
                                    "' is missing"));
    } else {
      rec.time = number_or_zero(t);
    }
    // A time or an observation the fits cannot use is refused here, not carried into a fit.
    if (!std::isfinite(rec.time)) {
      return fail(Error::validation("row " + std::to_string(r) + ": time of column '" + dataset.variables[*time].name +
                                    "' must be finite, got " + platform::plain_float(rec.time)));
    }
    // A missing observation (or a NaN one) is a lost-data record (MDV 1), never an observed 0.
    auto dv_value = number_of(row[*dv]);
    if (dv_value && std::isnan(*dv_value)) dv_value.reset();
    if (dv_value && std::isinf(*dv_value)) {
      return fail(Error::validation("row " + std::to_string(r) + ": value of column '" + dataset.variables[*dv].name +
                                    "' must be finite, got " + platform::plain_float(*dv_value)));
    }
    rec.dv = dv_value.value_or(0.0);
    rec.amt = amt ? number_or_zero(row[*amt]) : 0.0;
    rec.rate = rate ? number_or_zero(row[*rate]) : 0.0;
    const std::uint8_t derived_evid = rec.amt > 0.0 ? 1 : 0;
    const auto evid_value = evid ? number_of(row[*evid]) : std::nullopt;
    rec.evid = evid_value ? clamp_u8(*evid_value) : derived_evid;
    const std::uint8_t derived_mdv = rec.evid != 0 ? 1 : 0;
    const auto mdv_value = mdv ? number_of(row[*mdv]) : std::nullopt;
    rec.mdv = mdv_value ? clamp_u8(*mdv_value) : derived_mdv;
    if (!dv_value) rec.mdv = 1;
    const auto cmt_value = cmt ? number_of(row[*cmt]) : std::nullopt;
    rec.cmt = cmt_value ? clamp_u8(*cmt_value) : 1;
    records.push_back(std::move(rec));
  }
  return nonmem::NonmemDataset::from_records(std::move(records));
}

}  // namespace kr::pharma::xpt
