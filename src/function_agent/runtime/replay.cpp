#include "function_agent/runtime/replay.hpp"

#include <limits>

#include <fmt/format.h>

namespace corvinthal::function_agent {

namespace {

// Field by field, as the records compare: ids, arguments in order (bytes
// of data and metadata, content types), names, metadata bytes and the
// parent of a call.
bool commands_match(const ExecutionHistoryCommand& expected, const ExecutionHistoryCommand& observed) {
  return expected == observed;
}

}  // namespace

bool compute_operation_eq(const ComputeOperation& a, const ComputeOperation& b) { return a == b; }

Result<std::uint64_t, AgentError> ReplayCursor::check_next(const std::vector<ExecutionHistoryEntry>& history,
                                                           const ExecutionHistoryCommand& observed) {
  const std::uint64_t p = position;
  if (replayed() >= history.size() || commands_match(history[replayed()].command, observed)) {
    if (position != std::numeric_limits<std::uint64_t>::max()) ++position;
    return p;
  }
  return fail(AgentError(ReplayEventHistoryMismatch::at(p, history[replayed()].command, observed).text(),
                         AgentError::Kind::ReplayEventHistoryMismatch));
}

std::optional<std::string> end_of_replay_check(const ReplayCursor& cursor,
                                               const std::vector<ExecutionHistoryEntry>& history) {
  if (cursor.replayed() >= history.size()) return std::nullopt;
  return fmt::format("deterministic replay ended after {} commands but durable history contains {}",
                     cursor.replayed(), history.size());
}

}  // namespace corvinthal::function_agent
