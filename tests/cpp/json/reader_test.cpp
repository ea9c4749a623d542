// The generic reader: syntax errors with their exact texts and positions,
// numbers, strings, depth, strict and lenient endings.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "sdk/core/json/reader.hpp"
#include "sdk/core/json/writer.hpp"

namespace corvinthal::json {
namespace {

// Returns "ok: " followed by the compact rewrite on success, or the bare error text on failure, so
// one string comparison covers both outcomes.
std::string error_text(std::string_view text, Mode mode = Mode::Strict) {
  auto r = parse(text, mode);
  if (r.ok()) return "ok: " + write(*r);
  return r.error().text();
}

struct Case {
  std::string input;
  std::string expected;  // "ok: <re-written>" or the error text
};

TEST(JsonReader, SyntaxErrorsAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  // The input is streamed after a failed comparison so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input), c.expected) << c.input;
}

TEST(JsonReader, ValuesRoundTrip) {
  // Integers keep their kind while they fit: u64 max and i64 min stay exact, and one past either
  // becomes a double. Doubles are written with ".0" or an exponent, in full from 0.00001 up to
  // 1e15 and with an exponent at 1e-6 and 1e16. Duplicate keys keep the last value, and keys come
  // out in byte order, "Z" before "z" before é.
  const Case cases[] = {
      {" null ", "ok: null"},
      {"true", "ok: true"},
      {"[false]", "ok: [false]"},
      {"0", "ok: 0"},
      {"-0", "ok: -0.0"},
      {"18446744073709551615", "ok: 18446744073709551615"},
      {"18446744073709551616", "ok: 1.8446744073709552e19"},
      {"-9223372036854775808", "ok: -9223372036854775808"},
      {"-9223372036854775809", "ok: -9.223372036854776e18"},
      {"1.5", "ok: 1.5"},
      {"2.0", "ok: 2.0"},
      {"1E2", "ok: 100.0"},
      {"1e20", "ok: 1e20"},
      {"1e16", "ok: 1e16"},
      {"1e15", "ok: 1000000000000000.0"},
      {"0.0001", "ok: 0.0001"},
      {"0.00001", "ok: 0.00001"},
      {"0.000001", "ok: 1e-6"},
      {"1.25e-7", "ok: 1.25e-7"},
      {"1e-400", "ok: 0.0"},
      {"0.1", "ok: 0.1"},
      {"123456.789", "ok: 123456.789"},
      {"\"\\u00e9\\ud83d\\ude00\\/\"", "ok: \"é😀/\""},
      {"{\"b\":1,\"a\":2,\"b\":3}", "ok: {\"a\":2,\"b\":3}"},
      {"{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}", "ok: {\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {"[ 1 , { } , [ ] ]", "ok: [1,{},[]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input), c.expected) << c.input;
}

// Lenient mode stops after the first complete value and ignores what follows. It still needs one
// value to be present.
TEST(JsonReader, LenientReadsOnlyTheFirstValue) {
  EXPECT_EQ(error_text("{\"a\":1} trailing", Mode::Lenient), "ok: {\"a\":1}");
  EXPECT_EQ(error_text("[1]]", Mode::Lenient), "ok: [1]");
  EXPECT_EQ(error_text("", Mode::Lenient), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_text("{\"a\":1} trailing"), "trailing characters at line 1 column 9");
}

// Depth counts open arrays and objects alike: 127 levels parse and the 128th opener fails.
TEST(JsonReader, DepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).ok());
  EXPECT_EQ(error_text(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  // Each "{\"a\":" is five characters, so the 128th brace sits at 127 × 5 + 1 = 636, where the
  // limit trips.
  EXPECT_EQ(error_text(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonWriter, StringsAndFloats) {
  // Only the quote, the backslash and bytes below 0x20 are escaped. 0x7f and the UTF-8 bytes of é
  // pass through unchanged.
  EXPECT_EQ(write(Value("q\"b\\t\t\x01\x7f\xc3\xa9\b\f\n\r\x1f")),
            "\"q\\\"b\\\\t\\t\\u0001\x7f\xc3\xa9\\b\\f\\n\\r\\u001f\"");
  struct F {
    double v;
    const char* text;
  };
  const F floats[] = {
      {2.0, "2.0"},       {-2.5, "-2.5"},      {1e20, "1e20"},         {1.5e300, "1.5e300"},
      {1e-7, "1e-7"},     {0.000123, "0.000123"}, {-0.0, "-0.0"},      {1e16, "1e16"},
      {123456789012345.0, "123456789012345.0"},  {5e-324, "5e-324"},   {0.3, "0.3"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  // Doubles always carry a fraction or an exponent, so 2.0 reads back as a double and not as the
  // integer 2.
  for (const auto& f : floats) EXPECT_EQ(write(Value(f.v)), f.text) << f.text;
  // JSON has no infinity or NaN, so both are written as null.
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write(Value(std::nan(""))), "null");
}

// The string scans look at sixteen or eight bytes at a time: every byte
// that ends a plain run, or fails the UTF-8 check, is found at each place
// of a block.
TEST(JsonStrings, ScansFindEveryStopAtEachPlace) {
  // A byte-by-byte model of the expected escaping, independent of the block scans under test.
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        out += '\\';
        out += "btn?fr"[c == '\b' ? 0 : c == '\t' ? 1 : c == '\n' ? 2 : c == '\f' ? 4 : 5];
      } else if (c < 0x20) {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // Lengths 1 to 40 cover strings shorter than one block, whole 8- and 16-byte blocks and partial
  // tails. k moves the special byte through every place.
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t k = 0; k < n; ++k) {
      for (std::string_view special : {"\"", "\\", "\x01", "\n", "\x1f", "\x7f", "\xc3\xa9"}) {
        std::string s(n, 'a');
        // Replacing one byte with the two-byte é makes s one byte longer, and the reference model
        // escapes it the same way.
        s.replace(k, 1, special);
        const std::string text = reference(s);
        std::string written;
        write_string(written, s);
        EXPECT_EQ(written, text) << n << " " << k;
        auto back = parse(text);
        ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
        EXPECT_EQ(back->as_string(), s);
        // Bytes past the closing quote belong to what follows.
        EXPECT_TRUE(parse("[" + text + ",\"\xc3\xa9\"]").ok()) << text;
      }
      std::string s(n, 'a');
      // An invalid UTF-8 byte is reported at the closing quote, column n + 2, whatever k is, and
      // one column later inside an array.
      s[k] = '\xff';
      EXPECT_EQ(error_text("\"" + s + "\""),
                "invalid unicode code point at line 1 column " + std::to_string(n + 2));
      EXPECT_EQ(error_text("[\"" + s + "\"]"),
                "invalid unicode code point at line 1 column " + std::to_string(n + 3));
      // This overwrites the 0xff, leaving the control byte as the only fault. Unlike the UTF-8
      // error, it is reported at the byte itself: the opening quote is column 1, so byte k is at k
      // + 2, e.g. n = 4, k = 1 gives column 3.
      s[k] = '\x01';
      EXPECT_EQ(error_text("\"" + s + "\""),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                    std::to_string(k + 2));
    }
  }
}

// Integers compare by numeric value whatever their signedness, but an integer never equals a
// double of the same value.
TEST(JsonValue, IntegersAreExactAndKindsCompare) {
  EXPECT_EQ(Value(5), Value(5u));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(*parse("5"), Value(5));
  EXPECT_EQ(*parse("-5"), Value(-5));
  // 2^63 fits only the unsigned kind.
  EXPECT_TRUE(parse("9223372036854775808")->is_u64());
  EXPECT_FALSE(parse("9223372036854775808")->is_i64());
  // set on an existing key replaces its value, and writing orders keys, so b ends with 2 and comes
  // after a.
  Value o;
  o.set("b", 1);
  o.set("a", Value::array({1, "x", nullptr}));
  o.set("b", 2);
  EXPECT_EQ(write(o), "{\"a\":[1,\"x\",null],\"b\":2}");
}

}  // namespace
}  // namespace corvinthal::json

namespace corvinthal::json {
namespace {

// Documents generated once with Python's json module (data/make_roundtrip_
// cases.py): shuffled keys, repeated keys, white space, escapes and
// surrogate pairs in, the compact key-sorted rendering out.
TEST(JsonReader, AgreesWithPythonOnGeneratedDocuments) {
  // The case file is located under CVT_TEST_SOURCE_DIR, so the test does not depend on the working
  // directory.
  std::ifstream f(std::string(CVT_TEST_SOURCE_DIR) + "/tests/cpp/json/data/roundtrip_cases.txt");
  ASSERT_TRUE(f) << "case file missing";
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    // Each line holds an input, a tab and the expected compact rewrite. A line without a tab fails
    // the test.
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::string input = line.substr(0, tab), expected = line.substr(tab + 1);
    auto v = parse(input);
    ASSERT_TRUE(v.ok()) << input << ": " << v.error().text();
    EXPECT_EQ(write(*v), expected) << input;
    ++n;
  }
  // Checking the count catches a truncated or empty case file, which would otherwise pass with too
  // few comparisons.
  EXPECT_EQ(n, 300);
}

}  // namespace
}  // namespace corvinthal::json
