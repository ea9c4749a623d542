/*
 * Checks a signed blob URL from the storage service: it must parse under WHATWG rules, use http or
 * https, and name a domain, IPv4 or IPv6 host. Failures become client errors that never quote the
 * URL.
 */
#include "sdk/artifact_storage/signed_blob_url.hpp"

#include <fmt/format.h>

#include "sdk/core/http/whatwg_url.hpp"

namespace corvinthal::artifact_storage {

SdkError read_response_error(std::string_view message) {
  return SdkError::client(fmt::format("invalid native filesystem read response: {}", message));
}

SdkResult<void> validate_signed_blob_url(std::string_view url) {
  auto parsed = whatwg_url::parse(url);
  if (!parsed) return fail(read_response_error("server returned an invalid signed blob URL"));
  const bool web = parsed->scheme == "https" || parsed->scheme == "http";
  // Any host kind other than these three is refused, even under a web scheme.
  const bool has_host = parsed->host_kind == whatwg_url::HostKind::Domain ||
                        parsed->host_kind == whatwg_url::HostKind::Ipv4 ||
                        parsed->host_kind == whatwg_url::HostKind::Ipv6;
  if (!web || !has_host) return fail(read_response_error("server returned an unsupported signed blob URL"));
  return {};
}

}  // namespace corvinthal::artifact_storage
