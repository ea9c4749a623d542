#include "function_agent/common/millis.hpp"

namespace corvinthal::function_agent {

std::optional<std::chrono::steady_clock::time_point> deadline_after(Millis span) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (room.count() < 0 || span.count() >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(span.count()));
}

}  // namespace corvinthal::function_agent
