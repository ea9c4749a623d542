#pragma once
// The one-line diagnostic text of a value, for messages that must name what
// they compare: Name { field: value, ... } for records (the table's fields
// in declared order, skipped or not), texts quoted and escaped, byte strings
// and lists in brackets, optional values as None or Some(...). A union shows
// its variant's record (named after the variant), an enumeration or a
// variant without fields its wire name. Secret text never shows.
//
//   std::string line = json::debug_text(record);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/core/json/codec.hpp"
#include "sdk/core/json/text.hpp"

namespace corvinthal::json {

// The table engines (record.cpp, union.cpp).
void debug_record(std::string& out, const RecordInfo& info, const void* obj);
void debug_union(std::string& out, const UnionInfo& info, const void* obj);

template <class T>
void debug_to(std::string& out, const T& v);
template <class T>
void debug_wrapped(std::string& out, const std::optional<T>& v);
template <class T>
void debug_wrapped(std::string& out, const Tristate<T>& v);
template <class T>
void debug_wrapped(std::string& out, const std::vector<T>& items);
template <class A, class B>
void debug_wrapped(std::string& out, const std::pair<A, B>& v);
template <class T, class Cmp>
void debug_wrapped(std::string& out, const std::map<std::string, T, Cmp>& m);

template <class T>
void debug_to(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    write_f64(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += debug_quote(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    debug_to(out, v.data);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out += debug_quote(v.to_string());
  } else if constexpr (std::is_same_v<T, SecretString>) {
    out += "<secret>";
  } else if constexpr (std::is_same_v<T, Value>) {
    write_value(out, v);
  } else if constexpr (JsonRecord<T>) {
    debug_record(out, T::json_record(), &v);
  } else if constexpr (JsonUnion<T>) {
    debug_union(out, T::json_union(), &v);
  } else if constexpr (JsonEnum<T>) {
    debug_union(out, json_enum(T{}), &v);
  } else {
    debug_wrapped(out, v);
  }
}

template <class T>
void debug_wrapped(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_to(out, *v);
  out += ')';
}

template <class T>
void debug_wrapped(std::string& out, const Tristate<T>& v) {
  if (!v.present()) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_to(out, v.value());
  out += ')';
}

template <class T>
void debug_wrapped(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    debug_to(out, items[i]);
  }
  out += ']';
}

template <class A, class B>
void debug_wrapped(std::string& out, const std::pair<A, B>& v) {
  out += '(';
  debug_to(out, v.first);
  out += ", ";
  debug_to(out, v.second);
  out += ')';
}

template <class T, class Cmp>
void debug_wrapped(std::string& out, const std::map<std::string, T, Cmp>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    out += first ? "" : ", ";
    first = false;
    out += debug_quote(k);
    out += ": ";
    debug_to(out, v);
  }
  out += '}';
}

template <class T>
std::string debug_text(const T& v) {
  std::string out;
  debug_to(out, v);
  return out;
}

}  // namespace corvinthal::json
