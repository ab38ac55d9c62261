// libFuzzer harness for the pyhf workspace reader and writer.
//
// Any input must give a workspace or an error, never a crash. A workspace that reads
// must write text that reads again, and writing settles after one more round (the first
// round may still turn an unknown modifier with a repeated key into a tagged one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "translate/pyhf/workspace.hpp"

namespace pyhf = kr::translate::pyhf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ws = pyhf::parse_workspace_json(text);
  if (!ws) {
    const auto& e = ws.error();
    if (e.message.empty() || e.line == 0 || e.column > size) std::abort();
    (void)e.display();
    return 0;
  }
  const std::string pretty = ws->to_pretty_json();
  const std::string compact = ws->to_compact_json();
  auto again = pyhf::parse_workspace_json(pretty);
  auto again_compact = pyhf::parse_workspace_json(compact);
  if (!again || !again_compact || !(*again == *again_compact)) std::abort();
  const std::string second = again->to_compact_json();
  auto third = pyhf::parse_workspace_json(second);
  if (!third || third->to_compact_json() != second) std::abort();
  return 0;
}
