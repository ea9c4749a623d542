/*
 * Numbers and trims the agent's event outbox and decides whether the agent may take more work.
 * push hands out sequence numbers in increasing order, acknowledge removes the leading run of
 * events at or below a given number, and the holds_ checks search queued acknowledgements.
 * committed_work adds the outbox to the attempts in flight, and may_take_message compares that sum
 * with the configured outbox bound.
 */
#include "function_agent/agent/agent_state.hpp"

#include "function_agent/common/saturating.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace corvinthal::function_agent {

std::uint64_t EventOutbox::push(AgentEventKind kind) {
  // Callers must check free room before pushing, so reaching this throw means the caller's
  // bookkeeping is wrong.
  if (full()) throw std::logic_error("function-agent event outbox capacity invariant violated");
  const std::uint64_t sequence = next_sequence_;
  // At the maximum the counter stops instead of wrapping to 0, so later pushes repeat that number.
  if (next_sequence_ != std::numeric_limits<std::uint64_t>::max()) ++next_sequence_;
  events_.push_back(AgentEvent{sequence, std::move(kind)});
  return sequence;
}

// Stops at the first event above `sequence`. Pushes number events in increasing order, so this
// removes a prefix; a number below the oldest event removes nothing.
void EventOutbox::acknowledge(std::uint64_t sequence) {
  while (!events_.empty() && events_.front().sequence <= sequence) events_.pop_front();
}

// Linear scan over the whole outbox, comparing all three fields; events of other kinds never
// match.
bool EventOutbox::holds_call_result_ack(std::string_view attempt_id, std::uint64_t fence_token,
                                        std::string_view watcher_id) const {
  return std::any_of(events_.begin(), events_.end(), [&](const AgentEvent& e) {
    const auto* ack = std::get_if<EventFunctionCallResultAck>(&e.kind);
    return ack && ack->attempt_id == attempt_id && ack->fence_token == fence_token && ack->watcher_id == watcher_id;
  });
}

bool EventOutbox::holds_state_result_ack(std::string_view attempt_id, std::uint64_t fence_token,
                                         std::string_view operation_id) const {
  return std::any_of(events_.begin(), events_.end(), [&](const AgentEvent& e) {
    const auto* ack = std::get_if<EventRequestStateResultAck>(&e.kind);
    return ack && ack->attempt_id == attempt_id && ack->fence_token == fence_token &&
           ack->operation_id == operation_id;
  });
}

std::uint64_t AgentState::committed_work() const noexcept {
  std::uint64_t total = outbox.size();
  total = saturating_add(total, active_attempts.size());
  total = saturating_add(total, preparing_attempts.size());
  return saturating_add(total, fetching_results.size());
}

bool AgentState::may_take_message() const noexcept {
  // Takes a message while committed work is at most max_outbox_events; for example, with a limit
  // of 4096, a committed load of 4096 is allowed and 4097 is refused. The max with 1 means a zero
  // limit refuses even an idle agent.
  return config.max_outbox_events >= std::max<std::uint64_t>(1, committed_work());
}

}  // namespace corvinthal::function_agent
