/*
 * Assembles ClientConfig values by chaining the rvalue with_ setters, and wipes API key copies
 * when their holders are destroyed or replaced. create routes its arguments through
 * ClientCredentials and with_credentials, so both entry points apply the same rules.
 */
#include "sdk/core/http/client_config.hpp"

#include "sdk/core/wipe.hpp"

namespace corvinthal {

ClientCredentials::~ClientCredentials() { wipe_string(api_key); }

ClientConfig::~ClientConfig() { wipe_string(api_key); }

ClientConfig ClientConfig::with_credentials(std::string base_url, const ClientCredentials& credentials,
                                            std::optional<std::chrono::nanoseconds> request_timeout) {
  ClientConfig c(std::move(base_url));
  if (credentials.api_key) c = std::move(c).with_api_key(*credentials.api_key);
  // Scope is set only when both ids are present; a lone organization or project id is dropped.
  if (credentials.organization_id && credentials.project_id)
    c = std::move(c).with_scope(*credentials.organization_id, *credentials.project_id);
  if (credentials.user_agent) c = std::move(c).with_user_agent(*credentials.user_agent);
  c.request_timeout = request_timeout;
  return c;
}

ClientConfig ClientConfig::create(std::string base_url, std::string api_key, bool use_scope_headers,
                                  std::optional<std::string> organization_id,
                                  std::optional<std::string> project_id,
                                  std::optional<std::string> user_agent) {
  // Resetting the organization id is enough to disable scope, since with_credentials needs both
  // ids.
  if (!use_scope_headers) organization_id.reset();
  const ClientCredentials credentials(std::move(api_key), std::move(organization_id),
                                      std::move(project_id), std::move(user_agent));
  // api_key was moved from just above; this wipes whatever the moved-from string still holds.
  wipe_string(api_key);
  return with_credentials(std::move(base_url), credentials, std::nullopt);
}

ClientConfig ClientConfig::with_api_key(std::string key) && {
  // The previous key is wiped before it is replaced, and key is wiped after the move in case bytes
  // remain in it.
  wipe_string(api_key);
  api_key = std::move(key);
  wipe_string(key);
  return std::move(*this);
}

ClientConfig ClientConfig::with_scope(std::string organization, std::string project) && {
  organization_id = std::move(organization);
  project_id = std::move(project);
  return std::move(*this);
}

ClientConfig ClientConfig::with_user_agent(std::string agent) && {
  user_agent = std::move(agent);
  return std::move(*this);
}

}  // namespace corvinthal
