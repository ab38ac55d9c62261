// The union's steps for the composed GLM and the linear mixed model.
#include "sampling/posterior/posterior_model.hpp"
#include "sampling/posterior/union_families.hpp"
#include "sampling/posterior/union_steps_impl.hpp"

#define KR_INSTANTIATE_UNION_STEPS(Model) KR_UNION_STEPS(template, Model)
KR_UNION_MIXED_MODELS(KR_INSTANTIATE_UNION_STEPS)
