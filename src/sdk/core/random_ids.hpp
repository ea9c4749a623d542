#pragma once
// Identifiers drawn from the operating system's entropy source.

#include <optional>

#include "sdk/core/json/types.hpp"

namespace corvinthal {

// A random UUID version 4 (variant bits 10); nullopt when the entropy
// source fails.
std::optional<json::Uuid> random_uuid_v4();

}  // namespace corvinthal
