/*
 * A single-pass JSON reader that reads tokens, containers and typed scalars from a byte buffer and
 * reports errors in the message formats of the description helpers. Every step returns false on
 * failure and records the error in the reader: syntax errors get a line and column at once, while
 * data errors stay unplaced until fix_position or an enclosing reader gives them one. Containers
 * are read through enter/next_element or next_key/parse_colon/end_seq or end_map/leave, and while
 * an error unwinds, each level adds its own path segment. skip_value, scan_value and parse_value
 * each step over a whole value. The thread-local ReadRules decide whether skipped values count
 * towards the nesting limit.
 */
#include "sdk/core/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string.h>  // explicit_bzero

#include "sdk/core/json/codec.hpp"
#include "sdk/core/json/read_rules.hpp"
#include "sdk/core/json/scan.hpp"
#include "sdk/core/json/text.hpp"
#include "sdk/core/json/types.hpp"
#include "sdk/core/json/writer.hpp"

namespace corvinthal::json {

using detail::is_digit;

// --- descriptions -------------------------------------------------------------

std::string describe_number(const Number& n) {
  // U64 and I64 print as integers; F64 leaves the switch and is formatted as floating point below.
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

// Examples: {} gives "", {"a"} gives "`a`", {"a","b"} gives "`a` or `b`", and {"a","b","c"} gives
// "one of `a`, `b`, `c`".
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
  // The whole capacity is zeroed, not just size_, because earlier contents that were later cleared
  // may still sit past the current size.
  if (data_) {
    explicit_bzero(data_, cap_);
    detail::secret_released(data_, cap_);
    std::free(data_);
  }
}

void ScratchBuffer::grow(std::size_t need) {
  // Capacity doubles, starting at 64, unless the request is larger. Examples: cap_ 0 with need 10
  // gives 64; cap_ 64 with need 100 gives 128; cap_ 64 with need 300 gives 300.
  std::size_t cap = std::max<std::size_t>(need, cap_ ? cap_ * 2 : 64);
  char* d = static_cast<char*>(std::malloc(cap));
  // Allocation failure ends the process, so callers never see a null data_ after grow.
  if (!d) std::abort();
  // Only the used bytes are carried over, and the old block is zeroed across its full capacity
  // before it is freed.
  if (size_) std::memcpy(d, data_, size_);
  if (data_) {
    explicit_bzero(data_, cap_);
    detail::secret_released(data_, cap_);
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
  // Only the used part is zeroed and the block is kept for reuse; the destructor zeroes the rest.
  if (data_) explicit_bzero(data_, size_);
  size_ = 0;
}

// --- errors -------------------------------------------------------------------

std::vector<PathSegment> Reader::take_path() {
  // path_ is filled innermost first while an error unwinds, so reversing it gives outermost first.
  // The path is then emptied.
  std::vector<PathSegment> out(path_.rbegin(), path_.rend());
  path_.clear();
  return out;
}

// Records the message and, unless the reader is in content mode, places it by counting newlines
// from base_ up to at. Example: with "a\nbc" and at pointing to 'c', line is 2 and column is 1.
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
  // With no expected names, the message says there are none instead of giving an empty list.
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
  // Only an unplaced error is placed, and never in content mode. An error that is already placed
  // keeps its first position.
  if (failed_ && err_.line == 0 && !content_) {
    std::string msg = std::move(err_.message);
    error_at(p_, std::move(msg));
  }
}

// Takes the inner reader's error but clears its place, so this reader's fix_position can set it
// here. The inner reader tracks no path, so none is taken.
bool Reader::adopt(Reader& inner) {
  failed_ = true;
  err_ = inner.take_error();
  err_.line = 0;
  err_.column = 0;
  return false;
}

// --- rules ---------------------------------------------------------------------

namespace detail {
namespace {
// Starts with both rules off, so each thread reads with the plain rules until a ReadRulesScope
// changes them.
thread_local ReadRules t_read_rules;
}  // namespace

const ReadRules& read_rules() noexcept { return t_read_rules; }

// Hands back the rules it replaces, which lets ReadRulesScope restore them when it is destroyed.
// Nested scopes unwind in reverse order.
ReadRules exchange_read_rules(const ReadRules& next) noexcept {
  const ReadRules previous = t_read_rules;
  t_read_rules = next;
  return previous;
}
}  // namespace detail

// --- whole values -------------------------------------------------------------

bool Reader::skip_value() {
  // The kinds of the open containers, kept here rather than on the stack:
  // the limit, when the rules set one, counts them.
  std::string frames;
  // enclosing is the kind of the innermost open container whose next value is being read, or 0 at
  // top level; frames holds the kinds of the containers outside it. Together they replace
  // recursion, and remaining_depth_ is never changed here.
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
        // The minus sign is consumed here, while a leading digit is left for skip_number.
        eat();
        if (!skip_number()) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        // The open count is frames plus enclosing. Example: from a fresh reader at 128, opening
        // succeeds while 126 containers are open and fails at 127, which is the same limit enter()
        // applies.
        if (detail::read_rules().limit_skipped_depth &&
            remaining_depth_ - static_cast<int>(frames.size() + (enclosing ? 1 : 0)) <= 1)
          return fail_peek("recursion limit exceeded");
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
    // A container that was just opened has had no value yet, so a comma is not allowed before its
    // first member.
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
    // Reads separators and closings: a comma moves on to the next member, and a matching bracket
    // closes a level and resumes the parent, which accepts a comma next. Anything else is an error
    // unless the container was just opened, in which case its first value follows.
    for (;;) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        // The outermost container was never pushed onto frames, so closing it finishes the value.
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
    // An object member starts with a string key and a colon, which are checked here; the loop then
    // reads its value with '{' as the enclosing kind.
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

// When Build is false, out is null and every write to it is compiled out, but the syntax and depth
// checks stay the same.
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
      // The depth check runs before the bracket is eaten, so a depth error is placed just past the
      // bracket.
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
          // The element index is added after the inner failure returns, so the path grows from the
          // innermost level outwards.
          r.push_path(PathSegment::element(i));
          return false;
        }
        if constexpr (Build) items.push_back(std::move(item));
      }
      // Depth is given back before the closing is checked, whether or not end_seq then fails.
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
          // A key that cannot be read has no name yet, so an unknown segment stands in its place.
          r.push_path(PathSegment::unknown());
          return false;
        }
        if (!more) break;
        // Scanning keeps the key only when the value's strings could
        // overwrite it (an escaped key lives in the scratch space).
        std::string key;
        if (Build || !detail::stable_key(r, k)) key.assign(k);
        // When the key was not copied, the borrowed view is still valid, because nothing has been
        // read since.
        std::string_view name = key.empty() ? k : std::string_view(key);
        Value item;
        if (!r.parse_colon() || !any_value<Build>(r, &item)) {
          r.push_path(PathSegment::field(std::string(name)));
          return false;
        }
        // For duplicate keys, the later value replaces the earlier one.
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
  // Only Strict mode calls this. A value followed by anything other than white space is rejected.
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

// --- containers ---------------------------------------------------------------

bool Reader::enter() {
  // Example: a fresh reader allows 127 nested enters, and the 128th brings the count to 0 and
  // fails.
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

bool Reader::next_element(bool& first, bool& more) {
  int c = peek_ws();
  // If the input ends before the list is closed, this is reported before looking for ']'.
  if (c < 0) return fail_peek("EOF while parsing a list");
  if (c == ']') {
    more = false;
    return true;
  }
  // The first element needs no comma. A comma here is left for the value reader, which then
  // reports "expected value".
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
  // After the first member, a comma must come before each key.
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

// A comma means the visitor stopped while elements remained. The result is "trailing comma" if ']'
// follows, and "trailing characters" otherwise.
bool Reader::end_seq(bool visitor_ok) {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return visitor_ok;
  }
  if (c == ',') {
    eat();
    int d = peek_ws();
    // The comma is consumed even when the visitor failed, but the visitor's own error is kept.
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
  // Unlike end_seq, the comma is not eaten.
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
  // Its false result is not used; fix_position then places the error after the described scalar.
  fail_invalid_type(found, expected);
  fix_position();
  return false;
}

bool Reader::try_null(bool& was_null) {
  was_null = false;
  // Anything that does not start with 'n' is left unconsumed, including end of input, and was_null
  // stays false.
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
    // out is set before the rest of the word is checked, so it is written even when parse_ident
    // fails.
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

namespace {
// A number that does not fit the integer asked for: a whole number out of
// range is a bad value, a fraction a bad type.
bool reject_integer(Reader& r, const Number& n, std::string_view expected) {
  // Example: for a u8 with max 255, "300" gives "invalid value: integer `300`", while "1.5" gives
  // "invalid type: floating point `1.5`".
  if (n.kind == Number::Kind::F64)
    r.fail_invalid_type(describe_number(n), expected);
  else
    r.fail_invalid_value(describe_number(n), expected);
  r.fix_position();
  return false;
}
}  // namespace

bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  // Negative integers arrive as I64, so they always fail here and are reported as invalid values.
  if (n.kind == Number::Kind::U64 && n.u <= max) {
    out = n.u;
    return true;
  }
  return reject_integer(*this, n, expected);
}

bool Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  // Non-negative integers always arrive as U64, so this branch covers every value from 0 up to
  // max.
  if (n.kind == Number::Kind::U64 && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  // Example: with min -128 and max 127, -129 is I64 and below min, so it is rejected as an invalid
  // value.
  if (n.kind == Number::Kind::I64 && n.i >= min && n.i <= max) {
    out = n.i;
    return true;
  }
  return reject_integer(*this, n, expected);
}

bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      // Integers are converted to double, which may round large values.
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
  // In Lenient mode, finish is skipped. On failure only the error is returned, without the field
  // path.
  if (!r.parse_value(v) || (mode == Mode::Strict && !r.finish())) return fail(r.take_error());
  return v;
}

}  // namespace corvinthal::json
