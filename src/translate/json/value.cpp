/*
 * Keeps one allocated nlohmann::json behind each Value: constructors allocate the box and
 * assignment changes only what is inside it, so get() can dereference without a null check.
 */
#include "translate/json/value.hpp"

#include <nlohmann/json.hpp>

namespace kr::translate::json {

Value::Value() : value_(std::make_unique<nlohmann::json>()) {}
Value::Value(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
Value::Value(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
Value::Value(const Value& other) : value_(std::make_unique<nlohmann::json>(*other.value_)) {}
// A moved-from Value is null again, never empty.
Value::Value(Value&& other) noexcept : value_(std::make_unique<nlohmann::json>()) { value_.swap(other.value_); }
Value& Value::operator=(const Value& other) {
  if (this != &other) *value_ = *other.value_;
  return *this;
}
Value& Value::operator=(Value&& other) noexcept {
  // Swapping the contents leaves other with the old tree of this Value, and both boxes stay
  // allocated.
  if (this != &other) value_->swap(*other.value_);
  return *this;
}
Value::~Value() = default;

bool Value::operator==(const Value& other) const { return *value_ == *other.value_; }

}  // namespace kr::translate::json
