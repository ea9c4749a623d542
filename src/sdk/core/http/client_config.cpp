#include "sdk/core/http/client_config.hpp"

#include "sdk/core/wipe.hpp"

namespace corvinthal {

ClientConfig::~ClientConfig() { wipe_string(api_key); }

ClientConfig ClientConfig::create(std::string base_url, std::string api_key, bool use_scope_headers,
                                  std::optional<std::string> organization_id,
                                  std::optional<std::string> project_id,
                                  std::optional<std::string> user_agent) {
  ClientConfig c = ClientConfig(std::move(base_url)).with_api_key(std::move(api_key));
  wipe_string(api_key);
  if (user_agent) c = std::move(c).with_user_agent(std::move(*user_agent));
  if (organization_id && use_scope_headers && project_id)
    c = std::move(c).with_scope(std::move(*organization_id), std::move(*project_id));
  return c;
}

ClientConfig ClientConfig::with_api_key(std::string key) && {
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
