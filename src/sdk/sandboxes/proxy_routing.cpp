#include "sdk/sandboxes/proxy_routing.hpp"

#include <fmt/format.h>

#include "sdk/core/http/request.hpp"
#include "sdk/core/http/whatwg_url.hpp"

namespace corvinthal::sandboxes {

namespace {

// The local base URL: the caller's text as written (capitals and path kept),
// without what the URL parser would strip around it, without a query or
// fragment (the API path is appended after the base, so "?x=1" + "/api/..."
// would address another resource) and without trailing slashes.
std::string local_base_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  text = text.substr(0, text.find_first_of("?#"));
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

SdkResult<ProxyRoute> route_sandbox_proxy(std::string_view proxy_url, std::string_view sandbox_id) {
  auto parsed = whatwg_url::parse(proxy_url);
  if (!parsed)
    return fail(SdkError::client(fmt::format("invalid proxy url `{}`: {}",
                                             whatwg_url::without_userinfo(proxy_url),
                                             parsed.error())));
  const auto host = parsed->nonempty_host();
  if (!host)
    return fail(SdkError::client(fmt::format("proxy url `{}` is missing a host",
                                             whatwg_url::without_userinfo(proxy_url))));
  // The id travels as a header value either way (Host or the id header); a
  // line break in it would split the request.
  CVT_TRY(parse_header_value(sandbox_id));

  if (*host == "localhost" || *host == "127.0.0.1")
    return ProxyRoute{local_base_url(proxy_url), fmt::format("{}.local", sandbox_id), std::nullopt};

  std::string host_text(*host);
  if (host_text.find(':') != std::string::npos && host_text.front() != '[')
    host_text = fmt::format("[{}]", host_text);
  const std::string port_text = parsed->port ? fmt::format(":{}", *parsed->port) : std::string();
  return ProxyRoute{fmt::format("{}://{}{}", parsed->scheme, host_text, port_text), std::nullopt,
                    std::string(sandbox_id)};
}

}  // namespace corvinthal::sandboxes
