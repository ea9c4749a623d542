#pragma once
// Values placed into request paths (namespace, sandbox, pool and snapshot
// ids). Each becomes one percent-encoded segment, and each must name exactly
// one resource: an empty value, "." and ".." would address a neighbour (the
// collection, or the namespace itself), so they are refused before anything
// is sent.

#include <string>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::sandboxes {

// SdkError::Usage "{name} must not be empty, \".\" or \"..\"" (kind
// "sdk_usage" in Python, no status), checked before an operation runs.
SdkResult<void> check_path_value(std::string_view name, std::string_view value);

// The value as one path segment, or the same usage error (for callers that
// did not check first, and the namespace, which is checked when a path
// needs it).
SdkResult<std::string> path_value(std::string_view name, std::string_view value);

}  // namespace corvinthal::sandboxes
