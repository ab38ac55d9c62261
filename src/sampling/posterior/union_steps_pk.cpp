// The union's steps for the PK model types.
#include "sampling/posterior/posterior_model.hpp"
#include "sampling/posterior/union_families.hpp"
#include "sampling/posterior/union_steps_impl.hpp"

#define KR_INSTANTIATE_UNION_STEPS(Model) KR_UNION_STEPS(template, Model)
KR_UNION_PK_MODELS(KR_INSTANTIATE_UNION_STEPS)
