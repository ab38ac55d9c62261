#pragma once
// Generic JSON value held by records: null, boolean, number (unsigned integer, signed
// integer or float, by how the literal was written), text, array, or object whose keys
// are held once each in ascending byte order.
//
// The value is an nlohmann::json kept in a box so that record headers stay light: include
// <nlohmann/json.hpp> in the .cpp that looks inside and use get(). Copying a Value copies
// the whole tree.

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace kr::translate::json {

class Value {
 public:
  Value();  // null
  Value(const nlohmann::json& value);
  Value(nlohmann::json&& value);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  const nlohmann::json& get() const { return *value_; }
  nlohmann::json& get() { return *value_; }

  bool operator==(const Value& other) const;

 private:
  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace kr::translate::json
