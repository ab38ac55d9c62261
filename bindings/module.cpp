// The korvalis._core module: registers every family of functions and classes
// in the fixed order of the registration table.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_core, m) {
  m.attr("__version__") = "0.10.1";
}
