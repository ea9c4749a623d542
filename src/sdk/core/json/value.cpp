/*
 * Defines the Value members that are not inline in the header: number queries and conversions,
 * member lookup, and building objects and arrays in place.
 */
#include "sdk/core/json/value.hpp"

#include <limits>

namespace corvinthal::json {

// Int holds only negative numbers, since the constructors store every non-negative integer as
// UInt; a UInt counts only up to INT64_MAX, so 2^63 is a UInt for which this returns false.
bool Value::is_i64() const noexcept {
  if (kind() == Kind::Int) return true;
  return kind() == Kind::UInt &&
         std::get<std::uint64_t>(v_) <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The cast relies on the is_i64() precondition, so a UInt here is at most INT64_MAX and keeps its
// value.
std::int64_t Value::as_i64() const {
  if (kind() == Kind::Int) return std::get<std::int64_t>(v_);
  return static_cast<std::int64_t>(std::get<std::uint64_t>(v_));
}

double Value::as_f64() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::UInt:
      return static_cast<double>(std::get<std::uint64_t>(v_));
    default:
      return std::get<double>(v_);
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// insert_or_assign replaces the value under an existing key, so a repeated key keeps only the last
// value.
Value& Value::set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  auto& o = as_object();
  return o.insert_or_assign(std::move(key), std::move(v)).first->second;
}

Value& Value::push(Value v) {
  if (is_null()) v_ = Array{};
  auto& a = as_array();
  a.push_back(std::move(v));
  return a.back();
}

}  // namespace corvinthal::json
