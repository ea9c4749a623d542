/*
 * Wraps the core deadline helper and turns its steady_clock max value into an empty optional, so
 * callers can tell "no deadline" apart from a real one.
 */
#include "function_agent/common/millis.hpp"

#include "sdk/core/durations.hpp"

namespace corvinthal::function_agent {

std::optional<std::chrono::steady_clock::time_point> deadline_after(Millis span) {
  const auto deadline = corvinthal::deadline_after(span);
  if (deadline == std::chrono::steady_clock::time_point::max()) return std::nullopt;
  return deadline;
}

}  // namespace corvinthal::function_agent
