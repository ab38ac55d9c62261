// Python access to the process-wide evaluation mode: set_eval_mode, get_eval_mode.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "compute/eval_mode.hpp"

namespace nb = nanobind;

namespace kr::py {

// Exposes a process-wide evaluation mode as two module functions: the setter parses the name first
// and stores the mode only when that succeeds, so an unknown name raises ValueError and leaves the
// current mode unchanged, while the getter turns the stored mode back into its name.
void register_eval_mode(nb::module_& m) {
  m.def(
      "set_eval_mode",
      [](const std::string& mode) {
        auto parsed = kr::compute::eval_mode_from_name(mode);
        if (!parsed) throw nb::value_error(("Unknown eval mode '" + mode + "'. Use 'fast' or 'parity'.").c_str());
        kr::compute::set_eval_mode(*parsed);
      },
      nb::arg("mode"), nb::sig("def set_eval_mode(mode: str) -> None"),
      "Set the evaluation mode: 'fast' (plain sums) or 'parity' (compensated sums, robust scans).");
  m.def(
      "get_eval_mode", []() { return std::string(kr::compute::eval_mode_name(kr::compute::eval_mode())); },
      nb::sig("def get_eval_mode() -> str"), "The evaluation mode: 'fast' or 'parity'.");
}

}  // namespace kr::py
