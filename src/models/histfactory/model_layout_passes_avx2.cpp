// The layout passes compiled for AVX2 (flags in the top CMakeLists.txt), called only on
// processors that have it. Only the plain header of the passes here (see
// model_layout_passes.hpp).
#include "models/histfactory/model_layout_passes.hpp"

namespace kr::models::histfactory::detail::passes_avx2 {
#include "models/histfactory/model_layout_passes.inc"
}  // namespace kr::models::histfactory::detail::passes_avx2

namespace kr::models::histfactory::detail {
const LayoutPasses kLayoutPassesAvx2{&passes_avx2::expected, &passes_avx2::gradient, &passes_avx2::gradient_terms};
}  // namespace kr::models::histfactory::detail
