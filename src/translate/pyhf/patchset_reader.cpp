// Reading pyhf patch-set text into the patch-set records.
#include "translate/json/reader.hpp"
#include "translate/pyhf/patchset.hpp"

namespace kr::translate::pyhf {
namespace {

// The bodies of the six operations, members in the order RFC 6902 lists them.
struct AddOp {
  JsonPointer path;
  json::Value value;
};
struct RemoveOp {
  JsonPointer path;
};
struct ReplaceOp {
  JsonPointer path;
  json::Value value;
};
// Here `from` comes before `path`, the reverse of the order in which PatchOperation is filled;
// read_alternative swaps them by name.
struct MoveOp {
  JsonPointer from;
  JsonPointer path;
};
struct CopyOp {
  JsonPointer from;
  JsonPointer path;
};
struct TestOp {
  JsonPointer path;
  json::Value value;
};

}  // namespace
}  // namespace kr::translate::pyhf

namespace kr::translate::json {

using namespace kr::translate::pyhf;

// A JSON Pointer is a text, parsed as it is read.
bool read_value(ContentContext& c, const Content& v, JsonPointer& out) {
  // This overload works on a value that is already held in memory, so the type has to be checked
  // by hand before the text is used as a pointer.
  if (v.kind != Content::Kind::String) return c.fail(invalid_type_message(describe(v), "a string"));
  auto pointer = parse_json_pointer(v.text);
  if (!pointer) return c.fail(std::move(pointer.error()));
  out = std::move(*pointer);
  return true;
}

// Counterpart for a pointer read straight from the source text. The string reader reports a wrong
// type itself; a malformed pointer is reported through fail_here, after the string has been
// consumed. Both overloads assign `out` only on success.
bool read_value(TextSource& s, JsonPointer& out) {
  std::string text;
  if (!read_value(s, text)) return false;
  auto pointer = parse_json_pointer(text);
  if (!pointer) return s.fail_here(std::move(pointer.error()));
  out = std::move(*pointer);
  return true;
}

// An add needs both members, so one without "value" is refused instead of adding a null.
template <>
struct RecordTraits<AddOp> {
  static constexpr std::string_view type_text = "struct variant PatchOperation::Add";
  static constexpr std::array fields = {required<&AddOp::path>("path"), required<&AddOp::value>("value")};
};
template <>
struct RecordTraits<RemoveOp> {
  static constexpr std::string_view type_text = "struct variant PatchOperation::Remove";
  static constexpr std::array fields = {required<&RemoveOp::path>("path")};
};
template <>
struct RecordTraits<ReplaceOp> {
  static constexpr std::string_view type_text = "struct variant PatchOperation::Replace";
  static constexpr std::array fields = {required<&ReplaceOp::path>("path"), required<&ReplaceOp::value>("value")};
};
template <>
struct RecordTraits<MoveOp> {
  static constexpr std::string_view type_text = "struct variant PatchOperation::Move";
  static constexpr std::array fields = {required<&MoveOp::from>("from"), required<&MoveOp::path>("path")};
};
// Like a move, a copy is refused unless both ends are given.
template <>
struct RecordTraits<CopyOp> {
  static constexpr std::string_view type_text = "struct variant PatchOperation::Copy";
  static constexpr std::array fields = {required<&CopyOp::from>("from"), required<&CopyOp::path>("path")};
};
template <>
struct RecordTraits<TestOp> {
  static constexpr std::string_view type_text = "struct variant PatchOperation::Test";
  static constexpr std::array fields = {required<&TestOp::path>("path"), required<&TestOp::value>("value")};
};

// Maps the text of "op" to an operation. A position in `names` is the index passed to
// read_alternative, so the list and the switch must be changed together. For example "move" stands
// at position 3 and is read by case 3 as a MoveOp.
template <>
struct TaggedTraits<PatchOperation> {
  static constexpr std::string_view type_text = "internally tagged enum PatchOperation";
  static constexpr std::string_view tag = "op";
  static constexpr std::array<std::string_view, 6> names = {"add", "remove", "replace", "move", "copy", "test"};

  // As a template it lets each case read its own body type through the same call, with read_value
  // resolved for that type.
  template <class Alt>
  static bool read_as(ContentContext& c, const Content& body, Alt& alt) {
    return read_value(c, body, alt);
  }

  // Reads the body into a local record of the chosen kind and fills `out` only when that succeeds,
  // so a failed read leaves `out` unchanged. The braces fill PatchOperation in the order kind,
  // path, from, value; members the kind does not use stay empty.
  static bool read_alternative(ContentContext& c, std::size_t index, const Content& body, PatchOperation& out) {
    switch (index) {
      case 0: {
        AddOp alt;
        if (!read_as(c, body, alt)) return false;
        out = {PatchOpKind::Add, std::move(alt.path), {}, std::move(alt.value)};
        return true;
      }
      case 1: {
        RemoveOp alt;
        if (!read_as(c, body, alt)) return false;
        out = {PatchOpKind::Remove, std::move(alt.path), {}, {}};
        return true;
      }
      case 2: {
        ReplaceOp alt;
        if (!read_as(c, body, alt)) return false;
        out = {PatchOpKind::Replace, std::move(alt.path), {}, std::move(alt.value)};
        return true;
      }
      case 3: {
        MoveOp alt;
        if (!read_as(c, body, alt)) return false;
        // The target goes first and the source second: from "/a" with path "/b" becomes {Move,
        // "/b", "/a", {}}. Swapping them would compile, since both are JsonPointer, and reverse
        // the move.
        out = {PatchOpKind::Move, std::move(alt.path), std::move(alt.from), {}};
        return true;
      }
      case 4: {
        CopyOp alt;
        if (!read_as(c, body, alt)) return false;
        out = {PatchOpKind::Copy, std::move(alt.path), std::move(alt.from), {}};
        return true;
      }
      // Index 5, "test", lands here, which also gives the switch a return on every route. A
      // seventh name would be read as a test until it got a case of its own.
      default: {
        TestOp alt;
        if (!read_as(c, body, alt)) return false;
        out = {PatchOpKind::Test, std::move(alt.path), {}, std::move(alt.value)};
        return true;
      }
    }
  }
};

// The name is required because apply_to_value selects a patch by it; "values" may be left out and
// then stays an empty list.
template <>
struct RecordTraits<PatchMetadata> {
  static constexpr std::string_view type_text = "struct PatchMetadata";
  static constexpr std::array fields = {required<&PatchMetadata::name>("name"),
                                        defaulted<&PatchMetadata::values>("values")};
};

template <>
struct RecordTraits<PatchEntry> {
  static constexpr std::string_view type_text = "struct PatchEntry";
  static constexpr std::array fields = {required<&PatchEntry::metadata>("metadata"),
                                        required<&PatchEntry::patch>("patch")};
};

// Absent metadata stays null, which the digest check treats as listing nothing. "patches" must be
// present, but an empty list is refused only later, by apply_to_value.
template <>
struct RecordTraits<PatchSet> {
  static constexpr std::string_view type_text = "struct PatchSet";
  static constexpr std::array fields = {defaulted<&PatchSet::metadata>("metadata"),
                                        required<&PatchSet::patches>("patches"),
                                        defaulted<&PatchSet::version>("version")};
};

}  // namespace kr::translate::json

namespace kr::translate::pyhf {

// The record and tag declarations above drive the whole read. Digests are not looked at here,
// because checking them needs the workspace document, which only apply_to_value is given.
json::ReadResult<PatchSet> parse_patchset_json(std::string_view text) {
  return json::read_document<PatchSet>(text);
}

}  // namespace kr::translate::pyhf
