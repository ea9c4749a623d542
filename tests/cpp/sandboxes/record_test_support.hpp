#pragma once
// Helpers for the record tables: an answer read as the client reads it, and
// what a decode failure says, without or with its position.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes::test {

template <class T>
SdkResult<T> read_answer(std::string_view body) {
  return ApiClient::lenient_record<T>(body);
}

// "path: message" (or the message alone) of a failed decode, without the
// position the reader adds.
template <class T>
std::string failure(const SdkResult<T>& r) {
  if (r) return "<decoded>";
  const SdkError& e = r.error();
  if (e.variant() != SdkError::Variant::Decode) return "<not a decode error: " + e.display() + ">";
  std::string path = format_field_path(e.decode_path());
  const std::string& message = e.json_error()->message;
  return path.empty() ? message : path + ": " + message;
}

// The message of a request-JSON refusal (kind sdk_usage, no status).
template <class T>
std::string usage(const SdkResult<T>& r) {
  if (r) return "<read>";
  EXPECT_EQ(r.error().variant(), SdkError::Variant::Usage);
  return r.error().message();
}

}  // namespace corvinthal::sandboxes::test
