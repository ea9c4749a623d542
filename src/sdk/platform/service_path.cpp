#include "sdk/platform/service_path.hpp"

#include <fmt/format.h>

#include "sdk/core/http/url.hpp"
#include "sdk/core/http/whatwg_url.hpp"

namespace corvinthal::platform {

namespace {

struct Authority {
  std::string scheme, username, password, host;
  std::optional<std::uint16_t> port;
  bool operator==(const Authority&) const = default;
};

std::optional<Authority> authority(std::string_view u) {
  auto parsed = whatwg_url::parse(u);
  if (!parsed) return std::nullopt;
  return Authority{parsed->scheme, parsed->username, parsed->password,
                   parsed->host.value_or(std::string()), parsed->port};
}

}  // namespace

SdkResult<std::string> same_origin_path(const ApiClient& api, std::string_view path) {
  const std::string& base = api.base_url();
  const std::string joined = base + std::string(path);
  // Two readings, so that a path read one way by this check and another by
  // the HTTP engine cannot slip through: the browsers' parser and the plain
  // split that names an origin for redirects must both agree.
  const auto before = authority(base);
  const auto after = authority(joined);
  const bool same = (!before || (after && *before == *after)) &&
                    url::origin(base) == url::origin(joined);
  if (!same)
    return fail(SdkError::client(fmt::format(
        "build service path `{}` would move the request off the API URL's origin {}", path,
        url::origin(base))));
  return std::string(path);
}

std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

}  // namespace corvinthal::platform
