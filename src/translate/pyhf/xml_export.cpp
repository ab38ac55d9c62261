/*
 * Turns a workspace into HistFactory XML as a list of path and text pairs held in memory: the
 * combination first, then one entry per channel in workspace order. Names are checked before any
 * text is built, because some characters cannot appear in XML even when escaped; after that they
 * are escaped as they are written. The elements refer to histograms in .root files by name, and
 * the bin values themselves appear only as XML comments. Each channel's path is used both as its
 * entry's key and as an input of the combination, so the two match.
 */
#include "translate/pyhf/xml_export.hpp"

#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/number_text.hpp"

namespace kr::translate::pyhf {
namespace {

// Text safe inside an attribute value or element content.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // One pass over the input, so the ampersands of the replacements are not escaped a second
    // time.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Tab, line feed and carriage return go out as character references, because an XML parser
      // turns literal ones in an attribute value into spaces.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string num(double v) { return platform::plain_float(v); }

std::string list(const std::vector<double>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += num(values[i]);
  }
  return out;
}

// The text is appended raw, so callers escape names first. The indent must not be negative: the
// cast would make it a huge count. Indent 0 with empty text gives a blank line.
void line(std::string& out, int indent, std::string_view text) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out.append(text);
  out += '\n';
}

void modifier_lines(std::string& out, const Modifier& mod) {
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NormFactor>) {
          // The value and range are constants here; configured values appear in the measurement's
          // ParamSetting lines instead.
          line(out, 4, "<NormFactor Name=\"" + esc(m.name) + "\" Val=\"1\" Low=\"0\" High=\"10\" />");
        } else if constexpr (std::is_same_v<T, NormSys>) {
          line(out, 4, "<OverallSys Name=\"" + esc(m.name) + "\" Low=\"" + num(m.data.lo) + "\" High=\"" +
                           num(m.data.hi) + "\" />");
        } else if constexpr (std::is_same_v<T, HistoSys>) {
          const std::string n = esc(m.name);
          // The name is escaped once and the suffixes are added after it, so "jes" refers to the
          // histograms jes_Up and jes_Down.
          line(out, 4, "<HistoSys Name=\"" + n + "\" HistoNameHigh=\"" + n + "_Up\" HistoNameLow=\"" + n + "_Down\" />");
          line(out, 4, "<!-- hi_data: [" + list(m.data.hi_data) + "] -->");
          line(out, 4, "<!-- lo_data: [" + list(m.data.lo_data) + "] -->");
        } else if constexpr (std::is_same_v<T, ShapeSys>) {
          line(out, 4, "<ShapeSys Name=\"" + esc(m.name) + "\" ConstraintType=\"Poisson\" />");
          line(out, 4, "<!-- uncertainties: [" + list(m.data) + "] -->");
        } else if constexpr (std::is_same_v<T, ShapeFactor>) {
          line(out, 4, "<ShapeFactor Name=\"" + esc(m.name) + "\" />");
        } else if constexpr (std::is_same_v<T, StatError>) {
          line(out, 4, "<StatError Activate=\"True\" />");
        } else if constexpr (std::is_same_v<T, Lumi>) {
          line(out, 4, "<NormFactor Name=\"" + esc(m.name) + "\" Val=\"1\" Low=\"0.9\" High=\"1.1\" />");
          line(out, 4, "<!-- lumi modifier -->");
        } else if constexpr (std::is_same_v<T, TemplateMorphing>) {
          // Names are kept out of this comment and the next one, so written_names need not list
          // them. Escaping would not help there, as "--" is not allowed inside an XML comment.
          line(out, 4, "<!-- template_morphing modifier (no XML representation) -->");
        } else {
          line(out, 4, "<!-- unknown modifier type (skipped) -->");
        }
      },
      mod);
}

std::string channel_text(const Workspace& ws, const Channel& ch, const std::string& prefix) {
  const std::string root_file = esc(prefix + "/" + ch.name + ".root");
  std::string out;
  line(out, 0, "<!DOCTYPE Channel SYSTEM 'HistFactorySchema.dtd'>");
  line(out, 0, "");
  line(out, 0, "<Channel Name=\"" + esc(ch.name) + "\" InputFile=\"" + root_file + "\" HistoPath=\"\">");
  for (const Observation& obs : ws.observations) {
    // The first observation with the channel's name is used and later ones are ignored because of
    // the break. If none matches, the channel has no Data element.
    if (obs.name != ch.name) continue;
    line(out, 2, "<Data HistoName=\"obsData\" InputFile=\"" + root_file + "\" HistoPath=\"\">");
    line(out, 4, "<!-- observed: [" + list(obs.data) + "] -->");
    line(out, 2, "</Data>");
    line(out, 0, "");
    break;
  }
  for (const Sample& s : ch.samples) {
    const std::string n = esc(s.name);
    line(out, 2, "<Sample Name=\"" + n + "\" HistoName=\"" + n + "\" InputFile=\"" + root_file + "\" HistoPath=\"\">");
    line(out, 4, "<!-- nominal: [" + list(s.data) + "] -->");
    for (const Modifier& m : s.modifiers) modifier_lines(out, m);
    line(out, 2, "</Sample>");
    line(out, 0, "");
  }
  line(out, 0, "</Channel>");
  return out;
}

std::string param_attributes(const ParameterConfig& p) {
  std::string out = "Name=\"" + esc(p.name) + "\"";
  // Only the first initial value and the first bounds pair are written, since the element has one
  // attribute for each. Empty lists leave the attribute out, and Const appears only for a fixed
  // parameter.
  if (!p.inits.empty()) out += " Val=\"" + num(p.inits.front()) + "\"";
  if (!p.bounds.empty()) out += " Low=\"" + num(p.bounds.front()[0]) + "\" High=\"" + num(p.bounds.front()[1]) + "\"";
  if (p.fixed) out += " Const=\"True\"";
  return out;
}

// "U+0001" style.
std::string code_point_text(long cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  // Takes the lowest hex digit each time and puts it in front, going on until the value is used up
  // and there are at least four digits. 0x1F gives F, 1, 0, 0 and so "U+001F"; 0x10FFFF gives six
  // digits.
  for (; cp > 0 || digits.size() < 4; cp >>= 4) digits.insert(digits.begin(), kHex[cp & 0xF]);
  return "U+" + digits;
}

// Empty when XML 1.0 can carry every character of `s`; otherwise `s` with each
// character it cannot carry, even as a character reference, shown as "<U+0001>"
// (controls other than tab, line feed and carriage return, U+FFFE, U+FFFF, surrogates;
// a byte that is not UTF-8 shows as its own value).
std::string non_xml_shown(std::string_view s) {
  std::string shown;
  bool any = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0x41 gives 1, 0xC3 gives 2, and a stray
    // continuation byte such as 0x80 gives 0, meaning not UTF-8.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    long cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      // A position past the end reads as 0, which is no continuation byte, so a cut-off sequence
      // counts as malformed. Setting len to 0 also ends the loop.
      const auto c = i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
      if ((c & 0xC0) != 0x80) len = 0;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Only the one bad byte is consumed, so decoding resumes at the very next byte. A lone 0xFF is
    // shown as "<U+00FF>".
    if (len == 0) {
      cp = b;
      len = 1;
    }
    // A malformed byte also arrives with len 1, and `b < 0x80` is what rejects it. For longer
    // sequences the lower limit 0x80 rejects ASCII encoded in too many bytes, and the gap in the
    // ranges rejects surrogates: ED A0 80 decodes to 0xD800 and is refused.
    const bool ok = len == 1 ? (b >= 0x20 && b < 0x80) || b == 0x9 || b == 0xA || b == 0xD
                             : (cp >= 0x80 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                                   (cp >= 0x10000 && cp <= 0x10FFFF);
    if (ok) {
      shown.append(s.substr(i, len));
    } else {
      shown += "<" + code_point_text(cp) + ">";
      any = true;
    }
    i += len;
  }
  return any ? shown : std::string();
}

// Every name the export writes, with what it names, in the order the export writes them.
std::vector<std::pair<std::string, std::string_view>> written_names(const Workspace& ws, const std::string& prefix) {
  // The pairs hold views into `ws` and `prefix`, so both must outlive the result. The modifier
  // kinds listed below have to match those whose name modifier_lines writes, or a name would reach
  // the XML unchecked.
  std::vector<std::pair<std::string, std::string_view>> out{{"output prefix", prefix}};
  for (const Channel& ch : ws.channels) {
    out.emplace_back("channel name", ch.name);
    for (const Sample& s : ch.samples) {
      out.emplace_back("sample name", s.name);
      for (const Modifier& mod : s.modifiers) {
        std::visit(
            [&out](const auto& m) {
              using T = std::decay_t<decltype(m)>;
              // StatError and TemplateMorphing names are not written.
              if constexpr (std::is_same_v<T, NormFactor> || std::is_same_v<T, NormSys> ||
                            std::is_same_v<T, HistoSys> || std::is_same_v<T, ShapeSys> ||
                            std::is_same_v<T, ShapeFactor> || std::is_same_v<T, Lumi>)
                out.emplace_back("modifier name", m.name);
            },
            mod);
      }
    }
  }
  for (const Measurement& m : ws.measurements) {
    out.emplace_back("measurement name", m.name);
    out.emplace_back("POI name", m.config.poi);
    for (const ParameterConfig& p : m.config.parameters) out.emplace_back("parameter name", p.name);
  }
  return out;
}

bool usable_as_file_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  // The explicit length 3 makes the NUL part of the set; without it the view would end at the NUL
  // and search only for the two slashes.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> workspace_to_xml(const Workspace& ws,
                                                                          const std::string& output_prefix) {
  for (const auto& [what, name] : written_names(ws, output_prefix)) {
    const std::string shown = non_xml_shown(name);
    if (!shown.empty()) {
      return fail(Error::validation(what + " '" + shown + "' holds a character that XML cannot carry"));
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  // Reserves the first place for the combination, whose text needs the channel paths and so can
  // only be built after the loop.
  out.emplace_back();
  std::vector<std::string> channel_files;
  for (const Channel& ch : ws.channels) {
    // Only the channel name is tested, as it must stay a single path component; the output prefix
    // may hold separators. A refusal here discards the texts built so far.
    if (!usable_as_file_name(ch.name)) {
      return fail(Error::validation("channel name '" + ch.name +
                                    "' cannot be used as a file name under the output prefix ('.', '..' and "
                                    "names holding '/', '\\' or NUL are refused)"));
    }
    // With prefix "out" and channel "SR" the path is out/SR.xml, and the text inside refers to
    // out/SR.root.
    std::string file = output_prefix + "/" + ch.name + ".xml";
    out.emplace_back(file, channel_text(ws, ch, output_prefix));
    channel_files.push_back(std::move(file));
  }
  std::string comb;
  line(comb, 0, "<!DOCTYPE Combination SYSTEM 'HistFactorySchema.dtd'>");
  line(comb, 0, "");
  line(comb, 0, "<Combination OutputFilePrefix=\"./results\">");
  line(comb, 0, "");
  // The path is escaped only inside the XML; the returned entry keeps it as it is, since that one
  // names a file.
  for (const auto& f : channel_files) line(comb, 2, "<Input>" + esc(f) + "</Input>");
  line(comb, 0, "");
  for (const Measurement& m : ws.measurements) {
    line(comb, 2, "<Measurement Name=\"" + esc(m.name) + "\" Lumi=\"1\" LumiRelErr=\"0\" ExportOnly=\"True\">");
    line(comb, 4, "<POI>" + esc(m.config.poi) + "</POI>");
    for (const ParameterConfig& p : m.config.parameters) line(comb, 4, "<ParamSetting " + param_attributes(p) + "  />");
    line(comb, 2, "</Measurement>");
    line(comb, 0, "");
  }
  line(comb, 0, "</Combination>");
  // Fills the reserved place. A workspace without channels still returns this one entry, with no
  // Input lines.
  out.front() = {output_prefix + "/combination.xml", std::move(comb)};
  return out;
}

}  // namespace kr::translate::pyhf
