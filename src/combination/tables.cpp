/*
 * Turns delimited text tables, given directly or named by a YAML or JSON manifest, into a
 * validated measurement-combination specification. Text is split into records, header names are
 * matched to column positions, and cells are then read by field through that mapping. The
 * measurements table comes first, because its row order fixes the index of each measurement in the
 * covariance, the magnitudes and the correlation matrices. Header and splitting faults are stored
 * rather than returned at once, so errors come out in record order. The manifest route resolves
 * table names against the manifest's folder, loads the files and hands their text to the same
 * builder.
 */
#include "combination/tables.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "combination/documents.hpp"
#include "platform/regular_file.hpp"
#include "translate/json/reader.hpp"
#include "translate/simplified/validate.hpp"
#include "unbinned/spec/yaml_document.hpp"

namespace kr::combination {

namespace {

using translate::simplified::trim_white_space;

Error invalid(std::string message) { return Error::validation(std::move(message)); }

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// Folds only A to Z, independent of the locale; bytes outside that range must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The line counts from 1 and the byte offset from 0, both taken where the record starts, so a
// fault deep in a multi-line quoted field still points at the record's beginning.
std::string where(const TableRecord& r) {
  return "line " + std::to_string(r.line) + " (byte " + std::to_string(r.byte) + ")";
}

// Column matching of a table read with a header row: one column per named field of the
// row record; other columns are ignored.
struct Column {
  std::string_view name;
  // A required column that is absent makes the table fail at its first data record; an absent
  // optional one reads as no value.
  bool required;
};

struct HeaderMap {
  // Runs parallel to the column list: index[f] is the position in a record of column f, or empty
  // when the header lacks it.
  std::vector<std::optional<std::size_t>> index;
  std::optional<std::string> error;  // reported at the first data record
};

// Names must match exactly, case included. For the columns name, value and the header
// "value,note,name" the index becomes {2, 0}, and "note" is ignored.
HeaderMap map_header(const TableRecord& header, const std::vector<Column>& columns) {
  HeaderMap m;
  m.index.assign(columns.size(), std::nullopt);
  for (std::size_t c = 0; c < header.fields.size(); ++c) {
    for (std::size_t f = 0; f < columns.size(); ++f) {
      if (header.fields[c] != columns[f].name) continue;
      if (m.index[f]) {
        // The first duplicate met is the one reported, and the index keeps the first position.
        if (!m.error) m.error = "duplicate field `" + std::string(columns[f].name) + "`";
      } else {
        m.index[f] = c;
      }
    }
  }
  // A duplicate takes precedence over a missing field. Among several missing fields, the first in
  // the column list is named, whatever the header's order.
  if (!m.error) {
    for (std::size_t f = 0; f < columns.size(); ++f) {
      if (columns[f].required && !m.index[f]) {
        m.error = "missing field `" + std::string(columns[f].name) + "`";
        break;
      }
    }
  }
  return m;
}

// The cells of one data record by column: text, required float or optional float.
struct RowReader {
  const TableRecord& record;
  const HeaderMap& header;
  const std::vector<Column>& columns;

  // Dereferences the index unchecked, so it may be used only for required columns and only after
  // header_error has returned nothing for this table.
  Result<std::string> text(std::size_t f) const { return record.fields[*header.index[f]]; }
  Result<double> number(std::size_t f) const {
    auto v = parse_table_float(record.fields[*header.index[f]]);
    if (!v) return fail(cell_error(f, v.error().message()));
    return *v;
  }
  Result<std::optional<double>> optional_number(std::size_t f) const {
    // An absent column and an empty cell both mean "not given". A cell holding nan is a given
    // value and comes back as NaN, not as an empty optional.
    if (!header.index[f]) return std::optional<double>{};
    const std::string& cell = record.fields[*header.index[f]];
    if (cell.empty()) return std::optional<double>{};
    auto v = parse_table_float(cell);
    if (!v) return fail(cell_error(f, v.error().message()));
    return std::optional<double>{*v};
  }
  Error cell_error(std::size_t f, const std::string& message) const {
    return invalid(where(record) + ": field `" + std::string(columns[f].name) + "`: " + message);
  }
};

// Reads a table with a header row: the data records (after checking the width), or the
// reader's error text.
struct HeaderTable {
  std::vector<TableRecord> records;  // records[0] is the header
  std::optional<std::string> error;  // the reader's error after the last record
  HeaderMap header;
};

// Keeps a splitting error beside the records read before it instead of failing, so the caller can
// first judge those records and then report the error. An empty text leaves the header map empty,
// which is harmless as there are then no data records to read.
HeaderTable read_header_table(std::string_view text, const std::vector<Column>& columns) {
  TableRecords split = split_table_records(text, infer_table_delimiter(text));
  HeaderTable t;
  t.records = std::move(split.records);
  t.error = std::move(split.error);
  if (!t.records.empty()) t.header = map_header(t.records[0], columns);
  return t;
}

// A row-record error: the header's column error (at the first data record) or the cell's.
std::optional<Error> header_error(const HeaderTable& t, const TableRecord& r) {
  // Tied to a data record so that the message can carry a position. A table with a header row and
  // nothing below it therefore raises no column error; the caller decides whether zero rows are
  // acceptable.
  if (t.header.error) return invalid(where(r) + ": " + *t.header.error);
  return std::nullopt;
}

bool differ(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return false;
  return std::fabs(a - b) > 1e-12;
}

// `bytes_held_per_byte`: what the reader of the text holds beside it, a byte of the file each
// (read_regular_file).
Result<std::string> read_text_file(const std::string& path, std::size_t bytes_held_per_byte = 1) {
  auto text = platform::read_regular_file(path, bytes_held_per_byte);
  if (!text) return fail(invalid(std::move(text.error())));
  if (!translate::json::is_valid_utf8(*text)) return fail(invalid("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace

// The first non-blank line alone decides. A line such as "name<tab>value" gives the tab,
// "a,b<tab>c" gives the comma, and so do a line with neither character and a text that is blank
// throughout.
char infer_table_delimiter(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) {
      const bool tab = trimmed.find('\t') != std::string_view::npos;
      const bool comma = trimmed.find(',') != std::string_view::npos;
      return tab && !comma ? '\t' : ',';
    }
    // Without this stop, a text that ends in blank lines would step past its end.
    if (end == text.size()) break;
    start = end + 1;
  }
  return ',';
}

// A single pass over the bytes: the outer loop skips line ends and opens a record, the inner one
// collects fields until a line end or the end of the text. The line counter moves in the outer
// loop and inside quotes, the two places where line ends are consumed.
TableRecords split_table_records(std::string_view text, char delimiter) {
  TableRecords result;
  std::vector<TableRecord>& out = result.records;
  std::size_t i = 0;
  std::size_t line = 1;
  const std::size_t n = text.size();
  while (i < n) {
    // Line ends before a record: empty lines give no record.
    if (text[i] == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (text[i] == '\r') {
      ++line;
      ++i;
      if (i < n && text[i] == '\n') ++i;
      continue;
    }
    // A line of spaces is not an empty line: it becomes a record with one empty field, and fails
    // the width check below when the first record is wider.
    TableRecord rec;
    rec.line = line;
    rec.byte = i;
    std::string field;
    // A quote opens a quoted part only as the very first character of a field. After a space or
    // any other character it is ordinary text.
    bool at_field_start = true;
    for (;;) {
      // The last record needs no line end. A text ending in a delimiter still gets its final empty
      // field, so "a," has two fields.
      if (i >= n) {
        rec.fields.push_back(std::move(field));
        break;
      }
      const char ch = text[i];
      if (at_field_start && ch == '"') {
        // Quoted part: ends at a quote not followed by another quote.
        ++i;
        for (;;) {
          if (i >= n) {
            result.error = where(rec) + ": unterminated quoted field";
            return result;
          }
          if (text[i] == '"') {
            // Looks ahead one byte to tell an escaped quote from the closing one: "say ""hi""" in
            // the text yields say "hi" in the field.
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // Counts CR LF inside quotes once: the CR is passed over when LF follows, and the LF
          // then adds the line. Both bytes still go into the field.
          if (text[i] == '\n' || (text[i] == '\r' && !(i + 1 < n && text[i + 1] == '\n'))) ++line;
          field += text[i++];
        }
        // Text after the closing quote is appended literally up to the delimiter, so "a"b reads as
        // ab.
        at_field_start = false;
        continue;
      }
      at_field_start = false;
      if (ch == delimiter) {
        rec.fields.push_back(std::move(field));
        field.clear();
        at_field_start = true;
        ++i;
        continue;
      }
      if (ch == '\n' || ch == '\r') {
        rec.fields.push_back(std::move(field));
        break;  // the line end is consumed by the outer loop
      }
      field += ch;
      ++i;
    }
    // Trimming follows unquoting, so quotes do not preserve outer white space: " x " in quotes
    // becomes x. Later name comparisons rely on fields being trimmed already.
    for (std::string& f : rec.fields) f = std::string(trim_white_space(f));
    // The equal width is what lets later code index any record by a header position without a
    // bounds check.
    if (!out.empty() && rec.fields.size() != out.front().fields.size()) {
      result.error = where(rec) + ": found record with " + std::to_string(rec.fields.size()) +
                     " fields, but the header has " + std::to_string(out.front().fields.size()) + " fields";
      return result;
    }
    out.push_back(std::move(rec));
  }
  return result;
}

// Checks the grammar by hand and leaves the conversion to from_chars. The hand scan keeps out
// forms that from_chars would take by itself, such as the second sign in "+-1".
Result<double> parse_table_float(std::string_view cell) {
  if (cell.empty()) return fail(invalid("cannot parse float from empty string"));
  std::string_view body = cell;
  bool negative = false;
  // The sign is removed first because from_chars does not accept a leading plus; it is applied
  // again to the result.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) return negative ? -kInf : kInf;
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [(e|E) [sign] digits], at least one mantissa digit.
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." fails.
  std::size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  bool exponent_negative = false;
  if (mantissa_digits > 0 && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exponent_negative = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // Reuses the counter as a rejection mark: in "1e" the scan does reach the end of the cell, so
    // the length test below would not catch it.
    if (exp_digits == 0) mantissa_digits = 0;
  }
  if (mantissa_digits == 0 || i != body.size()) return fail(invalid("invalid float literal"));
  double value = 0.0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range: infinity above, zero below (a mantissa of zeros is zero anyway).
    value = exponent_negative ? 0.0 : kInf;
  } else if (r.ec != std::errc{} || r.ptr != body.data() + body.size()) {
    return fail(invalid("invalid float literal"));
  }
  return negative ? -value : value;
}

// Works in three stages: gather the rows per systematic, check that each one covers all
// measurements, then build its full correlation matrix. The result is ordered by systematic name,
// not by table order, while magnitudes and matrix indices follow the order of `names`.
Result<std::vector<SystematicSource>> parse_systematics_tables(const std::optional<std::string>& systematics,
                                                               const std::optional<std::string>& correlations,
                                                               const std::vector<std::string>& names) {
  if (!systematics) {
    if (correlations) return fail(invalid("correlations table requires a systematics table"));
    return std::vector<SystematicSource>{};
  }
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < names.size(); ++i) position.emplace(names[i], i);

  struct Accumulator {
    std::optional<double> error_on_error;
    std::optional<double> aux_mean;
    std::map<std::string, double> magnitudes;
  };
  std::map<std::string, Accumulator> acc;  // byte-wise order of the names
  const std::vector<Column> syst_columns = {
      {"systematic", true}, {"measurement", true}, {"magnitude", true}, {"error_on_error", false}, {"aux_mean", false}};
  const auto table = read_header_table(*systematics, syst_columns);
  for (std::size_t r = 1; r < table.records.size(); ++r) {
    const TableRecord& rec = table.records[r];
    if (auto e = header_error(table, rec)) return fail(invalid("invalid systematics table: " + e->message()));
    RowReader row{rec, table.header, syst_columns};
    const std::string systematic = *row.text(0);
    const std::string measurement = *row.text(1);
    auto magnitude = row.number(2);
    if (!magnitude) return fail(invalid("invalid systematics table: " + magnitude.error().message()));
    auto eoe = row.optional_number(3);
    if (!eoe) return fail(invalid("invalid systematics table: " + eoe.error().message()));
    auto aux = row.optional_number(4);
    if (!aux) return fail(invalid("invalid systematics table: " + aux.error().message()));
    // An empty name is looked for after the numeric cells, so a row with both faults reports the
    // number.
    if (systematic.empty()) return fail(invalid("systematics table contains an empty systematic name"));
    if (!position.contains(measurement)) {
      return fail(invalid("systematics table references unknown measurement " + in_quotes(measurement)));
    }
    Accumulator& a = acc[systematic];
    // emplace refuses an existing key, which detects a repeated pair of systematic and measurement
    // even when both rows give the same magnitude.
    if (!a.magnitudes.emplace(measurement, *magnitude).second) {
      return fail(invalid("systematics table repeats systematic " + in_quotes(systematic) + " for measurement " +
                          in_quotes(measurement)));
    }
    // The value belongs to the systematic, not to the row, so it may be written on one row, on
    // several or on none. The first one given is kept and later ones must agree with it: 0.2 on
    // one row and blanks elsewhere is enough.
    if (*eoe) {
      if (!a.error_on_error) {
        a.error_on_error = **eoe;
      } else if (differ(*a.error_on_error, **eoe)) {
        return fail(invalid("systematics table has inconsistent error_on_error for systematic " + in_quotes(systematic)));
      }
    }
    if (*aux) {
      if (!a.aux_mean) {
        a.aux_mean = **aux;
      } else if (differ(*a.aux_mean, **aux)) {
        return fail(invalid("systematics table has inconsistent aux_mean for systematic " + in_quotes(systematic)));
      }
    }
  }
  // Comes after the loop, so a fault in a record before the malformed one is reported first.
  if (table.error) return fail(invalid("invalid systematics table: " + *table.error));
  // With no systematics the correlations text is not parsed at all.
  if (acc.empty()) return std::vector<SystematicSource>{};
  const std::size_t n = names.size();
  for (const auto& [name, a] : acc) {
    // The count is sufficient because unknown and repeated measurements were rejected above: with
    // three measurements, two stored magnitudes mean that one is missing. The later lookup by name
    // depends on this.
    if (a.magnitudes.size() != n) {
      return fail(invalid("systematics table must define a magnitude for every measurement in systematic " +
                          in_quotes(name)));
    }
  }

  struct CorrRow {
    std::string row, col;
    double corr;
  };
  std::map<std::string, std::vector<CorrRow>> groups;
  if (correlations) {
    const std::vector<Column> corr_columns = {
        {"systematic", true}, {"row_measurement", true}, {"col_measurement", true}, {"corr", true}};
    const auto ct = read_header_table(*correlations, corr_columns);
    for (std::size_t r = 1; r < ct.records.size(); ++r) {
      const TableRecord& rec = ct.records[r];
      if (auto e = header_error(ct, rec)) return fail(invalid("invalid correlations table: " + e->message()));
      RowReader row{rec, ct.header, corr_columns};
      auto corr = row.number(3);
      if (!corr) return fail(invalid("invalid correlations table: " + corr.error().message()));
      CorrRow c{*row.text(1), *row.text(2), *corr};
      const std::string systematic = *row.text(0);
      if (systematic.empty() || c.row.empty() || c.col.empty()) {
        return fail(invalid("correlations table contains an empty systematic or measurement name"));
      }
      // Measurement names are not looked up yet; that happens when the matrix of the systematic is
      // built. A group whose name has no entry in the systematics table is not consulted.
      groups[systematic].push_back(std::move(c));
    }
    if (ct.error) return fail(invalid("invalid correlations table: " + *ct.error));
  }

  std::vector<SystematicSource> out;
  out.reserve(acc.size());
  for (const auto& [name, a] : acc) {
    SystematicSource s;
    s.name = name;
    // Empty cells separate "not given" from a correlation of zero, which the completeness check
    // below needs.
    std::vector<std::vector<std::optional<double>>> cells(n, std::vector<std::optional<double>>(n));
    auto g = groups.find(name);
    if (g == groups.end()) {
      // No rows: the identity.
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) cells[i][j] = i == j ? 1.0 : 0.0;
    } else {
      for (const CorrRow& c : g->second) {
        auto pi = position.find(c.row);
        if (pi == position.end()) {
          return fail(invalid("correlations table references unknown measurement " + in_quotes(c.row) +
                              " in systematic " + in_quotes(name)));
        }
        auto pj = position.find(c.col);
        if (pj == position.end()) {
          return fail(invalid("correlations table references unknown measurement " + in_quotes(c.col) +
                              " in systematic " + in_quotes(name)));
        }
        auto& cell = cells[pi->second][pj->second];
        // The same ordered pair may be repeated if the values agree; the first is kept.
        if (!cell) {
          cell = c.corr;
        } else if (differ(*cell, c.corr)) {
          return fail(invalid("correlations table contains conflicting entries for systematic " + in_quotes(name) +
                              " pair (" + in_quotes(c.row) + ", " + in_quotes(c.col) + ")"));
        }
      }
    }
    // Completes the matrix from either triangle. Given rows (A, B) = 0.5 and (C, A) = 0.1 for A,
    // B, C, both are mirrored, but the pair B, C is reported as incomplete: once a systematic has
    // any row, zeros must be written out.
    for (std::size_t i = 0; i < n; ++i) {
      // A diagonal may be left out and then means 1; a given diagonal value is passed on
      // unchanged.
      if (!cells[i][i]) cells[i][i] = 1.0;
      for (std::size_t j = i + 1; j < n; ++j) {
        auto& up = cells[i][j];
        auto& lo = cells[j][i];
        const std::string pair = " pair (" + in_quotes(names[i]) + ", " + in_quotes(names[j]) + ")";
        if (!up && !lo) return fail(invalid("correlations table is incomplete for systematic " + in_quotes(name) + pair));
        if (up && lo && differ(*up, *lo)) {
          return fail(invalid("correlations table contains asymmetric entries for systematic " + in_quotes(name) + pair));
        }
        // When both sides are given, the upper one overwrites the lower, so a difference within
        // the tolerance disappears and the matrix is exactly symmetric.
        if (!up) {
          up = lo;
        } else {
          lo = up;
        }
      }
    }
    s.corr.assign(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) s.corr[i][j] = *cells[i][j];
    s.magnitudes.reserve(n);
    for (const std::string& m : names) s.magnitudes.push_back(a.magnitudes.at(m));
    // An absent value in all rows of the systematic becomes zero here, for the auxiliary mean as
    // well.
    s.error_on_error = a.error_on_error.value_or(0.0);
    s.aux_mean = a.aux_mean.value_or(0.0);
    out.push_back(std::move(s));
  }
  return out;
}

// Measurements must be read before the other tables, as they supply the known names and their
// order. Each table has its delimiter inferred separately, so comma and tab tables can be mixed.
Result<MeasurementCombinationSpec> build_measurement_combination_spec_from_tables(
    std::string_view poi, std::string_view measurements_table, std::string_view stat_covariance_table,
    const std::optional<std::string>& systematics_table, const std::optional<std::string>& correlations_table) {
  MeasurementCombinationSpec spec;
  spec.schema_version = kSpecSchema;
  spec.poi = std::string(trim_white_space(poi));
  if (spec.poi.empty()) return fail(invalid("poi must be non-empty"));

  // Measurements.
  const std::vector<Column> m_columns = {{"name", true}, {"value", true}};
  const auto mt = read_header_table(measurements_table, m_columns);
  std::set<std::string> seen;
  std::vector<std::string> names;
  for (std::size_t r = 1; r < mt.records.size(); ++r) {
    const TableRecord& rec = mt.records[r];
    if (auto e = header_error(mt, rec)) return fail(invalid("invalid measurements table: " + e->message()));
    RowReader row{rec, mt.header, m_columns};
    auto value = row.number(1);
    if (!value) return fail(invalid("invalid measurements table: " + value.error().message()));
    std::string name = *row.text(0);
    if (name.empty()) return fail(invalid("measurements table contains an empty measurement name"));
    if (!seen.insert(name).second) {
      return fail(invalid("measurements table contains duplicate measurement " + in_quotes(name)));
    }
    // Copies the name before the next statement moves it into the specification; swapping the two
    // would store an emptied string.
    names.push_back(name);
    spec.measurements.push_back({std::move(name), *value});
  }
  if (mt.error) return fail(invalid("invalid measurements table: " + *mt.error));
  if (spec.measurements.empty()) return fail(invalid("measurements table must contain at least one row"));
  const std::size_t n = names.size();

  // Statistical covariance: a labelled square table.
  const std::string label = "stat_covariance";
  // Split directly, without a header map, because the header holds measurement names rather than
  // fixed field names.
  TableRecords split = split_table_records(stat_covariance_table, infer_table_delimiter(stat_covariance_table));
  const std::vector<TableRecord>& records = split.records;
  const std::optional<std::string>& late_error = split.error;
  if (records.empty()) {
    if (late_error) return fail(invalid("invalid " + label + " table: " + *late_error));
    return fail(invalid(label + " table is empty"));
  }
  const TableRecord& header = records[0];
  if (header.fields.size() < 2) {
    return fail(invalid(label + " table must have a leading row-name column and at least one data column"));
  }
  // The first header cell stands above the row names; its text is ignored and may be empty.
  std::vector<std::string> columns(header.fields.begin() + 1, header.fields.end());
  for (const std::string& c : columns) {
    if (c.empty()) return fail(invalid(label + " header contains an empty measurement name"));
  }
  const std::set<std::string> column_set(columns.begin(), columns.end());
  // Comparing sets allows the columns to come in another order than the measurements.
  if (column_set != seen) return fail(invalid(label + " columns must match measurement names exactly"));
  std::unordered_map<std::string, std::size_t> column_of;
  for (std::size_t c = 0; c < columns.size(); ++c) column_of[columns[c]] = c;  // the last wins
  std::unordered_map<std::string, std::vector<double>> rows;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const TableRecord& rec = records[r];
    const std::string& row_name = rec.fields[0];
    if (row_name.empty()) return fail(invalid(label + " row has empty row name"));
    if (!seen.contains(row_name)) {
      return fail(invalid(label + " row " + in_quotes(row_name) + " does not match any measurement name"));
    }
    if (rows.contains(row_name)) return fail(invalid(label + " row " + in_quotes(row_name) + " appears more than once"));
    std::vector<double> values;
    values.reserve(columns.size());
    // The splitter has already made the record as wide as the header, so `values` ends up with one
    // entry per column.
    for (std::size_t c = 1; c < rec.fields.size(); ++c) {
      auto v = parse_table_float(rec.fields[c]);
      if (!v) return fail(invalid(label + " contains a non-numeric entry: " + v.error().message()));
      values.push_back(*v);
    }
    rows.emplace(row_name, std::move(values));
  }
  if (late_error) return fail(invalid("invalid " + label + " table: " + *late_error));
  // Unknown and repeated row names were rejected, so an equal count means that each measurement
  // has its row and the lookup below cannot fail.
  if (rows.size() != n) return fail(invalid(label + " must contain exactly one row for each measurement"));
  spec.stat_covariance.assign(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& row = rows.at(names[i]);
    // Reorders rows and columns into measurement order. For measurements A, B, the header ",B,A"
    // and the row "A,0.1,4", the first output row is {4, 0.1}.
    for (std::size_t j = 0; j < n; ++j) spec.stat_covariance[i][j] = row[column_of.at(names[j])];
  }

  auto systematics = parse_systematics_tables(systematics_table, correlations_table, names);
  if (!systematics) return fail(std::move(systematics.error()));
  spec.systematics = std::move(*systematics);
  // The table code checks names, shapes and agreement between entries; the remaining rules for the
  // finished specification are left to this call.
  if (auto ok = spec.validate(); !ok) return fail(std::move(ok.error()));
  return spec;
}

// Works on the text alone and does not look at the file system: the base "cfg" with the entry "
// m.csv " gives "cfg/m.csv", and an entry that starts with a slash ignores the base.
Result<std::string> resolve_measurement_combination_manifest_path(std::string_view base_dir, std::string_view entry) {
  const std::string_view trimmed = trim_white_space(entry);
  if (trimmed.empty()) return fail(invalid("measurement-combination manifest path entries must be non-empty"));
  if (trimmed.front() == '/') return std::string(trimmed);
  return (std::filesystem::path(std::string(base_dir)) / std::string(trimmed)).string();
}

// Reads and validates the manifest, resolves its table names, loads the tables and delegates to
// the table builder. Each reading stage wraps the underlying error with the path concerned.
Result<MeasurementCombinationSpec> build_measurement_combination_spec_from_manifest_path(std::string_view path_text) {
  const std::string path(path_text);
  // A manifest is read as YAML (JSON included): the text and its scalars' arena.
  auto text = read_text_file(path, unbinned::spec::kYamlTextCopies);
  if (!text) {
    return fail(invalid("failed to read measurement-combination manifest " + in_quotes(path) + ": " +
                        text.error().message()));
  }
  // The extension of the last path component; a name whose only dot leads has none.
  const std::filesystem::path fs_path(path);
  const std::string file = fs_path.filename().string();
  std::string extension;
  // "m.JSON" gives "JSON", while ".json" gives nothing and so takes the YAML route.
  if (const std::size_t dot = file.rfind('.'); dot != std::string::npos && dot != 0 && file != "..") {
    extension = file.substr(dot + 1);
  }
  MeasurementCombinationManifest manifest;
  if (ascii_iequals(extension, "json")) {
    auto m = read_combination_document<MeasurementCombinationManifest>(*text);
    if (!m) {
      return fail(invalid("invalid measurement-combination manifest JSON " + in_quotes(path) + ": " +
                          m.error().display()));
    }
    manifest = std::move(*m);
  } else {
    auto y = read_manifest_yaml(*text);
    if (y) {
      manifest = std::move(*y);
    } else {
      // JSON is the second try for any extension other than json. If both fail, both messages are
      // shown, since the extension does not tell which format was meant.
      auto j = read_combination_document<MeasurementCombinationManifest>(*text);
      if (!j) {
        return fail(invalid("invalid measurement-combination manifest " + in_quotes(path) + ": yaml=" +
                            y.error().display() + "; json=" + j.error().display()));
      }
      manifest = std::move(*j);
    }
  }
  if (auto ok = manifest.validate(); !ok) return fail(std::move(ok.error()));

  // A bare file name has an empty parent, and joining an entry to an empty base leaves the entry
  // as it is, relative to the working directory.
  std::string base = fs_path.has_relative_path() || fs_path.has_root_path() ? fs_path.parent_path().string() : ".";
  if (path == "/" || path.empty()) base = ".";
  struct Entry {
    const char* label;
    const std::string* value;
  };
  // The position in this array links an entry to its slot in `resolved` and `tables`. The pointers
  // refer into `manifest`; null marks an optional table that was not named.
  const Entry entries[] = {{"measurements", &manifest.measurements_table},
                           {"stat_covariance", &manifest.stat_covariance_table},
                           {"systematics", manifest.systematics_table ? &*manifest.systematics_table : nullptr},
                           {"correlations", manifest.correlations_table ? &*manifest.correlations_table : nullptr}};
  std::string resolved[4];
  // All names are resolved before any table is opened, so a blank entry is reported ahead of an
  // unreadable file.
  for (int k = 0; k < 4; ++k) {
    if (!entries[k].value) continue;
    auto r = resolve_measurement_combination_manifest_path(base, *entries[k].value);
    if (!r) return fail(std::move(r.error()));
    resolved[k] = std::move(*r);
  }
  std::optional<std::string> tables[4];
  for (int k = 0; k < 4; ++k) {
    if (!entries[k].value) continue;
    auto t = read_text_file(resolved[k]);
    if (!t) {
      return fail(invalid(std::string("failed to read manifest ") + entries[k].label + " table " +
                          in_quotes(resolved[k]) + ": " + t.error().message()));
    }
    tables[k] = std::move(*t);
  }
  // The first two slots are filled by now, because their entries are never null and a failed read
  // has returned. The optional ones are passed on as empty when not named.
  return build_measurement_combination_spec_from_tables(manifest.poi, *tables[0], *tables[1], tables[2], tables[3]);
}

}  // namespace kr::combination
