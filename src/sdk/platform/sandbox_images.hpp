#pragma once
// Sandbox images registered in a namespace, as the platform API deletes
// them. (Listing and lookup go through the sandbox templates.)

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"

namespace corvinthal::platform {

namespace asio = boost::asio;

// DELETE /v1/namespaces/{ns}/sandbox-images/{name}, both as single
// segments; every status outside 2xx, 404 included, is a failure.
asio::awaitable<SdkResult<void>> delete_sandbox_image(const ApiClient& api, std::string_view namespace_name,
                                                      std::string_view image_name);

}  // namespace corvinthal::platform
