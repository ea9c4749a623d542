#include "sdk/sandboxes/path_values.hpp"

#include <fmt/format.h>

#include "sdk/core/http/url.hpp"

namespace corvinthal::sandboxes {

namespace {

bool addresses_neighbour(std::string_view value) {
  return value.empty() || value == "." || value == "..";
}

std::string refusal(std::string_view name) {
  return fmt::format("{} must not be empty, \".\" or \"..\"", name);
}

}  // namespace

SdkResult<void> check_path_value(std::string_view name, std::string_view value) {
  if (addresses_neighbour(value)) return fail(SdkError::usage(refusal(name)));
  return {};
}

SdkResult<std::string> path_value(std::string_view name, std::string_view value) {
  CVT_TRY(check_path_value(name, value));
  return url::encode_path_segment(value);
}

}  // namespace corvinthal::sandboxes
