#pragma once
// Value types that records hold and that have a JSON form of their own:
// byte strings (base64 text), UUIDs, secret text and three-state fields.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvinthal::json {

// --- byte strings -------------------------------------------------------------

// Raw bytes, written as standard base64 with padding.
struct Bytes {
  std::vector<std::uint8_t> data;

  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> d) : data(std::move(d)) {}
  explicit Bytes(std::string_view s) : data(s.begin(), s.end()) {}
  bool empty() const noexcept { return data.empty(); }
  std::size_t size() const noexcept { return data.size(); }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
  bool operator==(const Bytes&) const = default;
};

std::string base64_encode(std::string_view bytes);
// Standard alphabet, canonical "=" padding, zero trailing bits. The error
// text names the first fault ("Invalid symbol 61, offset 2.", "Invalid
// padding", "Invalid input length: 5", "Invalid last symbol 66, offset 3.").
bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out, std::string& error);

// --- UUIDs --------------------------------------------------------------------

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 32 hex digits of either case, plain or 8-4-4-4-12 hyphenated; the
  // hyphenated form also in braces or after "urn:uuid:". The error text is
  // the parser's reason.
  static bool parse(std::string_view text, Uuid& out, std::string& error);
  // 36 characters, hyphenated, lower case.
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};

// --- secret text --------------------------------------------------------------

// Text that must not outlive its use: the buffer is zeroed when the value is
// destroyed, assigned over or moved from. Error texts never show it.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) { assign(s); }
  SecretString(const SecretString& o) { assign(o.view()); }
  SecretString(SecretString&& o) noexcept;
  SecretString& operator=(const SecretString& o);
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString() { release(); }

  void assign(std::string_view s);
  void clear() noexcept { release(); }
  std::string_view view() const noexcept { return {data_ ? data_ : "", size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool operator==(const SecretString& o) const noexcept { return view() == o.view(); }

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Zeroes a buffer in a way the optimiser keeps.
void secure_zero(void* p, std::size_t n) noexcept;

// Watches blocks of secret text and of the reader's scratch space being let
// go: the hook sees each block after it was zeroed and before it is freed,
// so tests can check the release paths. None is installed by default.
using SecretReleaseHook = void (*)(const void* block, std::size_t size);
void set_secret_release_hook(SecretReleaseHook hook) noexcept;
namespace detail {
void secret_released(const void* block, std::size_t size) noexcept;
}

// --- three-state fields ---------------------------------------------------------

// A field that keeps "not mentioned" apart from an explicit null. Written
// only when mentioned (null or the value).
template <class T>
class Tristate {
 public:
  enum class State : std::uint8_t { Absent, Null, Present };

  Tristate() = default;
  static Tristate null() {
    Tristate t;
    t.state_ = State::Null;
    return t;
  }
  static Tristate of(T v) {
    Tristate t;
    t.state_ = State::Present;
    t.value_ = std::move(v);
    return t;
  }

  State state() const noexcept { return state_; }
  bool absent() const noexcept { return state_ == State::Absent; }
  bool is_null() const noexcept { return state_ == State::Null; }
  bool present() const noexcept { return state_ == State::Present; }
  const T& value() const { return *value_; }
  T& value() { return *value_; }

  void set_null() {
    state_ = State::Null;
    value_.reset();
  }
  T& emplace() {
    state_ = State::Present;
    return value_.emplace();
  }
  bool operator==(const Tristate&) const = default;

 private:
  State state_ = State::Absent;
  std::optional<T> value_;
};

}  // namespace corvinthal::json
