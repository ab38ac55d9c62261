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

// The field of a value as the CSV reader takes it: a number in its shortest plain form, a
// text unchanged, a missing value as "." (no value, which the reader judges per column).
std::string field_text(const XptValue& v) {
  if (const auto* x = std::get_if<double>(&v)) return platform::plain_float(*x);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return ".";
}

// The observation's field: a NaN, a missing value or a text that is no number is a lost
// observation ("."), which the reader marks MDV 1.
std::string dv_text(const XptValue& v) {
  const auto x = number_of(v);
  return x && !std::isnan(*x) ? platform::plain_float(*x) : std::string(".");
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

  // The rows as NONMEM CSV text, read by the CSV reader: one set of rules (missing values,
  // refused times and observations, defaults, order) for both roads.
  std::string text = "ID,TIME,DV,AMT,EVID,MDV,CMT,RATE\n";
  for (std::size_t r = 0; r < dataset.data.size(); ++r) {
    if ((r & 0xFFFF) == 0xFFFF && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    const auto& row = dataset.data[r];
    if (row.size() < needed)
      return fail(Error::validation("row " + std::to_string(r) + " has " + std::to_string(row.size()) +
                                    " values but column '" + dataset.variables[needed - 1].name +
                                    "' is at position " + std::to_string(needed - 1)));
    const double amount = amt ? number_or_zero(row[*amt]) : 0.0;
    const std::uint8_t derived_evid = amount > 0.0 ? 1 : 0;
    const auto evid_value = evid ? number_of(row[*evid]) : std::nullopt;
    const std::uint8_t event = evid_value ? clamp_u8(*evid_value) : derived_evid;
    const auto mdv_value = mdv ? number_of(row[*mdv]) : std::nullopt;
    const std::uint8_t missing = mdv_value ? clamp_u8(*mdv_value) : (event != 0 ? 1 : 0);
    const auto cmt_value = cmt ? number_of(row[*cmt]) : std::nullopt;
    const std::uint8_t compartment = cmt_value ? clamp_u8(*cmt_value) : 1;
    const double infusion_rate = rate ? number_or_zero(row[*rate]) : 0.0;
    text += field_text(row[*id]);
    text += ',';
    text += field_text(row[*time]);
    text += ',';
    text += dv_text(row[*dv]);
    text += ',';
    text += platform::plain_float(amount);
    text += ',' + std::to_string(event) + ',' + std::to_string(missing) + ',' + std::to_string(compartment) + ',';
    text += platform::plain_float(infusion_rate);
    text += '\n';
  }
  return nonmem::NonmemDataset::from_csv(text);
}

}  // namespace kr::pharma::xpt
