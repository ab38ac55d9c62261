/*
 * Gathers one parameter's constrained draws by copying its value out of each draw, with a separate
 * list for every chain, empty for a chain that kept none.
 */
#include "sampling/chain/chain.hpp"

#include "core/internal_fault.hpp"

namespace kr::sampling::chain {

std::vector<std::vector<double>> SamplerResult::param_draws(std::uint64_t index) const {
  std::vector<std::vector<double>> out;
  out.reserve(chains.size());
  for (const Chain& c : chains) {
    std::vector<double> values;
    values.reserve(c.draws_constrained.size());
    for (const std::vector<double>& draw : c.draws_constrained) {
      // Checked at each draw, since the draws are separate vectors and may differ in length.
      KR_ASSERT(index < draw.size(), "kr_inference::chain::SamplerResult::param_draws",
                "index out of range: the len is " + std::to_string(draw.size()) + " but the index is " +
                    std::to_string(index));
      values.push_back(draw[index]);
    }
    out.push_back(std::move(values));
  }
  return out;
}

}  // namespace kr::sampling::chain
