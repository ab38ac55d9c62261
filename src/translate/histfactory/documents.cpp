/*
 * Turns the text of a combination file or a channel file into the plain records the callers
 * receive. Both parsers go through parse_root, which reads the text, strips document type lines,
 * parses it in place and refuses elements the schema table does not allow. Only then do they walk
 * the tree, so the walking code can rely on the tags it meets. The tree points into the text held
 * by a local Document, and what goes into the records is therefore copied out as strings and
 * numbers before that Document goes away. The first error ends a parse, and no partial record is
 * returned.
 */
#include "core/try.hpp"
#include "translate/histfactory/documents.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>
#include <algorithm>

#include <pugixml.hpp>

#include "platform/regular_file.hpp"

namespace kr::translate::histfactory {
namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

// Returns a view into `s`, so it lives no longer than the text behind it; blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Splits at runs of white space, so no empty word is produced: "mu  Lumi\n" gives "mu" and "Lumi",
// and blank text gives an empty list.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto start = s.find_first_not_of(kSpace, i);
    if (start == std::string_view::npos) break;
    auto end = s.find_first_of(kSpace, start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    i = end;
  }
  return out;
}

// Lines that declare a document type are removed in place (the parser refuses document type
// declarations; exports carry one on a line of its own), and a carriage return that ends a
// line goes with it.
void remove_doctype_lines(std::string& text) {
  // Write position of the kept text, while `pos` is the read position. As an example,
  // "a\r\n<!DOCTYPE x>\nb" becomes "a\nb".
  std::size_t out = 0;
  bool first = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto lead = line.find_first_not_of(kSpace);
    const bool doctype = lead != std::string_view::npos && line.substr(lead).starts_with("<!DOCTYPE");
    if (!doctype) {
      // The kept text never overtakes what is still to be read: out <= pos throughout.
      if (!first) text[out++] = '\n';
      // memmove rather than memcpy, because the source and the target are in the same buffer and
      // can overlap.
      if (!line.empty()) std::memmove(text.data() + out, line.data(), line.size());
      out += line.size();
      first = false;
    }
    // The last line has no newline after it; without this break, npos + 1 would wrap to 0 and the
    // scan would start again.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // Newlines are written between kept lines only, so one that ended the text is dropped here with
  // the leftover tail.
  text.resize(out);
}

// The elements the HistFactory schema allows inside each of its elements; the elements of
// text (Input, POI, ParamSetting, ConstraintTerm) and the empty ones hold none. An element
// outside this table is refused by name: a misspelt or misplaced one would otherwise be
// dropped and the model built without it.
struct Allowed {
  std::string_view parent;
  std::vector<std::string_view> children;
};
const Allowed kSchema[] = {
    {"Combination", {"Function", "Input", "Measurement"}},
    {"Measurement", {"POI", "ParamSetting", "ConstraintTerm"}},
    {"Channel", {"Data", "StatErrorConfig", "Sample"}},
    {"Sample", {"StatError", "HistoSys", "OverallSys", "ShapeSys", "NormFactor", "ShapeFactor"}},
};

// The result is a reference into kSchema or to the static empty list, so it stays valid after the
// call. A tag with no row gets the empty list, which makes any element inside it an error.
const std::vector<std::string_view>& allowed_children(std::string_view parent) {
  static const std::vector<std::string_view> kNone;
  for (const Allowed& a : kSchema) {
    if (a.parent == parent) return a.children;
  }
  return kNone;
}

// How a message names the element `e`: its tag, and its name where it has one.
std::string described(pugi::xml_node e) {
  std::string out = "<" + std::string(e.name()) + ">";
  if (const pugi::xml_attribute a = e.attribute("Name")) out += " '" + std::string(a.value()) + "'";
  return out;
}

// Every element below `root` is one the schema allows where it stands.
Result<void> check_schema(pugi::xml_node root, const std::string& path) {
  // Elements whose children are still to be checked. The explicit stack replaces recursion, so
  // deep nesting does not use up the call stack. The root's own tag is not looked up as a child
  // here; parse_root has compared it before the call.
  std::vector<pugi::xml_node> open{root};
  while (!open.empty()) {
    const pugi::xml_node parent = open.back();
    open.pop_back();
    const auto& allowed = allowed_children(parent.name());
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
      // Text, comments and processing instructions are nodes too, and are allowed anywhere.
      if (c.type() != pugi::node_element) continue;
      const std::string_view tag = c.name();
      if (std::find(allowed.begin(), allowed.end(), tag) != allowed.end()) {
        open.push_back(c);
        continue;
      }
      std::string where = described(parent);
      // Climbs to the root element and stops at the document node, which is not an element. The
      // message then reads like: unknown element <Foo> in <Sample> 'bkg' of <Channel> 'SR'.
      for (pugi::xml_node up = parent.parent(); up && up.type() == pugi::node_element; up = up.parent()) {
        where += " of " + described(up);
      }
      std::string holds = ", which holds no elements";
      if (!allowed.empty()) {
        holds = ", which holds only";
        for (std::size_t i = 0; i < allowed.size(); ++i) {
          // For Channel this yields " <Data>, <StatErrorConfig> and <Sample>".
          holds += (i == 0 ? " <" : i + 1 == allowed.size() ? " and <" : ", <") + std::string(allowed[i]) + ">";
        }
      }
      return fail(Error::xml("parsing " + path + ": unknown element <" + std::string(tag) + "> in " + where + holds));
    }
  }
  return {};
}

// A document read and parsed in place: the tree refers into the text.
struct Document {
  // Must not be changed, resized or moved once the tree is parsed, since names and values in the
  // tree are pointers into it. Declared before `tree`, it is also destroyed after it.
  std::string text;
  pugi::xml_document tree;
};

// Besides the text, the tree parsed in place takes memory of about its size (a node of 64
// bytes for an element, 40 for an attribute): counted before the file is read.
constexpr std::size_t kBytesHeldPerByte = 2;

// The document's root element, which must be a `root_tag`.
Result<pugi::xml_node> parse_root(Document& d, const std::string& path, std::string_view root_tag) {
  auto read = platform::read_regular_file(path, kBytesHeldPerByte);
  if (!read) return fail(Error::xml("reading " + path + ": " + read.error()));
  // The text has to be in its final place before parsing, and the document type lines have to go
  // first, because the parse writes into this buffer.
  d.text = std::move(*read);
  remove_doctype_lines(d.text);
  // Comments and processing instructions are kept as nodes: an element whose first child
  // is one of them has no text.
  constexpr unsigned kOptions = pugi::parse_default | pugi::parse_doctype | pugi::parse_comments | pugi::parse_pi;
  const pugi::xml_parse_result res = d.tree.load_buffer_inplace(d.text.data(), d.text.size(), kOptions,
                                                                pugi::encoding_utf8);
  // The offset counts bytes in the text as it stands after the document type lines were removed,
  // so it can be smaller than the position in the file on disk.
  if (!res) return fail(Error::xml("parsing " + path + ": " + res.description() + " at offset " + std::to_string(res.offset)));
  // A declaration that did not start its line survives the removal above. The parse_doctype option
  // keeps it as a node, so it is found and refused here instead of being skipped silently.
  for (pugi::xml_node n = d.tree.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) {
      return fail(Error::xml("parsing " + path + ": document type declarations are not allowed"));
    }
  }
  pugi::xml_node root = d.tree.document_element();
  if (!root) return fail(Error::xml("parsing " + path + ": no root element"));
  if (std::string_view(root.name()) != root_tag) {
    return fail(Error::xml("parsing " + path + ": the root element is <" + std::string(root.name()) + ">, not <" +
                           std::string(root_tag) + ">"));
  }
  KR_TRY(check_schema(root, path));
  // The node is a handle into `d`, usable only while the caller keeps `d` alive.
  return root;
}

// The element's text: its first child when that is character data.
std::optional<std::string_view> element_text(pugi::xml_node e) {
  // An empty element has no first child and gives nullopt. The view points into the Document's
  // text, so callers copy what they keep.
  const pugi::xml_node c = e.first_child();
  if (!c || (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata)) return std::nullopt;
  return std::string_view(c.value());
}

// An attribute that is present but empty gives an empty string, not nullopt, so a caller's
// value_or default applies only when the attribute is missing.
std::optional<std::string> opt_text(pugi::xml_node e, const char* name) {
  const pugi::xml_attribute a = e.attribute(name);
  if (!a) return std::nullopt;
  return std::string(a.value());
}

// True only for the word "true" in any mix of cases, such as "True" or "TRUE"; a missing
// attribute, "1" or "yes" is false.
bool bool_attr(pugi::xml_node e, const char* name) {
  const pugi::xml_attribute a = e.attribute(name);
  if (!a) return false;
  const std::string_view v = a.value();
  // Also keeps the index in the loop below within the value.
  if (v.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

// The whole value as a decimal number, else absent.
std::optional<double> number_attr(pugi::xml_node e, const char* name) {
  const pugi::xml_attribute a = e.attribute(name);
  if (!a) return std::nullopt;
  std::string_view v = a.value();
  if (v.empty()) return std::nullopt;
  bool negate = false;
  // from_chars takes a leading minus but no plus, so the sign is handled here: "+0.5" gives 0.5
  // and "-0.5" gives -0.5. A second sign is refused, as otherwise from_chars would accept the "-1"
  // left of "+-1".
  if (v.front() == '+' || v.front() == '-') {
    negate = v.front() == '-';
    v.remove_prefix(1);
    if (v.empty() || v.front() == '+' || v.front() == '-') return std::nullopt;
  }
  double out = 0.0;
  const auto res = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
  // Requires the number to use up the whole value: "1.5x" and "1.5 " are absent, and so is an
  // out-of-range value such as "1e999". Callers that use value_or then take their default, just as
  // for a missing attribute.
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return std::nullopt;
  return negate ? -out : out;
}

Result<std::string> attr_string(pugi::xml_node e, const char* name) {
  const pugi::xml_attribute a = e.attribute(name);
  if (!a) return fail(Error::xml(std::string("missing attribute '") + name + "'"));
  return std::string(a.value());
}

// Expects a tag that check_schema allows inside Sample. The tags are compared one by one and
// whatever is left is taken as StatError, so a modifier added to kSchema needs its own branch
// here.
Result<ModifierXml> read_modifier(pugi::xml_node e, std::string_view tag) {
  if (tag == "NormFactor") {
    auto name = attr_string(e, "Name");
    KR_TRY(name);
    modifier_xml::NormFactor m;
    m.name = std::move(*name);
    m.val = number_attr(e, "Val").value_or(1.0);
    m.low = number_attr(e, "Low").value_or(0.0);
    m.high = number_attr(e, "High").value_or(10.0);
    return m;
  }
  if (tag == "OverallSys") {
    auto name = attr_string(e, "Name");
    KR_TRY(name);
    modifier_xml::OverallSys m;
    m.name = std::move(*name);
    m.low = number_attr(e, "Low").value_or(1.0);
    m.high = number_attr(e, "High").value_or(1.0);
    return m;
  }
  if (tag == "HistoSys") {
    modifier_xml::HistoSys m;
    // All three attributes are required; the first one missing, in this order, is the one the
    // error names.
    for (auto [field, attr] : {std::pair{&m.name, "Name"}, std::pair{&m.histo_name_high, "HistoNameHigh"},
                               std::pair{&m.histo_name_low, "HistoNameLow"}}) {
      auto v = attr_string(e, attr);
      KR_TRY(v);
      *field = std::move(*v);
    }
    m.histo_path_high = opt_text(e, "HistoPathHigh");
    m.histo_path_low = opt_text(e, "HistoPathLow");
    m.input_file_high = opt_text(e, "InputFileHigh");
    m.input_file_low = opt_text(e, "InputFileLow");
    return m;
  }
  if (tag == "ShapeSys") {
    auto name = attr_string(e, "Name");
    KR_TRY(name);
    modifier_xml::ShapeSys m;
    m.name = std::move(*name);
    m.constraint_type = opt_text(e, "ConstraintType").value_or("Poisson");
    m.histo_name = opt_text(e, "HistoName");
    m.histo_path = opt_text(e, "HistoPath");
    m.input_file = opt_text(e, "InputFile");
    return m;
  }
  if (tag == "ShapeFactor") {
    auto name = attr_string(e, "Name");
    KR_TRY(name);
    return modifier_xml::ShapeFactor{std::move(*name)};
  }
  // StatError is the one modifier without a name, and nothing in it is required, so this branch
  // cannot fail.
  modifier_xml::StatError m;
  m.histo_name = opt_text(e, "HistoName");
  m.histo_path = opt_text(e, "HistoPath");
  m.input_file = opt_text(e, "InputFile");
  return m;
}

}  // namespace

Result<CombinationXml> parse_combination(const std::string& path) {
  // Must outlive `root` and every node taken from it, hence a local of the whole function.
  Document doc;
  auto root = parse_root(doc, path, "Combination");
  KR_TRY(root);
  CombinationXml out;
  for (pugi::xml_node e = root->child("Input"); e; e = e.next_sibling("Input")) {
    // An <Input> without text is skipped, so the check below also catches a file whose <Input>
    // elements are all empty.
    if (auto t = element_text(e)) out.inputs.emplace_back(trim(*t));
  }
  if (out.inputs.empty()) return fail(Error::xml("combination.xml has no <Input> elements"));
  for (pugi::xml_node e = root->child("Measurement"); e; e = e.next_sibling("Measurement")) {
    MeasurementXml m;
    m.name = opt_text(e, "Name").value_or("default");
    m.lumi_rel_err = number_attr(e, "LumiRelErr");
    m.lumi = number_attr(e, "Lumi").value_or(1.0);
    m.poi = "mu";
    // Only the first <POI> counts, and one without text leaves "mu" in place.
    if (pugi::xml_node poi = e.child("POI")) {
      if (auto t = element_text(poi)) m.poi = std::string(trim(*t));
    }
    // A single pass keeps settings and constraint terms each in document order; <POI>, handled
    // above, matches neither branch.
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view tag = c.name();
      if (tag == "ParamSetting") {
        ParamSetting s;
        s.is_const = bool_attr(c, "Const");
        s.value = number_attr(c, "Val");
        if (auto t = element_text(c)) s.names = words(*t);
        // Settings written as <ParamSetting Name="x" .../> name their parameter in the
        // attribute; the element's text, when it names any, wins.
        if (s.names.empty()) {
          // With <ParamSetting Name="Lumi" Const="True"/> there is no text, so the names become
          // {"Lumi"}.
          if (auto n = opt_text(c, "Name")) s.names = words(*n);
        }
        m.param_settings.push_back(std::move(s));
      } else if (tag == "ConstraintTerm") {
        ConstraintTermXml t;
        t.constraint_type = opt_text(c, "Type").value_or("Gaussian");
        t.rel_uncertainty = number_attr(c, "RelativeUncertainty");
        if (auto text = element_text(c)) t.names = words(*text);
        m.constraint_terms.push_back(std::move(t));
      }
    }
    out.measurements.push_back(std::move(m));
  }
  if (out.measurements.empty()) return fail(Error::xml("combination.xml has no <Measurement> elements"));
  return out;
}

Result<ChannelXml> parse_channel(const std::string& path) {
  Document doc;
  auto root_r = parse_root(doc, path, "Channel");
  KR_TRY(root_r);
  const pugi::xml_node root = *root_r;
  ChannelXml out;
  auto name = opt_text(root, "Name");
  if (!name) return fail(Error::xml("Channel element missing Name attribute"));
  out.name = std::move(*name);
  out.input_file = opt_text(root, "InputFile");
  out.histo_path = opt_text(root, "HistoPath");
  // When an element that should occur once is repeated, the first is used, here as for <Data>
  // below.
  if (pugi::xml_node s = root.child("StatErrorConfig")) {
    StatErrorConfigXml cfg;
    cfg.constraint_type = opt_text(s, "ConstraintType").value_or("Poisson");
    cfg.rel_error_threshold = number_attr(s, "RelErrorThreshold");
    out.stat_error_config = std::move(cfg);
  }
  const pugi::xml_node data = root.child("Data");
  if (!data) return fail(Error::xml("channel " + out.name + " has no <Data> element"));
  auto histo = opt_text(data, "HistoName");
  if (!histo) return fail(Error::xml("Data element missing HistoName"));
  out.data.histo_name = std::move(*histo);
  out.data.input_file = opt_text(data, "InputFile");
  out.data.histo_path = opt_text(data, "HistoPath");
  for (pugi::xml_node e = root.child("Sample"); e; e = e.next_sibling("Sample")) {
    SampleXml s;
    auto sname = opt_text(e, "Name");
    if (!sname) return fail(Error::xml("Sample element missing Name attribute"));
    s.name = std::move(*sname);
    auto shisto = opt_text(e, "HistoName");
    if (!shisto) return fail(Error::xml("Sample '" + s.name + "' missing HistoName"));
    s.histo_name = std::move(*shisto);
    s.input_file = opt_text(e, "InputFile");
    s.histo_path = opt_text(e, "HistoPath");
    s.normalize_by_theory = bool_attr(e, "NormalizeByTheory");
    // Walks all children rather than one tag at a time, so modifiers of different kinds keep their
    // order in the document.
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      // Every element here is a modifier: check_schema refused any other.
      const std::string_view tag = c.name();
      // The StatError record has no field for Activate, so its presence in the list is what says
      // it is switched on. The other modifiers are added without looking at that attribute.
      if (tag == "StatError" && !bool_attr(c, "Activate")) continue;
      auto m = read_modifier(c, tag);
      KR_TRY(m);
      s.modifiers.push_back(std::move(*m));
    }
    out.samples.push_back(std::move(s));
  }
  return out;
}

}  // namespace kr::translate::histfactory
