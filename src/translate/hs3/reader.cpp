#include "translate/hs3/reader.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "platform/number_text.hpp"
#include "translate/hs3/json_tree.hpp"

namespace kr::translate::hs3 {

namespace {

using json_tree::Node;
using json_tree::Tree;
using json_tree::Type;

// Depth at which a container may no longer be entered: values nest up to 127 levels.
constexpr std::uint32_t kMaxDepth = 127;

struct Fault {
  std::string message;
  std::optional<std::size_t> point;  // offset just past where reading stopped
};
using Err = std::optional<Fault>;

std::string float_text(double v) {
  std::string s = platform::plain_float(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Node& n) {
  switch (n.type) {
    case Type::Null: return "null";
    case Type::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Type::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Type::Float: return "floating point `" + float_text(n.f) + "`";
    case Type::String: return "string " + quoted(n.str);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "";
}

std::string length_text(std::string_view record, std::size_t n_fields) {
  return "struct " + std::string(record) + " with " + std::to_string(n_fields) +
         (n_fields == 1 ? " element" : " elements");
}

// Reads records from a tree. In text mode the tree is the parsed document (members in
// text order, repeats present) and faults carry points; in value mode it is a generic
// value (members sorted and unique) and faults carry none.
class Reader {
 public:
  Reader(const Tree& tree, bool text_mode) : tree_(tree), text_(text_mode) {}

  const Node& node(std::uint32_t idx) const { return tree_.nodes[idx]; }

  std::optional<std::size_t> at(std::size_t point) const {
    if (!text_) return std::nullopt;
    return point;
  }

  Fault invalid_type(std::uint32_t idx, std::string_view expected) const {
    const Node& n = node(idx);
    const bool container = n.type == Type::Array || n.type == Type::Object;
    return Fault{"invalid type: " + describe(n) + ", expected " + std::string(expected),
                 at(container ? n.begin : n.end)};
  }

  Err enter(std::uint32_t idx) const {
    const Node& n = node(idx);
    if (text_ && n.depth >= kMaxDepth) return Fault{"recursion limit exceeded", n.begin + 1};
    return std::nullopt;
  }

  Err read_string(std::uint32_t idx, std::string& out) const {
    const Node& n = node(idx);
    if (n.type != Type::String) return invalid_type(idx, "a string");
    out = n.str;
    return std::nullopt;
  }

  Err read_f64(std::uint32_t idx, double& out) const {
    const Node& n = node(idx);
    switch (n.type) {
      case Type::Unsigned: out = static_cast<double>(n.u); return std::nullopt;
      case Type::Signed: out = static_cast<double>(n.i); return std::nullopt;
      case Type::Float: out = n.f; return std::nullopt;
      default: return invalid_type(idx, "f64");
    }
  }

  Err read_u64(std::uint32_t idx, std::uint64_t& out) const {
    const Node& n = node(idx);
    if (n.type == Type::Unsigned) {
      out = n.u;
      return std::nullopt;
    }
    if (n.type == Type::Signed) return Fault{"invalid value: " + describe(n) + ", expected u64", at(n.end)};
    return invalid_type(idx, "u64");
  }

  template <class T, class F>
  Err read_seq(std::uint32_t idx, std::vector<T>& out, F&& elem) const {
    const Node& n = node(idx);
    if (n.type != Type::Array) return invalid_type(idx, "a sequence");
    if (auto e = enter(idx)) return e;
    out.clear();
    out.reserve(n.items.size());
    for (std::uint32_t item : n.items) {
      T value{};
      if (auto e = elem(item, value)) return e;
      out.push_back(std::move(value));
    }
    return std::nullopt;
  }

  Err read_f64_seq(std::uint32_t idx, std::vector<double>& out) const {
    return read_seq(idx, out, [this](std::uint32_t i, double& v) { return read_f64(i, v); });
  }
  Err read_string_seq(std::uint32_t idx, std::vector<std::string>& out) const {
    return read_seq(idx, out, [this](std::uint32_t i, std::string& v) { return read_string(i, v); });
  }

  // An optional value: null gives none, anything else the inner kind.
  template <class T, class F>
  Err read_opt(std::uint32_t idx, std::optional<T>& out, F&& inner) const {
    if (node(idx).type == Type::Null) {
      out.reset();
      return std::nullopt;
    }
    T value{};
    if (auto e = inner(idx, value)) return e;
    out = std::move(value);
    return std::nullopt;
  }

  enum class Presence { Required, Optional };
  struct Field {
    std::string_view key;
    Presence presence;
    std::function<Err(std::uint32_t)> read;
  };

  // A record as an object (keys exactly matched, unknown keys skipped, repeated known keys
  // refused in text mode) or as an array of its values in declaration order.
  Err read_record(std::uint32_t idx, std::string_view name, std::span<const Field> fields) const {
    const Node& n = node(idx);
    if (n.type == Type::Object) {
      if (auto e = enter(idx)) return e;
      std::vector<bool> seen(fields.size(), false);
      for (const json_tree::Member& m : n.members) {
        std::size_t k = 0;
        while (k < fields.size() && fields[k].key != m.key) ++k;
        if (k == fields.size()) continue;
        if (seen[k]) return Fault{"duplicate field `" + m.key + "`", at(m.key_end)};
        seen[k] = true;
        if (auto e = fields[k].read(m.value)) return e;
      }
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (!seen[k] && fields[k].presence == Presence::Required) {
          return Fault{"missing field `" + std::string(fields[k].key) + "`", at(n.end)};
        }
      }
      return std::nullopt;
    }
    if (n.type == Type::Array) {
      if (auto e = enter(idx)) return e;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k < n.items.size()) {
          if (auto e = fields[k].read(n.items[k])) return e;
        } else if (fields[k].presence == Presence::Required) {
          return Fault{"invalid length " + std::to_string(k) + ", expected " + length_text(name, fields.size()),
                       at(n.end)};
        }
      }
      if (n.items.size() > fields.size()) {
        if (text_) return Fault{"trailing characters", node(n.items[fields.size()]).begin + 1};
        return Fault{"invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array",
                     std::nullopt};
      }
      return std::nullopt;
    }
    return invalid_type(idx, "struct " + std::string(name));
  }

  // ------------------------------------------------------------ field helpers

  Field req_string(std::string_view key, std::string& out) const {
    return {key, Presence::Required, [this, &out](std::uint32_t i) { return read_string(i, out); }};
  }
  Field opt_string(std::string_view key, std::optional<std::string>& out) const {
    return {key, Presence::Optional, [this, &out](std::uint32_t i) {
              return read_opt(i, out, [this](std::uint32_t j, std::string& v) { return read_string(j, v); });
            }};
  }
  Field req_f64(std::string_view key, double& out) const {
    return {key, Presence::Required, [this, &out](std::uint32_t i) { return read_f64(i, out); }};
  }
  Field opt_f64(std::string_view key, std::optional<double>& out) const {
    return {key, Presence::Optional, [this, &out](std::uint32_t i) {
              return read_opt(i, out, [this](std::uint32_t j, double& v) { return read_f64(j, v); });
            }};
  }
  Field req_f64_seq(std::string_view key, std::vector<double>& out) const {
    return {key, Presence::Required, [this, &out](std::uint32_t i) { return read_f64_seq(i, out); }};
  }
  Field opt_f64_seq(std::string_view key, std::optional<std::vector<double>>& out) const {
    return {key, Presence::Optional, [this, &out](std::uint32_t i) {
              return read_opt(i, out, [this](std::uint32_t j, std::vector<double>& v) { return read_f64_seq(j, v); });
            }};
  }
  Field req_string_seq(std::string_view key, std::vector<std::string>& out) const {
    return {key, Presence::Required, [this, &out](std::uint32_t i) { return read_string_seq(i, out); }};
  }
  Field opt_string_seq(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    return {key, Presence::Optional, [this, &out](std::uint32_t i) {
              return read_opt(i, out,
                              [this](std::uint32_t j, std::vector<std::string>& v) { return read_string_seq(j, v); });
            }};
  }

  // ------------------------------------------------------------ records

  Err read_axis(std::uint32_t idx, Hs3Axis& a) const {
    const Field f[] = {
        req_string("name", a.name),
        opt_f64("min", a.min),
        opt_f64("max", a.max),
        {"nbins", Presence::Optional,
         [this, &a](std::uint32_t i) {
           return read_opt(i, a.nbins, [this](std::uint32_t j, std::uint64_t& v) { return read_u64(j, v); });
         }},
        opt_f64_seq("edges", a.edges),
    };
    return read_record(idx, "Hs3Axis", f);
  }
  Err read_axes(std::uint32_t idx, std::vector<Hs3Axis>& out) const {
    return read_seq(idx, out, [this](std::uint32_t i, Hs3Axis& a) { return read_axis(i, a); });
  }

  Err read_histo_template(std::uint32_t idx, Hs3HistoTemplate& t) const {
    const Field f[] = {req_f64_seq("contents", t.contents)};
    return read_record(idx, "Hs3HistoTemplate", f);
  }

  Err read_modifier(std::uint32_t idx, Hs3Modifier& out) const;
  Err read_distribution(std::uint32_t idx, Hs3Distribution& out, const json::Value& whole) const;
  Err read_unbinned_pdf(std::uint32_t idx, Hs3UnbinnedPdf& p) const;

  Err read_sample_data(std::uint32_t idx, Hs3SampleData& d) const {
    const Field f[] = {req_f64_seq("contents", d.contents), opt_f64_seq("errors", d.errors)};
    return read_record(idx, "Hs3SampleData", f);
  }

  Err read_sample(std::uint32_t idx, Hs3Sample& s) const {
    const Field f[] = {
        req_string("name", s.name),
        {"data", Presence::Required, [this, &s](std::uint32_t i) { return read_sample_data(i, s.data); }},
        {"modifiers", Presence::Required,
         [this, &s](std::uint32_t i) {
           return read_seq(i, s.modifiers, [this](std::uint32_t j, Hs3Modifier& m) { return read_modifier(j, m); });
         }},
    };
    return read_record(idx, "Hs3Sample", f);
  }

  Err read_rate_modifier(std::uint32_t idx, Hs3UnbinnedRateModifier& m) const {
    const Field f[] = {req_string("type", m.type), req_string("param", m.param), req_f64("lo", m.lo),
                       req_f64("hi", m.hi)};
    return read_record(idx, "Hs3UnbinnedRateModifier", f);
  }

  Err read_yield(std::uint32_t idx, Hs3UnbinnedYield& y) const {
    const Field f[] = {
        req_string("type", y.type),
        opt_f64("value", y.value),
        opt_string("parameter", y.parameter),
        opt_f64("base_yield", y.base_yield),
        opt_string("scale", y.scale),
        {"modifiers", Presence::Optional,
         [this, &y](std::uint32_t i) {
           return read_seq(i, y.modifiers,
                           [this](std::uint32_t j, Hs3UnbinnedRateModifier& m) { return read_rate_modifier(j, m); });
         }},
    };
    return read_record(idx, "Hs3UnbinnedYield", f);
  }

  Err read_process(std::uint32_t idx, Hs3UnbinnedProcess& p) const {
    const Field f[] = {
        req_string("name", p.name),
        {"pdf", Presence::Required, [this, &p](std::uint32_t i) { return read_unbinned_pdf(i, p.pdf); }},
        {"yield", Presence::Required, [this, &p](std::uint32_t i) { return read_yield(i, p.yield); }},
    };
    return read_record(idx, "Hs3UnbinnedProcess", f);
  }

  Err read_observable(std::uint32_t idx, Hs3UnbinnedObservable& o) const {
    const Field f[] = {req_string("name", o.name), req_f64("min", o.min), req_f64("max", o.max),
                       opt_string("expr", o.expr)};
    return read_record(idx, "Hs3UnbinnedObservable", f);
  }

  Err read_data_source(std::uint32_t idx, Hs3UnbinnedDataSource& d) const {
    const Field f[] = {req_string("file", d.file), opt_string("format", d.format), opt_string("tree", d.tree),
                       opt_string("selection", d.selection), opt_string("weight", d.weight)};
    return read_record(idx, "Hs3UnbinnedDataSource", f);
  }

 private:
  const Tree& tree_;
  bool text_;
};

Err Reader::read_unbinned_pdf(std::uint32_t idx, Hs3UnbinnedPdf& p) const {
  const Field f[] = {
      req_string("type", p.type),
      opt_string("observable", p.observable),
      opt_string_seq("params", p.params),
      {"components", Presence::Optional,
       [this, &p](std::uint32_t i) {
         return read_opt(i, p.components, [this](std::uint32_t j, std::vector<Hs3UnbinnedPdf>& v) {
           return read_seq(j, v, [this](std::uint32_t k, Hs3UnbinnedPdf& c) { return read_unbinned_pdf(k, c); });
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
  return read_record(idx, "Hs3UnbinnedPdf", f);
}

// The "type" text of a tagged entry, or none when the entry is not an object holding a
// string under "type".
const std::string* tag_of(const Tree& tree, std::uint32_t idx) {
  const Node& n = tree.nodes[idx];
  if (n.type != Type::Object) return nullptr;
  const std::string* found = nullptr;
  for (const json_tree::Member& m : n.members) {
    if (m.key == "type") found = tree.nodes[m.value].type == Type::String ? &tree.nodes[m.value].str : nullptr;
  }
  return found;
}

nlohmann::json to_json(const Tree& tree, std::uint32_t idx) {
  const Node& n = tree.nodes[idx];
  switch (n.type) {
    case Type::Null: return nullptr;
    case Type::Bool: return n.boolean;
    case Type::Unsigned: return n.u;
    case Type::Signed: return n.i;
    case Type::Float: return n.f;
    case Type::String: return n.str;
    case Type::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (std::uint32_t i : n.items) a.push_back(to_json(tree, i));
      return a;
    }
    case Type::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const json_tree::Member& m : n.members) o[m.key] = to_json(tree, m.value);
      return o;
    }
  }
  return nullptr;
}

Err Reader::read_modifier(std::uint32_t idx, Hs3Modifier& out) const {
  const std::string* tag = tag_of(tree_, idx);
  if (tag == nullptr) return Fault{"missing field `type`", at(node(idx).end)};
  using namespace modifier_de;
  const std::string& t = *tag;
  if (t == "normfactor") {
    NormFactor r;
    const Field f[] = {req_string("name", r.name), req_string("parameter", r.parameter)};
    if (auto e = read_record(idx, "NormFactor", f)) return e;
    out = std::move(r);
  } else if (t == "normsys") {
    NormSys r;
    const Field f[] = {
        req_string("name", r.name),
        req_string("parameter", r.parameter),
        opt_string("constraint_name", r.constraint_name),
        {"data", Presence::Required,
         [this, &r](std::uint32_t i) {
           const Field d[] = {req_f64("hi", r.data.hi), req_f64("lo", r.data.lo)};
           return read_record(i, "Hs3NormSysData", d);
         }},
    };
    if (auto e = read_record(idx, "NormSys", f)) return e;
    out = std::move(r);
  } else if (t == "histosys") {
    HistoSys r;
    const Field f[] = {
        req_string("name", r.name),
        req_string("parameter", r.parameter),
        req_string("constraint_name", r.constraint_name),
        {"data", Presence::Required,
         [this, &r](std::uint32_t i) {
           const Field d[] = {
               {"hi", Presence::Required, [this, &r](std::uint32_t j) { return read_histo_template(j, r.data.hi); }},
               {"lo", Presence::Required, [this, &r](std::uint32_t j) { return read_histo_template(j, r.data.lo); }},
           };
           return read_record(i, "Hs3HistoSysData", d);
         }},
    };
    if (auto e = read_record(idx, "HistoSys", f)) return e;
    out = std::move(r);
  } else if (t == "staterror") {
    StatError r;
    const Field f[] = {req_string("name", r.name), req_string_seq("parameters", r.parameters),
                       req_string("constraint_type", r.constraint_type)};
    if (auto e = read_record(idx, "StatError", f)) return e;
    out = std::move(r);
  } else if (t == "shapesys") {
    ShapeSys r;
    const Field f[] = {
        req_string("name", r.name),
        req_string_seq("parameters", r.parameters),
        opt_string("constraint_type", r.constraint_type),
        {"data", Presence::Optional,
         [this, &r](std::uint32_t i) {
           return read_opt(i, r.data, [this](std::uint32_t j, Hs3ShapeSysData& d) {
             const Field v[] = {req_f64_seq("vals", d.vals)};
             return read_record(j, "Hs3ShapeSysData", v);
           });
         }},
    };
    if (auto e = read_record(idx, "ShapeSys", f)) return e;
    out = std::move(r);
  } else if (t == "shapefactor") {
    ShapeFactor r;
    const Field f[] = {req_string("name", r.name), opt_string_seq("parameters", r.parameters),
                       opt_string("parameter", r.parameter)};
    if (auto e = read_record(idx, "ShapeFactor", f)) return e;
    out = std::move(r);
  } else if (t == "lumi") {
    Lumi r;
    const Field f[] = {req_string("name", r.name), req_string("parameter", r.parameter),
                       opt_string("constraint_name", r.constraint_name)};
    if (auto e = read_record(idx, "Lumi", f)) return e;
    out = std::move(r);
  } else {
    out = Hs3UnknownModifier{json::Value(to_json(tree_, idx))};
  }
  return std::nullopt;
}

Err Reader::read_distribution(std::uint32_t idx, Hs3Distribution& out, const json::Value& whole) const {
  const std::string* tag = tag_of(tree_, idx);
  if (tag == nullptr) return Fault{"missing field `type`", at(node(idx).end)};
  const std::string& t = *tag;
  if (t == "histfactory_dist") {
    Hs3HistFactoryDist r;
    const Field f[] = {
        req_string("name", r.name),
        req_string("type", r.type),
        {"axes", Presence::Required, [this, &r](std::uint32_t i) { return read_axes(i, r.axes); }},
        {"samples", Presence::Required,
         [this, &r](std::uint32_t i) {
           return read_seq(i, r.samples, [this](std::uint32_t j, Hs3Sample& s) { return read_sample(j, s); });
         }},
    };
    if (auto e = read_record(idx, "Hs3HistFactoryDist", f)) return e;
    out = std::move(r);
  } else if (t == "gaussian_dist" || t == "lognormal_dist") {
    Hs3GaussianDist r;
    const Field f[] = {req_string("name", r.name), req_string("type", r.type), req_string("x", r.x),
                       req_string("mean", r.mean), req_f64("sigma", r.sigma)};
    if (auto e = read_record(idx, "Hs3GaussianDist", f)) return e;
    if (t == "gaussian_dist") {
      out = std::move(r);
    } else {
      out = Hs3LogNormalDist{std::move(r)};
    }
  } else if (t == "poisson_dist") {
    Hs3PoissonDist r;
    const Field f[] = {req_string("name", r.name), req_string("type", r.type), req_string("x", r.x),
                       req_string("mean", r.mean)};
    if (auto e = read_record(idx, "Hs3PoissonDist", f)) return e;
    out = std::move(r);
  } else if (t == "korvalis_unbinned_dist") {
    Hs3UnbinnedDist r;
    const Field f[] = {
        req_string("name", r.name),
        req_string("type", r.type),
        {"observables", Presence::Required,
         [this, &r](std::uint32_t i) {
           return read_seq(i, r.observables,
                           [this](std::uint32_t j, Hs3UnbinnedObservable& o) { return read_observable(j, o); });
         }},
        {"processes", Presence::Required,
         [this, &r](std::uint32_t i) {
           return read_seq(i, r.processes,
                           [this](std::uint32_t j, Hs3UnbinnedProcess& p) { return read_process(j, p); });
         }},
        {"data_source", Presence::Optional,
         [this, &r](std::uint32_t i) {
           return read_opt(i, r.data_source,
                           [this](std::uint32_t j, Hs3UnbinnedDataSource& d) { return read_data_source(j, d); });
         }},
    };
    if (auto e = read_record(idx, "Hs3UnbinnedDist", f)) return e;
    out = std::move(r);
  } else {
    out = Hs3UnknownDist{whole};
  }
  return std::nullopt;
}

// A subtree copied as a generic value: members sorted by key (byte order), the last of a
// repeated key kept. Depth has been checked by the caller.
void copy_generic(const Tree& src, std::uint32_t idx, Tree& dst) {
  const auto out = static_cast<std::uint32_t>(dst.nodes.size());
  {
    const Node& n = src.nodes[idx];
    Node copy;
    copy.type = n.type;
    copy.boolean = n.boolean;
    copy.u = n.u;
    copy.i = n.i;
    copy.f = n.f;
    copy.str = n.str;
    dst.nodes.push_back(std::move(copy));
  }
  const Node& n = src.nodes[idx];
  if (n.type == Type::Array) {
    std::vector<std::uint32_t> items;
    for (std::uint32_t i : n.items) {
      items.push_back(static_cast<std::uint32_t>(dst.nodes.size()));
      copy_generic(src, i, dst);
    }
    dst.nodes[out].items = std::move(items);
  } else if (n.type == Type::Object) {
    // Last occurrence of each key, then ascending byte order.
    std::vector<const json_tree::Member*> kept;
    for (std::size_t k = 0; k < n.members.size(); ++k) {
      bool later = false;
      for (std::size_t l = k + 1; l < n.members.size() && !later; ++l) later = n.members[l].key == n.members[k].key;
      if (!later) kept.push_back(&n.members[k]);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const json_tree::Member* a, const json_tree::Member* b) {
      return std::string_view(a->key) < std::string_view(b->key);
    });
    std::vector<json_tree::Member> members;
    for (const json_tree::Member* m : kept) {
      members.push_back(json_tree::Member{m->key, 0, static_cast<std::uint32_t>(dst.nodes.size())});
      copy_generic(src, m->value, dst);
    }
    dst.nodes[out].members = std::move(members);
  }
  dst.nodes[out].subtree_end = static_cast<std::uint32_t>(dst.nodes.size());
}

// The first container of the subtree nested too deep, if any.
std::optional<std::size_t> too_deep(const Tree& tree, std::uint32_t idx) {
  const std::uint32_t end = tree.nodes[idx].subtree_end;
  for (std::uint32_t k = idx; k < end; ++k) {
    const Node& n = tree.nodes[k];
    if ((n.type == Type::Array || n.type == Type::Object) && n.depth >= kMaxDepth) return n.begin + 1;
  }
  return std::nullopt;
}

// One distribution element of the document: read whole into a generic value, then read
// by its kind. Faults of the kind records are placed just past the element.
Err read_distribution_element(const Tree& doc, std::uint32_t idx, Hs3Distribution& out) {
  if (auto p = too_deep(doc, idx)) return Fault{"recursion limit exceeded", *p};
  Tree generic;
  copy_generic(doc, idx, generic);
  const json::Value whole(to_json(generic, 0));
  Reader r(generic, false);
  if (auto e = r.read_distribution(0, out, whole)) {
    e->point = doc.nodes[idx].end;
    return e;
  }
  return std::nullopt;
}

Err read_document(const Tree& doc, Hs3Workspace& ws) {
  Reader r(doc, true);
  using F = Reader::Field;
  using P = Reader::Presence;

  auto domain_axis = [&r](std::uint32_t i, Hs3DomainAxis& a) {
    a.max = 10.0;
    const F f[] = {r.req_string("name", a.name), r.req_f64("min", a.min),
                   {"max", P::Optional, [&r, &a](std::uint32_t j) { return r.read_f64(j, a.max); }}};
    return r.read_record(i, "Hs3DomainAxis", f);
  };
  auto domain = [&](std::uint32_t i, Hs3Domain& d) {
    const F f[] = {r.req_string("name", d.name), r.req_string("type", d.type),
                   {"axes", P::Required, [&](std::uint32_t j) { return r.read_seq(j, d.axes, domain_axis); }}};
    return r.read_record(i, "Hs3Domain", f);
  };
  auto analysis = [&r](std::uint32_t i, Hs3Analysis& a) {
    const F f[] = {r.req_string("name", a.name), r.req_string("likelihood", a.likelihood),
                   r.req_string_seq("parameters_of_interest", a.parameters_of_interest),
                   r.req_string_seq("domains", a.domains)};
    return r.read_record(i, "Hs3Analysis", f);
  };
  auto likelihood = [&r](std::uint32_t i, Hs3Likelihood& l) {
    const F f[] = {r.req_string("name", l.name), r.req_string_seq("distributions", l.distributions),
                   r.req_string_seq("data", l.data)};
    return r.read_record(i, "Hs3Likelihood", f);
  };
  auto param_value = [&r](std::uint32_t i, Hs3ParameterValue& v) {
    const F f[] = {r.req_string("name", v.name), r.req_f64("value", v.value)};
    return r.read_record(i, "Hs3ParameterValue", f);
  };
  auto point_set = [&](std::uint32_t i, Hs3ParameterPointSet& s) {
    const F f[] = {r.req_string("name", s.name),
                   {"parameters", P::Required, [&](std::uint32_t j) { return r.read_seq(j, s.parameters, param_value); }}};
    return r.read_record(i, "Hs3ParameterPointSet", f);
  };
  auto data_set = [&r](std::uint32_t i, Hs3Data& d) {
    const F f[] = {r.req_string("name", d.name), r.req_string("type", d.type),
                   {"axes", P::Optional, [&r, &d](std::uint32_t j) { return r.read_axes(j, d.axes); }},
                   r.req_f64_seq("contents", d.contents)};
    return r.read_record(i, "Hs3Data", f);
  };
  auto package = [&r](std::uint32_t i, Hs3Package& p) {
    const F f[] = {r.req_string("name", p.name), r.req_string("version", p.version)};
    return r.read_record(i, "Hs3Package", f);
  };
  auto metadata = [&](std::uint32_t i, Hs3Metadata& m) {
    const F f[] = {r.req_string("hs3_version", m.hs3_version),
                   {"packages", P::Optional, [&](std::uint32_t j) {
                      return r.read_opt(j, m.packages, [&](std::uint32_t k, std::vector<Hs3Package>& v) {
                        return r.read_seq(k, v, package);
                      });
                    }}};
    return r.read_record(i, "Hs3Metadata", f);
  };

  const F f[] = {
      {"distributions", P::Required,
       [&](std::uint32_t i) {
         return r.read_seq(i, ws.distributions, [&doc](std::uint32_t j, Hs3Distribution& d) {
           return read_distribution_element(doc, j, d);
         });
       }},
      {"data", P::Required, [&](std::uint32_t i) { return r.read_seq(i, ws.data, data_set); }},
      {"domains", P::Required, [&](std::uint32_t i) { return r.read_seq(i, ws.domains, domain); }},
      {"parameter_points", P::Required, [&](std::uint32_t i) { return r.read_seq(i, ws.parameter_points, point_set); }},
      {"analyses", P::Required, [&](std::uint32_t i) { return r.read_seq(i, ws.analyses, analysis); }},
      {"likelihoods", P::Required, [&](std::uint32_t i) { return r.read_seq(i, ws.likelihoods, likelihood); }},
      {"metadata", P::Required, [&](std::uint32_t i) { return metadata(i, ws.metadata); }},
      {"misc", P::Optional,
       [&](std::uint32_t i) -> Err {
         if (doc.nodes[i].type == Type::Null) {
           ws.misc.reset();
           return std::nullopt;
         }
         if (auto p = too_deep(doc, i)) return Fault{"recursion limit exceeded", *p};
         Tree generic;
         copy_generic(doc, i, generic);
         ws.misc = json::Value(to_json(generic, 0));
         return std::nullopt;
       }},
  };
  return r.read_record(0, "Hs3Workspace", f);
}

Hs3ReadError positioned(std::string_view text, std::string message, std::optional<std::size_t> point) {
  Hs3ReadError e;
  e.message = std::move(message);
  if (point) json_tree::line_column(text, *point, e.line, e.column);
  return e;
}

}  // namespace

std::expected<Hs3Workspace, Hs3ReadError> read_workspace(std::string_view text) {
  Tree doc;
  json_tree::SyntaxError syntax;
  if (!json_tree::parse(text, doc, syntax)) {
    return std::unexpected(positioned(text, std::move(syntax.message), syntax.point));
  }
  Hs3Workspace ws;
  if (auto e = read_document(doc, ws)) return std::unexpected(positioned(text, std::move(e->message), e->point));
  return ws;
}

namespace {
template <class T, class F>
std::expected<T, Hs3ReadError> read_single_value(std::string_view text, F&& read) {
  Tree doc;
  json_tree::SyntaxError syntax;
  if (!json_tree::parse(text, doc, syntax)) {
    return std::unexpected(positioned(text, std::move(syntax.message), syntax.point));
  }
  if (auto p = too_deep(doc, 0)) return std::unexpected(positioned(text, "recursion limit exceeded", *p));
  Tree generic;
  copy_generic(doc, 0, generic);
  T out;
  if (auto e = read(generic, out)) return std::unexpected(Hs3ReadError{std::move(e->message), 0, 0});
  return out;
}
}  // namespace

std::expected<Hs3Distribution, Hs3ReadError> read_distribution_value(std::string_view text) {
  return read_single_value<Hs3Distribution>(text, [](const Tree& g, Hs3Distribution& out) {
    return Reader(g, false).read_distribution(0, out, json::Value(to_json(g, 0)));
  });
}

std::expected<Hs3Modifier, Hs3ReadError> read_modifier_value(std::string_view text) {
  return read_single_value<Hs3Modifier>(text, [](const Tree& g, Hs3Modifier& out) {
    return Reader(g, false).read_modifier(0, out);
  });
}

}  // namespace kr::translate::hs3
