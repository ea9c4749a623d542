/*
 * Implements the value types: buffer zeroing with a release hook, strict standard base64, UUID
 * parsing and printing, and SecretString's ownership of one malloc'd block. Every path that gives
 * up a secret block goes through release, which zeroes the block, reports it to the hook and then
 * frees it. base64_decode decodes whole quads first and then checks the final quad's padding and
 * trailing bits separately. Uuid::parse picks a form by length and, on failure, builds the reason
 * with a separate scan in uuid_error.
 */
#include "sdk/core/json/types.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string.h>  // explicit_bzero

#include "sdk/core/encoding/digest.hpp"

namespace corvinthal::json {

void secure_zero(void* p, std::size_t n) noexcept {
  // A null pointer or a zero size does nothing.
  if (p && n) explicit_bzero(p, n);
}

namespace {
// The hook is process-wide. The release store and the acquire load pair up, so a thread that sees
// a new hook also sees the writes made before it was set.
std::atomic<SecretReleaseHook> release_hook{nullptr};
}

void set_secret_release_hook(SecretReleaseHook hook) noexcept {
  release_hook.store(hook, std::memory_order_release);
}

void detail::secret_released(const void* block, std::size_t size) noexcept {
  // This is called after zeroing and before freeing. Without a hook it does nothing.
  if (auto hook = release_hook.load(std::memory_order_acquire)) hook(block, size);
}

// --- base64 -------------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// The table is built at compile time and maps each byte to its 6-bit value. Every other byte, '='
// included, maps to kInvalid.
constexpr auto kDecode = [] {
  struct Table {
    std::uint8_t v[256];
  } t{};
  for (auto& x : t.v) x = kInvalid;
  for (int i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes yields four symbols; for example, 5 bytes give (5+2)/3*4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // The 24 bits split into four 6-bit indexes. "Man" is 0x4D616E, which gives 19, 22, 5, 46,
    // that is "TWFu".
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two symbols plus "==", and two give three symbols plus "=". For
  // example, "M" encodes as "TQ==".
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// The checks run in the order of the reference decoder so that the first
// fault named is the same: a stray last byte, then every complete quad but
// the last, then the final quad with its padding and trailing bits.
bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out, std::string& error) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t len = text.size();
  std::size_t rem = len % 4;
  auto invalid_byte = [&](std::size_t at, unsigned char b) {
    error = fmt::format("Invalid symbol {}, offset {}.", b, at);
    return false;
  };
  // With one stray byte, its symbol is checked first. A valid symbol or '=' passes here and is
  // caught later by the length or padding checks.
  if (rem == 1 && in[len - 1] != '=' && kDecode.v[in[len - 1]] == kInvalid)
    return invalid_byte(len - 1, in[len - 1]);
  std::size_t body = len - rem;
  // When the length is a multiple of four, the last quad is held back for the tail checks. Length
  // 8 gives a body of 4; length 6 gives a body of 4 and a tail of 2.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;
  out.clear();
  out.reserve(len / 4 * 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Inside body quads '=' maps to kInvalid, so padding there is reported as an invalid symbol.
      std::uint8_t m = kDecode.v[in[i + j]];
      if (m == kInvalid) return invalid_byte(i + j, in[i + j]);
      v = (v << 6) | m;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0, padding = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    unsigned char b = in[body + k];
    if (b == '=') {
      // '=' is invalid in the first two tail positions. Once a pad has been seen, any later symbol
      // is reported at the first pad's offset.
      if (k < 2) return invalid_byte(body + k, b);
      if (padding == 0) first_pad = k;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_byte(body + first_pad, '=');
    last_symbol = b;
    std::uint8_t m = kDecode.v[b];
    if (m == kInvalid) return invalid_byte(body + k, b);
    morsels[count++] = m;
  }
  // Fewer than two tail symbols cannot form a byte. "QUJDR" has a tail of one symbol, which gives
  // "Invalid input length: 5". Empty input passes and yields no bytes.
  if (len > 0 && count < 2) {
    error = fmt::format("Invalid input length: {}", body + count);
    return false;
  }
  // Padding is required to complete the quad. "QQ=" and an unpadded "QQ" both fail here.
  if ((padding + count) % 4 != 0) {
    error = "Invalid padding";
    return false;
  }
  // Two symbols yield 1 byte, three yield 2 and four yield 3.
  std::size_t produce = count * 6 / 8;
  std::uint32_t v = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // The mask covers every bit below the produced bytes, and any set bit there is a non-canonical
  // trailing bit. For "QR==", v is 0x41100000 and the mask is 0x00FFFFFF, so 'R' at offset 1 is
  // rejected; "QQ==" leaves 0x41000000 and gives 'A'.
  std::uint32_t mask = produce >= 4 ? 0 : ~std::uint32_t{0} >> (produce * 8);
  // count is zero only for empty input.
  if (count > 0 && (v & mask) != 0) {
    error = fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1);
    return false;
  }
  for (std::size_t i = 0; i < produce; ++i) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  return true;
}

// --- UUIDs --------------------------------------------------------------------

namespace {

using digest::hex_value;

bool parse_hex_run(std::string_view s, std::uint8_t* out) {
  // Callers pass even lengths. The function writes one byte per digit pair and returns false at
  // the first non-hex digit, after writing the bytes before it.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out++ = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, std::array<std::uint8_t, 16>& b) {
  // The five runs fill bytes 0-3, 4-5, 6-7, 8-9 and 10-15.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  return parse_hex_run(s.substr(0, 8), &b[0]) && parse_hex_run(s.substr(9, 4), &b[4]) &&
         parse_hex_run(s.substr(14, 4), &b[6]) && parse_hex_run(s.substr(19, 4), &b[8]) &&
         parse_hex_run(s.substr(24, 12), &b[10]);
}

// Why a text is no UUID, in the words of the reference parser.
std::string uuid_error(std::string_view input) {
  std::string_view s = input;
  std::size_t offset = 0;
  bool simple = true;
  // offset shifts reported positions back into the full input. simple marks text with no wrapper,
  // which alone gets the length message.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    offset = 1;
    simple = false;
  } else if (s.substr(0, 9) == "urn:uuid:") {
    s = s.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Width comes from the UTF-8 lead byte, so a non-ASCII character is quoted whole. Positions
    // are 1-based; for example, a 'g' just after '{' is reported at 2.
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (n > 1 || hex_value(static_cast<char>(c)) < 0) {
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          s.substr(i, n), i + offset + 1);
    }
    i += n;
  }
  // Wrapped text with no hyphens falls through to the group-count message and reports one group.
  if (hyphens == 0 && simple)
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       input.size());
  // For example, three hyphens give "expected 5, found 4".
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // Each of the first four hyphens must sit right after its group. A first hyphen at 7 reports
    // group 0, expected 8, found 7.
    if (bounds[g] != starts[g + 1] - 1)
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, lengths[g],
                         bounds[g] - starts[g]);
  }
  // All four hyphens are placed, so only the last group can be wrong. Its length is taken from the
  // whole input's size.
  return fmt::format("invalid group length in group 4: expected 12, found {}",
                     input.size() - starts[4]);
}

}  // namespace

bool Uuid::parse(std::string_view text, Uuid& out, std::string& error) {
  bool ok = false;
  // The form is chosen by length alone. On failure out.bytes may already hold the runs parsed
  // before the bad digit.
  if (text.size() == 32) {
    ok = parse_hex_run(text, out.bytes.data());
  } else if (text.size() == 36) {
    ok = parse_hyphenated(text, out.bytes);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = parse_hyphenated(text.substr(1, 36), out.bytes);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    ok = parse_hyphenated(text.substr(9), out.bytes);
  }
  if (!ok) error = uuid_error(text);
  return ok;
}

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 groups with no braces or
    // prefix.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 15]);
  }
  return out;
}

// --- secret text --------------------------------------------------------------

SecretString::SecretString(SecretString&& o) noexcept : data_(o.data_), size_(o.size_) {
  // The moved-from value is left empty, so its destructor frees nothing and the block keeps a
  // single owner.
  o.data_ = nullptr;
  o.size_ = 0;
}

SecretString& SecretString::operator=(const SecretString& o) {
  // Copy assignment goes through assign and always gets a fresh block.
  if (this != &o) assign(o.view());
  return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    // The current block is zeroed and freed before o's block is taken over.
    release();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void SecretString::assign(std::string_view s) {
  // A fresh block each time: an in-place overwrite of a shorter value would
  // leave the tail of the old one behind.
  char* d = nullptr;
  // Empty text leaves data_ null, and view() then returns "" with size 0.
  if (!s.empty()) {
    d = static_cast<char*>(std::malloc(s.size()));
    // Allocation failure ends the process, so assign never throws for lack of memory.
    if (!d) std::abort();
    std::memcpy(d, s.data(), s.size());
  }
  // The copy is made before the old block is released, so s may view this value's own buffer.
  release();
  data_ = d;
  size_ = s.size();
}

void SecretString::release() noexcept {
  if (data_) {
    // The order is zero, notify, free: the hook sees the block zeroed but still allocated.
    secure_zero(data_, size_);
    detail::secret_released(data_, size_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace corvinthal::json
