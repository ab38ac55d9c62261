/*
 * These plain aggregates hold a whole document as one tree rooted in Hs3Workspace. Its parts refer
 * to each other by name, not by pointer: an analysis names a likelihood and its domains, and a
 * likelihood names distributions and data. resolve() reads the root without changing it and builds
 * a ResolvedWorkspace for one analysis. Optional members keep an absent entry apart from an empty
 * or zero one, a difference that later choices depend on.
 */
#pragma once
// Records of an HS3 (HEP Statistics Serialization Standard) document as the import reads
// them. Reading checks JSON shapes only; names are looked up by the resolution and values
// judged by the conversion. Opaque parts (unknown distributions and modifiers, "misc")
// are kept as generic JSON values.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "translate/json/value.hpp"

namespace kr::translate::hs3 {

// ---------------------------------------------------------------- modifiers

struct Hs3NormSysData {
  // Factors on the whole sample, where 1 means no change. The 0.0 initialisers are therefore not
  // neutral, and a record built by hand must set both.
  double hi = 0.0;
  double lo = 0.0;
};

struct Hs3HistoTemplate {
  std::vector<double> contents;
};

struct Hs3HistoSysData {
  Hs3HistoTemplate hi;
  Hs3HistoTemplate lo;
};

// The record cannot tell whether `vals` are absolute or relative; that follows from the document's
// metadata. With contents 50, a value of 0.1 means 5 in a document written by ROOT and 0.1 in any
// other.
struct Hs3ShapeSysData {
  std::vector<double> vals;
};

namespace modifier_de {

struct NormFactor {
  std::string name;
  std::string parameter;
};

// `interpolation`: the interpolation code the document states, in ROOT's numbering.
struct NormSys {
  std::string name;
  std::string parameter;
  std::optional<std::string> constraint_name;
  Hs3NormSysData data;
  // None is not code 0: resolution then takes code 4 for a document written by ROOT and leaves the
  // choice to its caller otherwise.
  std::optional<std::uint64_t> interpolation;
};

struct HistoSys {
  std::string name;
  std::string parameter;
  // Not optional, unlike in NormSys and Lumi, so a missing name could only show as an empty
  // string.
  std::string constraint_name;
  Hs3HistoSysData data;
  std::optional<std::uint64_t> interpolation;
};

struct StatError {
  std::string name;
  std::vector<std::string> parameters;
  std::string constraint_type;
};

struct ShapeSys {
  std::string name;
  std::vector<std::string> parameters;
  std::optional<std::string> constraint_type;
  // None differs from all-zero `vals`, which mark a shape factor in a document written by ROOT.
  std::optional<Hs3ShapeSysData> data;
};

struct ShapeFactor {
  std::string name;
  // A list or a single name; the type permits both or neither, while resolved::ShapeFactor has
  // only the list.
  std::optional<std::vector<std::string>> parameters;
  std::optional<std::string> parameter;
};

struct Lumi {
  std::string name;
  std::string parameter;
  std::optional<std::string> constraint_name;
};

}  // namespace modifier_de

// A modifier whose "type" names none of the seven kinds: the whole object, "type" included.
struct Hs3UnknownModifier {
  // Keeping the object lets resolution refuse the modifier by its name.
  json::Value value;
};

using Hs3Modifier = std::variant<modifier_de::NormFactor, modifier_de::NormSys, modifier_de::HistoSys,
                                 modifier_de::StatError, modifier_de::ShapeSys, modifier_de::ShapeFactor,
                                 modifier_de::Lumi, Hs3UnknownModifier>;

// ------------------------------------------------------- unbinned extension

struct Hs3UnbinnedObservable {
  std::string name;
  double min = 0.0;
  double max = 0.0;
  std::optional<std::string> expr;
};

// One flat record serves every `type`, so which optional members matter depends on that text and
// nothing here enforces it.
struct Hs3UnbinnedPdf {
  std::string type;
  std::optional<std::string> observable;
  std::optional<std::vector<std::string>> params;
  // Recursion works because std::vector accepts an incomplete element type; a direct
  // std::optional<Hs3UnbinnedPdf> would not compile.
  std::optional<std::vector<Hs3UnbinnedPdf>> components;
  std::optional<std::vector<double>> bin_edges;
  std::optional<std::vector<double>> bin_content;
  std::optional<double> bandwidth;
  std::optional<std::vector<double>> centers;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<double>> knots_x;
  std::optional<std::vector<double>> knots_y;
  std::optional<std::string> manifest;
  std::optional<std::vector<std::string>> context_params;
  std::optional<std::vector<std::string>> systematics;
};

struct Hs3UnbinnedRateModifier {
  std::string type;
  std::string param;
  double lo = 0.0;
  double hi = 0.0;
};

struct Hs3UnbinnedYield {
  std::string type;
  std::optional<double> value;
  std::optional<std::string> parameter;
  std::optional<double> base_yield;
  std::optional<std::string> scale;
  std::vector<Hs3UnbinnedRateModifier> modifiers;
};

struct Hs3UnbinnedProcess {
  std::string name;
  Hs3UnbinnedPdf pdf;
  Hs3UnbinnedYield yield;
};

struct Hs3UnbinnedDataSource {
  std::string file;
  std::optional<std::string> format;
  std::optional<std::string> tree;
  std::optional<std::string> selection;
  std::optional<std::string> weight;
};

// ------------------------------------------------------------ distributions

struct Hs3Axis {
  std::string name;
  std::optional<double> min;
  std::optional<double> max;
  // Equal bins come from `min`, `max` and `nbins`, uneven ones from `edges`, which has one entry
  // more than there are bins: edges 0, 1, 3 make two bins.
  std::optional<std::uint64_t> nbins;
  std::optional<std::vector<double>> edges;
};

struct Hs3SampleData {
  std::vector<double> contents;
  // Feeds the tau of Poisson StatError terms: samples of 60 ± 6 and 40 ± 8 in a bin give (100 /
  // 10)^2 = 100.
  std::optional<std::vector<double>> errors;
};

struct Hs3Sample {
  std::string name;
  Hs3SampleData data;
  std::vector<Hs3Modifier> modifiers;
};

struct Hs3HistFactoryDist {
  std::string name;
  std::string type;
  std::vector<Hs3Axis> axes;
  std::vector<Hs3Sample> samples;
};

// Gaussian and log-normal constraint terms share this record; `type` tells them apart.
struct Hs3GaussianDist {
  std::string name;
  std::string type;
  std::string x;
  std::string mean;
  double sigma = 0.0;
};

struct Hs3PoissonDist {
  std::string name;
  std::string type;
  std::string x;
  std::string mean;
};

struct Hs3UnbinnedDist {
  std::string name;
  std::string type;
  std::vector<Hs3UnbinnedObservable> observables;
  std::vector<Hs3UnbinnedProcess> processes;
  std::optional<Hs3UnbinnedDataSource> data_source;
};

// Wrapping the shared record gives the variant a distinct type, so that lookup by type and
// overloads in a visitor stay unambiguous.
struct Hs3LogNormalDist {
  Hs3GaussianDist record;
};

struct Hs3UnknownDist {
  json::Value value;
};

// Alternatives in this order: HistFactory, Gaussian, Poisson, LogNormal, Unbinned, Unknown.
using Hs3Distribution = std::variant<Hs3HistFactoryDist, Hs3GaussianDist, Hs3PoissonDist, Hs3LogNormalDist,
                                     Hs3UnbinnedDist, Hs3UnknownDist>;

// ----------------------------------------------------------- document level

struct Hs3DomainAxis {
  // With `max` absent, `min` 2 gives the range 2 to 10 and `min` 50 gives 50 to 60. Test for
  // absence with std::isnan, since NaN compares unequal even to itself.
  std::string name;
  double min = 0.0;
  // NaN where absent (read as 10, or min + 10 where min is not below 10).
  double max = std::numeric_limits<double>::quiet_NaN();
};

struct Hs3Domain {
  std::string name;
  std::string type;
  std::vector<Hs3DomainAxis> axes;
};

struct Hs3Analysis {
  std::string name;
  std::string likelihood;
  std::vector<std::string> parameters_of_interest;
  std::vector<std::string> domains;
};

// By the HS3 standard the two lists run in parallel: distributions[i] is observed in data[i].
struct Hs3Likelihood {
  std::string name;
  std::vector<std::string> distributions;
  std::vector<std::string> data;
};

struct Hs3ParameterValue {
  std::string name;
  double value = 0.0;
  bool is_const = false;  // "const": the parameter is held at its value
};

struct Hs3ParameterPointSet {
  std::string name;
  std::vector<Hs3ParameterValue> parameters;
};

struct Hs3Package {
  std::string name;
  std::string version;
};

struct Hs3Metadata {
  std::string hs3_version;
  // A package named ROOT here switches how ShapeSys, StatError and missing interpolation codes are
  // read.
  std::optional<std::vector<Hs3Package>> packages;
};

struct Hs3Data {
  std::string name;
  std::string type;
  std::vector<Hs3Axis> axes;
  std::vector<double> contents;
};

struct Hs3Workspace {
  std::vector<Hs3Distribution> distributions;
  std::vector<Hs3Data> data;
  std::vector<Hs3Domain> domains;
  // Order matters here and in `analyses`: resolution falls back to the first set when the wanted
  // name is missing, and to the first analysis when none is named.
  std::vector<Hs3ParameterPointSet> parameter_points;
  std::vector<Hs3Analysis> analyses;
  std::vector<Hs3Likelihood> likelihoods;
  Hs3Metadata metadata;
  std::optional<json::Value> misc;
};

}  // namespace kr::translate::hs3
