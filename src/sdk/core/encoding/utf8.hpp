#pragma once
// UTF-8 helpers for text that arrives as bytes: validity, lossy decoding and
// whitespace by the Unicode White_Space property.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvinthal::utf8 {

bool is_valid(std::string_view s) noexcept;
// The length of the longest valid prefix: s.size() for valid text.
std::size_t valid_up_to(std::string_view s) noexcept;

// The text with each invalid sequence (the maximal subpart of an ill-formed
// sequence, or one stray byte) replaced by U+FFFD.
std::string lossy(std::string_view s);

// Where the first invalid sequence of `text` starts and how many bytes it
// spans; `incomplete` when the text ends inside a sequence that more bytes
// could still complete.
struct Invalid {
  std::size_t index = 0;
  std::size_t length = 0;  // 0 when incomplete
  bool incomplete = false;
};
std::optional<Invalid> find_invalid(std::string_view text);

// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8
// byte sequence from index {i}".
std::string describe(const Invalid& e, std::size_t base_index = 0);

// The code points of valid UTF-8 text; nullopt when it is not valid.
std::optional<std::u32string> code_points(std::string_view s);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c) noexcept;

std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;
std::string_view trim(std::string_view s) noexcept;

// Byte offset of the first white-space character, or npos.
std::size_t find_white_space(std::string_view s) noexcept;

// The pieces between runs of white space; none for blank text.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace corvinthal::utf8
