#pragma once
// The Python class CloudSandboxProxyClient: the client of one sandbox's
// in-sandbox API behind the sandbox proxy. Its state is fixed at
// construction; every method works on a copy (copies share the pool).
//
// An object either owns a connection pool (made by its constructor) or
// shares the pool of the CloudSandboxClient whose connect_proxy made it.

#include <optional>
#include <string>
#include <string_view>

#include "python/binding/failure.hpp"
#include "sdk/core/http/api_client.hpp"
#include "sdk/core/http/retry.hpp"
#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::py {

struct CloudSandboxProxyClient {
  using State = sandboxes::SandboxProxyClient;
  static constexpr std::string_view name = "CloudSandboxProxyClient";
  static constexpr const ExceptionMapper& errors = to_sandbox_client_error;
  static constexpr std::string_view retry_label = retry::kSandboxProxyLabel;
  static PyObject* type_object();
};

// SandboxProxyClient::on_pool with the time limit in seconds. Failures are
// raised as CloudSandboxClientError: the routing first, then the time limit.
Result<sandboxes::SandboxProxyClient, Failure> proxy_client_on_pool(
    const ApiClient& parent, std::string_view proxy_url, std::string_view sandbox_id,
    std::optional<std::string> routing_hint, std::optional<double> request_timeout_sec);

}  // namespace corvinthal::py
