#pragma once
// The HS3 import: document text -> records -> one resolved analysis -> binned model.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "translate/hs3/reader.hpp"
#include "translate/hs3/resolve.hpp"
#include "models/histfactory/model.hpp"

namespace kr::translate::hs3 {

class Hs3ConvertError {
 public:
  enum class Kind : std::uint8_t { Json, Resolve };

  static Hs3ConvertError json(Hs3ReadError e) { return Hs3ConvertError(std::move(e)); }
  static Hs3ConvertError resolve(Hs3ResolveError e) { return Hs3ConvertError(std::move(e)); }

  Kind kind() const { return std::holds_alternative<Hs3ReadError>(cause_) ? Kind::Json : Kind::Resolve; }
  const std::variant<Hs3ReadError, Hs3ResolveError>& cause() const { return cause_; }
  // "JSON parse error: {}" or "HS3 resolve error: {}".
  std::string message() const;

 private:
  explicit Hs3ConvertError(std::variant<Hs3ReadError, Hs3ResolveError> cause) : cause_(std::move(cause)) {}
  std::variant<Hs3ReadError, Hs3ResolveError> cause_;
};

// Builds the binned model of a resolved document. Parameters keep the order in which
// they are met: parameters of interest first, then each other parameter at first use.
kr::models::histfactory::HistFactoryModel convert(ResolvedWorkspace ws, kr::models::histfactory::NormSysInterpCode normsys,
                               kr::models::histfactory::HistoSysInterpCode histosys);

// Reads, resolves and converts an HS3 document. `analysis` none: the first analysis;
// `param_points` none: "default_values" (or the first set when that name is missing).
std::expected<kr::models::histfactory::HistFactoryModel, Hs3ConvertError> from_hs3(std::string_view text,
                                                                 const std::optional<std::string>& analysis,
                                                                 const std::optional<std::string>& param_points,
                                                                 kr::models::histfactory::NormSysInterpCode normsys,
                                                                 kr::models::histfactory::HistoSysInterpCode histosys);

}  // namespace kr::translate::hs3
