#pragma once
// Where a sandbox client sends by default: whether an API URL names the local
// machine (which namespaces every path), the default sandbox proxy URL
// derived from an API URL, and the choice among the proxy URL candidates that
// a server answer and a caller provide. Pure functions; nothing is sent.

#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::sandboxes {

// The platform's public sandbox endpoint, used when an API URL gives nothing
// to derive one from.
inline constexpr std::string_view kDefaultSandboxEndpoint = "https://sandbox.corvinthal.ai";

// True when `url` parses as an absolute URL whose host is exactly
// "localhost" or "127.0.0.1" (as the URL standard serialises it: lower case,
// IPv4 numbers normalised). False when it does not parse or has no host.
bool is_local_api_host(std::string_view url);

// What of the API URL the derived proxy URL keeps besides the host.
enum class ProxyUrlForm : unsigned char {
  // Scheme, user information, port, path, query and fragment (one trailing
  // "/" of the serialisation dropped): the clients' form.
  KeepRest,
  // "{scheme}://sandbox.{rest of the host}", port and path dropped: the
  // image builds' form.
  HostOnly,
};

// A local API URL unchanged; an "api." host turned into "sandbox." as
// `form` says; anything else (or a host the URL refuses) the built-in
// endpoint.
std::string derive_default_proxy_url(std::string_view api_url,
                                     ProxyUrlForm form = ProxyUrlForm::KeepRest);

// The first candidate that is present and not blank, trimmed of Unicode
// white space at both ends; SdkError::Client when there is none.
SdkResult<std::string> select_sandbox_proxy_url(const std::optional<std::string>& first,
                                                const std::optional<std::string>& second);

}  // namespace corvinthal::sandboxes
