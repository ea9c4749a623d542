#pragma once
// How the records of this subsystem meet their two kinds of input: answer
// bodies (the first JSON value, field paths in the error) and request JSON
// passed by Python (one whole value, a usage error the binding raises).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes::detail {

template <class T>
SdkResult<T> decode_body(std::string_view body) {
  return json::decode_sdk<T>(body, json::Mode::Lenient);
}

inline SdkError request_json_error(const JsonError& error) {
  return SdkError::usage("invalid JSON payload: " + error.text());
}

template <class T>
SdkResult<T> read_request_json(std::string_view text) {
  auto read = json::decode<T>(text, json::Mode::Strict);
  if (!read) return fail(request_json_error(read.error().error));
  return SdkResult<T>(std::move(read).value());
}

// {"key":[items...]} with each item's keys in byte order: the text of a
// list answer handed to Python.
template <class T>
std::string write_wrapped_list(std::string_view key, const std::vector<T>& items) {
  std::string out = "{";
  json::write_string(out, key);
  out += ':';
  json::encode_sorted_to(out, items);
  out += '}';
  return out;
}

}  // namespace corvinthal::sandboxes::detail
