/*
 * Reads and writes SAS transport files, which are sequences of 80-byte records. Reading has two
 * stages: a scan walks the headers with a Reader and notes where each member's rows lie, then
 * read_xpt_bytes decodes the values at those offsets; scan_xpt stops after the first stage and
 * hands back the bytes with the layouts. Writing checks every dataset first, then builds the whole
 * file in one buffer, and write_xpt puts that buffer on disk. Numbers are converted between IEEE
 * doubles and the IBM base-16 format. Field offsets in the scan and in the append functions mirror
 * each other and must change together.
 */
#include "pharma/xpt/xpt.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "platform/regular_file.hpp"
#include "core/try.hpp"
#include "platform/text.hpp"

namespace kr::pharma::xpt {

namespace {

using platform::debug_float;
using platform::quote_text;

constexpr std::size_t kRecord = 80;
// Size of one variable description. The member header below announces the same number in its last
// digits; the reader takes this constant and does not parse those digits.
constexpr std::size_t kNamestr = 140;
constexpr std::string_view kLibraryHeader =
    "HEADER RECORD*******LIBRARY HEADER RECORD!!!!!!!000000000000000000000000000000  ";
constexpr std::string_view kMemberHeader =
    "HEADER RECORD*******MEMBER  HEADER RECORD!!!!!!!000000000000000001600000000140  ";
constexpr std::string_view kDescriptorHeader =
    "HEADER RECORD*******DSCRPTR HEADER RECORD!!!!!!!000000000000000000000000000000  ";
constexpr std::string_view kObsHeader =
    "HEADER RECORD*******OBS     HEADER RECORD!!!!!!!000000000000000000000000000000  ";
// Exactly 54 characters long, so the four-digit variable count starts at byte 54, where
// scan_member reads it.
constexpr std::string_view kNamestrPrefix = "HEADER RECORD*******NAMESTR HEADER RECORD!!!!!!!000000";
// A fixed stamp: the same datasets give the same bytes on every run.
constexpr std::string_view kStamp = "01JAN26:00:00:00";
// Covers the 20-character mark, the 8-character kind and the second "HEADER RECORD" (20 + 8 + 13).
// The digits after it may differ between files and are not compared.
constexpr std::size_t kHeaderKey = 41;
// The start of every header record.
constexpr std::string_view kHeaderMark = "HEADER RECORD*******";

// A view onto the bytes, not a copy, so it must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool is_header(std::span<const std::uint8_t> record, std::string_view header) {
  return as_text(record).substr(0, kHeaderKey) == header.substr(0, kHeaderKey);
}

// Trimmed text of bytes [from, from + n) of a record.
std::string field_text(std::span<const std::uint8_t> record, std::size_t from, std::size_t n) {
  return std::string(platform::trim_unicode(platform::utf8_lossy(record.subspan(from, n))));
}

// The record quoted for messages: at most its first 40 bytes, cut back to a whole character.
std::string quoted_record(std::span<const std::uint8_t> record) {
  std::string text = platform::utf8_lossy(record);
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character occupies bytes
  // 39 and 40, text[40] is such a byte and the cut moves back to 39.
  std::size_t cut = std::min<std::size_t>(text.size(), 40);
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return quote_text(std::string_view(text).substr(0, cut));
}

// Big-endian, whatever the host's byte order: 0x01 0x02 gives 258.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A cursor over the file's bytes, which it does not own. pos_ must stay within the data, or left()
// would wrap to a huge number; record() checks this itself, while seek() and bytes() leave it to
// the caller.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t left() const { return data_.size() - pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  std::span<const std::uint8_t> bytes(std::size_t from, std::size_t n) const { return data_.subspan(from, n); }

  Result<std::span<const std::uint8_t>> record() {
    // On failure the position stays where it was, so the message gives the offset of the
    // incomplete record.
    if (left() < kRecord)
      return fail(Error::validation("unexpected end of file at offset " + std::to_string(pos_) +
                                    " (need 80 bytes, have " + std::to_string(left()) + ")"));
    auto r = data_.subspan(pos_, kRecord);
    pos_ += kRecord;
    return r;
  }

  // Offset of the member header that ends the observations starting at `start` (rows of
  // `width` bytes), or the end of the data. A member ends where whole rows end, padded with
  // blanks to the next 80-byte record: a header key at a record boundary inside a row, or
  // after bytes that are not padding, is part of the values.
  std::size_t end_of_observations(std::size_t start, std::uint64_t width) const {
    // Steps by whole records, because a header can only start at a record boundary relative to the
    // first row. The width must not be 0, as it divides below.
    for (std::size_t at = start; at + kHeaderKey <= data_.size(); at += kRecord) {
      if (!is_header(data_.subspan(at, kHeaderKey), kMemberHeader)) continue;
      // Bytes after the last whole row. With rows of 100 bytes and a header key 240 bytes in, rest
      // is 40: the member ends there, after two rows, only if those 40 bytes are all blank.
      const std::uint64_t rest = (at - start) % width;
      // Padding is always shorter than a record, so a longer remainder means the key lies inside a
      // row.
      if (rest >= kRecord) continue;
      const auto pad = data_.subspan(at - rest, rest);
      if (std::all_of(pad.begin(), pad.end(), [](std::uint8_t b) { return b == 0x20; })) return at;
    }
    return data_.size();
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Accepts digits with an optional leading plus; an empty text or any other character gives no
// value. There is no overflow check: the caller passes a four-byte field, so the count is at most
// 9999.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Expects the cursor just behind a member header. When the member has rows to look for, it leaves
// the cursor at the next member header or at the end of the data, which is where scan_xpt_bytes
// goes on.
Result<XptMemberLayout> scan_member(Reader& in) {
  XptMemberLayout ds;
  auto first = in.record();
  KR_TRY(first);
  // Without a descriptor header the first record already carries the name, and the label starts
  // the second.
  std::size_t label_at = 0;
  if (is_header(*first, kDescriptorHeader)) {
    // The published layout: a descriptor header, then the member records with the
    // label at bytes 32..71 of the second.
    first = in.record();
    KR_TRY(first);
    label_at = 32;
  }
  ds.name = field_text(*first, 8, 8);
  auto second = in.record();
  KR_TRY(second);
  ds.label = field_text(*second, label_at, 40);

  auto nh = in.record();
  KR_TRY(nh);
  if (!is_header(*nh, kNamestrPrefix)) return fail(Error::validation("expected namestr header, got " + quoted_record(*nh)));
  const std::string count_text = field_text(*nh, 54, 4);
  const auto count = parse_count(count_text);
  if (!count) return fail(Error::validation("cannot parse variable count from namestr header: " + quote_text(count_text)));
  // Rounded up to whole records: 3 variables take 420 bytes and occupy 480.
  const std::uint64_t block = (*count * kNamestr + kRecord - 1) / kRecord * kRecord;
  // This test covers every slice taken in the loop below, since bytes() does not check its range,
  // and it comes before the reserve.
  if (block > in.left())
    return fail(Error::validation("truncated namestr block: need " + std::to_string(block) + " bytes at offset " +
                                  std::to_string(in.position()) + ", have " + std::to_string(in.left())));
  const std::size_t block_at = in.position();
  ds.variables.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto rec = in.bytes(block_at + i * kNamestr, kNamestr);
    const std::uint16_t type = be16(rec.data());
    if (type != 1 && type != 2)
      return fail(Error::validation("unknown variable type " + std::to_string(type) + " in namestr"));
    XptVariable v;
    v.var_type = type == 1 ? XptVarType::Numeric : XptVarType::Character;
    v.length = be16(rec.data() + 4);
    // A numeric variable without a length counts as 8 bytes. The row width and the decoding both
    // use this corrected length.
    if (v.var_type == XptVarType::Numeric && v.length == 0) v.length = 8;
    v.name = field_text(rec, 8, 8);
    v.label = field_text(rec, 16, 40);
    v.format = field_text(rec, 56, 8);
    ds.variables.push_back(std::move(v));
  }
  // Skips the padding behind the last description as well.
  in.seek(block_at + block);

  auto oh = in.record();
  KR_TRY(oh);
  if (!is_header(*oh, kObsHeader)) return fail(Error::validation("expected observation header, got " + quoted_record(*oh)));

  std::uint64_t width = 0;
  for (const auto& v : ds.variables) width += v.length;
  // Without variables or row bytes there is nothing to divide by or to search for, so the member
  // is returned without rows.
  if (ds.variables.empty() || width == 0) return ds;

  const std::size_t start = in.position();
  const std::size_t end = in.end_of_observations(start, width);
  // The division drops an incomplete tail: two rows of 30 bytes padded to 80 give 80 / 30 = 2.
  // Short rows leave whole blank ones: one row of 8 bytes padded to 80 counts as 10, and the loop
  // below removes the other nine.
  std::uint64_t rows = (end - start) / width;
  // Trailing rows of blanks only are padding.
  while (rows > 0) {
    const auto row = in.bytes(start + (rows - 1) * width, width);
    if (!std::all_of(row.begin(), row.end(), [](std::uint8_t b) { return b == 0x20; })) break;
    --rows;
  }
  // Variables of length 0 take no bytes; refuse a value count far beyond the file size
  // rather than allocate it.
  const std::uint64_t n_vars = ds.variables.size();
  // Divides instead of multiplying rows by variables, which keeps the test free of overflow. For
  // 800 one-byte rows the limit is (12800 + 65536) / 800 = 97 variables.
  if (rows > 0 && n_vars > (16 * (end - start) + 65536) / rows)
    return fail(Error::validation("observation data of " + std::to_string(rows) + " rows of " +
                                  std::to_string(n_vars) + " variables exceeds the file size"));
  ds.rows_at = start;
  ds.n_rows = rows;
  ds.width = width;
  in.seek(end);
  return ds;
}

// Appends exactly width bytes, cutting a longer text and filling a shorter one with blanks. The
// record layouts depend on this exact length.
void append_text(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width) {
  const std::size_t n = std::min(text.size(), width);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), width - n, 0x20);
}

// Keeps only the low 16 bits, so check_dataset limits character lengths and the number of
// variables beforehand.
void append_u16(std::vector<std::uint8_t>& out, std::uint64_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Fills with blanks up to the next record, counted from `from`; a block that already ends on a
// boundary gets nothing.
void pad_record(std::vector<std::uint8_t>& out, std::size_t from) {
  const std::size_t used = (out.size() - from) % kRecord;
  if (used != 0) out.insert(out.end(), kRecord - used, 0x20);
}

// The fields add up to 80 bytes. The name lands at byte 8, where scan_member looks for it.
void append_software_record(std::vector<std::uint8_t>& out, std::string_view name, std::string_view kind) {
  append_text(out, "SAS", 8);
  append_text(out, name, 8);
  append_text(out, kind, 8);
  append_text(out, "9.4", 8);
  append_text(out, "X64_10HO", 8);
  append_text(out, "", 16);
  append_text(out, kStamp, 16);
  append_text(out, "", 8);
}

std::string type_word(XptVarType t) { return t == XptVarType::Numeric ? "Numeric" : "Character"; }

// The walk over every dataset of a file looks for a cancel request at every 65536th value,
// whether they come as a few datasets of millions of rows or as many small ones. A dataset
// and each row count one beside their values: empty ones take time too.
struct Walk {
  std::uint64_t done = 0;
  bool cancelled(std::uint64_t n) {
    const std::uint64_t before = done;
    done += n;
    // True only if this step crossed a multiple of 65536 and a cancel is pending: from 65530, a
    // step of 10 crosses and reads the flag, a step of 5 does not.
    return (before >> 16) != (done >> 16) && platform::cancel::cancelled();
  }
};

// Establishes what append_dataset relies on without testing: a count that fits four digits,
// character lengths that fit 16 bits, rows as long as the variable list, and values of the
// variable's type.
Result<void> check_dataset(const XptDataset& ds, Walk& walk) {
  if (walk.cancelled(1 + ds.variables.size())) return fail(platform::cancel::cancelled_error());
  if (ds.variables.size() > 9999)
    return fail(Error::validation("dataset '" + ds.name + "' has " + std::to_string(ds.variables.size()) +
                                  " variables; a transport file holds at most 9999"));
  for (const auto& v : ds.variables)
    if (v.var_type == XptVarType::Character && v.length > 65535)
      return fail(Error::validation("variable '" + v.name + "' has length " + std::to_string(v.length) +
                                    "; a transport file holds at most 65535"));
  const std::size_t n_vars = ds.variables.size();
  for (std::size_t r = 0; r < ds.data.size(); ++r) {
    const auto& row = ds.data[r];
    if (walk.cancelled(1 + row.size())) return fail(platform::cancel::cancelled_error());
    if (row.size() != n_vars)
      return fail(Error::validation("row " + std::to_string(r) + " has " + std::to_string(row.size()) +
                                    " values but " + std::to_string(n_vars) + " variables defined"));
    for (std::size_t c = 0; c < n_vars; ++c) {
      const auto& v = ds.variables[c];
      const auto& value = row[c];
      // A missing value matches either type and passes.
      const bool mismatch = (v.var_type == XptVarType::Numeric && std::holds_alternative<std::string>(value)) ||
                            (v.var_type == XptVarType::Character && std::holds_alternative<double>(value));
      if (mismatch)
        return fail(Error::validation("type mismatch at row " + std::to_string(r) + " col " + std::to_string(c) +
                                      ": value is " + describe_value(value) + " but variable '" + v.name +
                                      "' is " + type_word(v.var_type)));
      if (const auto* s = std::get_if<std::string>(&value)) {
        // Only the part that will be written counts, because append_text cuts the value at the
        // variable's length.
        const std::string_view kept = std::string_view(*s).substr(0, std::min<std::size_t>(s->size(), v.length));
        if (kept.find("HEADER RECORD") != std::string_view::npos)
          return fail(Error::validation("character value at row " + std::to_string(r) + " col " + std::to_string(c) +
                                        " contains \"HEADER RECORD\", which a transport file cannot hold"));
      }
    }
  }
  return {};
}

// The dataset must have passed check_dataset. Since every block is padded, each dataset starts and
// ends on a record boundary. On failure out keeps what was appended so far, and the caller
// discards it.
Result<void> append_dataset(std::vector<std::uint8_t>& out, const XptDataset& ds, Walk& walk) {
  if (walk.cancelled(1 + ds.variables.size())) return fail(platform::cancel::cancelled_error());
  append_text(out, kMemberHeader, kRecord);
  append_text(out, kDescriptorHeader, kRecord);
  append_software_record(out, ds.name, "SASDATA");
  // Second member record, 16 + 16 + 40 + 8 bytes; the label starts at byte 32, as in the scan.
  append_text(out, kStamp, 16);
  append_text(out, "", 16);
  append_text(out, ds.label, 40);
  append_text(out, "", 8);

  char count[5];
  // Four digits and the terminating zero fill the buffer exactly; the limit of 9999 variables
  // keeps the count from being cut.
  std::snprintf(count, sizeof count, "%04u", static_cast<unsigned>(ds.variables.size()));
  std::string nh(kNamestrPrefix);
  nh += count;
  nh += "00000000000000000000  ";
  append_text(out, nh, kRecord);

  const std::size_t block_at = out.size();
  for (std::size_t i = 0; i < ds.variables.size(); ++i) {
    const auto& v = ds.variables[i];
    const bool numeric = v.var_type == XptVarType::Numeric;
    // Each description must come to 140 bytes: four 16-bit fields, 64 bytes of texts and fillers
    // up to byte 72, 8 blanks and 60 zeros. The scan finds the length at byte 4, the name at 8,
    // the label at 16 and the format at 56.
    append_u16(out, numeric ? 1 : 2);
    append_u16(out, 0);
    // Numbers are written in full width whatever length the variable declares, so the width
    // computations for writing also count 8.
    append_u16(out, numeric ? 8 : v.length);
    append_u16(out, i);
    append_text(out, v.name, 8);
    append_text(out, v.label, 40);
    append_text(out, v.format, 8);
    out.insert(out.end(), 8, 0);
    append_text(out, "", 8);
    out.insert(out.end(), 8 + 52, 0);
  }
  pad_record(out, block_at);
  append_text(out, kObsHeader, kRecord);

  const std::size_t data_at = out.size();
  for (std::size_t r = 0; r < ds.data.size(); ++r) {
    const auto& row = ds.data[r];
    if (walk.cancelled(1 + row.size())) return fail(platform::cancel::cancelled_error());
    for (std::size_t c = 0; c < row.size(); ++c) {
      const auto& v = ds.variables[c];
      const auto& value = row[c];
      if (v.var_type == XptVarType::Numeric) {
        const auto* x = std::get_if<double>(&value);
        // A missing number is a dot (0x2E) followed by zeros.
        const auto bytes = x ? ieee_to_ibm(*x) : std::array<std::uint8_t, 8>{0x2E, 0, 0, 0, 0, 0, 0, 0};
        out.insert(out.end(), bytes.begin(), bytes.end());
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        append_text(out, *s, v.length);
      } else {
        // A missing text becomes blanks, and reading turns it into a character value, not a
        // missing one.
        out.insert(out.end(), v.length, 0x20);
      }
    }
  }
  pad_record(out, data_at);
  // A reader takes a header record at an 80-byte boundary of the observations for the end of
  // the member: values that spell one there, across several values or not, would end it and
  // start a member of their making.
  std::uint64_t width = 0;
  for (const auto& v : ds.variables) width += v.var_type == XptVarType::Numeric ? 8 : v.length;
  // The padding above makes the observations a whole number of records, so each 80-byte view stays
  // inside the buffer.
  for (std::size_t at = data_at; at < out.size(); at += kRecord) {
    if (as_text({out.data() + at, kRecord}).starts_with(kHeaderMark)) {
      // Row in which the record begins: with rows of 100 bytes, a record 160 bytes in starts in
      // row 1.
      const std::size_t row = width == 0 ? 0 : (at - data_at) / width;
      return fail(Error::validation("the values of dataset '" + ds.name + "' from row " + std::to_string(row) +
                                    " spell \"" + std::string(kHeaderMark) + "\" at the start of a record, " +
                                    "which a transport file cannot hold"));
    }
  }
  return {};
}

}  // namespace

// The IBM format holds a sign bit, a 7-bit power of 16 biased by 64 and a 56-bit fraction below 1.
// For 1.0, g = 1 and q = 1, so the first byte is 65 (0x41) and the fraction, shifted right by 3,
// starts with 0x10.
std::array<std::uint8_t, 8> ieee_to_ibm(double x) {
  const std::array<std::uint8_t, 8> missing{0x2E, 0, 0, 0, 0, 0, 0, 0};
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int e = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  // Both zeros become eight zero bytes, so the sign of -0.0 is not kept.
  if (e == 0 && m == 0) return {};
  // Subnormals, infinities and NaN have no counterpart here and are written as missing.
  if (e == 0 || e == 0x7FF) return missing;
  // Taken as 0.1m * 2^g in binary, the value has a fraction below 1, hence 1022 rather than 1023.
  const int g = e - 1022;
  // Integer division truncates toward zero, so each sign needs its own form: g = 5 gives 2, g = -5
  // gives -1.
  const int q = g >= 0 ? (g + 3) / 4 : -((-g) / 4);  // ceil(g / 4)
  const int big_e = 64 + q;
  // Magnitudes outside the 7-bit exponent become missing: 1e100 has g = 333, q = 84 and would need
  // 148.
  if (big_e < 0 || big_e >= 128) return missing;
  std::uint64_t fraction = ((std::uint64_t{1} << 52) | m) << 3;
  // Shifts by 0 to 3 bits. The left shift by 3 just before left that many zero bits at the bottom,
  // so no digit of the double is lost.
  fraction >>= (4 * q - g);
  std::array<std::uint8_t, 8> out{};
  out[0] = static_cast<std::uint8_t>(((bits >> 63) << 7) | static_cast<std::uint64_t>(big_e));
  for (int k = 1; k < 8; ++k) out[k] = static_cast<std::uint8_t>(fraction >> (8 * (7 - k)));
  return out;
}

double ibm_to_ieee(std::span<const std::uint8_t, 8> b) {
  std::uint64_t f = 0;
  for (int k = 1; k < 8; ++k) f = (f << 8) | b[k];
  // A zero fraction means zero whatever the exponent byte says. The missing mark has a zero
  // fraction too, so it must be recognised before this call, or it would read as 0.0.
  if (f == 0) return (b[0] & 0x80) ? -0.0 : 0.0;
  const int big_e = b[0] & 0x7F;
  const int z = std::countl_zero(f);
  // The constant joins both biases and the position of the leading bit: 1023 - 256 + 7. For 0x41
  // 0x10 and zeros, z = 11 and 260 - 11 + 774 = 1023, the exponent of 1.0. The result lies between
  // 711 and 1274, so it always denotes a normal double.
  const std::uint64_t exponent = static_cast<std::uint64_t>(4 * big_e - z + 774);
  const int lead = 63 - z;
  // Moves the leading bit to position 52. A fraction with more than 53 significant bits is
  // truncated, not rounded; values made by ieee_to_ibm lose nothing.
  std::uint64_t mantissa = lead > 52 ? f >> (lead - 52) : f << (52 - lead);
  // Drops the leading 1, which a double does not store.
  mantissa &= (std::uint64_t{1} << 52) - 1;
  const std::uint64_t sign = static_cast<std::uint64_t>(b[0] >> 7) << 63;
  return std::bit_cast<double>(sign | (exponent << 52) | mantissa);
}

std::string character_text(const std::uint8_t* p, std::uint64_t length) {
  const std::size_t ascii = ascii_value_size(p, length);
  // SIZE_MAX means the bytes need the slower decoding below, which trims only the end and so keeps
  // leading blanks.
  if (ascii != SIZE_MAX) return std::string(reinterpret_cast<const char*>(p), ascii);
  const std::string text = platform::utf8_lossy({p, length});
  return std::string(platform::trim_unicode_end(text));
}

std::string describe_value(const XptValue& value) {
  if (const auto* x = std::get_if<double>(&value)) return "Numeric(" + debug_float(*x) + ")";
  if (const auto* s = std::get_if<std::string>(&value)) return "Character(" + quote_text(*s) + ")";
  return "Missing";
}

Result<std::vector<XptMemberLayout>> scan_xpt_bytes(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  auto lib = in.record();
  KR_TRY(lib);
  if (!is_header(*lib, kLibraryHeader))
    return fail(Error::validation("not a valid SAS Transport file: expected library header, got " + quoted_record(*lib)));
  // The two records behind the library header must be present, but their content is not used.
  for (int k = 0; k < 2; ++k) {
    auto r = in.record();
    KR_TRY(r);
  }
  std::vector<XptMemberLayout> out;
  while (in.left() >= kRecord) {
    const std::size_t at = in.position();
    auto head = in.record();
    KR_TRY(head);
    if (!is_header(*head, kMemberHeader)) {
      const std::string text = platform::utf8_lossy(*head);
      // A blank record where a member should start ends the file; whatever follows is ignored. Any
      // other record that is not a member header is an error.
      if (platform::trim_unicode(text).empty()) break;
      return fail(Error::validation("expected member header at offset " + std::to_string(at) + ", got " +
                                    quoted_record(*head)));
    }
    auto ds = scan_member(in);
    KR_TRY(ds);
    out.push_back(std::move(*ds));
  }
  return out;
}

Result<std::vector<XptDataset>> read_xpt_bytes(std::span<const std::uint8_t> bytes) {
  auto layouts = scan_xpt_bytes(bytes);
  KR_TRY(layouts);
  std::vector<XptDataset> out;
  out.reserve(layouts->size());
  for (auto& layout : *layouts) {
    XptDataset ds;
    ds.name = std::move(layout.name);
    ds.label = std::move(layout.label);
    ds.variables = std::move(layout.variables);
    ds.data.reserve(layout.n_rows);
    for (std::uint64_t r = 0; r < layout.n_rows; ++r) {
      // Rows lie back to back without regard to record boundaries, so a row's place is plain
      // arithmetic. The scan has already limited n_rows to the bytes that exist.
      const std::uint8_t* p = bytes.data() + layout.rows_at + r * layout.width;
      std::vector<XptValue> row;
      row.reserve(ds.variables.size());
      for (const auto& v : ds.variables) {
        double x;
        if (v.var_type == XptVarType::Character) {
          row.emplace_back(character_text(p, v.length));
        } else if (decode_numeric(p, v.length, x)) {
          row.emplace_back(x);
        } else {
          row.emplace_back(XptMissing{});
        }
        // Advances by the stored length, which can be shorter than 8 for numbers.
        p += v.length;
      }
      ds.data.push_back(std::move(row));
    }
    out.push_back(std::move(ds));
  }
  return out;
}

Result<XptFileLayout> scan_xpt(const std::string& path) {
  auto content = platform::read_regular_file(path);
  if (!content) return fail(Error::io_message(path + ": " + content.error()));
  XptFileLayout file;
  file.bytes = std::move(*content);
  auto members = scan_xpt_bytes({reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size()});
  KR_TRY(members);
  // The layouts refer to rows by offset, not by pointer, so they stay valid when the bytes are
  // moved along with the file.
  file.members = std::move(*members);
  return file;
}

Result<std::vector<XptDataset>> read_xpt(const std::string& path) {
  auto content = platform::read_regular_file(path);
  if (!content) return fail(Error::io_message(path + ": " + content.error()));
  return read_xpt_bytes({reinterpret_cast<const std::uint8_t*>(content->data()), content->size()});
}

Result<std::vector<std::uint8_t>> write_xpt_bytes(std::span<const XptDataset> datasets) {
  Walk checked;
  // The whole file is reserved at once: grown by doubling, a copy of hundreds of megabytes
  // fell between two cancel looks.
  const auto padded = [](std::uint64_t n) { return (n + kRecord - 1) / kRecord * kRecord; };
  // The library header and the two records behind it.
  std::uint64_t size = 3 * kRecord;
  for (const auto& ds : datasets) {
    // Every dataset is checked before the first byte is produced, and the size below relies on the
    // checked row lengths.
    auto ok = check_dataset(ds, checked);
    KR_TRY(ok);
    std::uint64_t width = 0;
    for (const auto& v : ds.variables) width += v.var_type == XptVarType::Numeric ? 8 : v.length;
    // Six records per dataset: member and descriptor headers, two member records, and the headers
    // of variables and observations. Variables of 8 and 12 bytes with 10 rows add 480 + 320 + 240
    // = 1040 bytes.
    size += 6 * kRecord + padded(140 * ds.variables.size()) + padded(width * ds.data.size());
  }
  std::vector<std::uint8_t> out;
  out.reserve(size);
  append_text(out, kLibraryHeader, kRecord);
  append_software_record(out, "SAS", "SASLIB");
  append_text(out, kStamp, kRecord);
  Walk written;
  for (const auto& ds : datasets) {
    auto ok = append_dataset(out, ds, written);
    KR_TRY(ok);
  }
  return out;
}

Result<void> write_xpt(const std::string& path, std::span<const XptDataset> datasets) {
  // The complete content exists before the file is created, so invalid data or an early cancel
  // does not touch the path.
  auto bytes = write_xpt_bytes(datasets);
  KR_TRY(bytes);
  // Only a regular file is written: a FIFO would block until a reader came.
  auto fd = platform::create_regular_file(path);
  if (!fd) return fail(Error::io_message(path + ": " + fd.error()));
  // Written in pieces with a cancel look between them: hundreds of megabytes took a third of
  // a second of system time in one piece. A cancelled write leaves no partial file behind.
  constexpr std::size_t kPiece = std::size_t{1} << 24;
  std::size_t done = 0;
  int err = 0;
  bool cancelled = false;
  while (done < bytes->size()) {
    if (done != 0 && platform::cancel::cancelled()) {
      cancelled = true;
      break;
    }
    // write may take fewer bytes than offered; the loop continues from what was accepted.
    const ssize_t n = ::write(*fd, bytes->data() + done, std::min(bytes->size() - done, kPiece));
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed on every way out of the loop. An error that shows up only here is reported, but it does
  // not replace an earlier one.
  if (::close(*fd) != 0 && err == 0) err = errno;
  if (cancelled) {
    ::unlink(path.c_str());
    return fail(platform::cancel::cancelled_error());
  }
  if (err != 0) return fail(Error::io_message(path + ": " + std::strerror(err)));
  return {};
}

}  // namespace kr::pharma::xpt
