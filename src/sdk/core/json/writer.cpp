/*
 * Turns scalars, strings and generic Values into JSON text by appending to a caller's string.
 * Strings are escaped through one 256-entry table that also gives their exact escaped size, which
 * the masked writer reuses. Doubles go through std::to_chars's shortest scientific form, which
 * format_finite re-lays as plain decimal or exponent text. Values are written recursively, either
 * compact or indented.
 */
#include "sdk/core/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "sdk/core/json/scan.hpp"

namespace corvinthal::json {

namespace {

// 0: the byte stands as it is; otherwise the letter of its short escape, or
// 'u' for the six-character form.
constexpr auto kEscape = [] {
  struct Table {
    char v[256] = {};
  } t;
  // Every control byte below 0x20 first gets the six-character form; the five with short escapes
  // are then overwritten.
  for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
  t.v['\b'] = 'b';
  t.v['\t'] = 't';
  t.v['\n'] = 'n';
  t.v['\f'] = 'f';
  t.v['\r'] = 'r';
  t.v['"'] = '"';
  t.v['\\'] = '\\';
  return t;
}();

// Lays the shortest round-trip digits out the way the writers want: plain
// decimals for moderate exponents, d.ddde±x outside them.
std::size_t format_finite(double v, char* out) {
  char* o = out;
  // Taking the sign from signbit rather than v < 0 makes -0.0 come out as "-0.0".
  if (std::signbit(v)) {
    *o++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o - out) + 3;
  }
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  // sci is "d[.ddd]e±xx"
  char digits[20];
  int len = 0;
  const char* p = sci;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[len++] = *p;
  ++p;  // 'e'
  int exp10 = 0;
  bool neg_exp = *p == '-';
  ++p;  // sign
  for (; p < res.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (neg_exp) exp10 = -exp10;
  // For 123.45, to_chars gives "1.2345e+02": digits "12345", len 5, exp10 2, so kk = 3 and k = -2,
  // and the second branch writes "123.45".
  int kk = exp10 + 1;  // position of the decimal point
  int k = kk - len;    // exponent of the last digit
  // 2.0 gives digits "2", kk 1 and k 0, so this branch writes "2.0"; 1e20 has kk 21 and falls
  // through to the exponent form "1e20".
  if (0 <= k && kk <= 16) {
    std::memcpy(o, digits, len);
    o += len;
    for (int i = len; i < kk; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (0 < kk && kk <= 16) {
    std::memcpy(o, digits, kk);
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, len - kk);
    o += len - kk;
  } else if (-5 < kk && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // 0.0001 gives kk = -3, so three zeros follow "0." before the digit 1, making "0.0001"; 1.5e-7
    // has kk = -6 and takes the exponent form.
    for (int i = kk; i < 0; ++i) *o++ = '0';
    std::memcpy(o, digits, len);
    o += len;
  } else {
    *o++ = digits[0];
    if (len > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, len - 1);
      o += len - 1;
    }
    *o++ = 'e';
    // kk - 1 is exp10 again, written with no plus sign or leading zeros, as in "1.5e-7".
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

// Bytes needing no escape are copied in runs: at each stop the run before it is flushed, then its
// escape is written and the run restarts just after it.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  bool non_ascii = false;  // not needed here
  for (;; ++p) {
    p = detail::find_stop(p, end, non_ascii);
    if (p == end) break;
    const char e = kEscape.v[static_cast<unsigned char>(*p)];
    out.append(run, p);
    if (e == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(*p);
      char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', e};
      out.append(buf, 2);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

std::size_t string_size(std::string_view s) noexcept {
  std::size_t n = s.size() + 2;
  for (char c : s) {
    char e = kEscape.v[static_cast<unsigned char>(c)];
    if (e) n += e == 'u' ? 5 : 1;
  }
  return n;
}

void write_masked_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Two quotes plus string_size - 2 asterisks give exactly the length write_string would produce.
  out.append(string_size(s) - 2, '*');
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    write_null(out);
    return;
  }
  char buf[40];
  out.append(buf, format_finite(v, buf));
}

std::string format_f64(double v) {
  // Error texts name NaN and infinities outright, where write_f64 has to fall back to null.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[40];
  return std::string(buf, format_finite(v, buf));
}

void write_bool(std::string& out, bool v) {
  if (v)
    out.append("true", 4);
  else
    out.append("false", 5);
}

namespace {

// Compact when `indent` is 0; otherwise one member or element per line,
// `indent` spaces per level and ": " after keys. Empty containers stay
// "[]" and "{}".
void write_value_at(std::string& out, const Value& v, std::size_t indent, std::size_t depth) {
  // Indents by nesting level; in compact mode it writes nothing at all.
  const auto line_break = [&](std::size_t level) {
    if (indent == 0) return;
    out.push_back('\n');
    out.append(indent * level, ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Null:
      write_null(out);
      break;
    case Value::Kind::Bool:
      write_bool(out, v.as_bool());
      break;
    case Value::Kind::Int:
      write_i64(out, v.as_i64());
      break;
    case Value::Kind::UInt:
      write_u64(out, v.as_u64());
      break;
    case Value::Kind::Float:
      write_f64(out, v.as_f64());
      break;
    case Value::Kind::String:
      write_string(out, v.as_string());
      break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        line_break(depth + 1);
        write_value_at(out, e, indent, depth + 1);
      }
      // Only a container that had at least one item gets a break before its closing bracket, which
      // keeps empty ones as "[]" and "{}".
      if (!first) line_break(depth);
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        line_break(depth + 1);
        write_string(out, k);
        out.push_back(':');
        if (indent != 0) out.push_back(' ');
        write_value_at(out, e, indent, depth + 1);
      }
      if (!first) line_break(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void write_value(std::string& out, const Value& v) { write_value_at(out, v, 0, 0); }

std::string write_indented(const Value& v, std::size_t indent) {
  std::string out;
  write_value_at(out, v, indent, 0);
  return out;
}

std::string write(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace corvinthal::json
