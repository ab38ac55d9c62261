#pragma once
// The interface of every event-level density: a normalised density over one or more
// observables of an EventStore, with n_params shape parameters passed in on every call
// (never stored). Densities are immutable and shared between model copies and threads,
// so every operation is const and safe to call concurrently.
//
// Buffers: `out` / `out_logp` hold one entry per event (ln p of event i at i);
// `out_grad` holds n_events * n_params entries, event-major: d ln p_i / d param m at
// i * n_params + m. All checks run before anything is written, so a failing call leaves
// the buffers untouched.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/chacha_rng.hpp"
#include "unbinned/event_store.hpp"

namespace kr::unbinned::pdf {

using Support = std::span<const std::pair<double, double>>;

class UnbinnedPdf {
 public:
  virtual ~UnbinnedPdf() = default;

  virtual std::size_t n_params() const = 0;
  virtual const std::vector<std::string>& observables() const = 0;
  virtual Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                                      std::span<double> out) const = 0;
  virtual Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                           std::span<double> out_logp, std::span<double> out_grad) const = 0;
  // Marks the densities the likelihood has a fused kernel for; "" for all others.
  virtual std::string_view pdf_tag() const { return ""; }
  // n_events independent draws from the density restricted to `support` (one pair per
  // observable), as a new unweighted store. Draws come from the caller's stream.
  virtual Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                    kr::platform::ChaCha12Rng& rng) const = 0;
};

// The uniform variate every density draws: u = (r + 0.5) * 2^-64 from one 64-bit output
// r (converted to the nearest double), so 0 < u <= 1.
inline double uniform_open_closed(kr::platform::ChaCha12Rng& rng) noexcept {
  return (static_cast<double>(rng.next_u64()) + 0.5) * 0x1p-64;
}

}  // namespace kr::unbinned::pdf
