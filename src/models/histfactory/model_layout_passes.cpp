// The layout passes for the baseline instruction set.
#include "models/histfactory/model_layout_passes.hpp"

namespace kr::models::histfactory::detail::passes_base {
#include "models/histfactory/model_layout_passes.inc"
}  // namespace kr::models::histfactory::detail::passes_base

namespace kr::models::histfactory::detail {
const LayoutPasses kLayoutPassesBase{&passes_base::expected, &passes_base::gradient, &passes_base::gradient_terms};
}  // namespace kr::models::histfactory::detail
