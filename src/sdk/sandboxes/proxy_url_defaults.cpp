/*
 * Implements the default-proxy helpers on the URL-standard parser. The local-host test parses once
 * and compares the serialised host, and the derivation runs that same test before it rewrites an
 * "api." host. The selection walks the two optional candidates in order, and every call parses its
 * input afresh.
 */
#include "sdk/sandboxes/proxy_url_defaults.hpp"

#include <fmt/format.h>

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/http/whatwg_url.hpp"

namespace corvinthal::sandboxes {

namespace {

bool host_is_local(const whatwg_url::Url& url) {
  const auto host = url.nonempty_host();
  // The comparison uses the parser's serialised host. A URL with no host, or with an empty one,
  // never counts as local.
  return host && (*host == "localhost" || *host == "127.0.0.1");
}

}  // namespace

bool is_local_api_host(std::string_view url) {
  auto parsed = whatwg_url::parse(url);
  return parsed && host_is_local(*parsed);
}

std::string derive_default_proxy_url(std::string_view api_url, ProxyUrlForm form) {
  auto parsed = whatwg_url::parse(api_url);
  if (parsed && host_is_local(*parsed)) return std::string(api_url);
  const auto host = parsed ? parsed->nonempty_host() : std::nullopt;
  if (!host || host->size() < 4 || host->substr(0, 4) != "api.")
    return std::string(kDefaultSandboxEndpoint);
  if (form == ProxyUrlForm::HostOnly)
    return fmt::format("{}://sandbox.{}", parsed->scheme, host->substr(4));
  // The new host is parsed again under the scheme's special or non-special host rules, so KeepRest
  // keeps only a host the URL accepts.
  auto renamed = whatwg_url::parse_host("sandbox." + std::string(host->substr(4)), parsed->is_special());
  if (!renamed) return std::string(kDefaultSandboxEndpoint);
  parsed->host = std::move(renamed).value();
  std::string out = parsed->href();
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

SdkResult<std::string> select_sandbox_proxy_url(const std::optional<std::string>& first,
                                                const std::optional<std::string>& second) {
  for (const auto* candidate : {&first, &second}) {
    if (!*candidate) continue;
    // A candidate that is present but only white space is skipped, so the second one gets its
    // turn.
    const std::string_view trimmed = utf8::trim(**candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fail(SdkError::client(
      "server response did not include sandbox_url; refusing to derive a proxy URL"));
}

}  // namespace corvinthal::sandboxes
