#pragma once
// The configuration from which one ApiClient is built: base URL, credentials
// and scope (which become default headers), User-Agent, per-request time
// limit and the redirect switch. A plain value; ApiClient::create consumes it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvinthal {

// The version comes from the build (the project version in CMakeLists.txt),
// so that it is written in one place.
#ifndef CORVINTHAL_SDK_VERSION
#error "CORVINTHAL_SDK_VERSION must be defined by the build"
#endif
inline constexpr std::string_view kSdkVersion = CORVINTHAL_SDK_VERSION;
// The built-in User-Agent: one product token, name/version.
inline constexpr std::string_view kDefaultUserAgent = "corvinthal-cloud-sdk/" CORVINTHAL_SDK_VERSION;

// What a caller says about itself to every service of the platform: the key
// and the scope pair become default headers, the user agent replaces the
// built-in one. The key's buffer is wiped when the value goes.
struct ClientCredentials {
  std::optional<std::string> api_key;
  // Sent only as a pair; one of them alone is ignored.
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> user_agent;

  ClientCredentials() = default;
  ClientCredentials(std::optional<std::string> key, std::optional<std::string> organization,
                    std::optional<std::string> project, std::optional<std::string> agent)
      : api_key(std::move(key)),
        organization_id(std::move(organization)),
        project_id(std::move(project)),
        user_agent(std::move(agent)) {}
  ClientCredentials(const ClientCredentials&) = default;
  ClientCredentials(ClientCredentials&&) noexcept = default;
  ClientCredentials& operator=(const ClientCredentials&) = default;
  ClientCredentials& operator=(ClientCredentials&&) noexcept = default;
  ~ClientCredentials();
};

struct ClientConfig {
  // Prefix of every request URL; the request path is appended verbatim.
  std::string base_url;
  // Authorization "Bearer {api_key}" when present (an empty key still sends
  // "Bearer ").
  std::optional<std::string> api_key;
  // "X-Forwarded-Organization-Id" / "X-Forwarded-Project-Id", each when
  // present. with_scope and create() set them only as a pair.
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  // Replaces kDefaultUserAgent when present.
  std::optional<std::string> user_agent;
  // Total time limit of each request (stream bodies included) and the value
  // of the "X-Corvinthal-Request-Timeout-Ms" header. Absent: no limit.
  std::optional<std::chrono::nanoseconds> request_timeout;
  // true: follow up to 10 redirects; false: return redirect answers as-is.
  bool follow_redirects = true;

  ClientConfig() = default;
  explicit ClientConfig(std::string base) : base_url(std::move(base)) {}
  ClientConfig(const ClientConfig&) = default;
  ClientConfig(ClientConfig&&) noexcept = default;
  ClientConfig& operator=(const ClientConfig&) = default;
  ClientConfig& operator=(ClientConfig&&) noexcept = default;
  ~ClientConfig();  // wipes the API key

  // The configuration of the default proxy client and the image builders:
  // always an API key; the user agent when given; the scope only when
  // use_scope_headers is true and both ids are given.
  static ClientConfig create(std::string base_url, std::string api_key, bool use_scope_headers,
                             std::optional<std::string> organization_id,
                             std::optional<std::string> project_id,
                             std::optional<std::string> user_agent);

  // A configuration on base_url that sends the credentials, with the time
  // limit.
  static ClientConfig with_credentials(std::string base_url, const ClientCredentials& credentials,
                                       std::optional<std::chrono::nanoseconds> request_timeout);

  // Chainable setters: each replaces (and wipes) the earlier value.
  ClientConfig with_api_key(std::string api_key) &&;
  ClientConfig with_scope(std::string organization_id, std::string project_id) &&;
  ClientConfig with_user_agent(std::string user_agent) &&;
};

}  // namespace corvinthal
