#pragma once
// UTF-8 checks shared by the body decoders.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvinthal::utf8 {

// Where the first invalid sequence of `text` starts and how many bytes it
// spans; `incomplete` when the text ends inside a sequence that could still
// be completed by more bytes.
struct Invalid {
  std::size_t index = 0;
  std::size_t length = 0;  // 0 when incomplete
  bool incomplete = false;
};
std::optional<Invalid> find_invalid(std::string_view text);

// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8
// byte sequence from index {i}".
std::string describe(const Invalid& e, std::size_t base_index = 0);

// The text with every invalid sequence replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

}  // namespace corvinthal::utf8
