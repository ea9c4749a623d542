#pragma once
// The diagnostic rendering of records, for messages that must stay on one
// line: Name { field: value, ... }, texts quoted and escaped, byte strings
// and lists in brackets, optional values as None or Some(...).
//
// A record type opts in with an overload `void render_to(std::string&,
// const X&)` next to it; render(x) returns the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/json/types.hpp"

namespace corvinthal::function_agent {

void render_to(std::string& out, std::string_view text);
void render_to(std::string& out, const json::Bytes& bytes);
void render_to(std::string& out, std::uint64_t n);

template <class T>
void render_to(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  render_to(out, *v);
  out += ')';
}

template <class T>
void render_to(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    render_to(out, items[i]);
  }
  out += ']';
}

template <class T>
std::string render(const T& v) {
  std::string out;
  render_to(out, v);
  return out;
}

namespace detail {

template <class T>
struct Named {
  std::string_view name;
  const T& value;
};

// Name { a: ..., b: ... }
template <class... T>
void render_struct(std::string& out, std::string_view name, Named<T>... fields) {
  out += name;
  out += " {";
  bool first = true;
  ((out += first ? " " : ", ", first = false, out += fields.name, out += ": ",
    render_to(out, fields.value)),
   ...);
  out += " }";
}

}  // namespace detail

}  // namespace corvinthal::function_agent
