/*
 * Checks an agent configuration before start and builds the Secret Service resolve URL.
 * validate_config runs its checks in a fixed order and returns the first failure as an AgentError
 * with a fixed message, or success. secret_service_resolve_url edits a copy of the parsed base URL
 * and serializes it with href.
 */
#include "function_agent/agent/config.hpp"

namespace corvinthal::function_agent {

namespace {

Result<void, AgentError> refuse(const char* message) { return fail(AgentError(message)); }

}  // namespace

Result<void, AgentError> validate_config(const FunctionAgentConfig& c) {
  const whatwg_url::Url& url = c.function_service_url;
  if ((url.scheme != "http" && url.scheme != "https") || !url.nonempty_host() || url.opaque_path)
    return refuse("function-service URL must be an absolute HTTP origin");
  // A URL written without a path has the path "/"; "?" and "#" alone count.
  if (url.path.size() != 1 || !url.path.front().empty() || url.query || url.fragment)
    return refuse("function-service URL must not contain a path, query, or fragment");
  // Secret strings are checked for emptiness only; their contents are never read here.
  if (c.registration_token.empty() || c.agent_id.empty() || c.incarnation.empty())
    return refuse("agent identity and registration token must not be empty");
  if (c.heartbeat_interval_ms.count() == 0 || c.request_timeout_ms.count() == 0 ||
      c.io_transfer_timeout_ms.count() == 0 || c.registration_attempts == 0 ||
      c.registration_retry_ms.count() == 0 || c.max_events_per_heartbeat == 0 || c.max_outbox_events == 0 ||
      c.shutdown_timeout_ms.count() == 0)
    return refuse("function-agent intervals and work bounds must be non-zero");
  // Strictly greater: with 256 events per heartbeat, the outbox needs at least 257 slots.
  if (c.max_outbox_events <= c.max_events_per_heartbeat)
    return refuse("function-agent outbox must exceed one heartbeat event batch");
  if (c.secret_service && (c.secret_service->secret_service_workload_url.scheme != "https" ||
                           c.secret_service->credential_request_timeout_ms.count() == 0))
    return refuse("Secret Service workload resolution requires HTTPS and a bounded timeout");
  return {};
}

std::string secret_service_resolve_url(const whatwg_url::Url& base) {
  whatwg_url::Url joined = base;
  // Example: the path {"secrets", ""} (ending in "/") loses only its empty segment, giving
  // /secrets/workload/v1/resolve. The path {"secrets"} loses "secrets", giving
  // /workload/v1/resolve. An empty path has nothing to remove.
  if (!joined.path.empty()) joined.path.pop_back();
  joined.path.insert(joined.path.end(), {"workload", "v1", "resolve"});
  joined.query.reset();
  joined.fragment.reset();
  return joined.href();
}

}  // namespace corvinthal::function_agent
