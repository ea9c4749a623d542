#pragma once
// The agent's settings, one field per constructor argument of
// FunctionAgentCore, and the checks a start makes of them.

#include <cstdint>
#include <optional>
#include <string>

#include "function_agent/common/agent_error.hpp"
#include "function_agent/common/millis.hpp"
#include "sdk/core/http/whatwg_url.hpp"
#include "sdk/core/json/types.hpp"
#include "sdk/core/result.hpp"

namespace corvinthal::function_agent {

// Present only when a Secret Service URL was given.
struct SecretServiceSetting {
  whatwg_url::Url secret_service_workload_url;
  Millis credential_request_timeout_ms{0};
};

struct FunctionAgentConfig {
  whatwg_url::Url function_service_url;
  json::SecretString registration_token;
  std::string agent_id;
  std::string incarnation;
  Millis heartbeat_interval_ms{1000};
  Millis request_timeout_ms{10000};
  Millis io_transfer_timeout_ms{3600000};
  std::uint64_t registration_attempts = 120;
  Millis registration_retry_ms{500};
  std::uint64_t max_events_per_heartbeat = 256;
  std::uint64_t max_outbox_events = 4096;
  Millis shutdown_timeout_ms{10000};
  std::optional<SecretServiceSetting> secret_service;
};

// The checks of the origin, identity, work bounds, batch against outbox and
// the Secret Service's scheme and timeout, in that order; the first that
// fails is the error.
Result<void, AgentError> validate_config(const FunctionAgentConfig& config);

// "workload/v1/resolve" resolved against the Secret Service URL (RFC 3986):
// a base path ending in "/" keeps its segments, another loses its last one;
// the base's query and fragment are dropped.
std::string secret_service_resolve_url(const whatwg_url::Url& base);

}  // namespace corvinthal::function_agent
