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

// The usage error "{name} must not be empty, \".\" or \"..\"" (kind
// "sdk_usage", no status) that the binding raises before it runs an
// operation.
Result<void, ErrorArguments> check_path_value(std::string_view name, std::string_view value);

// The value as one path segment, or SdkError::Client with the same message
// (for callers that did not check first).
SdkResult<std::string> path_value(std::string_view name, std::string_view value);

}  // namespace corvinthal::sandboxes
