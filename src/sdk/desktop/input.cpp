// Pointer and keyboard input: coordinate checks, held buttons, clicks and
// wheel steps, key names and typed characters as X11 keysyms.

#include <algorithm>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/desktop/rfb.hpp"

namespace corvinthal::desktop {

namespace {

// Button-mask bits for one wheel step; left, middle and right use 1, 2 and 4.
constexpr std::uint8_t kWheelUp = 8;
constexpr std::uint8_t kWheelDown = 16;
// Function keys are consecutive from this keysym, so f12 is 0xFFBE + 11 = 0xFFC9.
constexpr std::uint32_t kKeysymF1 = 0xFFBE;

// Only ASCII letters change; other bytes, including UTF-8, stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const std::unordered_map<std::string_view, std::uint32_t>& key_names() {
  // Built once on first call; the keys are literals, so the string_views stay valid. "ctrl" and
  // "control" give the same keysym.
  static const std::unordered_map<std::string_view, std::uint32_t> table{
      {"enter", 0xFF0D},  {"tab", 0xFF09},       {"escape", 0xFF1B},    {"backspace", 0xFF08},
      {"delete", 0xFFFF}, {"space", 0x0020},     {"up", 0xFF52},        {"down", 0xFF54},
      {"left", 0xFF51},   {"right", 0xFF53},     {"home", 0xFF50},      {"end", 0xFF57},
      {"page_up", 0xFF55}, {"page_down", 0xFF56}, {"shift", 0xFFE1},    {"ctrl", 0xFFE3},
      {"control", 0xFFE3}, {"alt", 0xFFE9},      {"meta", 0xFFE7},
  };
  return table;
}

// "f1" to "f12" (the number as an 8-bit unsigned decimal: digits, one
// optional "+", leading zeros allowed).
std::optional<std::uint32_t> function_key(std::string_view lower) {
  // A lone "f" never gets here, since key_name_to_keysym takes it as one code point first.
  if (lower.size() < 2 || lower.front() != 'f') return std::nullopt;
  std::string_view digits = lower.substr(1);
  // "f+" leaves no digits and is refused.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // The cap stops long digit strings from overflowing: "f0001" is F1, while "f13" and "f999" are
    // refused.
    if (n > 255) return std::nullopt;
  }
  if (n < 1 || n > 12) return std::nullopt;
  return kKeysymF1 + n - 1;
}

SdkError outside(std::string_view axis, std::string_view extent, std::uint16_t v, std::uint16_t limit) {
  return SdkError::client(fmt::format("mouse {} coordinate {} is outside desktop {} {}", axis, v, extent, limit));
}

}  // namespace

// Matching ignores ASCII case; the bits are combined into button_mask_, so several buttons can be
// held at once.
SdkResult<std::uint8_t> parse_mouse_button(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "left") return std::uint8_t{1};
  if (lower == "middle") return std::uint8_t{2};
  if (lower == "right") return std::uint8_t{4};
  return fail(SdkError::client(fmt::format("unsupported mouse button `{}`; expected left, middle, or right", lower)));
}

// Backspace, tab and LF/CR map to their key keysyms, and printable ASCII is its own code point.
// Other C0 controls and DEL are refused. Everything from U+0080 up is 0x01000000 plus the code
// point, so U+00E9 gives 0x010000E9.
SdkResult<std::uint32_t> char_to_keysym(char32_t c) {
  if (c == 0x08) return std::uint32_t{0xFF08};
  if (c == 0x09) return std::uint32_t{0xFF09};
  if (c == 0x0A || c == 0x0D) return std::uint32_t{0xFF0D};
  if (c >= 0x20 && c <= 0x7E) return std::uint32_t{c};
  if (c < 0x20 || c == 0x7F)
    return fail(SdkError::client(
        fmt::format("unsupported control character U+{:04X} for desktop typing", static_cast<std::uint32_t>(c))));
  return std::uint32_t{0x01000000} + static_cast<std::uint32_t>(c);
}

SdkResult<std::uint32_t> key_name_to_keysym(std::string_view name) {
  // The name is trimmed, then tried as one code point before the names, so "a" is the letter.
  // Longer names are looked up lowercased; the error quotes the trimmed name.
  const std::string_view trimmed = utf8::trim(name);
  if (trimmed.empty()) return fail(SdkError::client("desktop key name cannot be empty"));
  if (auto cps = utf8::code_points(trimmed); cps && cps->size() == 1) return char_to_keysym((*cps)[0]);
  const std::string lower = ascii_lower(trimmed);
  if (auto it = key_names().find(lower); it != key_names().end()) return it->second;
  if (auto f = function_key(lower)) return *f;
  return fail(SdkError::client(fmt::format("unsupported desktop key `{}`", trimmed)));
}

// -- pointer -----------------------------------------------------------------------

asio::awaitable<SdkResult<void>> RfbConnection::move_pointer(std::uint16_t x, std::uint16_t y) {
  // Coordinates must lie strictly inside: on a 1024-wide desktop x 1023 passes and 1024 fails. The
  // stored position changes before the send.
  if (x >= width_) co_return fail(outside("x", "width", x, width_));
  if (y >= height_) co_return fail(outside("y", "height", y, height_));
  pointer_x_ = x;
  pointer_y_ = y;
  co_return co_await send_pointer_event(button_mask_, x, y);
}

asio::awaitable<SdkResult<void>> RfbConnection::move_if_given(std::optional<std::uint16_t> x,
                                                              std::optional<std::uint16_t> y) {
  // Both coordinates or neither; one alone is refused before anything is sent.
  if (x && y) co_return co_await move_pointer(*x, *y);
  if (x || y)
    co_return fail(SdkError::client("desktop pointer actions require both x and y when specifying coordinates"));
  co_return SdkResult<void>();
}

asio::awaitable<SdkResult<void>> RfbConnection::change_button(std::string_view button, std::optional<std::uint16_t> x,
                                                              std::optional<std::uint16_t> y, bool down) {
  CVT_CO_TRY(co_await move_if_given(x, y));
  CVT_CO_TRY_ASSIGN(std::uint8_t bit, parse_mouse_button(button));
  // Only the named bit changes, so other held buttons stay down in the event.
  button_mask_ = down ? static_cast<std::uint8_t>(button_mask_ | bit) : static_cast<std::uint8_t>(button_mask_ & ~bit);
  // The event uses the stored position, which move_if_given may have just set.
  co_return co_await send_pointer_event(button_mask_, pointer_x_, pointer_y_);
}

asio::awaitable<SdkResult<void>> RfbConnection::press_button(std::string_view button, std::optional<std::uint16_t> x,
                                                             std::optional<std::uint16_t> y) {
  co_return co_await change_button(button, x, y, true);
}

asio::awaitable<SdkResult<void>> RfbConnection::release_button(std::string_view button,
                                                               std::optional<std::uint16_t> x,
                                                               std::optional<std::uint16_t> y) {
  co_return co_await change_button(button, x, y, false);
}

asio::awaitable<SdkResult<void>> RfbConnection::click(std::string_view button, std::optional<std::uint16_t> x,
                                                      std::optional<std::uint16_t> y) {
  CVT_CO_TRY(co_await press_button(button, x, y));
  // No coordinates, so the release happens where the press left the pointer.
  co_return co_await release_button(button, std::nullopt, std::nullopt);
}

asio::awaitable<SdkResult<void>> RfbConnection::scroll(std::int32_t steps, std::optional<std::uint16_t> x,
                                                       std::optional<std::uint16_t> y) {
  CVT_CO_TRY(co_await move_if_given(x, y));
  // Zero steps still performs the optional move, then sends nothing more.
  if (steps == 0) co_return SdkResult<void>();
  const std::uint8_t wheel = steps > 0 ? kWheelUp : kWheelDown;
  // Negation is done in 64 bits, so INT32_MIN gives 2147483648 steps without overflow.
  const std::uint64_t count = steps > 0 ? std::uint64_t(steps) : std::uint64_t(-std::int64_t{steps});
  for (std::uint64_t i = 0; i < count; ++i) {
    // Each step is a press and release of the wheel bit; held buttons stay in the mask for both
    // events.
    CVT_CO_TRY(co_await send_pointer_event(static_cast<std::uint8_t>(button_mask_ | wheel), pointer_x_, pointer_y_));
    CVT_CO_TRY(co_await send_pointer_event(button_mask_, pointer_x_, pointer_y_));
  }
  co_return SdkResult<void>();
}

// -- keyboard -------------------------------------------------------------------------

asio::awaitable<SdkResult<void>> RfbConnection::key_event(std::string_view key, bool down) {
  CVT_CO_TRY_ASSIGN(std::uint32_t keysym, key_name_to_keysym(key));
  co_return co_await send_key_event(down, keysym);
}

asio::awaitable<SdkResult<void>> RfbConnection::press(const std::vector<std::string>& keys) {
  if (keys.empty()) co_return fail(SdkError::client("desktop press requires at least one key"));
  std::vector<std::uint32_t> keysyms;
  keysyms.reserve(keys.size());
  // Every key is resolved before any event, so one unknown key sends nothing at all.
  for (const auto& k : keys) {
    CVT_CO_TRY_ASSIGN(std::uint32_t keysym, key_name_to_keysym(k));
    keysyms.push_back(keysym);
  }
  // For ["ctrl", "shift", "t"]: ctrl down, shift down, t down, t up, shift up, ctrl up. A single
  // key gives just down and up.
  for (std::size_t i = 0; i + 1 < keysyms.size(); ++i) CVT_CO_TRY(co_await send_key_event(true, keysyms[i]));
  CVT_CO_TRY(co_await send_key_event(true, keysyms.back()));
  CVT_CO_TRY(co_await send_key_event(false, keysyms.back()));
  // The index starts at size - 1 and is decremented before use, so it visits size - 2 down to 0.
  for (std::size_t i = keysyms.size() - 1; i-- > 0;) CVT_CO_TRY(co_await send_key_event(false, keysyms[i]));
  co_return SdkResult<void>();
}

asio::awaitable<SdkResult<void>> RfbConnection::type_text(std::string_view text) {
  // Python hands over valid UTF-8; anything else types nothing.
  auto cps = utf8::code_points(text);
  if (!cps) co_return fail(SdkError::client("desktop text is not valid UTF-8"));
  // Each character is pressed and released in turn; a refused character stops the loop, and the
  // ones before it have already been typed.
  for (char32_t c : *cps) {
    CVT_CO_TRY_ASSIGN(std::uint32_t keysym, char_to_keysym(c));
    CVT_CO_TRY(co_await send_key_event(true, keysym));
    CVT_CO_TRY(co_await send_key_event(false, keysym));
  }
  co_return SdkResult<void>();
}

}  // namespace corvinthal::desktop
