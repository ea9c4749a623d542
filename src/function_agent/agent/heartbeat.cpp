/*
 * Builds one heartbeat from the agent state, sends it and applies the answer back onto that state.
 * The request lists running and still-preparing attempts with their fence tokens and a slot count
 * from available_slots. It also carries as many outbox events, oldest first, as both the
 * per-heartbeat count and the byte limit allow. The answer acknowledges events and logs
 * rejections. Call results and new assignments become spawned I/O tasks, while request-state
 * results are delivered to the runtime inline, with an ack event pushed for each delivery.
 */
#include "function_agent/agent/heartbeat.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "function_agent/agent/function_service.hpp"
#include "function_agent/agent/preparation.hpp"
#include "function_agent/agent/transfers.hpp"
#include "function_agent/common/json_logger.hpp"
#include "function_agent/common/saturating.hpp"

namespace corvinthal::function_agent::agent {

namespace asio = boost::asio;
using logging::kAgentTarget;

namespace {

std::vector<AgentActiveAttempt> active_attempt_list(const AgentState& state) {
  std::vector<AgentActiveAttempt> out;
  out.reserve(state.active_attempts.size() + state.preparing_attempts.size());
  // Preparing attempts are reported beside running ones, so both count against the slots computed
  // below.
  for (const auto& [id, attempt] : state.active_attempts) out.push_back({id, attempt.assignment.fence_token});
  for (const auto& [id, fence_token] : state.preparing_attempts) out.push_back({id, fence_token});
  return out;
}

void apply_call_results(AgentState& state, std::vector<AgentFunctionCallResult> results) {
  for (AgentFunctionCallResult& result : results) {
    // A result whose ack is still in the outbox was already delivered; skipping it keeps a
    // repeated answer from being delivered twice.
    if (state.outbox.holds_call_result_ack(result.attempt_id, result.fence_token, result.watcher_id)) continue;
    // A full outbox could not take the later ack, so the result is not taken up now.
    if (state.outbox.full()) continue;
    if (!state.active_attempts.contains(result.attempt_id)) {
      logging::warn(kAgentTarget, "cannot deliver function-call result without an active attempt",
                    {{"attempt_id", result.attempt_id}, {"watcher_id", result.watcher_id}});
      continue;
    }
    auto key = std::make_pair(result.attempt_id, result.watcher_id);
    // The pair key allows one fetch per attempt and watcher. It is inserted before the spawn, so a
    // failed insert means a fetch is already running.
    if (!state.fetching_results.insert(std::move(key)).second) continue;  // a fetch is under way
    state.io_tasks.spawn(fetch_function_call_result(std::move(result), state.object_transfer,
                                                    state.runtime_message_sender));
  }
}

// Unlike call results, these are delivered inline: each one is awaited on the runtime, up to the
// request timeout, before the next is tried.
asio::awaitable<void> apply_state_results(AgentState& state, std::vector<AgentRequestStateResult> results) {
  for (AgentRequestStateResult& result : results) {
    if (state.outbox.holds_state_result_ack(result.attempt_id, result.fence_token, result.operation_id)) continue;
    if (state.outbox.full()) continue;
    if (!state.active_attempts.contains(result.attempt_id)) {
      logging::warn(kAgentTarget, "cannot deliver request-state result without an active attempt",
                    {{"attempt_id", result.attempt_id}, {"operation_id", result.operation_id}});
      continue;
    }
    if (!state.runtime) {
      logging::warn(kAgentTarget, "cannot deliver request-state result without a function runtime",
                    {{"attempt_id", result.attempt_id}, {"operation_id", result.operation_id}});
      continue;
    }
    // The ack is built before `result` is moved into the input, because its fields cannot be read
    // afterwards.
    EventRequestStateResultAck ack{result.attempt_id, result.fence_token, result.operation_id};
    EmbeddedAgentInput input(std::move(result));
    const Millis timeout = state.config.request_timeout_ms;
    auto delivered = co_await state.runtime->deliver_input(std::move(input), timeout);
    if (!delivered.ok()) {
      logging::warn(kAgentTarget, "failed to deliver request-state result; result will be replayed",
                    {{"error", delivered.error().full_text()},
                     {"attempt_id", ack.attempt_id},
                     {"operation_id", ack.operation_id}});
      // No ack is pushed on failure, so the result stays unacknowledged.
      continue;
    }
    // The delivery may have taken a while; the outbox is still the agent's
    // alone, but make the room check again rather than trust the one above.
    if (!state.outbox.full()) state.outbox.push(std::move(ack));
  }
}

void apply_assignments(AgentState& state, std::vector<AgentAssignment> assignments) {
  for (AgentAssignment& assignment : assignments) {
    // An attempt already running or being prepared is not prepared again when an answer repeats
    // it.
    if (state.active_attempts.contains(assignment.attempt_id) ||
        state.preparing_attempts.contains(assignment.attempt_id))
      continue;
    // Marking it preparing before the spawn puts it in the next heartbeat's active list and keeps
    // a repeat from spawning a second task.
    state.preparing_attempts.emplace(assignment.attempt_id, assignment.fence_token);
    state.io_tasks.spawn(prepare_assignment(std::move(assignment), state.object_transfer, state.secret_service,
                                            state.signer, state.runtime_message_sender));
  }
}

}  // namespace

std::uint32_t available_slots(std::uint32_t max_concurrency, std::size_t attempts, std::uint64_t max_outbox_events,
                              std::size_t outbox_length, std::uint64_t max_events_per_heartbeat) {
  // a is the concurrency left. A count beyond uint32, or one at or over the limit, gives 0.
  const std::uint32_t a =
      attempts > std::numeric_limits<std::uint32_t>::max() || attempts >= max_concurrency
          ? 0
          : max_concurrency - static_cast<std::uint32_t>(attempts);
  // b is the outbox room left after reserving one full batch. For example, max 100, 40 queued and
  // batch 50 give 10; with concurrency 8 and 3 attempts the answer is min(5, 10) = 5. With 55
  // queued, b saturates to 0.
  const std::uint64_t b = saturating_sub(saturating_sub(max_outbox_events, outbox_length), max_events_per_heartbeat);
  // A b wider than uint32 cannot be the smaller value, so a is returned as is.
  if (b > std::numeric_limits<std::uint32_t>::max()) return a;
  return std::min(a, static_cast<std::uint32_t>(b));
}

Result<HeartbeatBody, AgentError> build_heartbeat_body(AgentState& state) {
  HeartbeatRequest request;
  request.incarnation = state.config.incarnation;
  request.active_attempts = active_attempt_list(state);
  request.available_slots =
      available_slots(state.max_concurrency, request.active_attempts.size(), state.config.max_outbox_events,
                      state.outbox.size(), state.config.max_events_per_heartbeat);
  // Metadata alone over the limit fails the whole heartbeat, since no event could then be added.
  const std::uint64_t metadata = request.serialize().size();
  if (metadata > kHeartbeatBodyLimit)
    return fail(AgentError(fmt::format("function-agent heartbeat metadata contains {} bytes; maximum body size is {}",
                                       metadata, kHeartbeatBodyLimit)));

  // An event that does not fit even beside the smallest metadata never
  // will; one that only misses the room left by today's active attempts
  // waits for a lighter heartbeat.
  HeartbeatRequest bare{state.config.incarnation, 0, {}, {}};
  const std::uint64_t bare_metadata = bare.serialize().size();

  std::uint64_t total = metadata;
  while (!state.outbox.empty() && request.events.size() < state.config.max_events_per_heartbeat &&
         request.events.size() < state.outbox.size()) {
    const AgentEvent& event = state.outbox.events()[request.events.size()];
    const std::uint64_t length = event.serialize().size();
    // Each event after the first adds one separator byte on top of its own size. For example,
    // metadata 100 with events of 50 and 30 gives 150, then 150 + 1 + 30 = 181.
    std::uint64_t candidate = saturating_add(total, request.events.empty() ? 0 : 1);
    candidate = saturating_add(candidate, length);
    if (candidate <= kHeartbeatBodyLimit) {
      request.events.push_back(event);
      total = candidate;
      continue;
    }
    // Once one event is in, the first event that does not fit ends the batch; it leads the next
    // heartbeat.
    if (!request.events.empty()) break;
    // This is reached only when the oldest event alone does not fit. If it would fit beside the
    // bare metadata, the heartbeat fails and the event waits rather than being dropped.
    if (saturating_add(bare_metadata, length) <= kHeartbeatBodyLimit)
      return fail(AgentError(
          fmt::format("oldest function-agent event cannot fit in the {}-byte heartbeat body limit", kHeartbeatBodyLimit)));
    logging::error(kAgentTarget, "dropping function-agent event larger than any heartbeat body",
                   {{"sequence", event.sequence}, {"bytes", length}, {"limit", kHeartbeatBodyLimit}});
    // Dropping moves the next event to index 0, and the loop reads it next because request.events
    // is still empty.
    state.outbox.drop_oldest();
  }
  // The request is serialized again, now with the chosen events, and the event count is returned
  // beside the text.
  return HeartbeatBody{request.serialize(), request.events.size()};
}

asio::awaitable<Result<void, AgentError>> send_heartbeat(AgentState& state) {
  auto body = build_heartbeat_body(state);
  if (!body.ok()) co_return fail(std::move(body).error());
  AgentPath path = AgentPath::format("internal/v1/agents/{}/heartbeat", {state.config.agent_id});
  auto answer = co_await call_function_service<AgentHeartbeatResponse>(
      state.function_service, state.config, std::move(path), std::move(body->text),
      &AgentHeartbeatResponse::deserialize);
  if (!answer.ok()) co_return fail(std::move(answer).error());
  AgentHeartbeatResponse response = std::move(answer).value();

  // Only acknowledged events leave the outbox; sent but unacknowledged ones go again in the next
  // heartbeat.
  state.outbox.acknowledge(response.acknowledged_event_sequence);
  for (const AgentEventRejection& rejection : response.rejected_events)
    logging::warn(kAgentTarget, "Function Service rejected function-agent event",
                  {{"sequence", rejection.sequence}, {"reason", rejection.reason}});
  // Results are applied after the acknowledgement, so the room it freed counts in their outbox
  // checks.
  apply_call_results(state, std::move(response.function_call_results));
  co_await apply_state_results(state, std::move(response.request_state_results));
  apply_assignments(state, std::move(response.assignments));
  co_return Result<void, AgentError>();
}

}  // namespace corvinthal::function_agent::agent
