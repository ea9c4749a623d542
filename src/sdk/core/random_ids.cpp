/*
 * Fills byte buffers and version-4 UUIDs from getrandom, with fill_random falling back to
 * std::random_device when the kernel refuses.
 */
#include "sdk/core/random_ids.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace corvinthal {

bool os_random(std::span<std::uint8_t> out) {
  std::size_t at = 0;
  while (at < out.size()) {
    // getrandom may fill fewer bytes than asked, so the loop keeps asking for the rest and retries
    // calls cut short by a signal.
    const ssize_t n = ::getrandom(out.data() + at, out.size() - at, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

void fill_random(std::span<std::uint8_t> out) {
  if (os_random(out)) return;
  std::random_device rd;
  for (std::size_t at = 0; at < out.size();) {
    const auto word = rd();
    // The last word is only partly copied when fewer bytes remain than it holds.
    const std::size_t n = std::min(sizeof word, out.size() - at);
    std::memcpy(out.data() + at, &word, n);
    at += n;
  }
}

std::optional<json::Uuid> random_uuid_v4() {
  json::Uuid id;
  if (!os_random(id.bytes)) return std::nullopt;
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace corvinthal
