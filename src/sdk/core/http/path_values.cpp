/*
 * Refuses path values that are empty, "." or "..". check_path_value reports this as a usage error,
 * while path_value reports a client error or returns the value as an encoded segment.
 */
#include "sdk/core/http/path_values.hpp"

#include <fmt/format.h>

#include "sdk/core/http/url.hpp"

namespace corvinthal::url {

namespace {

bool addresses_neighbour(std::string_view value) {
  return value.empty() || value == "." || value == "..";
}

std::string refusal(std::string_view name) {
  // Both checks use this text; for the name "id" it reads: id must not be empty, "." or "..".
  return fmt::format("{} must not be empty, \".\" or \"..\"", name);
}

}  // namespace

Result<void, ErrorArguments> check_path_value(std::string_view name, std::string_view value) {
  if (addresses_neighbour(value)) return fail(usage_error(refusal(name)));
  return {};
}

SdkResult<std::string> path_value(std::string_view name, std::string_view value) {
  if (addresses_neighbour(value)) return fail(SdkError::client(refusal(name)));
  return encode_path_segment(value);
}

}  // namespace corvinthal::url
