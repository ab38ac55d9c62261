#pragma once
// The model types of the union, by family: each family's source file
// (union_steps_<family>.cpp) instantiates the union's steps for its list.

#include "inference/builder/fits.hpp"
#include "inference/lmm/fits.hpp"
#include "inference/ordinal/fits.hpp"
#include "inference/regression/fits.hpp"
#include "inference/survival/fits.hpp"
#include "inference/tweedie/fits.hpp"

#define KR_UNION_HISTFACTORY_MODELS(X) X(kr::models::histfactory::HistFactoryModel)

#define KR_UNION_HYBRID_MODELS(X) X(kr::inference::hybrid::BinnedUnbinnedLikelihood)

#define KR_UNION_BENCHMARK_MODELS(X)              \
  X(kr::inference::benchmark::GaussianMeanModel)  \
  X(kr::inference::benchmark::FunnelModel)        \
  X(kr::inference::benchmark::FunnelNcpModel)     \
  X(kr::inference::benchmark::StdNormalModel)     \
  X(kr::inference::eight_schools::EightSchoolsModel)

// The regression, ordinal, Gamma and Tweedie models.
#define KR_UNION_GLM_MODELS(X) \
  KR_REGRESSION_MODELS(X)      \
  KR_ORDINAL_MODELS(X)         \
  KR_TWEEDIE_MODELS(X)

// The composed hierarchical GLM and the marginal linear mixed model.
#define KR_UNION_MIXED_MODELS(X)                 \
  X(kr::inference::builder::ComposedGlmModel)    \
  X(kr::inference::lmm::LmmMarginalModel)

#define KR_UNION_SURVIVAL_MODELS(X) KR_SURVIVAL_MODELS(X)
