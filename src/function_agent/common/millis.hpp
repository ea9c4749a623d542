#pragma once
// The agent's durations: whole milliseconds as configured, any unsigned
// 64-bit count (far beyond what a nanosecond clock can add).

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvinthal::function_agent {

using Millis = std::chrono::duration<std::uint64_t, std::milli>;

// now + span on the monotonic clock, or nothing when the sum does not fit
// (no practical limit).
std::optional<std::chrono::steady_clock::time_point> deadline_after(Millis span);

}  // namespace corvinthal::function_agent
