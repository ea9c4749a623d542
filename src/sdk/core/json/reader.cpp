#include "sdk/core/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string.h>  // explicit_bzero

#include "sdk/core/json/text.hpp"
#include "sdk/core/json/writer.hpp"

namespace corvinthal::json {

// --- descriptions -------------------------------------------------------------

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::F64:
      break;
  }
  return fmt::format("floating point `{}`", format_f64(n.f));
}

std::string describe_string(std::string_view s) { return "string " + debug_quote(s); }

std::string one_of(const std::vector<std::string_view>& names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// --- scratch ------------------------------------------------------------------

ScratchBuffer::~ScratchBuffer() {
  if (data_) {
    explicit_bzero(data_, cap_);
    std::free(data_);
  }
}

void ScratchBuffer::grow(std::size_t need) {
  std::size_t cap = std::max<std::size_t>(need, cap_ ? cap_ * 2 : 64);
  char* d = static_cast<char*>(std::malloc(cap));
  if (!d) std::abort();
  if (size_) std::memcpy(d, data_, size_);
  if (data_) {
    explicit_bzero(data_, cap_);
    std::free(data_);
  }
  data_ = d;
  cap_ = cap;
}

void ScratchBuffer::append(const char* p, std::size_t n) {
  if (n == 0) return;
  if (size_ + n > cap_) grow(size_ + n);
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

void ScratchBuffer::wipe() noexcept {
  if (data_) explicit_bzero(data_, size_);
  size_ = 0;
}

// --- errors -------------------------------------------------------------------

std::vector<PathSegment> Reader::take_path() {
  std::vector<PathSegment> out(path_.rbegin(), path_.rend());
  path_.clear();
  return out;
}

bool Reader::error_at(const char* at, std::string msg) {
  failed_ = true;
  err_.message = std::move(msg);
  err_.line = 0;
  err_.column = 0;
  if (content_) return false;
  std::size_t line = 1;
  const char* line_start = base_;
  for (const char* q = base_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  err_.line = line;
  err_.column = static_cast<std::size_t>(at - line_start);
  return false;
}

bool Reader::fail_here(std::string msg) { return error_at(p_, std::move(msg)); }

bool Reader::fail_peek(std::string msg) {
  return error_at(p_ < end_ ? p_ + 1 : p_, std::move(msg));
}

bool Reader::fail_data(std::string msg) {
  failed_ = true;
  err_.message = std::move(msg);
  err_.line = 0;
  err_.column = 0;
  return false;
}

bool Reader::fail_invalid_type(std::string_view found, std::string_view expected) {
  return fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
}
bool Reader::fail_invalid_value(std::string_view found, std::string_view expected) {
  return fail_data(fmt::format("invalid value: {}, expected {}", found, expected));
}
bool Reader::fail_invalid_length(std::size_t n, std::string_view expected) {
  return fail_data(fmt::format("invalid length {}, expected {}", n, expected));
}
bool Reader::fail_missing_field(std::string_view name) {
  return fail_data(fmt::format("missing field `{}`", name));
}
bool Reader::fail_duplicate_field(std::string_view name) {
  return fail_data(fmt::format("duplicate field `{}`", name));
}
bool Reader::fail_unknown_field(std::string_view name,
                                const std::vector<std::string_view>& expected) {
  if (expected.empty()) return fail_data(fmt::format("unknown field `{}`, there are no fields", name));
  return fail_data(fmt::format("unknown field `{}`, expected {}", name, one_of(expected)));
}
bool Reader::fail_unknown_variant(std::string_view name,
                                  const std::vector<std::string_view>& expected) {
  if (expected.empty())
    return fail_data(fmt::format("unknown variant `{}`, there are no variants", name));
  return fail_data(fmt::format("unknown variant `{}`, expected {}", name, one_of(expected)));
}

void Reader::fix_position() {
  if (failed_ && err_.line == 0 && !content_) {
    std::string msg = std::move(err_.message);
    error_at(p_, std::move(msg));
  }
}

bool Reader::adopt(Reader& inner) {
  failed_ = true;
  err_ = inner.take_error();
  err_.line = 0;
  err_.column = 0;
  return false;
}

// --- tokens -------------------------------------------------------------------

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_++ != expected) return fail_here("expected ident");
  }
  return true;
}

namespace {

// Bytes that end a plain run inside a string: the quotation mark, the
// backslash and the control characters.
constexpr auto kStringStop = [] {
  struct Table {
    bool v[256] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = true;
  t.v['"'] = true;
  t.v['\\'] = true;
  return t;
}();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

bool Reader::parse_str(std::string_view& out) {
  const char* start = p_;
  bool copied = false;
  scratch_.clear();
  for (;;) {
    while (p_ < end_ && !kStringStop.v[static_cast<unsigned char>(*p_)]) ++p_;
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
      if (!valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      scratch_.append(start, static_cast<std::size_t>(p_ - start));
      copied = true;
      ++p_;
      if (!parse_escape()) return false;
      start = p_;
    } else {
      ++p_;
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
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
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

bool Reader::ignore_str() {
  for (;;) {
    while (p_ < end_ && !kStringStop.v[static_cast<unsigned char>(*p_)]) ++p_;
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
        if (decode_hex4(p_ - 4) < 0) return fail_here("invalid escape");
        break;
      default:
        return fail_here("invalid escape");
    }
  }
}

// --- numbers ------------------------------------------------------------------

namespace {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Reader::parse_number(Number& out) {
  bool positive = true;
  if (p_ < end_ && *p_ == '-') {
    positive = false;
    ++p_;
  }
  return parse_integer_after_sign(positive, out);
}

bool Reader::parse_integer_after_sign(bool positive, Number& out) {
  const char* start = positive ? p_ : p_ - 1;
  if (p_ == end_) return fail_here("EOF while parsing a value");
  char c = *p_++;
  std::uint64_t significand = 0;
  bool overflow = false;
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (p_ < end_ && is_digit(*p_)) {
      std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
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
    out.i = static_cast<std::int64_t>(0 - significand);
  }
  return true;
}

bool Reader::finish_float(const char* start, bool positive, Number& out) {
  double v = 0;
  auto res = std::from_chars(start, p_, v, std::chars_format::general);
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
      for (; q < p_; ++q) exp = std::min<long>(exp * 10 + (*q - '0'), 100000);
      if (neg) exp = -exp;
    }
    long magnitude = (mag > 0 ? mag : -lead_frac_zeros) + exp;
    if (seen_nonzero && magnitude > 0) return fail_here("number out of range");
    v = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc{} || std::isinf(v)) {
    return fail_here("number out of range");
  }
  out.kind = Number::Kind::F64;
  out.f = v;
  return true;
}

bool Reader::skip_number() {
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

// --- whole values -------------------------------------------------------------

bool Reader::skip_value() {
  // The kinds of the open containers; no depth limit applies to skipping.
  std::string frames;
  int enclosing = 0;
  for (;;) {
    int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    int frame = 0;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!skip_number()) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) frames.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        eat();
        frame = c;
        break;
      default:
        if (is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return fail_peek("expected value");
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames.empty()) {
      frame = static_cast<unsigned char>(frames.back());
      frames.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    for (;;) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        if (frames.empty()) return true;
        frame = static_cast<unsigned char>(frames.back());
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0)
        return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (frame == '{') {
      int d = peek_ws();
      if (d < 0) return fail_peek("EOF while parsing an object");
      if (d != '"') return fail_peek("key must be a string");
      eat();
      if (!ignore_str()) return false;
      d = peek_ws();
      if (d < 0) return fail_peek("EOF while parsing an object");
      if (d != ':') return fail_peek("expected `:`");
      eat();
    }
    enclosing = frame;
  }
}

namespace {

// What a generic value read produces: a Value, or nothing (scanning).
template <bool Build>
struct Out;
template <>
struct Out<true> {
  Value* v;
};
template <>
struct Out<false> {};

}  // namespace

// One body for building and for scanning: the checks must be the same.
template <bool Build>
static bool any_value(Reader& r, Value* out);

template <bool Build>
static bool any_value(Reader& r, Value* out) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  switch (c) {
    case 'n':
      r.eat();
      if (!r.parse_ident("ull")) return false;
      if constexpr (Build) *out = Value();
      return true;
    case 't':
      r.eat();
      if (!r.parse_ident("rue")) return false;
      if constexpr (Build) *out = Value(true);
      return true;
    case 'f':
      r.eat();
      if (!r.parse_ident("alse")) return false;
      if constexpr (Build) *out = Value(false);
      return true;
    case '"': {
      r.eat();
      std::string_view s;
      if (!r.parse_str(s)) return false;
      if constexpr (Build) *out = Value(s);
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      r.eat();
      Array items;
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        bool more = false;
        if (!r.next_element(first, more)) return false;
        if (!more) break;
        Value item;
        if (!any_value<Build>(r, &item)) {
          r.push_path(PathSegment::element(i));
          return false;
        }
        if constexpr (Build) items.push_back(std::move(item));
      }
      r.leave();
      if (!r.end_seq(true)) return false;
      if constexpr (Build) *out = Value(std::move(items));
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.eat();
      Object entries;
      bool first = true;
      for (;;) {
        bool more = false;
        std::string_view k;
        if (!r.next_key(first, more, k)) {
          r.push_path(PathSegment::unknown());
          return false;
        }
        if (!more) break;
        std::string key(k);
        Value item;
        if (!r.parse_colon() || !any_value<Build>(r, &item)) {
          r.push_path(PathSegment::field(std::move(key)));
          return false;
        }
        if constexpr (Build) entries.insert_or_assign(std::move(key), std::move(item));
      }
      r.leave();
      if (!r.end_map(true)) return false;
      if constexpr (Build) *out = Value(std::move(entries));
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!r.parse_number(n)) return false;
        if constexpr (Build) {
          switch (n.kind) {
            case Number::Kind::U64:
              *out = Value(static_cast<unsigned long long>(n.u));
              break;
            case Number::Kind::I64:
              *out = Value(static_cast<long long>(n.i));
              break;
            case Number::Kind::F64:
              *out = Value(n.f);
              break;
          }
        }
        return true;
      }
      return r.fail_peek("expected value");
  }
}

bool Reader::scan_value() { return any_value<false>(*this, nullptr); }
bool Reader::parse_value(Value& out) { return any_value<true>(*this, &out); }

bool Reader::finish() {
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

// --- containers ---------------------------------------------------------------

bool Reader::enter() {
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

bool Reader::next_element(bool& first, bool& more) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a list");
  if (c == ']') {
    more = false;
    return true;
  }
  if (first) {
    first = false;
    more = true;
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `]`");
  eat();
  int d = peek_ws();
  if (d == ']') return fail_peek("trailing comma");
  if (d < 0) return fail_peek("EOF while parsing a value");
  more = true;
  return true;
}

bool Reader::next_key(bool& first, bool& more, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return fail_peek("expected `,` or `}`");
  }
  if (c == '"') {
    eat();
    more = true;
    return parse_str(key);
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool Reader::parse_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool Reader::end_seq(bool visitor_ok) {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return visitor_ok;
  }
  if (c == ',') {
    eat();
    int d = peek_ws();
    if (!visitor_ok) return false;
    return fail_peek(d == ']' ? "trailing comma" : "trailing characters");
  }
  if (!visitor_ok) return false;
  if (c < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

bool Reader::end_map(bool visitor_ok) {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return visitor_ok;
  }
  if (!visitor_ok) return false;
  if (c == ',') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

// --- typed values -------------------------------------------------------------

bool Reader::invalid_type_here(std::string_view expected, bool redact) {
  int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = redact ? "a boolean" : "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = redact ? "a boolean" : "boolean `false`";
      break;
    case '"': {
      eat();
      std::string_view s;
      if (!parse_str(s)) return false;
      found = redact ? "a string" : describe_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        found = redact ? (n.kind == Number::Kind::F64 ? "floating point" : "integer")
                       : describe_number(n);
        break;
      }
      return fail_peek("expected value");
  }
  fail_invalid_type(found, expected);
  fix_position();
  return false;
}

bool Reader::try_null(bool& was_null) {
  was_null = false;
  if (peek_ws() != 'n') return true;
  eat();
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

bool Reader::read_bool(bool& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 't') {
    eat();
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_here("a boolean");
}

bool Reader::read_str(std::string_view& out, std::string_view expected, bool redact) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == '"') {
    eat();
    return parse_str(out);
  }
  return invalid_type_here(expected, redact);
}

bool Reader::read_number(Number& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == '-' || is_digit(c)) return parse_number(out);
  return invalid_type_here(expected);
}

bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= max) {
        out = n.u;
        return true;
      }
      fail_invalid_value(describe_number(n), expected);
      break;
    case Number::Kind::I64:
      fail_invalid_value(describe_number(n), expected);
      break;
    case Number::Kind::F64:
      fail_invalid_type(describe_number(n), expected);
      break;
  }
  fix_position();
  return false;
}

bool Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.u);
        return true;
      }
      fail_invalid_value(describe_number(n), expected);
      break;
    case Number::Kind::I64:
      if (n.i >= min && n.i <= max) {
        out = n.i;
        return true;
      }
      fail_invalid_value(describe_number(n), expected);
      break;
    case Number::Kind::F64:
      fail_invalid_type(describe_number(n), expected);
      break;
  }
  fix_position();
  return false;
}

bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::I64:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::F64:
      out = n.f;
      break;
  }
  return true;
}

// --- entry point ----------------------------------------------------------------

Result<Value, JsonError> parse(std::string_view text, Mode mode) {
  Reader r(text);
  Value v;
  if (!r.parse_value(v) || (mode == Mode::Strict && !r.finish())) return fail(r.take_error());
  return v;
}

}  // namespace corvinthal::json
