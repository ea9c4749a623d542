#pragma once
// The request that creates an image service build (a Dockerfile build from
// an uploaded context, or an import), the option checks that come before
// it, and the reading of the creation answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/images/build_options.hpp"

namespace corvinthal::images::service {

namespace asio = boost::asio;

inline constexpr std::uint64_t kDefaultCasDiskMb = 10240;

// What the options say about the build beyond its input, checked in this
// order before anything is sent: the ignored options (a warning, not an
// error), disk_mb, then the builder's cpus and memory.
struct CheckedBuildOptions {
  std::uint64_t disk_mb = kDefaultCasDiskMb;
  std::optional<json::Value> builder_resources;
};
SdkResult<CheckedBuildOptions> check_build_options(const SandboxImageBuildOptions& options,
                                                   const Emit& emit);

// {"cpus", "memory_mb"} with each member the options give; none when they
// give neither.
SdkResult<std::optional<json::Value>> builder_resources_json(const SandboxImageBuildOptions& options);

// Adds "disk_mb", "image_scope" (public images), "builder_resources" and
// "registry_credentials_json" as present. The writer orders every key.
json::Value finish_image_service_build_request(json::Value request, bool is_public,
                                               const CheckedBuildOptions& checked,
                                               const std::optional<std::string>& registry_credentials);

// POST "/builds" once; the 2xx answer as JSON, after its acceptance event.
asio::awaitable<SdkResult<json::Value>> create_image_service_build(const ApiClient& client,
                                                                   const json::Value& request,
                                                                   const Emit& emit);

SdkResult<std::string> read_build_id(const json::Value& answer);
// "Build {id} accepted", with the builder's resources when the answer
// gives both; "-" for a missing id.
std::string read_build_acceptance(const json::Value& answer);

}  // namespace corvinthal::images::service
