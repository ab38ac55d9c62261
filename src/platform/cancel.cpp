/*
 * Defines the flag that polling work reads, and makes and recognises the cancel error by kind and
 * text.
 */
#include "platform/cancel.hpp"

namespace kr::platform::cancel {

namespace {
constexpr const char* kCancelledText = "cancelled by the user";
}  // namespace

namespace detail {
std::atomic<bool> g_requested{false};
}  // namespace detail

void request() noexcept { detail::g_requested.store(true, std::memory_order_relaxed); }

void clear() noexcept { detail::g_requested.store(false, std::memory_order_relaxed); }

kr::Error cancelled_error() { return kr::Error::computation(kCancelledText); }

// Compares the text's content, so any Computation error with the same message also counts as a
// cancel.
bool is_cancelled_error(const kr::Error& error) noexcept {
  return error.kind() == kr::ErrorKind::Computation && error.message() == kCancelledText;
}

}  // namespace kr::platform::cancel
