#include "sdk/sandboxes/proxy_url_defaults.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "sdk/core/utf8.hpp"

namespace corvinthal::sandboxes {

namespace {

// A minimal reading of the URL standard: enough to find and serialise the
// host of an absolute URL and to write the URL back after the host changed.
// Left out: internationalised domain names (a non-ASCII host is refused),
// IPv6 validation (a bracketed host is kept as written, lower-cased), and
// "file" URLs beyond "their host is never a name". The shared URL parser of
// the client core should take its place when it exists.
struct ParsedUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool special = false;
};

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = to_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return any(" \"<>`");
    case EncodeSet::Query:
      return any(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::Path:
      return any(" \"#<>?`{}");
    case EncodeSet::Userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far beyond any valid address
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && to_lower(last[1]) == 'x';
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    std::string out;
    for (char c : input) out += to_lower(c);
    return out;
  }
  constexpr std::string_view kForbiddenHost = std::string_view(" #/:<>?@[\\]^|\0", 15);
  if (!special) {
    for (char c : input)
      if (kForbiddenHost.find(c) != std::string_view::npos) return std::nullopt;
    return encode(input, EncodeSet::C0);
  }
  const std::string decoded = percent_decode(input);
  if (decoded.empty()) return std::nullopt;
  std::string ascii;
  for (unsigned char c : decoded) {
    if (c >= 0x80) return std::nullopt;  // would need IDNA
    if (c < 0x20 || c == 0x7F || c == '%' || kForbiddenHost.find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
    ascii += to_lower(static_cast<char>(c));
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += to_lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string normalize_path(std::string_view path, bool special) {
  std::string p(path);
  if (special)
    for (char& c : p)
      if (c == '\\') c = '/';
  if (p.empty()) return special ? "/" : "";
  if (p.front() != '/') return encode(p, EncodeSet::Path);  // only non-special paths get here
  std::vector<std::string> segments;
  std::string_view rest(p);
  rest.remove_prefix(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, EncodeSet::Path));
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::optional<ParsedUrl> parse_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  ParsedUrl url;
  std::size_t i = 0;
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.'))
    url.scheme += to_lower(text[i++]);
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  std::string_view rest = std::string_view(text).substr(i + 1);
  url.special = is_special(url.scheme);

  if (url.scheme == "file") {
    url.host = "";  // a file URL never names a host by domain here
    return url;
  }

  bool has_authority = false;
  if (url.special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    const std::size_t end = rest.find_first_of(url.special ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      url.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::nullopt;
    }
    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    std::size_t colon = std::string_view::npos;
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return std::nullopt;
        colon = close + 1;
      }
    } else {
      colon = authority.find(':');
    }
    if (colon != std::string_view::npos) {
      host_text = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (url.special && host_text.empty()) return std::nullopt;
    auto host = parse_host(host_text, url.special);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    if (has_port && !port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) url.port = static_cast<std::uint16_t>(port);
    }
  }

  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }
  url.path = url.host ? normalize_path(rest, url.special) : encode(rest, EncodeSet::C0);
  return url;
}

std::string serialize(const ParsedUrl& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) {
        out += ':';
        out += url.password;
      }
      out += '@';
    }
    out += *url.host;
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  }
  out += url.path;
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (url.fragment) {
    out += '#';
    out += *url.fragment;
  }
  return out;
}

bool host_is_local(const std::optional<std::string>& host) {
  return host && (*host == "localhost" || *host == "127.0.0.1");
}

}  // namespace

bool is_local_api_host(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && host_is_local(parsed->host);
}

std::string derive_default_proxy_url(std::string_view api_url) {
  auto parsed = parse_url(api_url);
  if (parsed && host_is_local(parsed->host)) return std::string(api_url);
  if (!parsed || !parsed->host || parsed->host->size() < 4 || parsed->host->compare(0, 4, "api.") != 0)
    return std::string(kDefaultSandboxEndpoint);
  auto host = parse_host("sandbox." + parsed->host->substr(4), parsed->special);
  if (!host) return std::string(kDefaultSandboxEndpoint);
  parsed->host = std::move(*host);
  std::string out = serialize(*parsed);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

SdkResult<std::string> select_sandbox_proxy_url(const std::optional<std::string>& first,
                                                const std::optional<std::string>& second) {
  for (const auto* candidate : {&first, &second}) {
    if (!*candidate) continue;
    const std::string_view trimmed = utf8::trim(**candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fail(SdkError::client("server response did not include sandbox_url; refusing to derive a proxy URL"));
}

}  // namespace corvinthal::sandboxes
