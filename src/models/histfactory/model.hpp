#pragma once
// The HistFactory binned likelihood: channels of observed counts whose expected
// yields are samples shaped by modifiers of one flat parameter vector.
//
//   auto model = translate::pyhf::model_from_workspace(ws, NormSysInterpCode::Code4,
//                                                      HistoSysInterpCode::Code4p);
//   model->nll(x);            // the model's own evaluation
//   model->grad_nll(x);       // exact gradient, recorded on a tape
//   auto prep = model->prepare();
//   prep.nll(x);              // per-fit state, Poisson sums chosen by the evaluation mode
//
// The model implements the LogDensityModel contract (core/model.hpp); its prepared
// state is PreparedModel, which refers to the model (the model must outlive it and
// stay unchanged meanwhile). Evaluations never change the model; any number of threads
// may evaluate one model at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ad/tape.hpp"
#include "core/arrow_matrix.hpp"
#include "core/error.hpp"
#include "core/model.hpp"
#include "models/histfactory/aux_poisson.hpp"

namespace kr::models::histfactory {

// Interpolation of a NormSys factor: exponential (Code1) or polynomial inside
// |alpha| < 1 with exponential tails (Code4).
enum class NormSysInterpCode : std::uint8_t { Code1 = 0, Code4 = 1 };
// Interpolation of a HistoSys shift (kernels of compute/simd.hpp).
enum class HistoSysInterpCode : std::uint8_t { Code0 = 0, Code2 = 1, Code4p = 2 };

// An explicit constraint type from the measurement configuration.
struct ConstraintKind {
  enum class Type : std::uint8_t { LogNormal = 0, Gamma = 1, Uniform = 2, NoConstraint = 3 };
  Type type = Type::LogNormal;
  double rel_uncertainty = 0.0;  // LogNormal and Gamma only

  static ConstraintKind log_normal(double r) { return {Type::LogNormal, r}; }
  static ConstraintKind gamma(double r) { return {Type::Gamma, r}; }
  static ConstraintKind uniform() { return {Type::Uniform, 0.0}; }
  static ConstraintKind no_constraint() { return {Type::NoConstraint, 0.0}; }
  bool operator==(const ConstraintKind&) const = default;
};

struct Parameter {
  std::string name;
  double init = 0.0;
  core::Bound bounds{0.0, 0.0};
  bool constrained = false;
  std::optional<double> constraint_center;
  std::optional<double> constraint_width;
  std::optional<ConstraintKind> constraint_kind;
  bool operator==(const Parameter&) const = default;
};

// The compiled modifier kinds, in tag order.
namespace modifier {
struct NormFactor {
  std::uint64_t param = 0;
  bool operator==(const NormFactor&) const = default;
};
struct ShapeSys {
  std::vector<std::uint64_t> gammas;  // one parameter per bin
  std::vector<double> uncertainties;  // absolute, per bin
  std::vector<double> nominal;        // the sample's yields at build time
  bool operator==(const ShapeSys&) const = default;
};
struct ShapeFactor {
  std::vector<std::uint64_t> params;  // one parameter per bin
  bool operator==(const ShapeFactor&) const = default;
};
struct NormSys {
  std::uint64_t param = 0;
  double hi = 1.0;
  double lo = 1.0;
  NormSysInterpCode interp = NormSysInterpCode::Code4;
  bool operator==(const NormSys&) const = default;
};
struct HistoSys {
  std::vector<double> hi_template;
  std::vector<double> lo_template;
  std::uint64_t param = 0;
  HistoSysInterpCode interp = HistoSysInterpCode::Code4p;
  bool operator==(const HistoSys&) const = default;
};
struct StatError {
  std::vector<std::uint64_t> gammas;  // one parameter per bin
  std::vector<double> uncertainties;  // absolute, per bin
  bool operator==(const StatError&) const = default;
};
struct Lumi {
  std::uint64_t param = 0;
  bool operator==(const Lumi&) const = default;
};
struct TemplateMorphing {
  std::vector<std::vector<double>> coefficients;  // per bin, lowest power first
  std::uint64_t param = 0;
  bool operator==(const TemplateMorphing&) const = default;
};
}  // namespace modifier

using ModelModifier = std::variant<modifier::NormFactor, modifier::ShapeSys, modifier::ShapeFactor,
                                   modifier::NormSys, modifier::HistoSys, modifier::StatError,
                                   modifier::Lumi, modifier::TemplateMorphing>;

// Poisson constraint of one ShapeSys occurrence: bin i ties gammas[i] of the
// referenced modifier to a Poisson term of mean tau[i] * gamma and count observed[i].
struct AuxiliaryPoissonConstraint {
  std::vector<double> tau;
  std::vector<double> observed;
  std::uint64_t sample_index = 0;
  std::uint64_t modifier_index = 0;
  bool operator==(const AuxiliaryPoissonConstraint&) const = default;
};

struct ModelSample {
  std::string name;
  std::vector<double> nominal;
  std::vector<ModelModifier> modifiers;
  bool operator==(const ModelSample&) const = default;
};

struct ModelChannel {
  std::string name;
  std::vector<ModelSample> samples;
  std::vector<double> observed;
  std::vector<AuxiliaryPoissonConstraint> aux_constraints;
  bool included = true;
  // The binned observable's name where the input gives one (HS3's axis), else empty.
  std::string observable;
  // Length of the first sample's nominal (0 without samples).
  std::uint64_t bin_count() const noexcept { return samples.empty() ? 0 : samples.front().nominal.size(); }
  bool operator==(const ModelChannel&) const = default;
};

// Per-channel reports.
struct ObservedChannelData {
  std::string channel_name;
  std::vector<double> y;
  std::string observable;
};
struct ExpectedSampleYields {
  std::string sample_name;
  std::vector<double> y;
};
struct ExpectedChannelSampleYields {
  std::string channel_name;
  std::vector<ExpectedSampleYields> samples;
  std::vector<double> total;
};

class HistFactoryModel;
namespace detail {
struct Layout;
struct HessianSink;
struct LineState;
struct LineBase;
struct RestrictedState;
}

// The prepared value along one parameter from a base point (PreparedModel::lines): line(t)
// is the value at the base point with that parameter at t, from the yields of the samples
// the parameter acts on, the Poisson terms of their bins and the parameter's own auxiliary
// and constraint terms; everything else is kept from the base point. Holds buffers of its
// own: one caller at a time.
class ParameterLine {
 public:
  ParameterLine(ParameterLine&&) noexcept;
  ParameterLine& operator=(ParameterLine&&) noexcept;
  ~ParameterLine();
  Result<double> operator()(double t);

 private:
  friend class PreparedModel;
  friend class ParameterLines;
  explicit ParameterLine(std::unique_ptr<detail::LineState> state);
  std::unique_ptr<detail::LineState> state_;
};

// The lines of a prepared state from one base point (PreparedModel::lines): the base point's
// pass over the model, shared by the line of every parameter. Refers to the prepared state,
// which must outlive it and its lines.
class ParameterLines {
 public:
  // The line along parameter `index`: none for an index beyond the parameters, for a model
  // without a layout whose walk fails, and after a cancel (the caller then evaluates copies
  // of the base point).
  std::optional<ParameterLine> line(std::uint64_t index) const;

 private:
  friend class PreparedModel;
  explicit ParameterLines(std::shared_ptr<const detail::LineBase> base) : base_(std::move(base)) {}
  std::shared_ptr<const detail::LineBase> base_;
};

// The value of a prepared state over a set of its parameters from a base point, the others
// held there (PreparedModel::restricted): value(y) is nll at the base point with the set's
// entries replaced by y, less the terms the set leaves alone (the Poisson terms of the bins
// it does not move, the auxiliary and constraint terms of the other parameters), so that its
// differences are those of nll up to rounding. It evaluates the bins the set moves only: the
// samples there with the shifts and factors of the held parameters worked into their yields
// once, the samples the set does not move summed into one. Holds buffers of its own: one
// caller at a time; independent of the prepared state once made.
class RestrictedNll {
 public:
  RestrictedNll(RestrictedNll&&) noexcept;
  RestrictedNll& operator=(RestrictedNll&&) noexcept;
  ~RestrictedNll();
  // The number of parameters of the set.
  std::uint64_t dim() const noexcept;
  Result<double> value(std::span<const double> y) const;
  // The value and its gradient along the set's parameters.
  Result<core::NllGrad> value_grad(std::span<const double> y) const;
  // The search matrix of the set in the arrow shape (as search_hessian_nll_arrow gives the
  // model's) from the order at which that shape serves; none below it or where it fails.
  std::optional<core::ArrowMatrix> arrow_hessian(std::span<const double> y) const;
  // The same matrix dense (as search_hessian_nll gives the model's, column after column)
  // below that order; none from it on or where it fails (a kinked set).
  std::optional<std::vector<double>> dense_hessian(std::span<const double> y) const;
  // The cost of an evaluation beside one of the whole model: entries of sample bins times
  // the modifiers on them, evaluated here against in the model (1 where they are alike).
  double share() const noexcept;

 private:
  friend class PreparedModel;
  explicit RestrictedNll(std::unique_ptr<detail::RestrictedState> state);
  std::unique_ptr<detail::RestrictedState> state_;
};

// Caller-owned buffers for allocation-free repeated evaluations of one model.
struct NllScratch {
  std::vector<double> expected;     // all main bins
  std::vector<double> channel_sum;  // largest channel bin count
  std::vector<double> delta;
  std::vector<double> factor;
  static NllScratch for_model(const HistFactoryModel& model);
};

// Per-fit evaluation state: flattened observations with their ln-gamma values and
// masks, and the constant part of the Gaussian constraints.
class PreparedModel {
 public:
  Result<double> nll(std::span<const double> params) const;
  Result<double> nll_reuse(std::span<const double> params, NllScratch& scratch) const;
  // The value, with out[k] = d nll / d nominal[k] of one linear-safe sample.
  Result<double> grad_nll_wrt_sample_nominal_main_reuse(std::span<const double> params, NllScratch& scratch,
                                                        std::uint64_t channel, std::uint64_t sample,
                                                        std::span<double> out) const;

  // The values along each parameter from `params`: line(t) of parameter i equals nll_reuse
  // at params with entry i replaced by t, up to rounding (the same +inf where an expected
  // yield is not finite, the same floor, the Poisson sum of the evaluation mode of the
  // set-up; a change of mode evaluates the whole model). lines() costs about one evaluation,
  // each line after it a pass over the bins (without logarithms) and the samples the
  // parameter acts on (without a layout: about one evaluation each). None for a length
  // nll_reuse would not read, an auxiliary or constraint term of a parameter beyond it, and a
  // cancel during the set-up: the caller then evaluates copies of params.
  std::optional<ParameterLines> lines(std::span<const double> params) const;
  // lines(params) and its line along `index`.
  std::optional<ParameterLine> line(std::span<const double> params, std::uint64_t index) const;
  // The value over the parameters `free` (distinct indices, in the order of y) from `params`,
  // the others held there. None for a length nll would not read, an index beyond the
  // parameters (also in a modifier of a bin the set moves) and a sample the set moves that
  // is morphed: the caller then evaluates whole copies of params.
  std::optional<RestrictedNll> restricted(std::span<const double> params, std::span<const std::uint64_t> free) const;

  const HistFactoryModel& model() const noexcept { return *model_; }
  const std::vector<double>& observed() const noexcept { return observed_; }
  const std::vector<double>& ln_gamma() const noexcept { return ln_gamma_; }
  const std::vector<double>& mask() const noexcept { return mask_; }
  std::uint64_t zero_count() const noexcept { return zero_count_; }
  double gaussian_constant() const noexcept { return gaussian_constant_; }
  std::uint64_t bin_count() const noexcept { return bin_count_; }
  bool has_zero_bins() const noexcept { return zero_count_ > 0; }

 private:
  friend class HistFactoryModel;
  friend class ParameterLine;
  friend class ParameterLines;
  explicit PreparedModel(const HistFactoryModel& m) : model_(&m) {}
  // Steps after the expected yields: +inf check, floor, Poisson sum, auxiliary and
  // constraint terms. `expected` holds the first bin_count_ yields and is floored in place.
  Result<double> finish(std::span<const double> params, std::span<double> expected) const;

  // One bin of an auxiliary Poisson term of an included channel, in walking order.
  struct AuxTerm {
    std::uint64_t param;
    detail::AuxPoisson term;  // its constant is in aux_constant_
  };
  // One constraint term, in parameter order.
  struct ConstraintTerm {
    std::uint64_t param;
    bool gamma;
    double a;  // Gaussian: centre; Gamma: tau
    double b;  // Gaussian: width
    double c;  // Gamma: the constant of its centred form
  };
  // Main-bin ranges [begin, end) of the included channels when some channel is not.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> included_ranges_;
  bool all_included_ = true;

  std::vector<double> observed_;
  std::vector<double> ln_gamma_;
  std::vector<double> mask_;
  std::vector<AuxTerm> aux_;
  std::vector<ConstraintTerm> constraints_;
  // The model's samples laid out for passes over their bins (model_layout.hpp); null for
  // models that take the modifier walk.
  std::shared_ptr<const detail::Layout> layout_;
  const HistFactoryModel* model_;
  std::uint64_t zero_count_ = 0;
  double gaussian_constant_ = 0.0;
  double aux_constant_ = 0.0;  // the constants of the auxiliary terms, summed apart
  std::uint64_t bin_count_ = 0;
};

class HistFactoryModel {
 public:
  using Prepared = PreparedModel;
  using Scratch = NllScratch;
  // The gradient through a prepared state is grad_nll's, bit for bit (one pass on the same
  // layout), without grad_nll's own preparation: a minimiser may take it for every gradient.
  static constexpr bool prepared_gradient_is_grad_nll = true;
  // Poisson bins over a box of bounds, with constraint terms on the nuisance parameters:
  // the likelihood keeps its maximum, and the optimum check takes no Hessian.
  static constexpr bool may_separate = false;

  std::optional<std::uint64_t> poi_index;
  std::vector<Parameter> parameters;
  std::vector<ModelChannel> channels;

  // Channel accessors and the contract's parameter operations.
  std::vector<std::string> channel_names() const;
  Result<std::uint64_t> channel_bin_count(std::uint64_t channel) const;
  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const;
  core::Bounds parameter_bounds() const;
  std::uint64_t dim() const noexcept { return parameters.size(); }

  // Expected main-bin yields, channels in model order.
  Result<std::vector<double>> expected_data(std::span<const double> params) const;
  Result<void> fill_sample_multiplicative_factors_main(std::span<const double> params, std::uint64_t channel,
                                                       std::uint64_t sample, std::span<double> out) const;
  Result<void> validate_sample_nominal_override_linear_safe(std::uint64_t channel, std::uint64_t sample) const;

  // Negative log-likelihood and its gradient (contract operations).
  Result<double> nll(std::span<const double> params) const;
  // The gradient of nll: one pass over the model (model_grad.cpp), equal to the tape
  // gradient up to rounding; the tape for models with a TemplateMorphing modifier.
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // The Hessian of nll in closed form (model_hessian.cpp), n x n stored column after
  // column; a Computation error for models without a layout (a TemplateMorphing modifier).
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
  // The matrix of the minimiser's Newton steps: the Hessian for a model whose nll is
  // smooth; a Computation error for one with a kinked interpolation (a NormSys of code 1
  // or a HistoSys of code 0), whose Newton steps near a knot take finite differences
  // across it instead of one side's curvature.
  Result<std::vector<double>> search_hessian_nll(std::span<const double> params) const;
  // The Hessian in the arrow shape (core/arrow_matrix.hpp): the per-bin parameters
  // (StatError, ShapeSys, ShapeFactor) in blocks, one per set of bins that share them,
  // every other parameter global. The entries are those of the dense matrix, bit for bit;
  // a Computation error where the shape does not hold or the dense one fails. The search
  // matrix in that shape (asked for from 256 parameters) is the Hessian for every model, a
  // kinked one included: the curvature of the pieces the point lies on, where differences
  // across a knot would take a gradient per parameter for each matrix (at 4,902 parameters
  // 59,175 gradients, 152 s, for one fit); the active set holds a parameter on its knot
  // and the search across knots tries the other piece.
  Result<core::ArrowMatrix> hessian_nll_arrow(std::span<const double> params) const;
  Result<core::ArrowMatrix> search_hessian_nll_arrow(std::span<const double> params) const;
  // The search matrix through a prepared state of this model (no layout built per call).
  Result<core::ArrowMatrix> search_hessian_nll_arrow(const PreparedModel& prepared,
                                                     std::span<const double> params) const;
  // "parameter {i} ('{name}') is NaN" for the first NaN entry of a parameter vector.
  Result<void> check_parameters_not_nan(std::span<const double> params) const;
  // Refuses a NaN or infinite parameter, naming it: the views of the expected yields (data,
  // Asimov data, toys, exports) take these, where an infinite parameter gave inf or NaN yields.
  Result<void> check_parameters_finite(std::span<const double> params) const;
  PreparedModel prepare() const;
  // Value and gradient through a prepared state of this model in one pass: the value of
  // PreparedModel::nll and the gradient of the tape, up to rounding (model_grad.cpp).
  Result<core::NllGrad> nll_grad_prepared(const PreparedModel& prepared, std::span<const double> params) const;

  // Recording on a tape.
  Result<std::vector<ad::NodeId>> expected_data_on_tape(ad::Tape& tape, std::span<const ad::NodeId> params) const;
  Result<ad::NodeId> nll_on_tape(ad::Tape& tape, std::span<const ad::NodeId> params) const;
  Result<std::vector<double>> gradient_reverse(std::span<const double> params) const;
  Result<std::vector<double>> gradient_reverse_reuse(std::span<const double> params, ad::Tape& tape) const;

  // Expected data in pyhf's layout: main bins (channels by name), then auxiliary data.
  Result<std::vector<double>> expected_data_pyhf(std::span<const double> params) const;
  Result<std::vector<double>> expected_data_pyhf_main(std::span<const double> params) const;

  // Per-channel views.
  std::vector<ObservedChannelData> observed_main_by_channel() const;
  Result<std::vector<ExpectedChannelSampleYields>> expected_main_by_channel_sample(
      std::span<const double> params) const;
  std::unordered_map<std::uint64_t, double> poisson_constraint_sigmas() const;

  // Copies with replaced data, and in-place replacement of one sample's nominal.
  Result<HistFactoryModel> with_observed_main(std::span<const double> observed) const;
  // The checks of with_observed_main, without the copy.
  Result<void> check_observed_main(std::span<const double> observed) const;
  Result<HistFactoryModel> with_constraint_centers(std::span<const double> centers) const;
  Result<HistFactoryModel> with_shapesys_aux_observed_from_params(std::span<const double> params) const;
  Result<void> set_sample_nominal(std::uint64_t channel, std::uint64_t sample, std::span<const double> nominal);
  Result<std::pair<std::uint64_t, std::uint64_t>> set_sample_nominal_by_name(std::string_view channel,
                                                                             std::string_view sample,
                                                                             std::span<const double> nominal);

  // Total number of main bins.
  std::uint64_t main_bin_count() const noexcept;

  // Where the observed data leave the likelihood without a finite maximum, the fits' words
  // for it: a main bin with events whose expected yield is zero at every parameter value
  // (every sample's nominal and histosys templates are zero there), where the yield only
  // sits on its floor and the true nll is infinite. Empty where there is no such bin.
  std::string impossible_data_note() const;

  // The starts from which a fit that ended at x may find a lower minimum: the model's own
  // start, where a bin with events has its expected yield on the floor at x (the nll is
  // flat there in every parameter that only scales that bin, and a run from a start on the
  // floor, or stepping onto it, stops with a zero gradient). None elsewhere.
  std::vector<std::vector<double>> plateau_restarts(std::span<const double> x) const;

  // The parameters whose modifiers act on a bin that parameter `index` moves, `index` among
  // them, in increasing order (empty for an index beyond the parameters).
  std::vector<std::uint64_t> sharing_bins(std::uint64_t index) const;

  // The model with its knots smoothed: each piecewise-linear HistoSys (code 0) read with the
  // polynomial interpolation of code 4p and each piecewise-exponential NormSys (code 1) whose
  // factors are positive with that of code 4, through the same variations. None where the
  // model has no such modifier.
  std::optional<HistFactoryModel> smoothed_interpolation() const;

 private:
  // Value and gradient in one pass; empty where the general road must be taken.
  std::optional<core::NllGrad> one_pass(const PreparedModel& prepared, std::span<const double> params) const;
  friend class PreparedModel;
  // The terms of the Hessian at params, added into `sink` in one fixed order.
  Result<void> hessian_terms(std::span<const double> params, const PreparedModel& st, detail::HessianSink& sink) const;
  // A Computation error for a kinked interpolation (the search matrices refuse it).
  Result<void> check_smooth_for_search() const;
  // Expected yields of every channel into `expected` (main_bin_count values), with
  // caller buffers for one channel sum, delta and factor (largest bin count each).
  // No check of the parameter length; every index is checked against params.
  Result<void> expected_into(std::span<const double> params, std::span<double> expected, std::span<double> chan,
                             std::span<double> delta, std::span<double> factor) const;
};

// Observed main-bin counts must be finite and non-negative: "Observed count of
// channel '{}' bin {} must be finite and >= 0, got {}" for the first that is not.
Result<void> check_observed(std::string_view channel, std::span<const double> observed);

// A constrained parameter's width must be finite and positive: "Parameter '{}' has
// constraint width {}: a constraint width must be finite and > 0" for the first that is not.
Result<void> check_constraint_widths(std::span<const Parameter> params);

// Code-4 interpolation factor of a NormSys modifier.
double normsys_code4(double alpha, double hi, double lo) noexcept;
// Code-1 interpolation factor (exponential, linear when a factor is not positive).
double normsys_code1(double alpha, double hi, double lo) noexcept;

static_assert(core::LogDensityModel<HistFactoryModel>);

}  // namespace kr::models::histfactory
