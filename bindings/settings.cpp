// Runtime settings: worker-pool size, evaluation mode and accelerator probes.
#include <cstdint>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "compute/eval_mode.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "platform/pool.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

// More workers than this is never a sensible request from Python; such a call builds
// nothing and returns False, as a pool that cannot be built does. Below the pool's own
// bound, so True always means a pool of exactly the requested size.
constexpr std::uint64_t kMaxPoolThreads = 1024;
// Raising the limit above the pool's own bound stops the build here, so the promise about True
// cannot be lost unnoticed at run time.
static_assert(kMaxPoolThreads <= kr::platform::kMaxThreads);

// Zero and counts above the limit return before the pool is touched, so a refused call does not
// use up the one configuration a process gets. For example, 1024 is passed on to the pool, while
// 1025 and 0 give False at once.
bool set_threads(nb::handle threads_obj) {
  const std::uint64_t threads = arg_u64(threads_obj, "threads");
  if (threads == 0 || threads > kMaxPoolThreads) return false;
  return kr::platform::set_threads(threads);
}

// The name is parsed before anything is stored, so an unknown one raises ValueError and leaves the
// current mode as it was. The dereference in the last line relies on raise_value_error not
// returning.
void set_eval_mode(nb::handle mode_obj) {
  const std::string mode = arg_str(mode_obj, "mode");
  const auto parsed = kr::compute::eval_mode_from_name(mode);
  if (!parsed) raise_value_error("Unknown eval mode '" + mode + "'. Use 'fast' or 'parity'.");
  kr::compute::set_eval_mode(*parsed);
}

// The name is a string_view, which need not end in a null character, so the length is passed along
// with the pointer.
nb::str get_eval_mode() {
  const std::string_view name = kr::compute::eval_mode_name(kr::compute::eval_mode());
  return nb::str(name.data(), name.size());
}

// One function answers for all three accelerator probes, so has_accelerate, has_cuda and has_metal
// each return False without looking at the machine.
bool no_backend() { return false; }

}  // namespace

// Binds the functions above to the module. The signatures are written out by hand, so a change to
// a parameter or return type has to be made in the nb::sig text as well.
void register_settings(nb::module_& m) {
  m.def("set_eval_mode", &set_eval_mode, param("mode"), nb::sig("def set_eval_mode(mode: str) -> None"),
        "Set the process-wide evaluation mode.\n\n"
        "- \"fast\": default; maximum speed, naive summation, multi-threaded.\n"
        "- \"parity\": Kahan summation, accelerated vector library off, single thread "
        "recommended; for deterministic parity validation against pyhf.");
  m.def("set_threads", &set_threads, param("threads"), nb::sig("def set_threads(threads: int) -> bool"),
        "Configure the global worker pool (best-effort).\n\n"
        "Returns True if the requested configuration was applied, False if the pool was "
        "already initialised or `threads` is 0 (meaning \"do not force\").\n\n"
        "The pool can be configured only once per process; this is meant for deterministic, "
        "parity-mode automation. Counts above 1024 are refused (False).");
  m.def("get_eval_mode", &get_eval_mode, nb::sig("def get_eval_mode() -> str"),
        "Get the current evaluation mode (\"fast\" or \"parity\").");
  m.def("has_accelerate", &no_backend, nb::sig("def has_accelerate() -> bool"),
        "Check if Accelerate backend is available.");
  m.def("has_cuda", &no_backend, nb::sig("def has_cuda() -> bool"),
        "Check if CUDA GPU batch backend is available.\n\n"
        "Returns True if CUDA support was built in and a CUDA-capable GPU is present at run time.");
  m.def("has_metal", &no_backend, nb::sig("def has_metal() -> bool"),
        "Check if Metal GPU batch backend is available.\n\n"
        "Returns True if Metal support was built in and a Metal-capable GPU (Apple Silicon) is "
        "present at run time.");
}

}  // namespace kr::py
