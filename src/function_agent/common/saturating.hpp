#pragma once
// Unsigned counts that stop at their bounds instead of wrapping.

#include <cstdint>
#include <limits>

namespace corvinthal::function_agent {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace corvinthal::function_agent
