// libFuzzer harness for the unbinned specification reader over its YAML event source.
//
// Any input must give the records or an error with a message, never a crash, a hang or
// unbounded memory (nesting, alias repeats and self-referencing anchors are limited).
// An error's position lies inside the text (or just after it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "unbinned/spec/spec.hpp"

namespace spec = kr::unbinned::spec;

namespace {
template <class T>
void check(std::string_view text) {
  auto r = spec::read_record_text<T>(text);
  if (r) return;
  const auto& e = r.error();
  // Lines break at line feeds, carriage returns and the Unicode breaks: at most one per byte.
  if (e.message.empty() || e.line > text.size() + 2 || e.column > text.size() + 2) std::abort();
  (void)e.display();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<spec::UnbinnedSpecV0>(text);
  check<spec::PdfSpec>(text);
  check<spec::YieldSpec>(text);
  return 0;
}
