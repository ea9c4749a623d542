#pragma once
// The generic JSON value: what records hold for fields of "any JSON" and what
// list answers are built from. Integers stay exact in 64 bits (a value that
// is not negative is always held unsigned, so 5 read from text and 5 built
// from an int64 compare equal); objects keep their keys in ascending byte
// order and hold each key once.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvinthal::json {

class Value;
using Array = std::vector<Value>;
// std::string compares through char_traits<char>, which orders bytes as
// unsigned char: the byte order the writers promise.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<long long>(i)) {}
  Value(long i) : Value(static_cast<long long>(i)) {}
  Value(long long i) {
    if (i < 0)
      v_ = static_cast<std::int64_t>(i);
    else
      v_ = static_cast<std::uint64_t>(i);
  }
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value object(std::initializer_list<std::pair<const std::string, Value>> entries = {}) {
    return Value(Object(entries));
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept {
    auto k = kind();
    return k == Kind::Int || k == Kind::UInt || k == Kind::Float;
  }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  // An integer that fits the signed / unsigned 64-bit range.
  bool is_i64() const noexcept;
  bool is_u64() const noexcept { return kind() == Kind::UInt; }
  bool is_f64() const noexcept { return kind() == Kind::Float; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_i64() const;  // precondition: is_i64()
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  double as_f64() const;  // any number, converted
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup; nullptr when this is not an object or lacks the key.
  const Value* find(std::string_view key) const;
  // Sets a member (last one wins), making this an object when it is null.
  Value& set(std::string key, Value v);
  // Appends an element, making this an array when it is null.
  Value& push(Value v);

  // Numbers compare by kind and value (1 and 1.0 differ), as the reader
  // keeps them apart.
  bool operator==(const Value& o) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v_;
};

}  // namespace corvinthal::json
