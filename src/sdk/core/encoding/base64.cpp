/*
 * Encodes bytes as padded standard base64 and decodes it strictly, in the standard form or the
 * unpadded URL-safe form. Both decoders check length and strip or refuse padding, then share one
 * symbol loop; the two alphabets differ only in the value function passed to it.
 */
#include "sdk/core/encoding/base64.hpp"

#include <fmt/format.h>

namespace corvinthal::base64 {

namespace {

// Indexed by a 6-bit value; every index is masked with 63, so the trailing NUL is never read.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int url_symbol_value(unsigned char c) {
  if (c == '-') return 62;
  if (c == '_') return 63;
  // Refused here so that text mixing the two alphabets fails.
  if (c == '+' || c == '/') return -1;
  return symbol_value(c);
}

// The bytes of `symbols` (no padding), each symbol read by `value_of`; the
// bits left over in the last symbol must be zero.
template <class ValueOf>
Result<std::string, std::string> decode_symbols(std::string_view symbols, ValueOf value_of) {
  std::string out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    int v = value_of(static_cast<unsigned char>(symbols[i]));
    if (v < 0) return fail(fmt::format("invalid symbol {} at offset {}", static_cast<unsigned>(static_cast<unsigned char>(symbols[i])), i));
    // Only the low bits still pending matter; older bits may shift out. E.g. "TWE" (19, 22, 4):
    // the second symbol gives 12 bits, emits one byte and leaves 4 bits; the third emits a second
    // byte and leaves 2.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // In the "TWE" example the 2 leftover bits are 4 & 3 = 0, so it is accepted.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail(fmt::format("invalid last symbol at offset {}", symbols.size() - 1));
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two symbols and "==", two give three symbols and "=".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}", text.size()));
  std::size_t padding = 0;
  // Only trailing "=" are stripped; one elsewhere reaches symbol_value and fails as an invalid
  // symbol.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  return decode_symbols(text.substr(0, text.size() - padding), symbol_value);
}

Result<std::string, std::string> decode_url_unpadded(std::string_view text) {
  // One symbol alone carries only six bits: no byte ends there.
  if (text.size() % 4 == 1) return fail(fmt::format("invalid length {}", text.size()));
  return decode_symbols(text, url_symbol_value);
}

}  // namespace corvinthal::base64
