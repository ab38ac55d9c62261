#include "pharma/nonmem/nonmem.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "platform/text.hpp"

namespace kr::pharma::nonmem {

namespace {

using platform::trim_unicode;

// Lines of `text`: split at line feeds, a carriage return before a line feed dropped, no
// empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

void split_fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    out.push_back(trim_unicode(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

std::string line_prefix(std::size_t line) { return "line " + std::to_string(line) + ": "; }

// A value the fits cannot use is refused where it is read, not carried into a fit as a
// NaN time or an infinite observation. DV is free on a record that observes nothing (a
// missing observation, a dose).
Result<void> check_record(const NonmemRecord& rec, double ii, double addl, std::uint8_t ss, std::size_t line_no) {
  using platform::plain_float;
  auto refuse = [&](std::string_view what, double got) {
    return fail(Error::validation(line_prefix(line_no) + std::string(what) + ", got " + plain_float(got)));
  };
  if (!std::isfinite(rec.time)) return refuse("TIME must be finite", rec.time);
  if (rec.evid > 4) return refuse("EVID must be 0 to 4", rec.evid);
  if (std::isinf(rec.dv)) return refuse("DV must be finite", rec.dv);
  if (std::isnan(rec.dv) && rec.evid == 0 && rec.mdv == 0) {
    return refuse("DV must be finite on an observation record (EVID 0, MDV 0)", rec.dv);
  }
  if (!(std::isfinite(rec.amt) && rec.amt >= 0.0)) return refuse("AMT must be finite and >= 0", rec.amt);
  // RATE -1 and -2: a rate or a duration that the model supplies.
  if (!(std::isfinite(rec.rate) && (rec.rate >= 0.0 || rec.rate == -1.0 || rec.rate == -2.0))) {
    return refuse("RATE must be finite and >= 0, or -1 or -2", rec.rate);
  }
  if (!(std::isfinite(ii) && ii >= 0.0)) return refuse("II must be finite and >= 0", ii);
  if (!(std::isfinite(addl) && addl >= 0.0 && addl == std::floor(addl))) {
    return refuse("ADDL must be a whole number >= 0", addl);
  }
  if (ss > 3) return refuse("SS must be 0 to 3", ss);
  return {};
}

}  // namespace

Result<NonmemDataset> NonmemDataset::from_csv(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.empty()) return fail(Error::validation("empty CSV"));

  std::vector<std::string_view> fields;
  split_fields(lines[0], fields);
  std::vector<std::string> header;
  header.reserve(fields.size());
  for (auto f : fields) header.push_back(platform::to_upper_unicode(f));
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    return std::nullopt;
  };
  const auto id_col = column("ID");
  if (!id_col) return fail(Error::validation("missing ID column"));
  const auto time_col = column("TIME");
  if (!time_col) return fail(Error::validation("missing TIME column"));
  const auto dv_col = column("DV");
  if (!dv_col) return fail(Error::validation("missing DV column"));
  const auto amt_col = column("AMT");
  const auto evid_col = column("EVID");
  const auto mdv_col = column("MDV");
  const auto cmt_col = column("CMT");
  const auto rate_col = column("RATE");
  // Read only to be checked: the records carry no steady state or additional doses.
  const auto ii_col = column("II");
  const auto addl_col = column("ADDL");
  const auto ss_col = column("SS");

  std::vector<NonmemRecord> records;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    // Millions of lines take seconds: a cancel request ends the parse.
    if (n % 65536 == 0 && platform::cancel::cancelled()) return fail(platform::cancel::cancelled_error());
    const std::size_t line_no = n + 1;
    const std::string_view line = trim_unicode(lines[n]);
    if (line.empty() || line.front() == '#') continue;
    split_fields(line, fields);
    if (*id_col >= fields.size()) return fail(Error::validation(line_prefix(line_no) + "missing ID field"));
    NonmemRecord rec;
    rec.id = std::string(fields[*id_col]);

    // A field beyond the end of the line, an empty one or "." holds no value.
    auto absent = [&](std::size_t col) { return col >= fields.size() || fields[col].empty() || fields[col] == "."; };
    auto f64 = [&](std::optional<std::size_t> col, std::string_view name, double& out) -> Result<void> {
      out = 0.0;
      if (!col || absent(*col)) return {};
      const auto v = platform::parse_decimal_f64(fields[*col]);
      if (!v)
        return fail(Error::validation(line_prefix(line_no) + "cannot parse " + std::string(name) + " '" +
                                      std::string(fields[*col]) + "' as f64"));
      out = *v;
      return {};
    };
    auto u8 = [&](std::size_t col, std::string_view name, std::uint8_t& out) -> Result<void> {
      out = 0;
      if (absent(col)) return {};
      const auto v = platform::parse_decimal_u8(fields[col]);
      if (!v)
        return fail(Error::validation(line_prefix(line_no) + "cannot parse " + std::string(name) + " '" +
                                      std::string(fields[col]) + "' as u8"));
      out = *v;
      return {};
    };
    // A record without a time has no place on the subject's time axis: it is refused as a NaN
    // time is, never read as time 0.
    if (absent(*time_col)) {
      return fail(Error::validation(line_prefix(line_no) + "TIME is missing (an empty field or '.')"));
    }
    KR_TRY(f64(time_col, "TIME", rec.time));
    KR_TRY(f64(dv_col, "DV", rec.dv));
    KR_TRY(f64(amt_col, "AMT", rec.amt));
    KR_TRY(f64(rate_col, "RATE", rec.rate));
    if (cmt_col) {
      KR_TRY(u8(*cmt_col, "CMT", rec.cmt));
    } else {
      rec.cmt = 1;
    }
    if (evid_col) {
      KR_TRY(u8(*evid_col, "EVID", rec.evid));
    } else {
      rec.evid = rec.amt > 0.0 ? 1 : 0;
    }
    if (mdv_col) {
      KR_TRY(u8(*mdv_col, "MDV", rec.mdv));
    } else {
      rec.mdv = rec.evid != 0 ? 1 : 0;
    }
    // A missing observation is a lost-data record (MDV 1), never an observed 0.
    if (absent(*dv_col)) rec.mdv = 1;
    double ii = 0.0, addl = 0.0;
    std::uint8_t ss = 0;
    KR_TRY(f64(ii_col, "II", ii));
    KR_TRY(f64(addl_col, "ADDL", addl));
    if (ss_col) {
      KR_TRY(u8(*ss_col, "SS", ss));
    }
    KR_TRY(check_record(rec, ii, addl, ss, line_no));
    records.push_back(std::move(rec));
  }
  return from_records(std::move(records));
}

Result<NonmemDataset> NonmemDataset::from_records(std::vector<NonmemRecord> records) {
  if (records.empty()) return fail(Error::validation("no data records found"));
  NonmemDataset ds;
  std::vector<std::uint64_t> subject(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto [it, inserted] = ds.id_map.try_emplace(records[i].id, ds.subject_ids.size());
    if (inserted) ds.subject_ids.push_back(records[i].id);
    subject[i] = it->second;
  }
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (subject[a] != subject[b]) return subject[a] < subject[b];
    return platform::total_order_key(records[a].time) < platform::total_order_key(records[b].time);
  });
  ds.records.reserve(records.size());
  for (std::size_t i : order) ds.records.push_back(std::move(records[i]));
  return ds;
}

ObservationData NonmemDataset::observation_data() const {
  ObservationData out;
  for (const auto& r : records) {
    if (r.evid != 0 || r.mdv != 0) continue;
    out.times.push_back(r.time);
    out.dv.push_back(r.dv);
    out.subject_idx.push_back(id_map.find(r.id)->second);
  }
  return out;
}

}  // namespace kr::pharma::nonmem
