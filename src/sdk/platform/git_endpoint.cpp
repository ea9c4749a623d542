/*
 * Maps a platform API URL to its git endpoint from the parsed host alone, falling back to
 * kDefaultGitEndpoint.
 */
#include "sdk/platform/git_endpoint.hpp"

#include "sdk/core/http/whatwg_url.hpp"

namespace corvinthal::platform {

std::string derive_git_endpoint(std::string_view api_url) {
  auto parsed = whatwg_url::parse(api_url);
  const auto host = parsed ? parsed->nonempty_host() : std::nullopt;
  if (!host) return std::string(kDefaultGitEndpoint);
  if (*host == "localhost" || *host == "127.0.0.1") return std::string(api_url);
  if (host->size() < 4 || host->substr(0, 4) != "api.") return std::string(kDefaultGitEndpoint);
  return parsed->scheme + "://git." + std::string(host->substr(4));
}

}  // namespace corvinthal::platform
