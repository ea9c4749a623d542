#pragma once
// Paths that callers hand in for a platform service (the build service
// path) and that the API client appends to its base URL verbatim.

#include <string>
#include <string_view>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"

namespace corvinthal::platform {

// `path` unchanged when base URL and path together still name the API's
// own scheme, host and port; SdkError::Client otherwise. A path such as
// "@other.host/x" would otherwise send the request, bearer token and all,
// to another host.
SdkResult<std::string> same_origin_path(const ApiClient& api, std::string_view path);

// `path` without any trailing "/" (none, one or many).
std::string_view trim_trailing_slashes(std::string_view path);

}  // namespace corvinthal::platform
