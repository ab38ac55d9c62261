#pragma once
// Resolution of one analysis and one parameter point set of an HS3 document: the binned
// channels of the analysis's likelihood with their observed counts and samples, and the
// per-parameter facts (constraint, bounds, start value) the conversion needs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "translate/hs3/schema.hpp"

namespace kr::models::histfactory {
enum class NormSysInterpCode : std::uint8_t;
enum class HistoSysInterpCode : std::uint8_t;
}  // namespace kr::models::histfactory

namespace kr::translate::hs3 {

namespace resolved {
struct NormFactor {
  std::string parameter;
};
// `code`: the interpolation the document gives; none leaves it to the conversion's caller.
struct NormSys {
  std::string parameter;
  double hi = 0.0;
  double lo = 0.0;
  std::optional<kr::models::histfactory::NormSysInterpCode> code;
};
struct HistoSys {
  std::string parameter;
  std::vector<double> hi;
  std::vector<double> lo;
  std::optional<kr::models::histfactory::HistoSysInterpCode> code;
};
struct StatError {
  std::vector<std::string> parameters;
  // A Poisson auxiliary term per bin, tau = (sum of nominal / sum of errors in quadrature)^2,
  // in place of the Gaussian constraint (ROOT's statistical uncertainty of constraint type
  // "Poisson").
  bool poisson = false;
};
struct ShapeSys {
  std::vector<std::string> parameters;
  std::vector<double> vals;  // absolute uncertainty per bin
  // Gaussian constraints of width vals / contents in place of the Poisson auxiliary term
  // (ROOT's ShapeSys of constraint type "Gauss").
  bool gaussian = false;
};
struct ShapeFactor {
  std::vector<std::string> parameters;
};
struct Lumi {
  std::string parameter;
};
}  // namespace resolved

using ResolvedModifier = std::variant<resolved::NormFactor, resolved::NormSys, resolved::HistoSys,
                                      resolved::StatError, resolved::ShapeSys, resolved::ShapeFactor,
                                      resolved::Lumi>;

struct ResolvedSample {
  std::string name;
  std::vector<double> contents;
  std::vector<ResolvedModifier> modifiers;
  std::optional<std::vector<double>> errors;
};

struct ResolvedChannel {
  std::string name;
  std::string observable;  // the name of the distribution's first axis (empty without axes)
  std::vector<double> observed;
  std::vector<ResolvedSample> samples;
  std::uint64_t n_bins = 0;
};

// A Gaussian or log-normal constraint has its width; a Poisson constraint has none here:
// its width follows from the tau of the ShapeSys auxiliary term that carries it.
struct ConstraintInfo {
  double center = 0.0;
  std::optional<double> width;
};

struct ResolvedWorkspace {
  std::vector<std::string> parameters_of_interest;
  std::vector<ResolvedChannel> channels;
  std::unordered_map<std::string, ConstraintInfo> constraints;
  std::unordered_map<std::string, std::pair<double, double>> parameter_bounds;
  std::unordered_map<std::string, double> parameter_values;
  // Parameters the point set marks "const" (ROOT's constant parameters), held at their value.
  std::unordered_set<std::string> constant_parameters;
};

class Hs3ResolveError {
 public:
  enum class Kind : std::uint8_t {
    AnalysisNotFound,
    LikelihoodNotFound,
    DistributionNotFound,
    DataNotFound,
    ParameterPointSetNotFound,
    BinCountMismatch,
    InconsistentModifier,
    InvalidObservation,
    InvalidConstraint,
    UndeclaredPoi,
    UnsupportedModifier,
    InvalidDomain,
  };

  static Hs3ResolveError not_found(Kind kind, std::string name);
  static Hs3ResolveError bin_count_mismatch(std::string channel, std::string sample, std::uint64_t observed,
                                            std::uint64_t sample_bins);
  static Hs3ResolveError inconsistent_modifier(std::string message);
  static Hs3ResolveError invalid_observation(std::string message);
  static Hs3ResolveError invalid_constraint(std::string message);
  // A parameter of interest that no modifier of the chosen likelihood names.
  static Hs3ResolveError undeclared_poi(const std::string& name);
  // A modifier of a kind the model does not have, or with an interpolation code it lacks.
  static Hs3ResolveError unsupported_modifier(std::string message);
  // A domain axis whose max lies below its min.
  static Hs3ResolveError invalid_domain(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  Hs3ResolveError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// The line written to standard error for each ShapeSys modifier that resolution drops.
inline constexpr std::string_view kShapeSysDroppedWarning =
    "WARNING: skipping shapesys modifier with all-zero uncertainties (likely a template morphing formula "
    "lost during HS3 export)";

// True when the document's `metadata.packages` names ROOT, whose JSON tool writes ShapeSys
// `vals` as relative uncertainties and shape factors as ShapeSys with all-zero `vals`.
bool written_by_root(const Hs3Metadata& metadata);

// `analysis`: the analysis to resolve (none: the first). `param_points`: the parameter point
// set (none: "default_values"; a missing name falls back to the document's first set).
// ShapeSys `vals` are read as absolute uncertainties, or relative ones (scaled by the
// sample's contents) in a document written by ROOT; there an all-zero ShapeSys is a shape
// factor, a ShapeSys of constraint type "Gauss" has Gaussian constraints and a StatError of
// constraint type "Poisson" Poisson auxiliary terms. A ShapeSys or StatError must list one
// parameter per bin, and StatError modifiers that share a parameter must list the same
// parameters. A NormSys or HistoSys is built with the interpolation code it states (ROOT's
// numbers); without one, a document written by ROOT has ROOT's reading (NormSys code 4, the
// only code ROOT's writer leaves out, and HistoSys code 4, the only one ROOT's reader
// builds), any other document the caller's codes. A code the model lacks and a modifier of
// an unknown type are refused by name.
std::expected<ResolvedWorkspace, Hs3ResolveError> resolve(const Hs3Workspace& ws,
                                                            const std::optional<std::string>& analysis,
                                                            const std::optional<std::string>& param_points);

}  // namespace kr::translate::hs3
