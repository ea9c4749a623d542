/*
 * Checks a managed-process name against three rules in turn and returns a Client error for the
 * first rule it breaks, or success.
 */
#include "sdk/sandboxes/managed_name.hpp"

#include <algorithm>

namespace corvinthal::sandboxes {

Result<void, SdkError> validate_managed_name(std::string_view name) {
  if (name.empty()) return fail(SdkError::client("managed process name must not be empty"));
  if (name.find('/') != std::string_view::npos)
    return fail(SdkError::client("managed process name must not contain '/'"));
  // "007" is refused here, while "007a" passes.
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail(SdkError::client(
        "managed process name must not be all digits; numeric strings are reserved for PID "
        "addressing"));
  return {};
}

}  // namespace corvinthal::sandboxes
