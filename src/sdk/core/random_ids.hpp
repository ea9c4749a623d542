#pragma once
// Random bytes and identifiers drawn from the kernel's generator
// (getrandom(2)) rather than OpenSSL's: they keep no state a forked child
// would share with its parent, and they take none of libcrypto's locks,
// which a thread of this process could hold at the moment it forks and then
// never release in the child.

#include <cstdint>
#include <optional>
#include <span>

#include "sdk/core/json/types.hpp"

namespace corvinthal {

// Fills `out`; false when the kernel refuses.
bool os_random(std::span<std::uint8_t> out);

// os_random, falling back to std::random_device should the kernel refuse:
// for identifiers that must be unpredictable and have no way to report a
// failure.
void fill_random(std::span<std::uint8_t> out);

// A random UUID version 4 (variant bits 10); nullopt when the entropy
// source fails.
std::optional<json::Uuid> random_uuid_v4();

}  // namespace corvinthal
