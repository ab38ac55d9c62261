#pragma once
// A generic JSON value kept by an HS3 record (an unknown distribution or modifier, the
// document's "misc"). Objects hold each key once (the last one written), in ascending byte
// order; numbers keep their kind (unsigned, signed, float). The tree itself lives in the
// .cpp files that read it, so that this header stays light.

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace kr::translate::hs3 {

class GenericValue {
 public:
  GenericValue();
  explicit GenericValue(nlohmann::json value);
  const nlohmann::json& json() const { return *value_; }

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

}  // namespace kr::translate::hs3
