/*
 * Builds the URL text that service clients send and show. Path segments and query strings are
 * encoded byte by byte through one shared hex helper. redact and origin both go through split,
 * which cuts a URL into scheme, authority without user-info, and path without query or fragment.
 * The path_segment overloads screen a value with addresses_neighbour before encoding it; nothing
 * here keeps state, so calls need no order.
 */
#include "sdk/core/http/url.hpp"

#include <fmt/format.h>

namespace corvinthal::url {

namespace {

// Indexed by a 4-bit value, so every escape uses upper-case hex digits.
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// High nibble first, then low: 0x2F gives "%2F" and a space gives "%20".
void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// ASCII letters only; bytes at 0x80 and above pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

struct Parts {
  std::string_view scheme;
  std::string_view authority;  // without user-info
  std::string_view path;
  bool has_authority = false;
};

Parts split(std::string_view u) {
  Parts p;
  auto colon = u.find(':');
  auto first_delim = u.find_first_of("/?#");
  if (colon == std::string_view::npos || (first_delim != std::string_view::npos && first_delim < colon))
    colon = std::string_view::npos;
  std::string_view rest = u;
  if (colon != std::string_view::npos) {
    p.scheme = u.substr(0, colon);
    rest = u.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) auth.remove_prefix(at + 1);
    p.authority = auth;
    p.has_authority = true;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  p.path = rest.substr(0, rest.find_first_of("?#"));
  return p;
}

}  // namespace

std::string encode_path_segment(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      percent(out, c);
  }
  return out;
}

bool addresses_neighbour(std::string_view value) noexcept {
  return value.empty() || value == "." || value == "..";
}

std::string neighbour_refusal(std::string_view name) {
  return fmt::format("{} must not be empty, \".\" or \"..\"", name);
}

SdkResult<std::string> path_segment(std::string_view name, std::string_view value) {
  if (addresses_neighbour(value)) return fail(SdkError::usage(neighbour_refusal(name)));
  return encode_path_segment(value);
}

SdkResult<std::string> path_segment(std::string_view value) {
  if (addresses_neighbour(value))
    return fail(SdkError::usage(fmt::format("invalid path segment \"{}\"", value)));
  return encode_path_segment(value);
}

std::string form_urlencode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      percent(out, c);
  }
  return out;
}

std::string encode_query(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Pairs keep their given order, and duplicate names are all written.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::string redact(std::string_view u) {
  Parts p = split(u);
  std::string out;
  if (!p.scheme.empty()) {
    out += p.scheme;
    out += ':';
  }
  if (p.has_authority) {
    out += "//";
    out += p.authority;
  }
  out += p.path;
  return out;
}

std::string origin(std::string_view u) {
  Parts p = split(u);
  // A URL like "mailto:a@b" has no authority and so no origin.
  if (!p.has_authority) return {};
  std::string scheme, auth;
  for (char c : p.scheme) scheme += lower(c);
  for (char c : p.authority) auth += lower(c);
  // Drop the scheme's default port; a bracketed IPv6 host keeps its colons.
  auto close = auth.rfind(']');
  auto colon = auth.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    std::string_view port = std::string_view(auth).substr(colon + 1);
    if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443"))
      auth.resize(colon);
  }
  return scheme + "://" + auth;
}

}  // namespace corvinthal::url
