#pragma once
// The first-error slot shared by the adapters that call Python from numeric code. A
// solver's system interface cannot fail, so an adapter whose callable fails records the
// failure here, answers with zeros and lets the solver run on; the entry point takes the
// message after the solve and raises it in preference to the solver's own result or error.
//
// One slot per call, shared by handle with every adapter of that call. The first message
// wins; taking empties the slot. A holder that ended abnormally while holding the lock
// leaves the slot broken: every later set is discarded and every take returns the fixed
// "callback adapter internal error: mutex poisoned".

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

namespace kr::py {

struct CallbackErrorSlot {
  std::mutex mutex;
  bool broken = false;
  std::optional<std::string> message;
  // The first non-finite value a callable returned. The solver cuts the step on such a
  // value and goes on; it is reported only when the solve fails.
  std::optional<std::string> non_finite;
  // A callable was interrupted (Ctrl-C raised KeyboardInterrupt inside it): the call asked
  // the solver to stop and raises KeyboardInterrupt itself instead of a callback error.
  bool interrupted = false;
  // The exception that is no Exception (SystemExit, KeyboardInterrupt, ...), or the
  // MemoryError, a callable raised, raised as itself after the solve.
  std::shared_ptr<nanobind::python_error> escaped;
};
using CallbackSlotHandle = std::shared_ptr<CallbackErrorSlot>;

inline constexpr const char* kPoisonedSlotText = "callback adapter internal error: mutex poisoned";

// Stores `message` unless the slot holds one already or is broken.
void set_callback_error(const CallbackSlotHandle& slot, std::string message) noexcept;
// The stored message (the slot is left empty), the poisoned text, or nothing.
std::optional<std::string> take_callback_error(const CallbackSlotHandle& slot);

// Marks the call interrupted and asks the running solver to stop at its next poll.
void set_interrupted(const CallbackSlotHandle& slot) noexcept;
// The same for a callable that raised `escaped` (kept when it is the first; none: a
// KeyboardInterrupt).
void set_escaped(const CallbackSlotHandle& slot, std::shared_ptr<nanobind::python_error> escaped) noexcept;
// After the solve: when the call was interrupted, clears the stop request and raises the
// exception that stopped it, else KeyboardInterrupt (as nanobind::python_error); otherwise
// nothing.
void raise_if_interrupted(const CallbackSlotHandle& slot);

// The first non-finite report, kept apart from failures.
void set_non_finite(const CallbackSlotHandle& slot, std::string message) noexcept;
// What an entry point raises after a solve: a failure always; else the first non-finite
// report when the solve itself failed.
std::optional<std::string> take_callback_failure(const CallbackSlotHandle& slot, bool solve_failed);

}  // namespace kr::py
