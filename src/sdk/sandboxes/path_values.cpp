/*
 * Refuses path values that would address a neighbouring resource, and encodes values as single
 * path segments, both through the url helpers.
 */
#include "sdk/sandboxes/path_values.hpp"

#include "sdk/core/http/url.hpp"

namespace corvinthal::sandboxes {

SdkResult<void> check_path_value(std::string_view name, std::string_view value) {
  if (url::addresses_neighbour(value)) return fail(SdkError::usage(url::neighbour_refusal(name)));
  return {};
}

SdkResult<std::string> path_value(std::string_view name, std::string_view value) {
  return url::path_segment(name, value);
}

}  // namespace corvinthal::sandboxes
