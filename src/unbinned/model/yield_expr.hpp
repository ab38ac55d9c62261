#pragma once
// The expected event count nu of one process as a function of the model's parameters,
// with its gradient as sparse (parameter index, derivative) pairs:
//   Fixed     nu = value
//   Parameter nu = params[index]
//   Scaled    nu = base_yield * params[scale_index]
//   Modified  nu = nu_base * prod_k f_k(alpha_k)
// Rate modifiers: NormSys f = hi^alpha (alpha >= 0) or lo^-alpha (alpha < 0); WeightSys f is
// the template interpolation between lo (alpha = -1), 1 and hi (alpha = +1); a WeightSys
// factor interpolated to <= 0 stands as the smallest positive normal double, without a
// derivative.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "unbinned/interp.hpp"

namespace kr::unbinned::model {

// Entries (parameter index, derivative); an index may repeat (the consumer sums them),
// exact zeros may be left out.
using SparseGrad = std::vector<std::pair<std::uint64_t, double>>;

struct NormSys {
  std::uint64_t alpha_index;
  double lo;
  double hi;
};

struct WeightSys {
  std::uint64_t alpha_index;
  double lo;
  double hi;
  interp::HistoSysInterpCode interp_code;
};

using RateModifier = std::variant<NormSys, WeightSys>;

class YieldExpr {
 public:
  struct Fixed {
    double value;
  };
  struct Parameter {
    std::uint64_t index;
  };
  struct Scaled {
    double base_yield;
    std::uint64_t scale_index;
  };
  struct Modified {
    std::shared_ptr<const YieldExpr> base;  // immutable, so copies may share it
    std::vector<RateModifier> modifiers;
  };
  using Kind = std::variant<Fixed, Parameter, Scaled, Modified>;

  YieldExpr(Kind kind) : kind_(std::move(kind)) {}  // NOLINT(google-explicit-constructor)
  static YieldExpr fixed(double value) { return YieldExpr(Fixed{value}); }
  static YieldExpr parameter(std::uint64_t index) { return YieldExpr(Parameter{index}); }
  static YieldExpr scaled(double base_yield, std::uint64_t scale_index) {
    return YieldExpr(Scaled{base_yield, scale_index});
  }
  static YieldExpr modified(YieldExpr base, std::vector<RateModifier> modifiers) {
    return YieldExpr(Modified{std::make_shared<const YieldExpr>(std::move(base)), std::move(modifiers)});
  }

  const Kind& kind() const noexcept { return kind_; }

  // nu at `params`; appends this expression's derivative entries to `grad` (entries
  // already there stay).
  Result<double> value_and_sparse_grad(std::span<const double> params, SparseGrad& grad) const;
  // Checks every parameter index against the model's parameter count (indices only).
  Result<void> validate_param_indices(std::uint64_t n_params) const;

 private:
  Kind kind_;
};

}  // namespace kr::unbinned::model
