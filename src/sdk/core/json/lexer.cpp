// The lexical part of the reader: literals, strings with their escapes and
// UTF-8 check, numbers, and the skipper's lighter variants of both.

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sdk/core/json/reader.hpp"
#include "sdk/core/json/scan.hpp"
#include "sdk/core/json/text.hpp"

namespace corvinthal::json {

using detail::is_digit;

// --- tokens -------------------------------------------------------------------

bool Reader::parse_ident(std::string_view rest) {
  // Each expected byte is compared and consumed even on a mismatch, so a wrong literal such as
  // "nul" followed by "x" fails with the position just past the offending byte.
  for (char expected : rest) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_++ != expected) return fail_here("expected ident");
  }
  return true;
}

namespace {

// Returns -1 for anything that is not a hex digit; decode_hex4 passes that on so an escape with a
// bad digit is refused as a whole.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the code point as 1 to 4 UTF-8 bytes by range; for example U+00E9 becomes 0xC3 0xA9 (0xC0
// | 0xE9>>6, 0x80 | 0xE9&0x3F). parse_escape never hands it a lone surrogate.
void push_utf8(ScratchBuffer& out, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

}  // namespace

// Moves p_ to the next byte find_stop stops at and reports whether the skipped run held any byte
// outside ASCII; parse_str treats any stop other than a quote or backslash as a control character.
bool Reader::skip_plain() noexcept {
  bool non_ascii = false;
  p_ = detail::find_stop(p_, end_, non_ascii);
  return non_ascii;
}

// Without escapes the result is a view straight into the input; after the first escape every run
// is copied into scratch_ and the result views scratch_, so it stays valid only until scratch_ is
// next cleared.
bool Reader::parse_str(std::string_view& out) {
  const char* start = p_;
  bool copied = false;
  // Text decoded from escapes is whole UTF-8 already: only runs holding
  // other than ASCII need the check.
  bool non_ascii = false;
  // Cleared first so the bytes of a previously read string never prefix this one.
  scratch_.clear();
  for (;;) {
    non_ascii |= skip_plain();
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char c = *p_;
    if (c == '"') {
      if (!copied) {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      } else {
        scratch_.append(start, static_cast<std::size_t>(p_ - start));
        out = scratch_.view();
      }
      ++p_;
      // The UTF-8 check runs after the closing quote is consumed, so its error is placed after the
      // string.
      if (non_ascii && !valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      // The plain run before the backslash is flushed first so the decoded character lands after
      // it in order.
      scratch_.append(start, static_cast<std::size_t>(p_ - start));
      copied = true;
      ++p_;
      if (!parse_escape()) return false;
      start = p_;
    } else {
      ++p_;
      // Steps over the control byte so the error position points just past it.
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

namespace {

// Four hex digits at p (the caller checked there are four).
int decode_hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// p_ is just past the backslash; simple escapes append one byte, and only "u" goes on to the hex
// handling below.
bool Reader::parse_escape() {
  if (p_ == end_) return fail_here("EOF while parsing a string");
  char ch = *p_++;
  switch (ch) {
    case '"':
      scratch_.push_back('"');
      return true;
    case '\\':
      scratch_.push_back('\\');
      return true;
    case '/':
      scratch_.push_back('/');
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  auto hex = [this](int& v) {
    // With fewer than four bytes left, p_ jumps to the end so the EOF error is placed there.
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_here("EOF while parsing a string");
    }
    v = decode_hex4(p_);
    p_ += 4;
    if (v < 0) return fail_here("invalid escape");
    return true;
  };
  int n = 0;
  if (!hex(n)) return false;
  // A low surrogate (DC00 to DFFF) with no high surrogate before it is refused.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Any other value outside the high-surrogate range D800 to DBFF is a whole code point by itself.
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch_, static_cast<std::uint32_t>(n));
    return true;
  }
  for (char want : {'\\', 'u'}) {
    if (p_ == end_) return fail_here("EOF while parsing a string");
    if (*p_++ != want) return fail_here("unexpected end of hex escape");
  }
  int n2 = 0;
  if (!hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  std::uint32_t cp =
      ((static_cast<std::uint32_t>(n - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) +
      0x10000;
  push_utf8(scratch_, cp);
  return true;
}

// The same grammar as parse_str without copying, decoding, UTF-8 checking or surrogate pairing;
// used where the string's text is not needed.
bool Reader::ignore_str() {
  for (;;) {
    skip_plain();
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\')
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (end_ - p_ < 4) {
          p_ = end_;
          return fail_here("EOF while parsing a string");
        }
        p_ += 4;
        // p_ moves past the four digits before the check, so a bad digit is reported at the same
        // place parse_escape reports it.
        if (decode_hex4(p_ - 4) < 0) return fail_here("invalid escape");
        break;
      default:
        return fail_here("invalid escape");
    }
  }
}

// --- numbers ------------------------------------------------------------------

bool Reader::parse_number(Number& out) {
  bool positive = true;
  if (p_ < end_ && *p_ == '-') {
    positive = false;
    ++p_;
  }
  return parse_integer_after_sign(positive, out);
}

bool Reader::parse_integer_after_sign(bool positive, Number& out) {
  // start keeps the minus sign so finish_float can hand the whole text to from_chars.
  const char* start = positive ? p_ : p_ - 1;
  if (p_ == end_) return fail_here("EOF while parsing a value");
  char c = *p_++;
  std::uint64_t significand = 0;
  bool overflow = false;
  // A zero may not be followed by another digit: "01" is refused at the second digit.
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (p_ < end_ && is_digit(*p_)) {
      std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests significand * 10 + d > UINT64_MAX without overflowing; once exceeded, digits are
      // still consumed and the number becomes a float, so 18446744073709551616 (2^64) is read as a
      // double.
      if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      ++p_;
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    // A dot must have at least one digit after it: "1." and "1.e5" are refused.
    if (p_ == digits) {
      if (p_ < end_) return fail_peek("invalid number");
      return fail_peek("EOF while parsing a value");
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (!is_digit(*p_++)) return fail_here("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (is_float) return finish_float(start, positive, out);
  if (positive) {
    out.kind = Number::Kind::U64;
    out.u = significand;
  } else if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
    // -0 and magnitudes past the signed range are floats
    out.kind = Number::Kind::F64;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::I64;
    // The largest magnitude allowed is 2^63; for -9223372036854775808 the unsigned negation wraps
    // to 2^63, which the cast turns into INT64_MIN.
    out.i = static_cast<std::int64_t>(0 - significand);
  }
  return true;
}

bool Reader::finish_float(const char* start, bool positive, Number& out) {
  double v = 0;
  // General format accepts both fixed and exponent forms; the text was already checked against the
  // JSON grammar above.
  auto res = std::from_chars(start, p_, v, std::chars_format::general);
  // from_chars reports overflow and underflow alike as out of range, so the decimal magnitude
  // decides: a huge value is an error, a tiny one becomes zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    const char* q = positive ? start : start + 1;
    long mag = 0;
    bool seen_nonzero = false;
    long lead_frac_zeros = 0;
    for (; q < p_ && is_digit(*q); ++q) {
      if (*q != '0') seen_nonzero = true;
      if (seen_nonzero) ++mag;
    }
    if (q < p_ && *q == '.') {
      for (++q; q < p_ && is_digit(*q); ++q) {
        if (!seen_nonzero) {
          if (*q != '0')
            seen_nonzero = true;
          else
            ++lead_frac_zeros;
        }
      }
    }
    long exp = 0;
    if (q < p_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      // The exponent is capped at 100000 so a very long run of exponent digits cannot overflow the
      // long.
      for (; q < p_; ++q) exp = std::min<long>(exp * 10 + (*q - '0'), 100000);
      if (neg) exp = -exp;
    }
    // Integer digits count from the first nonzero one, otherwise leading fractional zeros count
    // negative: "1e400" gives 1+400 (error), "0.00001e400" gives -4+400 (error), "1e-400" gives
    // 1-400 (zero).
    long magnitude = (mag > 0 ? mag : -lead_frac_zeros) + exp;
    if (seen_nonzero && magnitude > 0) return fail_here("number out of range");
    // An underflow keeps the sign of the text, so "-1e-400" reads as -0.0.
    v = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc{} || std::isinf(v)) {
    return fail_here("number out of range");
  }
  out.kind = Number::Kind::F64;
  out.f = v;
  return true;
}

// Checks the number grammar as parse_integer_after_sign does, from the first digit on, without
// building a value or checking its range.
bool Reader::skip_number() {
  // At the end of input c is a NUL byte and falls through to "invalid number".
  char c = p_ < end_ ? *p_ : '\0';
  if (p_ < end_) ++p_;
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return fail_here("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) return fail_peek("invalid number");
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    char d = p_ < end_ ? *p_ : '\0';
    if (p_ < end_) ++p_;
    if (!is_digit(d)) return fail_here("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

}  // namespace corvinthal::json
