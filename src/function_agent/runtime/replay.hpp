#pragma once
// Deterministic replay: an attempt that re-runs a function carries the
// commands its earlier run issued (the durable history); every command the
// runtime issues again must be the recorded one, in the recorded order.
// Commands issued once the history is used up are new work and pass
// unchecked. The cursor is 1-based: position p names history entry p.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "function_agent/common/agent_error.hpp"
#include "function_agent/records/records.hpp"
#include "sdk/core/result.hpp"

namespace corvinthal::function_agent {

bool compute_operation_eq(const ComputeOperation& a, const ComputeOperation& b);

struct ReplayCursor {
  std::uint64_t position = 1;

  // Commands replayed so far.
  std::uint64_t replayed() const noexcept { return position == 0 ? 0 : position - 1; }

  // The history sequence of an accepted command (the cursor then moves on),
  // or the mismatch error (kind ReplayEventHistoryMismatch; the cursor
  // stays).
  Result<std::uint64_t, AgentError> check_next(const std::vector<ExecutionHistoryEntry>& history,
                                               const ExecutionHistoryCommand& observed);
};

// The message of an attempt that finishes before replaying its whole
// history; nothing when it replayed everything.
std::optional<std::string> end_of_replay_check(const ReplayCursor& cursor,
                                               const std::vector<ExecutionHistoryEntry>& history);

}  // namespace corvinthal::function_agent
