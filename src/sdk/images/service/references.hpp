#pragma once
// Where the image service is reached, the reserved "cas-v1:" reference
// form of its content-addressed images, the names under which it knows the
// references of a Dockerfile, and the registered parents a build pins.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/record.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/images/build_options.hpp"
#include "sdk/images/dockerfile.hpp"

namespace corvinthal::images::service {

namespace asio = boost::asio;

inline constexpr std::string_view kImageServiceUrlEnv = "CORVINTHAL_IMAGE_SERVICE_URL";
inline constexpr std::string_view kCasScheme = "cas-v1:";
inline constexpr std::size_t kMaxPinnedParents = 3;

// CORVINTHAL_IMAGE_SERVICE_URL, trimmed of white space and trailing "/",
// when that leaves any text; else the API URL without trailing "/" followed
// by "/images/v4".
std::string image_service_base_url(std::string_view api_url);

// Not a CAS reference (monostate), its 64-digit image id, or the message
// refusing a reference that misuses the reserved scheme.
struct CasIdError {
  std::string message;
};
using CasParse = std::variant<std::monostate, std::string, CasIdError>;
CasParse parse_cas_image_id(std::string_view reference);

// "corvinthal/{rest}" as "corvinthal/cas/{rest}" unless it already names
// that namespace; anything else unchanged.
std::string cas_registry_reference(std::string_view reference);

// The request path of a name: "/names/" and the name with "/" and ":" kept
// and every other byte outside the unreserved set percent-encoded. A "." or
// ".." segment would address another resource and is refused.
SdkResult<std::string> name_lookup_path(std::string_view name);

// The image id the service registered under `name`, or none when it
// answers 400 or 404.
asio::awaitable<SdkResult<std::optional<std::string>>> lookup_image_service_name(
    const ApiClient& client, std::string name);

struct ImageServiceParent {
  std::string image_id;
  std::string reference;  // as the Dockerfile has it
  bool operator==(const ImageServiceParent&) const = default;
  static const json::RecordInfo& json_record();
};

// The Dockerfile's registered parents in candidate order (final base
// first, then the other external references), at most kMaxPinnedParents.
// Each candidate is looked up once, one after the other; a resolved one is
// reported as a status event.
asio::awaitable<SdkResult<std::vector<ImageServiceParent>>> resolve_dockerfile_parents(
    const ApiClient& client, const ParsedDockerfile& input, const Emit& emit);

}  // namespace corvinthal::images::service
