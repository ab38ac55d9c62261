#pragma once
// Records of the unbinned model specification (schema "korvalis_unbinned_spec_v0"): the
// document, its model and parameters, channels with their data source, observables and
// processes, the pdf, yield, rate-modifier, systematic and constraint records. Every
// record keeps its fields in the order of its keys; all are plain owned values.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "unbinned/spec/chained_error.hpp"

namespace kr::unbinned::spec {

enum class DataFormat : std::uint8_t { Root, Parquet };

// Where a set of events comes from: a channel's `data` or a tree-trained pdf's `source`.
struct DataSpec {
  std::string file;
  std::optional<std::string> tree;
  std::optional<std::string> channel;
  std::optional<std::string> selection;
  std::optional<std::string> weight;
  std::optional<DataFormat> format;

  // The tree name, or "data.tree is required for ROOT files (file: {})".
  std::expected<std::string_view, ChainedError> tree_name() const;
  // `format` when given, else Parquet for a file name whose extension is exactly
  // "parquet" or "pq", else ROOT.
  DataFormat effective_format() const;

  bool operator==(const DataSpec&) const = default;
};

enum class HistoSysInterpCodeSpec : std::uint8_t { Code0, Code4p };

struct WeightSystematicSpec {
  std::string param;
  std::string up;
  std::string down;
  HistoSysInterpCodeSpec interp = HistoSysInterpCodeSpec::Code0;
  bool apply_to_shape = true;
  bool apply_to_yield = true;

  bool operator==(const WeightSystematicSpec&) const = default;
};

struct HorizontalSystematicSpec {
  std::string param;
  std::string up;
  std::string down;
  HistoSysInterpCodeSpec interp = HistoSysInterpCodeSpec::Code0;

  bool operator==(const HorizontalSystematicSpec&) const = default;
};

struct PdfSpec;

// The pdf kinds. The seven parametric kinds share their keys: the observable and the names
// of the model parameters that give the shape parameters in the kind's order.
template <int Kind>
struct ParametricPdf {
  std::string observable;
  std::vector<std::string> params;
  bool operator==(const ParametricPdf&) const = default;
};
struct HistogramPdfSpec {
  std::string observable;
  std::vector<double> bin_edges;
  std::vector<double> bin_content;
  std::optional<double> pseudo_count;
  bool operator==(const HistogramPdfSpec&) const = default;
};
struct HistogramFromTreePdfSpec {
  std::string observable;
  std::vector<double> bin_edges;
  std::optional<double> pseudo_count;
  DataSpec source;
  std::optional<std::uint64_t> max_events;
  std::vector<WeightSystematicSpec> weight_systematics;
  std::vector<HorizontalSystematicSpec> horizontal_systematics;
  bool operator==(const HistogramFromTreePdfSpec&) const = default;
};
struct KdePdfSpec {
  std::string observable;
  double bandwidth = 0.0;
  std::vector<double> centers;
  std::optional<std::vector<double>> weights;
  bool operator==(const KdePdfSpec&) const = default;
};
struct SplinePdfSpec {
  std::string observable;
  std::vector<double> knots_x;
  std::vector<double> knots_y;
  bool operator==(const SplinePdfSpec&) const = default;
};
struct ProductPdfSpec {
  std::vector<PdfSpec> components;
  bool operator==(const ProductPdfSpec& other) const;
};
struct KdeFromTreePdfSpec {
  std::string observable;
  double bandwidth = 0.0;
  DataSpec source;
  std::optional<std::uint64_t> max_events;
  std::vector<WeightSystematicSpec> weight_systematics;
  std::vector<HorizontalSystematicSpec> horizontal_systematics;
  bool operator==(const KdeFromTreePdfSpec&) const = default;
};
struct FlowPdfSpec {
  std::string manifest;
  bool operator==(const FlowPdfSpec&) const = default;
};
struct ConditionalFlowPdfSpec {
  std::string manifest;
  std::vector<std::string> context_params;
  bool operator==(const ConditionalFlowPdfSpec&) const = default;
};
struct DcrSurrogatePdfSpec {
  std::string manifest;
  std::vector<std::string> systematics;
  bool operator==(const DcrSurrogatePdfSpec&) const = default;
};

// A pdf: one of sixteen kinds, named by the tag `type`.
struct PdfSpec {
  using Gaussian = ParametricPdf<0>;
  using CrystalBall = ParametricPdf<1>;
  using DoubleCrystalBall = ParametricPdf<2>;
  using Exponential = ParametricPdf<3>;
  using Argus = ParametricPdf<4>;
  using Voigtian = ParametricPdf<5>;
  using Chebyshev = ParametricPdf<6>;
  using Histogram = HistogramPdfSpec;
  using HistogramFromTree = HistogramFromTreePdfSpec;
  using Kde = KdePdfSpec;
  using Spline = SplinePdfSpec;
  using Product = ProductPdfSpec;
  using KdeFromTree = KdeFromTreePdfSpec;
  using Flow = FlowPdfSpec;
  using ConditionalFlow = ConditionalFlowPdfSpec;
  using DcrSurrogate = DcrSurrogatePdfSpec;

  // Alternatives in the order of their tag values (also their integer tags).
  using Kind = std::variant<Gaussian, CrystalBall, DoubleCrystalBall, Exponential, Argus, Voigtian, Chebyshev,
                            Histogram, HistogramFromTree, Kde, Spline, Product, KdeFromTree, Flow,
                            ConditionalFlow, DcrSurrogate>;
  Kind kind;

  bool operator==(const PdfSpec&) const = default;
};

inline bool ProductPdfSpec::operator==(const ProductPdfSpec& other) const { return components == other.components; }

struct NormSysModifierSpec {
  std::string param;
  double lo = 0.0;
  double hi = 0.0;
  bool operator==(const NormSysModifierSpec&) const = default;
};
struct WeightSysModifierSpec {
  std::string param;
  double lo = 0.0;
  double hi = 0.0;
  std::optional<std::string> interp_code;
  bool operator==(const WeightSysModifierSpec&) const = default;
};

// One rate modifier of a yield.
struct RateModifierSpec {
  using NormSys = NormSysModifierSpec;
  using WeightSys = WeightSysModifierSpec;
  using Kind = std::variant<NormSys, WeightSys>;
  Kind kind;

  bool operator==(const RateModifierSpec&) const = default;
};

struct FixedYieldSpec {
  double value = 0.0;
  std::vector<RateModifierSpec> modifiers;
  bool operator==(const FixedYieldSpec&) const = default;
};
struct ParameterYieldSpec {
  std::string name;
  std::vector<RateModifierSpec> modifiers;
  bool operator==(const ParameterYieldSpec&) const = default;
};
struct ScaledYieldSpec {
  double base_yield = 0.0;
  std::string scale;
  std::vector<RateModifierSpec> modifiers;
  bool operator==(const ScaledYieldSpec&) const = default;
};

// A process's expected number of events.
struct YieldSpec {
  using Fixed = FixedYieldSpec;
  using Parameter = ParameterYieldSpec;
  using Scaled = ScaledYieldSpec;
  using Kind = std::variant<Fixed, Parameter, Scaled>;
  Kind kind;

  bool operator==(const YieldSpec&) const = default;
};

struct GaussianConstraintSpec {
  double mean = 0.0;
  double sigma = 0.0;
  bool operator==(const GaussianConstraintSpec&) const = default;
};

// A parameter's constraint term; its one kind is a Gaussian.
struct ConstraintSpec {
  using Gaussian = GaussianConstraintSpec;
  using Kind = std::variant<Gaussian>;
  Kind kind;

  bool operator==(const ConstraintSpec&) const = default;
};

struct ParameterSpec {
  std::string name;
  double init = 0.0;
  std::array<double, 2> bounds{};
  std::optional<ConstraintSpec> constraint;

  bool operator==(const ParameterSpec&) const = default;
};

struct ModelSpec {
  std::optional<std::string> poi;
  std::vector<ParameterSpec> parameters;

  bool operator==(const ModelSpec&) const = default;
};

struct ObservableSpecV0 {
  std::string name;
  std::optional<std::string> expr;
  std::array<double, 2> bounds{};

  bool operator==(const ObservableSpecV0&) const = default;
};

struct ProcessSpec {
  std::string name;
  PdfSpec pdf;
  YieldSpec yield;

  bool operator==(const ProcessSpec&) const = default;
};

struct ChannelSpec {
  std::string name;
  bool include_in_fit = true;
  DataSpec data;
  std::vector<ObservableSpecV0> observables;
  std::vector<ProcessSpec> processes;

  bool operator==(const ChannelSpec&) const = default;
};

// The document.
struct UnbinnedSpecV0 {
  std::optional<std::string> schema;  // `$schema`
  std::string schema_version;
  ModelSpec model;
  std::vector<ChannelSpec> channels;

  bool operator==(const UnbinnedSpecV0&) const = default;
};

}  // namespace kr::unbinned::spec
