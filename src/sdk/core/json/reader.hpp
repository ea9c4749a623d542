#pragma once
// The pull reader: one pass over a byte buffer, no tree unless asked for.
//
// Errors follow one model. A syntax error is placed where reading stopped
// (line and 1-based column of the byte after the last one consumed, or of
// the byte peeked at). A data error (invalid type, missing field, ...) is
// created without a place and is given one by the innermost value reader
// that wraps it: the scalar readers right after the scalar, the container
// readers once they have stepped over the rest of the container's closing
// (white space, the closing bracket). A record or union read from a value
// that an enclosing union set aside ("content mode") never places its
// errors and tracks no field path; the enclosing reader places them.
//
// Functions return false on error; the error and the field path stay in
// the reader (error(), take_path()).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/value.hpp"

namespace corvinthal::json {

enum class Mode : std::uint8_t {
  Strict,   // the text is one value and white space
  Lenient,  // the first value of the text; what follows is not examined
};

// A number as read: non-negative integers unsigned, negative integers
// signed, everything else (fractions, exponents, -0, integers beyond 64
// bits) a double.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Texts of the "found" slot: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
// "one of `a`, `b`, `c`" / "`a` or `b`" / "`a`"
std::string one_of(const std::vector<std::string_view>& names);

// A growable byte buffer that zeroes every block it lets go of: string
// scratch space may hold secret text.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer();
  void clear() noexcept { size_ = 0; }
  void append(const char* p, std::size_t n);
  void push_back(char c) {
    if (size_ == cap_) grow(size_ + 1);
    data_[size_++] = c;
  }
  std::string_view view() const noexcept { return {data_, size_}; }
  // Zeroes the used part (after a secret passed through).
  void wipe() noexcept;

 private:
  void grow(std::size_t need);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

class Reader {
 public:
  static constexpr int kDepthLimit = 128;

  // A reader over a whole document.
  explicit Reader(std::string_view doc) noexcept
      : base_(doc.data()), p_(doc.data()), end_(doc.data() + doc.size()) {}
  // A content-mode reader over [begin, end) of a document whose text was
  // already checked.
  Reader(const char* base, const char* begin, const char* end) noexcept
      : base_(base), p_(begin), end_(end), content_(true) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // -- state ---------------------------------------------------------------
  bool content_mode() const noexcept { return content_; }
  bool failed() const noexcept { return failed_; }
  const JsonError& error() const noexcept { return err_; }
  JsonError take_error() { return std::move(err_); }
  // The field path of the error, outermost first.
  std::vector<PathSegment> take_path();
  const char* base() const noexcept { return base_; }
  const char* pos() const noexcept { return p_; }
  const char* end() const noexcept { return end_; }

  // -- errors --------------------------------------------------------------
  bool fail_here(std::string msg);  // placed at the current byte
  bool fail_peek(std::string msg);  // placed at the byte peeked at
  bool fail_data(std::string msg);  // placed later by the enclosing reader
  bool fail_invalid_type(std::string_view found, std::string_view expected);
  bool fail_invalid_value(std::string_view found, std::string_view expected);
  bool fail_invalid_length(std::size_t n, std::string_view expected);
  bool fail_missing_field(std::string_view name);
  bool fail_duplicate_field(std::string_view name);
  bool fail_unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
  bool fail_unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
  // Gives an unplaced error the current position (not in content mode).
  void fix_position();
  // Takes over the error of a content-mode reader (unplaced).
  bool adopt(Reader& inner);
  // Path segments are added while the error unwinds, innermost first.
  void push_path(PathSegment s) {
    if (!content_) path_.push_back(std::move(s));
  }

  // -- tokens --------------------------------------------------------------
  // Skips white space; the next byte, or -1 at the end.
  int peek_ws() noexcept {
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++p_;
      else
        return c;
    }
    return -1;
  }
  void eat() noexcept { ++p_; }
  bool parse_ident(std::string_view rest);
  // After the opening quote: the string's text, borrowed from the input or
  // copied into the scratch buffer when it has escapes. Valid until the next
  // string is read.
  bool parse_str(std::string_view& out);
  // Number starting at the current byte ('-' or a digit).
  bool parse_number(Number& out);
  // Steps over one value of any kind without depth limit, checking only
  // what a skipper checks (unknown members).
  bool skip_value();
  // Reads one value of any kind as a generic value reader does (depth limit,
  // string and number checks) and keeps nothing.
  bool scan_value();
  bool parse_value(Value& out);
  // Strict ending: only white space may follow.
  bool finish();

  // -- containers ----------------------------------------------------------
  bool enter();  // depth check on '[' or '{' (before eating it)
  void leave() noexcept { ++remaining_depth_; }
  // has_next_element: true with `more` set, false on error.
  bool next_element(bool& first, bool& more);
  // next_key: `more` false at '}'; on true `key` holds the key.
  bool next_key(bool& first, bool& more, std::string_view& key);
  bool parse_colon();
  // Closing of a container after its visitor ran; when the visitor failed
  // (`visitor_ok` false) only the stepping happens and the visitor's error
  // stays.
  bool end_seq(bool visitor_ok);
  bool end_map(bool visitor_ok);

  // -- typed values ----------------------------------------------------------
  // The invalid-type error for the value at the current byte (scalars are
  // consumed to describe them; brackets are not).
  bool invalid_type_here(std::string_view expected, bool redact = false);
  // deserialize_option: true when a null was consumed.
  bool try_null(bool& was_null);
  bool read_bool(bool& out);
  bool read_str(std::string_view& out, std::string_view expected = "a string",
                bool redact = false);
  bool read_string(std::string& out) {
    std::string_view v;
    if (!read_str(v)) return false;
    out.assign(v.data(), v.size());
    return true;
  }
  bool read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_f64(double& out);
  // A number of any kind (reports invalid type otherwise).
  bool read_number(Number& out, std::string_view expected);

  ScratchBuffer& scratch() noexcept { return scratch_; }

 private:
  bool error_at(const char* at, std::string msg);
  // Steps to the next byte that ends a plain run of string text; true when
  // a byte passed over was not ASCII.
  bool skip_plain() noexcept;
  bool parse_escape();
  bool ignore_str();
  bool parse_integer_after_sign(bool positive, Number& out);
  bool finish_float(const char* start, bool positive, Number& out);
  bool skip_number();

  const char* base_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kDepthLimit;
  bool content_ = false;
  bool failed_ = false;
  JsonError err_;
  std::vector<PathSegment> path_;  // innermost first
  ScratchBuffer scratch_;
};

// parse: one generic value. Strict refuses anything but white space after
// it ("trailing characters"); lenient does not look past it.
Result<Value, JsonError> parse(std::string_view text, Mode mode = Mode::Strict);

}  // namespace corvinthal::json
