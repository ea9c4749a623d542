#pragma once
// How the records of this subsystem meet request JSON passed by Python: one
// whole value, and a refusal the binding raises as a usage error. (Answer
// bodies are ApiClient::lenient_record's: the first JSON value.)

#include <string>
#include <string_view>
#include <utility>

#include "sdk/core/error.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes::detail {

inline SdkError request_json_error(const JsonError& error) {
  return SdkError::usage("invalid JSON payload: " + error.text());
}

template <class T>
SdkResult<T> read_request_json(std::string_view text) {
  auto read = json::decode<T>(text, json::Mode::Strict);
  if (!read) return fail(request_json_error(read.error().error));
  return SdkResult<T>(std::move(read).value());
}

}  // namespace corvinthal::sandboxes::detail
