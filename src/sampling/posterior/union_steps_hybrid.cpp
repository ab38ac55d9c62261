// The union's steps for the combined binned + unbinned likelihood.
#include "inference/hybrid/hybrid_likelihood.hpp"
#include "sampling/posterior/posterior_model.hpp"
#include "sampling/posterior/union_families.hpp"
#include "sampling/posterior/union_steps_impl.hpp"

#define KR_INSTANTIATE_UNION_STEPS(Model) KR_UNION_STEPS(template, Model)
KR_UNION_HYBRID_MODELS(KR_INSTANTIATE_UNION_STEPS)
