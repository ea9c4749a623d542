/*
 * Parses URL text into Url following the WHATWG URL Standard, but with no base URL and with
 * ASCII-only hosts. parse trims the input and strips tabs and newlines. Parser::run then feeds
 * each byte, and finally kEof, to a state machine whose step may move the cursor back so the next
 * state re-reads a byte. Host text goes through host_parse, which picks the IPv6, opaque, IPv4 or
 * domain form. href writes a Url back out; parse_host and without_userinfo work on their own,
 * outside the parser.
 */
#include "sdk/core/http/whatwg_url.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace corvinthal::whatwg_url {

namespace {

// Negative, so it cannot collide with a byte read as unsigned char (0 to 255).
constexpr int kEof = -1;
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet : std::uint8_t { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 or above 0x7E are escaped in every set. Path adds to Query, and Userinfo adds
// to Path; the range "[" to "^" covers "[", "\", "]" and "^".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void encode_byte(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

void encode(std::string& out, std::string_view s, EncodeSet set) {
  for (unsigned char c : s) encode_byte(out, c, set);
}

// Only "%" followed by two hex digits is decoded: "a%2Fb" becomes "a/b", while "%zz" and a
// trailing "%4" stay as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Checked after percent-decoding, so a "%" that survives decoding, such as the one in "%zz", is
// refused in a domain.
bool forbidden_domain_byte(unsigned char c) {
  return forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Percent forms count in any case, so "%2E" is a single dot and ".%2e" a double dot.
bool single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// "C:" and "c|" both qualify; the normalized form needs the colon.
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return windows_drive_letter(s) && s[1] == ':';
}

// -- IPv4 ---------------------------------------------------------------------

// A number in decimal, octal ("0" prefix) or hex ("0x"); values beyond 2^32
// saturate, which every caller refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // "0x" alone leaves nothing to read and yields 0; "0" alone is read as decimal. Examples: "0x7F"
  // is 127, "010" is 8, and "08" fails because 8 is not an octal digit.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (radix == 16 && is_hex(c))
      d = static_cast<unsigned>(hex_value(c));
    else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix)
      d = static_cast<unsigned>(c - '0');
    else
      return std::nullopt;
    // Once v passes 2^40, later digits are dropped, so v cannot overflow 64 bits yet stays above
    // every limit parse_ipv4 accepts.
    if (v <= (std::uint64_t{1} << 40)) v = v * radix + d;
  }
  return v;
}

// Empty parts are kept: "a..b." gives "a", "", "b", "". The result always holds at least one part,
// so callers may take back().
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                   : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(std::string("invalid IPv4 address"));
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(std::string("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                     (address >> 8) & 255, address & 255);
}

// -- IPv6 ---------------------------------------------------------------------

Result<std::string, std::string> parse_ipv6(std::string_view s) {
  // `s` is the text between the brackets. compress records the piece index at which "::" was seen.
  const auto bad = [] { return fail(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  // A leading colon must be the first half of "::"; a lone ":x" fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    // A single colon after a piece is consumed further down, so a colon seen here is the second
    // half of "::", and only one "::" is allowed.
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth digit is neither ":" nor the end, so it is
    // rejected below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot means an embedded IPv4 tail. The hex digits just read are rewound and parsed again as
    // decimal, and that tail needs two free pieces, so piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return bad();
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          unsigned d = static_cast<unsigned>(at(p) - '0');
          // A leading zero followed by more digits, as in "01", is refused, and each octet must
          // stay at or below 255.
          if (!v4)
            v4 = d;
          else if (*v4 == 0)
            return bad();
          else
            v4 = *v4 * 10 + d;
          if (*v4 > 255) return bad();
          ++p;
        }
        // Octets fill a piece two at a time; after the second and fourth octet the next piece
        // begins.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1:2:", is refused.
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces written after "::" to the end of the address. For "1::2", compress is 2 and
  // "2" lands in piece 2 with piece left at 3; the single swap moves it to piece 7, giving
  // 1,0,0,0,0,0,0,2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 lets only runs of two or more zero pieces win, and the strict ">" keeps the
  // first of equally long runs. Pieces 1,0,0,2,0,0,0,3 choose the run at index 4 and print
  // "[1:0:0:2::3]".
  std::size_t run_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_len) {
      run_start = i;
      run_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (run_start && i == *run_start) {
      // At index 0 no earlier piece has written a colon, so both colons are added; otherwise the
      // previous piece's colon is already there. All zero pieces give "[::]".
      out += i == 0 ? "::" : ":";
      i += run_len - 1;
      continue;
    }
    // Lower-case hex with no leading zeros.
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// -- domains --------------------------------------------------------------------

// RFC 3492 decoding, only to tell a well-formed "xn--" label from a broken
// one; the decoded text is not kept.
bool punycode_decodes_to_non_ascii(std::string_view in) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::vector<std::uint32_t> output;
  auto delim = in.rfind('-');
  if (delim != std::string_view::npos) {
    // Everything before the last "-" is copied as basic code points; only the rest is decoded.
    for (std::size_t i = 0; i < delim; ++i) output.push_back(static_cast<unsigned char>(in[i]));
    in.remove_prefix(delim + 1);
  }
  std::uint32_t n = 128, bias = 72;
  std::uint64_t i = 0;
  // Recomputes bias from the delta just decoded; the first delta is damped by damp, later ones
  // only halved.
  const auto adapt = [&](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return static_cast<std::uint32_t>(k + (base - tmin + 1) * delta / (delta + skew));
  };
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= in.size()) return false;
      char c = lower(in[pos++]);
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z')
        digit = static_cast<std::uint32_t>(c - 'a');
      else if (is_digit(c))
        digit = static_cast<std::uint32_t>(c - '0' + 26);
      else
        return false;
      i += digit * w;
      // Caps i so later arithmetic cannot overflow once a label encodes an impossibly large value.
      if (i > 0x10FFFF * std::uint64_t{64}) return false;
      const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      // A digit below the threshold t ends this code point's variable-length number.
      if (digit < t) break;
      w *= base - t;
    }
    bias = adapt(i - old_i, output.size() + 1, old_i == 0);
    // i divided by the current length plus one advances the code point, and the remainder is its
    // insertion position.
    n += static_cast<std::uint32_t>(i / (output.size() + 1));
    i %= output.size() + 1;
    // Code points beyond the Unicode range, or in the surrogate range, make the label invalid.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), n);
    ++i;
  }
  // True only if some decoded code point is non-ASCII, so a label that decodes to plain ASCII is
  // refused as well.
  for (auto cp : output)
    if (cp >= 0x80) return true;
  return false;
}

// Any byte at 0x80 or above is refused. Other bytes are lower-cased, each "xn--" label must decode
// cleanly, and an empty result is refused last.
Result<std::string, std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  for (unsigned char c : domain) {
    if (c >= 0x80) return fail(std::string("international domain names are not supported"));
    out += lower(static_cast<char>(c));
  }
  for (auto label : split_dots(out))
    if (label.substr(0, 4) == "xn--" && !punycode_decodes_to_non_ascii(label.substr(4)))
      return fail(std::string("invalid international domain name"));
  if (out.empty()) return fail(std::string("empty host"));
  return out;
}

struct ParsedHost {
  std::string text;
  HostKind kind;
};

Result<ParsedHost, std::string> host_parse(std::string_view input, bool special) {
  // A bracketed host is IPv6; "[" alone fails because its last byte is not "]", and "[]" fails in
  // parse_ipv6 with no pieces.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2)
      return fail(std::string("invalid IPv6 address"));
    CVT_TRY_ASSIGN(auto v6, parse_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{std::move(v6), HostKind::Ipv6};
  }
  // Non-special schemes keep an opaque host: forbidden bytes are refused, and only control and
  // non-ASCII bytes are escaped.
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_byte(c)) return fail(std::string("invalid domain character"));
    std::string out;
    encode(out, input, EncodeSet::C0);
    return ParsedHost{std::move(out), out.empty() ? HostKind::Empty : HostKind::Opaque};
  }
  CVT_TRY_ASSIGN(auto ascii, domain_to_ascii(percent_decode(input)));
  for (unsigned char c : ascii)
    if (forbidden_domain_byte(c)) return fail(std::string("invalid domain character"));
  if (ends_in_number(ascii)) {
    CVT_TRY_ASSIGN(auto v4, parse_ipv4(ascii));
    return ParsedHost{std::move(v4), HostKind::Ipv4};
  }
  return ParsedHost{std::move(ascii), HostKind::Domain};
}

// -- the state machine -------------------------------------------------------

enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

class Parser {
 public:
  explicit Parser(std::string input) : s_(std::move(input)) {}

  // Once p_ reaches the end, each step sees kEof. A step that steps p_ back makes the loop run
  // again, so kEof can pass through several states before the loop stops.
  Result<Url, std::string> run() {
    const auto n = static_cast<std::ptrdiff_t>(s_.size());
    for (;;) {
      const int c = p_ < n ? static_cast<unsigned char>(s_[static_cast<std::size_t>(p_)]) : kEof;
      if (auto err = step(c)) return fail(std::move(*err));
      if (p_ >= n) break;
      ++p_;
    }
    return std::move(url_);
  }

 private:
  using Step = std::optional<std::string>;
  static Step error(const char* text) { return std::string(text); }

  // The text after the current byte, empty at or past the last byte.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < s_.size() ? std::string_view(s_).substr(next) : std::string_view{};
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  // A backslash ends a component only under special schemes.
  bool ends_component(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }

  // A file URL whose only segment is a drive letter such as "C:" keeps it, so ".." cannot climb
  // above the drive.
  void shorten_path() {
    auto& path = url_.path;
    if (url_.scheme == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  Step step(int c) {
    switch (state_) {
      case State::SchemeStart:
        // Anything but a letter first means no scheme, and the byte is re-read in NoScheme.
        if (is_alpha(c)) {
          buffer_ += lower(static_cast<char>(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --p_;
        }
        return {};

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          // "file" goes to its own states; other special schemes expect slashes. A non-special
          // scheme followed by "/" skips that slash into PathOrAuthority, and anything else, such
          // as "mailto:a@b", becomes an opaque path.
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining().substr(0, 1) == "/") {
            state_ = State::PathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path.emplace();
            state_ = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: p_ becomes -1, so the loop's increment restarts at byte 0 in
          // NoScheme.
          buffer_.clear();
          state_ = State::NoScheme;
          p_ = -1;
        }
        return {};

      case State::NoScheme:
        // Every input reaching this state fails, because no base URL exists to resolve against.
        return error("relative URL without a base");

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        // "//" is consumed here. Anything else is re-read by the next state, which skips any run
        // of "/" or "\", so "http:/x" and "http:\\x" both reach Authority.
        if (c == '/' && remaining().substr(0, 1) == "/")
          ++p_;
        else
          --p_;
        return {};

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return {};

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::Authority:
        if (c == '@') {
          // A later "@" belongs to the user-info, so "a@b@host" gives username "a%40b". The first
          // ":" splits username from password, and since password_token_seen_ persists, later
          // colons are escaped into the password.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (unsigned char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            encode_byte(password_token_seen_ ? url_.password : url_.username, b,
                        EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (ends_component(c)) {
          if (at_sign_seen_ && buffer_.empty()) return error("empty host");
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::Host:
        // A colon inside brackets is part of an IPv6 host such as "[::1]", not a port separator.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return error("empty host");
          if (auto e = set_host()) return e;
          state_ = State::Port;
        } else if (ends_component(c)) {
          --p_;
          // The terminator is re-read by PathStart; only special schemes require a non-empty host.
          if (special() && buffer_.empty()) return error("empty host");
          if (auto e = set_host()) return e;
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::Port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (ends_component(c)) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after every digit, so a long run of digits cannot overflow port.
              if (port > 65535) return error("invalid port number");
            }
            if (default_port(url_.scheme) == port)
              url_.port.reset();
            else
              url_.port = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
        } else {
          return error("invalid port number");
        }
        return {};

      case State::File:
        // File URLs always get an empty host first; "file:x" goes straight to its path with no
        // slashes.
        url_.scheme = "file";
        url_.host = std::string();
        url_.host_kind = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (windows_drive_letter(buffer_)) {
            // A drive letter, not a host: the path state takes the buffer.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host = std::string();
            url_.host_kind = HostKind::Empty;
            state_ = State::PathStart;
          } else {
            auto host = host_parse(buffer_, true);
            if (!host) return std::move(host).error();
            // The host "localhost" is stored as the empty host.
            if (host->text == "localhost") {
              url_.host = std::string();
              url_.host_kind = HostKind::Empty;
            } else {
              url_.host = std::move(host->text);
              url_.host_kind = host->kind;
            }
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        return {};

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path.emplace_back();
          } else if (single_dot(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            // A leading drive letter written "C|" in a file URL is stored as "C:".
            if (url_.scheme == "file" && url_.path.empty() && windows_drive_letter(buffer_))
              buffer_[1] = ':';
            url_.path.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query.emplace();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::Fragment;
          }
        } else {
          // Bytes are escaped as they arrive, and "%" is not in the Path set, so "%2e" reaches the
          // dot checks unchanged.
          encode_byte(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        return {};

      case State::OpaquePath:
        if (c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          // Only control and non-ASCII bytes are escaped here.
          encode_byte(*url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        return {};

      case State::Query:
        if (c == '#' || c == kEof) {
          // The query is buffered whole and escaped once at its end; special schemes also escape
          // the single quote.
          encode(*url_.query, buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer_.clear();
          if (c == '#') {
            url_.fragment.emplace();
            state_ = State::Fragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::Fragment:
        if (c != kEof) encode_byte(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        return {};
    }
    return {};
  }

  Step set_host() {
    auto host = host_parse(buffer_, special());
    if (!host) return std::move(host).error();
    url_.host = std::move(host->text);
    url_.host_kind = host->kind;
    buffer_.clear();
    return {};
  }

  std::string s_;
  // Signed so it can be stepped back to -1, and the loop's increment then returns it to 0.
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  // Set by the first "@" in the authority; a later "@" is then kept in the user-info as "%40".
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
};

// Every control byte and the space (0x00 to 0x20) counts as trimmable.
bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

// Only these five schemes have a default port; "file" and all others have none.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme); }

std::optional<std::string_view> Url::nonempty_host() const {
  if (!host || host->empty()) return std::nullopt;
  return std::string_view(*host);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  if (opaque_path) {
    out += *opaque_path;
  } else {
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url, std::string> parse(std::string_view input) {
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  return Parser(std::move(cleaned)).run();
}

Result<std::string, std::string> parse_host(std::string_view input, bool special) {
  // Special schemes refuse an empty host before any parsing; only the host's text is returned, not
  // its kind.
  if (special && input.empty()) return fail(std::string("empty host"));
  CVT_TRY_ASSIGN(auto host, host_parse(input, special));
  return std::move(host.text);
}

std::string without_userinfo(std::string_view text) {
  // The scheme, then the slashes that open an authority.
  std::size_t i = 0;
  while (i < text.size() && c0_or_space(text[i])) ++i;
  if (i >= text.size() || !is_alpha(text[i])) return std::string(text);
  std::size_t colon = i;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon >= text.size() || text[colon] != ':') return std::string(text);
  std::string scheme;
  for (std::size_t k = i; k < colon; ++k) scheme += lower(text[k]);
  const bool special = is_special_scheme(scheme);
  std::size_t start = colon + 1;
  const auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (start < text.size() && (slash(text[start]) || text[start] == '\t' ||
                                   text[start] == '\n' || text[start] == '\r'))
      ++start;
  } else if (text.substr(start, 2) == "//") {
    start += 2;
  } else {
    return std::string(text);
  }
  std::size_t end = start;
  while (end < text.size() && !slash(text[end]) && text[end] != '?' && text[end] != '#') ++end;
  const auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += text.substr(start + at + 1);
  return out;
}

}  // namespace corvinthal::whatwg_url
