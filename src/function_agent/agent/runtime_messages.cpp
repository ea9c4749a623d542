/*
 * Applies each message from the runtime channel to the agent's state. The messages are prepared
 * assignments, persisted outputs, fetched call results, runner stops and runner commands. Each
 * message changes active_attempts, the runtime's initialization flags or attempt deadlines, and
 * queues events on the outbox. Fence tokens are taken only from active_attempts or from the
 * message itself. Execution deadlines run only once the runtime has reported initialized and only
 * while an attempt is not suspended. A value the runtime completes stays in active_attempts until
 * its OutputPersisted arrives.
 */
#include "function_agent/agent/runtime_messages.hpp"

#include "function_agent/agent/main_loop.hpp"
#include "function_agent/agent/output_upload.hpp"
#include "function_agent/common/json_logger.hpp"

namespace corvinthal::function_agent::agent {

namespace asio = boost::asio;
using logging::kAgentTarget;
using Clock = std::chrono::steady_clock;

namespace {

// nullopt whenever deadline_after returns none.
std::optional<Clock::time_point> execution_deadline(const AgentAssignment& assignment) {
  return deadline_after(Millis(assignment.timeout_ms));
}

void push_failure(AgentState& state, std::string attempt_id, std::uint64_t fence_token, FailureReason reason,
                  std::optional<std::string> message) {
  state.outbox.push(EventResult{AttemptFailure{std::move(attempt_id), fence_token, reason, std::move(message)}});
}

// The first assignment starts the runtime's initialization deadline. Until initialization is done,
// delivery may wait only for the time left before that deadline, not request_timeout_ms. Example:
// with a 30000 ms initialization timeout and 12000 ms gone, the timeout is 18000 ms; once past the
// deadline it is 0. A delivery failure stops the whole runtime and also fails this attempt.
asio::awaitable<void> accept_assignment(AgentState& state, AgentAssignment assignment) {
  const std::string attempt_id = assignment.attempt_id;
  const std::uint64_t fence_token = assignment.fence_token;
  if (!state.runtime) {
    // The runtime stopped while this assignment was being prepared: there
    // is nothing to run it, and the service must hear so.
    push_failure(state, attempt_id, fence_token, FailureReason::runtime_lost,
                 std::string("embedded function runtime stopped"));
    co_return;
  }
  EmbeddedRuntime& runtime = *state.runtime;
  if (!runtime.initialization_deadline)
    runtime.initialization_deadline = deadline_after(Millis(assignment.initialization_timeout_ms))
                                          .value_or(Clock::time_point::max());
  Millis timeout = state.config.request_timeout_ms;
  if (!runtime.initialized) {
    const auto now = Clock::now();
    const auto left = *runtime.initialization_deadline > now ? *runtime.initialization_deadline - now
                                                             : Clock::duration::zero();
    timeout = Millis(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
  }
  // The runtime gets a copy; the assignment itself is kept for active_attempts.
  EmbeddedAgentInput input(std::make_unique<AgentAssignment>(assignment));
  auto delivered = co_await runtime.deliver_input(std::move(input), timeout);
  if (!delivered.ok()) {
    const AgentError& error = delivered.error();
    co_await stop_runtime(state, FailureReason::runtime_lost,
                          "write assignment to persistent function runtime: " + error.message());
    logging::error(kAgentTarget, "failed to start assigned function runtime",
                   {{"error", error.full_text()}, {"attempt_id", attempt_id}});
    push_failure(state, attempt_id, fence_token, FailureReason::runtime_lost, error.message());
    co_return;
  }
  std::optional<Clock::time_point> deadline;
  // The runtime is read again through state, not the earlier reference, because the await may have
  // changed it. Without initialization there is no deadline yet; CommandInitialized sets one.
  if (state.runtime && state.runtime->initialized) deadline = execution_deadline(assignment);
  logging::info(kAgentTarget, "accepted assignment into function runtime",
                {{"attempt_id", attempt_id}, {"function", assignment.function}});
  // A repeated attempt id replaces the earlier entry. The two flags mean not suspended and not
  // completed.
  state.active_attempts.insert_or_assign(attempt_id, ActiveAttempt{std::move(assignment), deadline, false, false});
}

// The fetch is removed from fetching_results first. Results for attempts no longer active are
// dropped. On a fetch error, a missing runtime or a failed delivery, no ack is queued and the
// result is left to be replayed. The ack is queued only once the runtime has taken the input.
asio::awaitable<void> deliver_call_result(AgentState& state, FunctionCallResultFetched fetched) {
  state.fetching_results.erase({fetched.attempt_id, fetched.watcher_id});
  if (!state.active_attempts.contains(fetched.attempt_id)) co_return;
  if (auto* error = std::get_if<std::string>(&fetched.outcome)) {
    logging::warn(kAgentTarget, "failed to materialize function-call result; result will be replayed",
                  {{"attempt_id", fetched.attempt_id}, {"watcher_id", fetched.watcher_id}, {"message", *error}});
    co_return;
  }
  if (!state.runtime) {
    logging::warn(kAgentTarget, "cannot deliver function-call result without a function runtime",
                  {{"attempt_id", fetched.attempt_id}, {"watcher_id", fetched.watcher_id}});
    co_return;
  }
  auto& result = std::get<AgentFunctionCallResult>(fetched.outcome);
  EventFunctionCallResultAck ack{result.attempt_id, result.fence_token, result.watcher_id};
  EmbeddedAgentInput input(std::move(result));
  const Millis timeout = state.config.request_timeout_ms;
  auto delivered = co_await state.runtime->deliver_input(std::move(input), timeout);
  if (!delivered.ok()) {
    logging::warn(kAgentTarget, "failed to deliver function-call result; result will be replayed",
                  {{"error", delivered.error().full_text()},
                   {"attempt_id", fetched.attempt_id},
                   {"watcher_id", fetched.watcher_id}});
    co_return;
  }
  state.outbox.push(std::move(ack));
}

// An inline value keeps the attempt active but marks it suspended and completed, with no deadline,
// while upload_output_task stores it. A second value for that attempt is ignored. Any other result
// removes the attempt at once. An uploaded value from the runtime becomes a runtime_lost failure,
// because that kind of result is produced only on the agent's upload path.
void apply_success(AgentState& state, CommandSuccess success) {
  auto it = state.active_attempts.find(success.attempt_id);
  if (auto* value = std::get_if<ResultInlineValue>(&success.result)) {
    if (it == state.active_attempts.end()) return;
    ActiveAttempt& attempt = it->second;
    if (attempt.completed) {
      logging::warn(kAgentTarget, "function runtime repeated a completed value", {{"attempt_id", success.attempt_id}});
      return;
    }
    attempt.suspended = true;
    attempt.completed = true;
    attempt.deadline.reset();
    state.io_tasks.spawn(upload_output_task(
        OutputUpload{success.attempt_id, attempt.assignment.fence_token, std::move(*value), state.config,
                     state.function_service, state.object_transfer},
        state.runtime_message_sender));
    return;
  }
  if (it == state.active_attempts.end()) return;
  const std::uint64_t fence_token = it->second.assignment.fence_token;
  state.active_attempts.erase(it);
  if (std::holds_alternative<ResultUploadedValue>(success.result)) {
    push_failure(state, std::move(success.attempt_id), fence_token, FailureReason::runtime_lost,
                 std::string("function runtime emitted a service-only uploaded value"));
    return;
  }
  state.outbox.push(EventResult{AttemptSuccess{std::move(success.attempt_id), fence_token, std::move(success.result)}});
}

// CommandInitialized sets the flag, drops the initialization deadline and starts execution
// deadlines for every attempt not suspended. Any other command that arrives before initialization
// stops the runtime. Commands naming an attempt that is not active are dropped without an event.
asio::awaitable<void> apply_command(AgentState& state, RuntimeCommand command) {
  if (std::holds_alternative<CommandInitialized>(command)) {
    if (!state.runtime) co_return;
    if (state.runtime->initialized) {
      logging::warn(kAgentTarget, "function runtime repeated its initialized message");
      co_return;
    }
    state.runtime->initialized = true;
    state.runtime->initialization_deadline.reset();
    for (auto& [id, attempt] : state.active_attempts)
      if (!attempt.suspended) attempt.deadline = execution_deadline(attempt.assignment);
    logging::info(kAgentTarget, "persistent function runtime initialized");
    co_return;
  }
  if (!state.runtime || !state.runtime->initialized) {
    co_await stop_runtime(state, FailureReason::runtime_lost,
                          "function runtime emitted output before initialization completed");
    co_return;
  }
  auto find = [&](const std::string& id) -> ActiveAttempt* {
    auto it = state.active_attempts.find(id);
    return it == state.active_attempts.end() ? nullptr : &it->second;
  };
  if (auto* c = std::get_if<CommandSuspend>(&command)) {
    if (ActiveAttempt* a = find(c->attempt_id)) {
      a->suspended = true;
      a->deadline.reset();
    }
  } else if (auto* c = std::get_if<CommandResume>(&command)) {
    if (ActiveAttempt* a = find(c->attempt_id)) {
      a->suspended = false;
      a->deadline = execution_deadline(a->assignment);
    }
  } else if (auto* c = std::get_if<CommandProgress>(&command)) {
    if (ActiveAttempt* a = find(c->attempt_id)) {
      // Progress pushes the execution deadline forward, except while the attempt is suspended.
      if (!a->suspended) a->deadline = execution_deadline(a->assignment);
      state.outbox.push(EventProgress{c->attempt_id, a->assignment.fence_token, std::move(c->message)});
    }
  } else if (auto* c = std::get_if<CommandFunctionCall>(&command)) {
    if (auto fence_token = active_attempt_fence_token(state, c->attempt_id))
      state.outbox.push(EventFunctionCall{c->attempt_id, *fence_token, c->history_sequence, c->watcher_id,
                                          std::move(c->updates), c->timeout_ms});
  } else if (auto* c = std::get_if<CommandRequestState>(&command)) {
    if (auto fence_token = active_attempt_fence_token(state, c->attempt_id))
      state.outbox.push(EventRequestState{c->attempt_id, *fence_token, c->history_sequence, c->operation_id,
                                          std::move(c->operation)});
  } else if (auto* c = std::get_if<CommandSuccess>(&command)) {
    apply_success(state, std::move(*c));
  } else if (auto* c = std::get_if<CommandFailure>(&command)) {
    auto it = state.active_attempts.find(c->attempt_id);
    if (it != state.active_attempts.end()) {
      const std::uint64_t fence_token = it->second.assignment.fence_token;
      state.active_attempts.erase(it);
      push_failure(state, std::move(c->attempt_id), fence_token, c->reason, std::move(c->message));
    }
  }
}

}  // namespace

// The string_view is copied into a std::string for the lookup.
std::optional<std::uint64_t> active_attempt_fence_token(const AgentState& state, std::string_view attempt_id) {
  auto it = state.active_attempts.find(std::string(attempt_id));
  if (it == state.active_attempts.end()) return std::nullopt;
  return it->second.assignment.fence_token;
}

asio::awaitable<void> apply_runtime_message(AgentState& state, RuntimeMessage message) {
  if (auto* persisted = std::get_if<OutputPersisted>(&message)) {
    auto it = state.active_attempts.find(persisted->attempt_id);
    // If the attempt is no longer active, the stored output is neither reported nor failed.
    if (it == state.active_attempts.end()) co_return;
    const std::uint64_t fence_token = it->second.assignment.fence_token;
    state.active_attempts.erase(it);
    if (auto* uploaded = std::get_if<UploadedValue>(&persisted->outcome))
      state.outbox.push(EventResult{AttemptSuccess{
          std::move(persisted->attempt_id), fence_token,
          ResultUploadedValue{std::move(uploaded->write_id), std::move(uploaded->metadata_base64),
                              std::move(uploaded->content_type)}}});
    else
      push_failure(state, std::move(persisted->attempt_id), fence_token, FailureReason::internal_error,
                   std::move(std::get<std::string>(persisted->outcome)));
  } else if (auto* prepared = std::get_if<AssignmentPrepared>(&message)) {
    // The attempt leaves preparing_attempts whether its preparation failed or succeeded.
    state.preparing_attempts.erase(prepared->attempt_id);
    if (auto* failure = std::get_if<PreparationFailure>(&prepared->outcome)) {
      logging::warn(kAgentTarget, "failed to prepare function assignment",
                    {{"attempt_id", prepared->attempt_id}, {"message", failure->message}});
      push_failure(state, std::move(prepared->attempt_id), prepared->fence_token, failure->reason,
                   std::move(failure->message));
    } else {
      co_await accept_assignment(state, std::move(std::get<AgentAssignment>(prepared->outcome)));
    }
  } else if (auto* fetched = std::get_if<FunctionCallResultFetched>(&message)) {
    co_await deliver_call_result(state, std::move(*fetched));
  } else if (auto* stopped = std::get_if<RunnerStopped>(&message)) {
    std::string reason = std::move(stopped->reason);
    co_await stop_runtime(state, FailureReason::runtime_lost, std::move(reason));
  } else if (auto* runner = std::get_if<RunnerCommand>(&message)) {
    co_await apply_command(state, std::move(runner->command));
  }
}

}  // namespace corvinthal::function_agent::agent
