/*
 * Carries failures out of Python callables that run inside a solve. The setters record an outcome
 * under the slot's mutex and, for an interruption, also request a stop through the platform's
 * cancel flag. After the solve, raise_if_interrupted and the take functions empty what was
 * recorded and turn it into an exception or a message.
 */
#include "callback_slot.hpp"

#include <utility>

#include <nanobind/nanobind.h>

#include "interrupt.hpp"
#include "platform/cancel.hpp"

namespace kr::py {

namespace {

// `field` must be a member of `slot`, since only that slot's mutex is held.
void store_first(CallbackErrorSlot& slot, std::optional<std::string>& field, std::string&& message) noexcept {
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.broken || field) return;
  try {
    field = std::move(message);
  } catch (...) {
    slot.broken = true;
  }
}

}  // namespace

void set_callback_error(const CallbackSlotHandle& slot, std::string message) noexcept {
  store_first(*slot, slot->message, std::move(message));
}

void set_non_finite(const CallbackSlotHandle& slot, std::string message) noexcept {
  store_first(*slot, slot->non_finite, std::move(message));
}

void set_interrupted(const CallbackSlotHandle& slot) noexcept {
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->interrupted = true;
  }
  kr::platform::cancel::request();
}

void set_escaped(const CallbackSlotHandle& slot, std::shared_ptr<nanobind::python_error> escaped) noexcept {
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    // `interrupted` also marks who came first: after set_interrupted, a later exception is dropped
    // and KeyboardInterrupt is raised.
    if (!slot->interrupted) slot->escaped = std::move(escaped);
    slot->interrupted = true;
  }
  kr::platform::cancel::request();
}

void raise_if_interrupted(const CallbackSlotHandle& slot) {
  mark_phase(detail::CallPhase::result);  // the solve has ended
  bool interrupted = false;
  std::shared_ptr<nanobind::python_error> escaped;
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    interrupted = std::exchange(slot->interrupted, false);
    escaped = std::exchange(slot->escaped, nullptr);
  }
  if (!interrupted) return;
  // Withdraws the stop request before throwing, so that it does not outlast this call.
  kr::platform::cancel::clear();
  if (escaped) {
    escaped->restore();
  } else {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  }
  // python_error picks up the current Python error, so both branches above must set one first.
  throw nanobind::python_error();
}

std::optional<std::string> take_callback_error(const CallbackSlotHandle& slot) {
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (slot->broken) return std::string(kPoisonedSlotText);
  return std::exchange(slot->message, std::nullopt);
}

std::optional<std::string> take_callback_failure(const CallbackSlotHandle& slot, bool solve_failed) {
  // This call releases the mutex before the next line locks it; std::mutex cannot be locked twice
  // by one thread.
  if (auto message = take_callback_error(slot)) return message;
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (solve_failed) return std::exchange(slot->non_finite, std::nullopt);
  return std::nullopt;
}

}  // namespace kr::py
