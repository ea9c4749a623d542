#include "sdk/core/random_ids.hpp"

#include <openssl/rand.h>

namespace corvinthal {

std::optional<json::Uuid> random_uuid_v4() {
  json::Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) return std::nullopt;
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace corvinthal
