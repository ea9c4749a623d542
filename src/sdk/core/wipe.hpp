#pragma once
// Wiping buffers that held secrets before they are released.

#include <optional>
#include <string>

#include <openssl/crypto.h>

namespace corvinthal {

// Overwrites the whole buffer of `s` (its capacity, so bytes left behind by
// a short-string move are covered too) and empties it.
inline void wipe_string(std::string& s) noexcept {
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

inline void wipe_string(std::optional<std::string>& s) noexcept {
  if (s) wipe_string(*s);
}

}  // namespace corvinthal
