#pragma once
// The model types of the union, by family: each family's source file
// (union_steps_<family>.cpp) instantiates the union's steps for its list.

#include "inference/mle/fits_builder.hpp"
#include "inference/mle/fits_lmm.hpp"
#include "inference/mle/fits_ordinal.hpp"
#include "inference/mle/fits_pk.hpp"
#include "inference/mle/fits_regression.hpp"
#include "inference/mle/fits_survival.hpp"
#include "inference/mle/fits_tweedie.hpp"

#define KR_UNION_HISTFACTORY_MODELS(X) X(kr::models::histfactory::HistFactoryModel)

#define KR_UNION_HYBRID_MODELS(X) X(kr::inference::hybrid::BinnedUnbinnedLikelihood)

#define KR_UNION_BENCHMARK_MODELS(X)              \
  X(kr::models::benchmark::GaussianMeanModel)  \
  X(kr::models::benchmark::FunnelModel)        \
  X(kr::models::benchmark::FunnelNcpModel)     \
  X(kr::models::benchmark::StdNormalModel)     \
  X(kr::models::evt::GevModel)                 \
  X(kr::models::evt::GpdModel)                 \
  X(kr::models::eight_schools::EightSchoolsModel)

// The regression, ordinal, Gamma and Tweedie models.
#define KR_UNION_GLM_MODELS(X) \
  KR_REGRESSION_MODELS(X)      \
  KR_ORDINAL_MODELS(X)         \
  KR_TWEEDIE_MODELS(X)

// The composed hierarchical GLM and the marginal linear mixed model.
#define KR_UNION_MIXED_MODELS(X)                 \
  X(kr::models::builder::ComposedGlmModel)    \
  X(kr::models::lmm::LmmMarginalModel)

#define KR_UNION_SURVIVAL_MODELS(X) KR_SURVIVAL_MODELS(X)

#define KR_UNION_PK_MODELS(X) KR_PK_MODELS(X)
