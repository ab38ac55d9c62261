/*
 * Maps between text and the tree model: labels for leaf types, branches by name, and element types
 * from C++ vector class names.
 */
#include "root/tree.hpp"

namespace kr::root {

std::string_view leaf_type_name(LeafType t) {
  switch (t) {
    case LeafType::F32: return "F32";
    case LeafType::F64: return "F64";
    case LeafType::I32: return "I32";
    case LeafType::I64: return "I64";
    case LeafType::U32: return "U32";
    case LeafType::U64: return "U64";
    case LeafType::I16: return "I16";
    case LeafType::I8: return "I8";
    case LeafType::Bool: return "Bool";
    case LeafType::U16: return "U16";
    case LeafType::U8: return "U8";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new one is not handled.
  return "";
}

// The first branch wins when names repeat. The pointer goes into branches, so it is valid only
// until that vector changes.
const BranchInfo* Tree::find_branch(std::string_view name) const {
  for (const BranchInfo& b : branches) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

namespace {
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}
}  // namespace

std::optional<LeafType> leaf_type_from_vector_class_name(std::string_view text) {
  std::string_view s = trim(text);
  if (s.starts_with("std::")) s.remove_prefix(5);
  // 8 is the length of "vector<" plus ">", which keeps the subtraction below from wrapping.
  // "vector<>" passes, but its empty inner text matches no name.
  if (s.size() < 8 || !s.starts_with("vector<") || !s.ends_with(">")) return std::nullopt;
  const std::string_view inner = trim(s.substr(7, s.size() - 8));
  struct Name {
    std::string_view name;
    LeafType type;
  };
  static constexpr Name kNames[] = {
      {"float", LeafType::F32},          {"Float_t", LeafType::F32},   {"double", LeafType::F64},
      {"Double_t", LeafType::F64},       {"int", LeafType::I32},       {"Int_t", LeafType::I32},
      {"long", LeafType::I64},           {"Long64_t", LeafType::I64},  {"UInt_t", LeafType::U32},
      {"unsigned int", LeafType::U32},   {"ULong64_t", LeafType::U64}, {"unsigned long", LeafType::U64},
      {"short", LeafType::I16},          {"Short_t", LeafType::I16},   {"char", LeafType::I8},
      {"Char_t", LeafType::I8},          {"bool", LeafType::Bool},     {"Bool_t", LeafType::Bool},
      {"UShort_t", LeafType::U16},       {"unsigned short", LeafType::U16}, {"UChar_t", LeafType::U8},
      {"unsigned char", LeafType::U8},
  };
  // The match is exact: "std::vector<float>" leaves "float" and gives F32, while
  // "vector<vector<int> >" leaves "vector<int>" and gives nothing.
  for (const Name& n : kNames) {
    if (n.name == inner) return n.type;
  }
  return std::nullopt;
}

}  // namespace kr::root
