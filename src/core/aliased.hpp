#pragma once
// A coefficient whose column of the design is a combination of the columns before it (the
// dummy of every level of a factor beside the intercept): the likelihood is flat along it, so
// it has no estimate. A model that finds such columns holds their coefficients at 0 (equal
// bounds) and names them; a full fit reports them as NaN with the note as a warning.

#include <cstddef>
#include <string>

namespace kr::core {

struct AliasedCoefficient {
  std::size_t index = 0;  // in the model's parameter vector
  std::string note;       // "<name> aliased with <names>: no estimate"
};

}  // namespace kr::core
