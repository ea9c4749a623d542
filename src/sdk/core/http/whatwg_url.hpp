#pragma once
// A URL parser that reads absolute URLs the way browsers and the WHATWG URL
// Standard do: special schemes (http, https, ws, wss, ftp, file) get their
// host normalised (domains lower-cased and percent-decoded, IPv4 in all its
// shorthand forms, IPv6 compressed), their default port dropped and their
// path resolved; other schemes keep an opaque host or path. There is no
// base URL: a relative reference is an error.
//
// International domain names are refused rather than half-mapped: a host
// that would need IDNA processing cannot be told apart from a wrong one
// without the full Unicode tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.hpp"

namespace corvinthal::whatwg_url {

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;  // percent-encoded as serialised
  std::string password;
  // The host as serialised: a lower-case domain, dotted IPv4, "[...]" IPv6,
  // a percent-encoded opaque host, or empty (file URLs, "foo://").
  // Absent when the URL has no authority at all ("mailto:x").
  std::optional<std::string> host;
  HostKind host_kind = HostKind::Empty;
  std::optional<std::uint16_t> port;  // never the scheme's default port
  // Either path segments or, for "scheme:rest" URLs of other schemes, one
  // opaque path.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const noexcept;
  // The serialised URL (what `new URL(text).href` gives).
  std::string href() const;
  // The host, or nothing when it is absent or empty.
  std::optional<std::string_view> nonempty_host() const;
};

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;
bool is_special_scheme(std::string_view scheme) noexcept;

// Parses an absolute URL. The error is a short English reason ("relative URL
// without a base", "invalid port number", ...).
Result<Url, std::string> parse(std::string_view input);

// The host parser on its own (the host of a special URL when `special`):
// the serialised host or the reason it was refused.
Result<std::string, std::string> parse_host(std::string_view input, bool special);

// `text` with the user information of its authority ("user:pass@") removed,
// everything else unchanged, for error messages about URLs that failed to
// parse or to route.
std::string without_userinfo(std::string_view text);

}  // namespace corvinthal::whatwg_url
