#pragma once
// Field helpers shared by the record declarations of the combination documents
// (RecordTraits specialisations; include only in the .cpp files that declare them).

#include <string_view>

#include "translate/json/reader.hpp"

namespace kr::translate::json::combination_fields {

// An unsigned count whose messages name it "usize".
template <auto Member>
bool read_usize_text(TextSource& s, detail::record_of<Member>& obj) {
  Usize u;
  if (!read_value(s, u)) return false;
  obj.*Member = u.value;
  return true;
}
template <auto Member>
bool read_usize_content(ContentContext& c, const Content& v, detail::record_of<Member>& obj) {
  Usize u;
  if (!read_value(c, v, u)) return false;
  obj.*Member = u.value;
  return true;
}
template <auto Member>
constexpr FieldSpec<detail::record_of<Member>> usize_field(std::string_view key) {
  return {key, true, &read_usize_text<Member>, &read_usize_content<Member>};
}

}  // namespace kr::translate::json::combination_fields
