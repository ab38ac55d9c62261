/*
 * Reads HS3 JSON text into typed records in two ways. Document-level records are described by
 * RecordTraits tables that tie keys to members. A distribution is instead buffered as Content,
 * normalised by to_generic and read by Reader, since its record can be chosen only once its `type`
 * is known. Reader methods return none on success or else a message. The read_value overloads at
 * the end join the two ways, while read_distribution_value and read_modifier_value take the second
 * one for a single value.
 */
#include "translate/hs3/reader.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "translate/json/reader.hpp"

// Records of the document level are read from the text by the typed record reader. Each
// distribution is first buffered whole, then turned into a generic value (one value per
// key, the last one written, keys in ascending byte order), from which its kind record and
// everything inside it are read below.

namespace kr::translate::json {

// Declared ahead of the traits because the workspace's distributions are read through these
// overloads, while their bodies need the Reader and so stand at the end.
bool read_value(TextSource& s, hs3::Hs3Distribution& out);
bool read_value(ContentContext& c, const Content& v, hs3::Hs3Distribution& out);

// Each entry ties a JSON key to a member and says whether the key is required or may be left out.
// The key is a string of its own, so renaming a member leaves the document format alone, while
// changing the string does not.
template <>
struct RecordTraits<hs3::Hs3DomainAxis> {
  using R = hs3::Hs3DomainAxis;
  static constexpr std::string_view type_text = "struct Hs3DomainAxis";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::min>("min"),
                                        defaulted<&R::max>("max")};
};
template <>
struct RecordTraits<hs3::Hs3Domain> {
  using R = hs3::Hs3Domain;
  static constexpr std::string_view type_text = "struct Hs3Domain";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::type>("type"),
                                        required<&R::axes>("axes")};
};
template <>
struct RecordTraits<hs3::Hs3Analysis> {
  using R = hs3::Hs3Analysis;
  static constexpr std::string_view type_text = "struct Hs3Analysis";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::likelihood>("likelihood"),
                                        required<&R::parameters_of_interest>("parameters_of_interest"),
                                        required<&R::domains>("domains")};
};
template <>
struct RecordTraits<hs3::Hs3Likelihood> {
  using R = hs3::Hs3Likelihood;
  static constexpr std::string_view type_text = "struct Hs3Likelihood";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::distributions>("distributions"),
                                        required<&R::data>("data")};
};
// The flag's key is `const`, a C++ keyword, so the member has to bear another name.
template <>
struct RecordTraits<hs3::Hs3ParameterValue> {
  using R = hs3::Hs3ParameterValue;
  static constexpr std::string_view type_text = "struct Hs3ParameterValue";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::value>("value"),
                                        defaulted<&R::is_const>("const")};
};
template <>
struct RecordTraits<hs3::Hs3ParameterPointSet> {
  using R = hs3::Hs3ParameterPointSet;
  static constexpr std::string_view type_text = "struct Hs3ParameterPointSet";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::parameters>("parameters")};
};
template <>
struct RecordTraits<hs3::Hs3Package> {
  using R = hs3::Hs3Package;
  static constexpr std::string_view type_text = "struct Hs3Package";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::version>("version")};
};
template <>
struct RecordTraits<hs3::Hs3Metadata> {
  using R = hs3::Hs3Metadata;
  static constexpr std::string_view type_text = "struct Hs3Metadata";
  static constexpr std::array fields = {required<&R::hs3_version>("hs3_version"),
                                        defaulted<&R::packages>("packages")};
};
// Reader::read_axis reads the same keys for the axes of a buffered distribution, so a key added
// here has to be added there too.
template <>
struct RecordTraits<hs3::Hs3Axis> {
  using R = hs3::Hs3Axis;
  static constexpr std::string_view type_text = "struct Hs3Axis";
  static constexpr std::array fields = {required<&R::name>("name"), defaulted<&R::min>("min"),
                                        defaulted<&R::max>("max"), defaulted<&R::nbins>("nbins"),
                                        defaulted<&R::edges>("edges")};
};
template <>
struct RecordTraits<hs3::Hs3Data> {
  using R = hs3::Hs3Data;
  static constexpr std::string_view type_text = "struct Hs3Data";
  static constexpr std::array fields = {required<&R::name>("name"), required<&R::type>("type"),
                                        defaulted<&R::axes>("axes"), required<&R::contents>("contents")};
};
// `misc` is the one section that may be absent; a document with no analyses must still carry the
// key with an empty list.
template <>
struct RecordTraits<hs3::Hs3Workspace> {
  using R = hs3::Hs3Workspace;
  static constexpr std::string_view type_text = "struct Hs3Workspace";
  static constexpr std::array fields = {
      required<&R::distributions>("distributions"), required<&R::data>("data"),
      required<&R::domains>("domains"),             required<&R::parameter_points>("parameter_points"),
      required<&R::analyses>("analyses"),           required<&R::likelihoods>("likelihoods"),
      required<&R::metadata>("metadata"),           defaulted<&R::misc>("misc")};
};

}  // namespace kr::translate::json

namespace kr::translate::hs3 {

namespace {

using json::Content;
using Err = std::optional<std::string>;

// A buffered value as a generic value: for each key the last member written, keys in
// ascending byte order.
void to_generic(Content& c) {
  if (c.kind == Content::Kind::Seq) {
    // A sequence keeps its order; only the values inside it are normalised.
    for (Content& item : c.items) to_generic(item);
    return;
  }
  if (c.kind != Content::Kind::Map) return;
  // Sort by key keeping text order within a key, then keep the last of each run.
  std::stable_sort(c.members.begin(), c.members.end(), [](const auto& a, const auto& b) {
    // string_view compares bytes as unsigned, so keys that start with a non-ASCII character come
    // after the ASCII ones.
    return std::string_view(a.key) < std::string_view(b.key);
  });
  std::vector<json::ContentMember> kept;
  kept.reserve(c.members.size());
  for (std::size_t k = 0; k < c.members.size(); ++k) {
    // A member is dropped when the next one has the same key: {"b":1,"a":2,"b":3} sorts to a:2,
    // b:1, b:3 and keeps a:2, b:3. The comparison comes before the move, so a moved-from key is
    // not compared.
    if (k + 1 < c.members.size() && c.members[k + 1].key == c.members[k].key) continue;
    kept.push_back(std::move(c.members[k]));
  }
  // Comes after the repeats are gone, so no work is spent on dropped values.
  for (auto& m : kept) to_generic(m.value);
  c.members = std::move(kept);
}

// Gives for example "struct Hs3Axis with 5 elements", or the singular for a record of one field
// such as Hs3HistoTemplate.
std::string length_text(std::string_view record, std::size_t n_fields) {
  return "struct " + std::string(record) + " with " + std::to_string(n_fields) +
         (n_fields == 1 ? " element" : " elements");
}

// Reads the records inside a distribution from its generic value. Faults carry no
// position: the distributions list places them after the failing distribution.
class Reader {
 public:
  static std::string invalid_type(const Content& v, std::string_view expected) {
    return json::invalid_type_message(json::describe(v), expected);
  }

  // `out` is written only when the kind matches; on a fault it keeps its former value.
  Err read_string(const Content& v, std::string& out) const {
    if (v.kind != Content::Kind::String) return invalid_type(v, "a string");
    out = v.text;
    return std::nullopt;
  }

  // Integers are accepted as well and converted to double; a number written as a string is not.
  Err read_f64(const Content& v, double& out) const {
    if (v.kind != Content::Kind::Number) return invalid_type(v, "f64");
    out = v.number.as_double();
    return std::nullopt;
  }

  Err read_u64(const Content& v, std::uint64_t& out) const {
    if (v.kind == Content::Kind::Number) {
      switch (v.number.kind) {
        case json::Number::Kind::U64: out = v.number.u; return std::nullopt;
        // A signed integer has a fitting type but a value out of range, so -1 gets this message,
        // while a number kept as F64 leaves the switch and gets the type fault below.
        case json::Number::Kind::I64: return "invalid value: " + json::describe(v) + ", expected u64";
        case json::Number::Kind::F64: break;
      }
    }
    return invalid_type(v, "u64");
  }

  // Reads the elements in order with `elem` and stops at the first fault, when `out` holds the
  // elements before it. Each starts from a fresh T, so an optional field missing from one element
  // cannot inherit the value of the one before.
  template <class T, class F>
  Err read_seq(const Content& v, std::vector<T>& out, F&& elem) const {
    if (v.kind != Content::Kind::Seq) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.items.size());
    for (const Content& item : v.items) {
      T value{};
      if (auto e = elem(item, value)) return e;
      out.push_back(std::move(value));
    }
    return std::nullopt;
  }

  Err read_f64_seq(const Content& v, std::vector<double>& out) const {
    return read_seq(v, out, [this](const Content& i, double& x) { return read_f64(i, x); });
  }
  Err read_string_seq(const Content& v, std::vector<std::string>& out) const {
    return read_seq(v, out, [this](const Content& i, std::string& x) { return read_string(i, x); });
  }

  // An optional value: null gives none, anything else the inner kind.
  template <class T, class F>
  Err read_opt(const Content& v, std::optional<T>& out, F&& inner) const {
    if (v.kind == Content::Kind::Null) {
      out.reset();
      return std::nullopt;
    }
    T value{};
    if (auto e = inner(v, value)) return e;
    // Assigned only after `inner` has succeeded, so a fault leaves no half-read value in `out`.
    out = std::move(value);
    return std::nullopt;
  }

  enum class Presence { Required, Optional };
  // One expected key of a record and the way to read it. `read` holds references to the record
  // being filled, so a Field must not outlive that record; the methods below build their fields
  // and use them within one call.
  struct Field {
    std::string_view key;
    Presence presence;
    std::function<Err(const Content&)> read;
  };

  // A record as an object (keys visited in byte order, unknown keys skipped) or as an
  // array of its values in declaration order.
  Err read_record(const Content& v, std::string_view name, std::span<const Field> fields) const {
    if (v.kind == Content::Kind::Map) {
      std::vector<bool> seen(fields.size(), false);
      // After to_generic the members come in byte order, and so do their faults: a sample with
      // both a bad `name` and a bad `data` reports `data`, wherever the two stand in the text.
      for (const auto& [key, value] : v.members) {
        std::size_t k = 0;
        while (k < fields.size() && fields[k].key != key) ++k;
        // This also lets `type` pass in modifier records, which do not list it as a field.
        if (k == fields.size()) continue;
        seen[k] = true;
        if (auto e = fields[k].read(value)) return e;
      }
      // Runs after the present keys were read, so a malformed value is reported ahead of a missing
      // key. Among missing keys the first in declaration order is named.
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (!seen[k] && fields[k].presence == Presence::Required) {
          return "missing field `" + std::string(fields[k].key) + "`";
        }
      }
      return std::nullopt;
    }
    if (v.kind == Content::Kind::Seq) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        // Position k feeds field k, so the order of a field list is part of the format. For
        // Hs3SampleData, [[1,2]] fills `contents` and leaves `errors` unset, while [] gives
        // "invalid length 0, expected struct Hs3SampleData with 2 elements".
        if (k < v.items.size()) {
          if (auto e = fields[k].read(v.items[k])) return e;
        } else if (fields[k].presence == Presence::Required) {
          return "invalid length " + std::to_string(k) + ", expected " + length_text(name, fields.size());
        }
      }
      // Surplus values are refused, unlike unknown keys, but only after the known positions were
      // read, so a fault in one of those comes first.
      if (v.items.size() > fields.size()) {
        return "invalid length " + std::to_string(v.items.size()) + ", expected fewer elements in array";
      }
      return std::nullopt;
    }
    return invalid_type(v, "struct " + std::string(name));
  }

  // ------------------------------------------------------------ field helpers

  Field req_string(std::string_view key, std::string& out) const {
    // Capturing `out` by reference binds to the member the caller passed, not to the parameter
    // itself, so the closure stays valid after this helper returns. The other helpers rely on the
    // same rule.
    return {key, Presence::Required, [this, &out](const Content& v) { return read_string(v, out); }};
  }
  // In the opt_ helpers an absent key leaves `out` alone and a null resets it. For the req_
  // helpers a null is a type fault, just like any other wrong kind.
  Field opt_string(std::string_view key, std::optional<std::string>& out) const {
    return {key, Presence::Optional, [this, &out](const Content& v) {
              return read_opt(v, out, [this](const Content& j, std::string& x) { return read_string(j, x); });
            }};
  }
  Field req_f64(std::string_view key, double& out) const {
    return {key, Presence::Required, [this, &out](const Content& v) { return read_f64(v, out); }};
  }
  Field opt_f64(std::string_view key, std::optional<double>& out) const {
    return {key, Presence::Optional, [this, &out](const Content& v) {
              return read_opt(v, out, [this](const Content& j, double& x) { return read_f64(j, x); });
            }};
  }
  Field opt_u64(std::string_view key, std::optional<std::uint64_t>& out) const {
    return {key, Presence::Optional, [this, &out](const Content& v) {
              return read_opt(v, out, [this](const Content& j, std::uint64_t& x) { return read_u64(j, x); });
            }};
  }
  Field req_f64_seq(std::string_view key, std::vector<double>& out) const {
    return {key, Presence::Required, [this, &out](const Content& v) { return read_f64_seq(v, out); }};
  }
  // An empty list is stored as a present but empty vector and so stays distinct from null or an
  // absent key.
  Field opt_f64_seq(std::string_view key, std::optional<std::vector<double>>& out) const {
    return {key, Presence::Optional, [this, &out](const Content& v) {
              return read_opt(v, out, [this](const Content& j, std::vector<double>& x) { return read_f64_seq(j, x); });
            }};
  }
  Field req_string_seq(std::string_view key, std::vector<std::string>& out) const {
    return {key, Presence::Required, [this, &out](const Content& v) { return read_string_seq(v, out); }};
  }
  Field opt_string_seq(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    return {key, Presence::Optional, [this, &out](const Content& v) {
              return read_opt(v, out,
                              [this](const Content& j, std::vector<std::string>& x) { return read_string_seq(j, x); });
            }};
  }

  // ------------------------------------------------------------ records

  Err read_axis(const Content& v, Hs3Axis& a) const {
    // Only `name` is required, so an axis may arrive with neither range nor edges. Whether the
    // given values fit together is not tested here.
    const Field f[] = {
        req_string("name", a.name),
        opt_f64("min", a.min),
        opt_f64("max", a.max),
        {"nbins", Presence::Optional,
         [this, &a](const Content& i) {
           return read_opt(i, a.nbins, [this](const Content& j, std::uint64_t& x) { return read_u64(j, x); });
         }},
        opt_f64_seq("edges", a.edges),
    };
    return read_record(v, "Hs3Axis", f);
  }

  Err read_histo_template(const Content& v, Hs3HistoTemplate& t) const {
    // A record of one field: the list sits in an object under `contents`, or in an array of its
    // own, so both {"contents":[1,2]} and [[1,2]] are accepted.
    const Field f[] = {req_f64_seq("contents", t.contents)};
    return read_record(v, "Hs3HistoTemplate", f);
  }

  Err read_sample_data(const Content& v, Hs3SampleData& d) const {
    // The two lists are read independently and their lengths are not compared here.
    const Field f[] = {req_f64_seq("contents", d.contents), opt_f64_seq("errors", d.errors)};
    return read_record(v, "Hs3SampleData", f);
  }

  Err read_sample(const Content& v, Hs3Sample& s) const {
    const Field f[] = {
        req_string("name", s.name),
        {"data", Presence::Required, [this, &s](const Content& i) { return read_sample_data(i, s.data); }},
        {"modifiers", Presence::Required,
         [this, &s](const Content& i) {
           // Each entry goes through the tag dispatch of read_modifier, so a list may mix kinds,
           // and one malformed modifier fails the whole sample.
           return read_seq(i, s.modifiers, [this](const Content& j, Hs3Modifier& m) { return read_modifier(j, m); });
         }},
    };
    return read_record(v, "Hs3Sample", f);
  }

  Err read_rate_modifier(const Content& v, Hs3UnbinnedRateModifier& m) const {
    // `lo` stands before `hi` here, the reverse of the normsys data, which matters when the record
    // is written as an array.
    const Field f[] = {req_string("type", m.type), req_string("param", m.param), req_f64("lo", m.lo),
                       req_f64("hi", m.hi)};
    return read_record(v, "Hs3UnbinnedRateModifier", f);
  }

  Err read_yield(const Content& v, Hs3UnbinnedYield& y) const {
    // One record serves each kind of yield: only `type` is required, and reading does not test
    // that the fields a kind needs are there.
    const Field f[] = {
        req_string("type", y.type),
        opt_f64("value", y.value),
        opt_string("parameter", y.parameter),
        opt_f64("base_yield", y.base_yield),
        opt_string("scale", y.scale),
        {"modifiers", Presence::Optional,
         [this, &y](const Content& i) {
           // Read without read_opt: the key may be left out, which keeps `modifiers` as it was,
           // but a null is a type fault.
           return read_seq(i, y.modifiers,
                           [this](const Content& j, Hs3UnbinnedRateModifier& m) { return read_rate_modifier(j, m); });
         }},
    };
    return read_record(v, "Hs3UnbinnedYield", f);
  }

  Err read_unbinned_pdf(const Content& v, Hs3UnbinnedPdf& p) const {
    // As with the yield, only `type` is required. A new field inserted in the middle would shift
    // the positions of the array form; one added at the end would not.
    const Field f[] = {
        req_string("type", p.type),
        opt_string("observable", p.observable),
        opt_string_seq("params", p.params),
        {"components", Presence::Optional,
         [this, &p](const Content& i) {
           return read_opt(i, p.components, [this](const Content& j, std::vector<Hs3UnbinnedPdf>& x) {
             // A component is itself a pdf record, so components may have components of their own.
             // The recursion ends where the key is absent, null or an empty list.
             return read_seq(j, x, [this](const Content& k, Hs3UnbinnedPdf& c) { return read_unbinned_pdf(k, c); });
           });
         }},
        opt_f64_seq("bin_edges", p.bin_edges),
        opt_f64_seq("bin_content", p.bin_content),
        opt_f64("bandwidth", p.bandwidth),
        opt_f64_seq("centers", p.centers),
        opt_f64_seq("weights", p.weights),
        opt_f64_seq("knots_x", p.knots_x),
        opt_f64_seq("knots_y", p.knots_y),
        opt_string("manifest", p.manifest),
        opt_string_seq("context_params", p.context_params),
        opt_string_seq("systematics", p.systematics),
    };
    return read_record(v, "Hs3UnbinnedPdf", f);
  }

  Err read_process(const Content& v, Hs3UnbinnedProcess& p) const {
    // Faults of the nested pdf and yield are passed up unchanged, so a message does not say which
    // process it came from.
    const Field f[] = {
        req_string("name", p.name),
        {"pdf", Presence::Required, [this, &p](const Content& i) { return read_unbinned_pdf(i, p.pdf); }},
        {"yield", Presence::Required, [this, &p](const Content& i) { return read_yield(i, p.yield); }},
    };
    return read_record(v, "Hs3UnbinnedProcess", f);
  }

  Err read_observable(const Content& v, Hs3UnbinnedObservable& o) const {
    // Both limits are required here, whereas Hs3Axis may omit them.
    const Field f[] = {req_string("name", o.name), req_f64("min", o.min), req_f64("max", o.max),
                       opt_string("expr", o.expr)};
    return read_record(v, "Hs3UnbinnedObservable", f);
  }

  Err read_data_source(const Content& v, Hs3UnbinnedDataSource& d) const {
    const Field f[] = {req_string("file", d.file), opt_string("format", d.format), opt_string("tree", d.tree),
                       opt_string("selection", d.selection), opt_string("weight", d.weight)};
    return read_record(v, "Hs3UnbinnedDataSource", f);
  }

  // The bodies follow the class because both use tag_of, which is declared after it.
  Err read_modifier(const Content& v, Hs3Modifier& out) const;
  Err read_distribution(const Content& v, Hs3Distribution& out) const;
};

// The "type" text of a tagged entry, or none when the entry is not an object holding a
// string under "type".
const std::string* tag_of(const Content& v) {
  // The positional array form cannot carry a tag, so it is refused for distributions and modifiers
  // although read_record would take it. The returned pointer aims into `v` and is valid only as
  // long as `v` is.
  if (v.kind != Content::Kind::Map) return nullptr;
  for (const auto& [key, value] : v.members) {
    if (key == "type") return value.kind == Content::Kind::String ? &value.text : nullptr;
  }
  return nullptr;
}

Err Reader::read_modifier(const Content& v, Hs3Modifier& out) const {
  const std::string* tag = tag_of(v);
  // Also the answer for a `type` that is present but not a string, as tag_of does not tell the two
  // apart.
  if (tag == nullptr) return "missing field `type`";
  using namespace modifier_de;
  const std::string& t = *tag;
  if (t == "normfactor") {
    NormFactor r;
    const Field f[] = {req_string("name", r.name), req_string("parameter", r.parameter)};
    // Here and in the other branches the record is filled apart and moved into `out` once
    // complete, so a failed read leaves `out` as it was. The record name serves the array form and
    // type faults, which a tagged object cannot reach.
    if (auto e = read_record(v, "NormFactor", f)) return e;
    out = std::move(r);
  } else if (t == "normsys") {
    NormSys r;
    const Field f[] = {
        req_string("name", r.name),
        req_string("parameter", r.parameter),
        opt_string("constraint_name", r.constraint_name),
        {"data", Presence::Required,
         [this, &r](const Content& i) {
           // As an array the pair is [hi, lo]: [1.1, 0.9] sets hi = 1.1 and lo = 0.9.
           const Field d[] = {req_f64("hi", r.data.hi), req_f64("lo", r.data.lo)};
           return read_record(i, "Hs3NormSysData", d);
         }},
        opt_u64("interpolation", r.interpolation),
    };
    if (auto e = read_record(v, "NormSys", f)) return e;
    out = std::move(r);
  } else if (t == "histosys") {
    // `constraint_name` is required for this kind, while normsys and lumi may leave it out.
    HistoSys r;
    const Field f[] = {
        req_string("name", r.name),
        req_string("parameter", r.parameter),
        req_string("constraint_name", r.constraint_name),
        {"data", Presence::Required,
         [this, &r](const Content& i) {
           const Field d[] = {
               {"hi", Presence::Required, [this, &r](const Content& j) { return read_histo_template(j, r.data.hi); }},
               {"lo", Presence::Required, [this, &r](const Content& j) { return read_histo_template(j, r.data.lo); }},
           };
           return read_record(i, "Hs3HistoSysData", d);
         }},
        opt_u64("interpolation", r.interpolation),
    };
    if (auto e = read_record(v, "HistoSys", f)) return e;
    out = std::move(r);
  } else if (t == "staterror") {
    // `constraint_type` must be given here, while a shapesys may omit it. Its text is stored as
    // written and not compared with known names.
    StatError r;
    const Field f[] = {req_string("name", r.name), req_string_seq("parameters", r.parameters),
                       req_string("constraint_type", r.constraint_type)};
    if (auto e = read_record(v, "StatError", f)) return e;
    out = std::move(r);
  } else if (t == "shapesys") {
    ShapeSys r;
    const Field f[] = {
        req_string("name", r.name),
        req_string_seq("parameters", r.parameters),
        opt_string("constraint_type", r.constraint_type),
        {"data", Presence::Optional,
         [this, &r](const Content& i) {
           // `data` may be absent or null, which leaves r.data without a value; once given, it
           // must hold `vals`.
           return read_opt(i, r.data, [this](const Content& j, Hs3ShapeSysData& d) {
             const Field x[] = {req_f64_seq("vals", d.vals)};
             return read_record(j, "Hs3ShapeSysData", x);
           });
         }},
    };
    if (auto e = read_record(v, "ShapeSys", f)) return e;
    out = std::move(r);
  } else if (t == "shapefactor") {
    ShapeFactor r;
    // The gammas may be given as a list or as one name. Reading accepts either, both or neither,
    // so a user of the record has to handle each case.
    const Field f[] = {req_string("name", r.name), opt_string_seq("parameters", r.parameters),
                       opt_string("parameter", r.parameter)};
    if (auto e = read_record(v, "ShapeFactor", f)) return e;
    out = std::move(r);
  } else if (t == "lumi") {
    Lumi r;
    const Field f[] = {req_string("name", r.name), req_string("parameter", r.parameter),
                       opt_string("constraint_name", r.constraint_name)};
    if (auto e = read_record(v, "Lumi", f)) return e;
    out = std::move(r);
  } else {
    // An unknown tag is not a fault. The entry is kept whole, `type` included, and whether it can
    // be used is left to the code that takes the record.
    out = Hs3UnknownModifier{json::to_value(v)};
  }
  return std::nullopt;
}

Err Reader::read_distribution(const Content& v, Hs3Distribution& out) const {
  const std::string* tag = tag_of(v);
  if (tag == nullptr) return "missing field `type`";
  const std::string& t = *tag;
  if (t == "histfactory_dist") {
    Hs3HistFactoryDist r;
    // Unlike the modifier records, those of the known distributions list `type` as a field,
    // because they store the tag.
    const Field f[] = {
        req_string("name", r.name),
        req_string("type", r.type),
        {"axes", Presence::Required,
         [this, &r](const Content& i) {
           return read_seq(i, r.axes, [this](const Content& j, Hs3Axis& a) { return read_axis(j, a); });
         }},
        {"samples", Presence::Required,
         [this, &r](const Content& i) {
           return read_seq(i, r.samples, [this](const Content& j, Hs3Sample& s) { return read_sample(j, s); });
         }},
    };
    if (auto e = read_record(v, "Hs3HistFactoryDist", f)) return e;
    out = std::move(r);
  } else if (t == "gaussian_dist" || t == "lognormal_dist") {
    // Both kinds have the same fields, so one record is read for the two and wrapped for the
    // lognormal. r.type still holds the tag from the document.
    Hs3GaussianDist r;
    const Field f[] = {req_string("name", r.name), req_string("type", r.type), req_string("x", r.x),
                       req_string("mean", r.mean), req_f64("sigma", r.sigma)};
    if (auto e = read_record(v, "Hs3GaussianDist", f)) return e;
    if (t == "gaussian_dist") {
      out = std::move(r);
    } else {
      out = Hs3LogNormalDist{std::move(r)};
    }
  } else if (t == "poisson_dist") {
    Hs3PoissonDist r;
    const Field f[] = {req_string("name", r.name), req_string("type", r.type), req_string("x", r.x),
                       req_string("mean", r.mean)};
    if (auto e = read_record(v, "Hs3PoissonDist", f)) return e;
    out = std::move(r);
  } else if (t == "korvalis_unbinned_dist") {
    Hs3UnbinnedDist r;
    const Field f[] = {
        req_string("name", r.name),
        req_string("type", r.type),
        {"observables", Presence::Required,
         [this, &r](const Content& i) {
           // `observables` and `processes` must be present, but read_seq sets no minimum, so empty
           // lists are accepted.
           return read_seq(i, r.observables,
                           [this](const Content& j, Hs3UnbinnedObservable& o) { return read_observable(j, o); });
         }},
        {"processes", Presence::Required,
         [this, &r](const Content& i) {
           return read_seq(i, r.processes,
                           [this](const Content& j, Hs3UnbinnedProcess& p) { return read_process(j, p); });
         }},
        {"data_source", Presence::Optional,
         [this, &r](const Content& i) {
           return read_opt(i, r.data_source,
                           [this](const Content& j, Hs3UnbinnedDataSource& d) { return read_data_source(j, d); });
         }},
    };
    if (auto e = read_record(v, "Hs3UnbinnedDist", f)) return e;
    out = std::move(r);
  } else {
    // As with modifiers, an unknown kind is kept whole, so a single foreign distribution does not
    // stop the rest of the document from being read.
    out = Hs3UnknownDist{json::to_value(v)};
  }
  return std::nullopt;
}

// One value of a text read as a generic value; faults of the records carry no position.
template <class T, class Read>
std::expected<T, Hs3ReadError> read_single_value(std::string_view text, Read&& read) {
  json::TextSource s(text);
  Content c;
  if (!s.parse_content(c) || !s.finish()) return std::unexpected(s.take_error());
  // Has to run before the records are read: tag_of takes the first `type` it meets and read_record
  // expects each key once, which holds only after the repeats are gone.
  to_generic(c);
  T out;
  // A syntax fault above returns the source's own error, whereas one from the records gets zeros,
  // as a Content value does not say where it stood in the text.
  if (auto e = read(Reader{}, c, out)) return std::unexpected(Hs3ReadError{std::move(*e), 0, 0});
  return out;
}

}  // namespace

std::expected<Hs3Workspace, Hs3ReadError> read_workspace(std::string_view text) {
  // The elements of `distributions` reach Reader through the read_value overload for text at the
  // end, so their faults come back in the same error type as those of the other sections.
  return json::read_document<Hs3Workspace>(text);
}

std::expected<Hs3Distribution, Hs3ReadError> read_distribution_value(std::string_view text) {
  return read_single_value<Hs3Distribution>(
      text, [](const Reader& r, const Content& c, Hs3Distribution& out) { return r.read_distribution(c, out); });
}

std::expected<Hs3Modifier, Hs3ReadError> read_modifier_value(std::string_view text) {
  // Reads a modifier that stands alone, outside a sample, through the same tag dispatch. An
  // unknown kind therefore succeeds here too and comes back as an Hs3UnknownModifier.
  return read_single_value<Hs3Modifier>(
      text, [](const Reader& r, const Content& c, Hs3Modifier& out) { return r.read_modifier(c, out); });
}

}  // namespace kr::translate::hs3

namespace kr::translate::json {

// One element of the document's distributions: buffered whole, then read by its kind.
bool read_value(TextSource& s, hs3::Hs3Distribution& out) {
  Content c;
  // On a syntax fault the source already holds the error, so nothing is added to it.
  if (!s.parse_content(c)) return false;
  hs3::to_generic(c);
  // The whole distribution has been consumed by now, so the place given to the message cannot be
  // that of the key at fault.
  if (auto e = hs3::Reader{}.read_distribution(c, out)) {
    s.fail(std::move(*e));
    return s.fix_position();
  }
  return true;
}

// The same from a buffered document (not a road the import takes).
bool read_value(ContentContext& c, const Content& v, hs3::Hs3Distribution& out) {
  // to_generic sorts and moves members in place, and `v` is const, so the work is done on a copy.
  Content copy = v;
  hs3::to_generic(copy);
  if (auto e = hs3::Reader{}.read_distribution(copy, out)) return c.fail(std::move(*e));
  return true;
}

}  // namespace kr::translate::json
