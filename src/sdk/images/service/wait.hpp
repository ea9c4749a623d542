#pragma once
// Waiting for an image service build: polls its status, reports each change,
// follows the builder's log for every new attempt, and returns the
// published image record once the build has succeeded.

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/images/build_options.hpp"
#include "sdk/images/service/timings.hpp"

namespace corvinthal::images::service {

namespace asio = boost::asio;

using FollowedAttempts = std::set<std::pair<std::uint64_t, std::string>>;

// The builder sandbox of a running attempt not followed yet (it is then
// marked followed); nothing for any other answer.
std::optional<std::string> read_build_status(const json::Value& answer, FollowedAttempts& followed);

// `creation` is the answer that created the build; `image_name` only goes
// into the final message. The service is not told when the wait gives up.
asio::awaitable<SdkResult<json::Value>> wait_for_image_service_build(
    ApiClient client, ImageBuildClientSettings settings, json::Value creation, std::string image_name,
    Emit emit, ImageServiceTimings timings = {});

}  // namespace corvinthal::images::service
