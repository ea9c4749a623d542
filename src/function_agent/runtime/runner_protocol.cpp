/*
 * Applies agent inputs and language-runner outputs to per-attempt state, turning each agent input
 * into at most one SdkInput and each runner output into zero or more RuntimeCommands. An attempt
 * lives in attempts_ from its assignment until success, failure, cancel or a replay mismatch
 * removes it. Its id then joins a bounded FIFO of finished ids, so late traffic about it is
 * dropped instead of rejected. Call batches build the attempt's call list, and watches and
 * request-state operations are checked against the recorded history through the attempt's
 * ReplayCursor. Runner output before the first initialized, or a second initialized, is an error.
 */
#include "function_agent/runtime/runner_protocol.hpp"

#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "sdk/core/encoding/utf8.hpp"

namespace corvinthal::function_agent {

namespace {

using Commands = Result<std::vector<RuntimeCommand>, AgentError>;

// Builds an error from the message alone, with no cause attached.
AgentError error(std::string message) { return AgentError(std::move(message)); }

std::vector<RuntimeCommand> one(RuntimeCommand command) {
  std::vector<RuntimeCommand> out;
  out.push_back(std::move(command));
  return out;
}

// True for empty text and for text that utf8::trim reduces to nothing, e.g. "  ".
bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// Standard, canonical base64 from the runner; `what` names the field in
// the error's context.
Result<Bytes, AgentError> decode_base64(std::string_view text, std::string_view what) {
  // On failure the error text is `what`, and the decoder's reason is attached as the cause.
  std::vector<std::uint8_t> bytes;
  std::string reason;
  if (!json::base64_decode(text, bytes, reason))
    return fail(AgentError(std::string(what)).with_cause(std::move(reason)));
  return Bytes(std::move(bytes));
}

// Copies the fields the lifecycle events need before the assignment itself is moved on to the
// runner.
AttemptIdentity identity_of(const AgentAssignment& a) {
  return AttemptIdentity{a.attempt_id,  a.fence_token, a.function_run_id,     a.request_id,
                         a.namespace_, a.application, a.application_version, a.function};
}

// The name of the attempt a runner message is about, if it names one.
const std::string* attempt_of(const SdkOutput& output) {
  // Returns the address of the attempt_id inside `output` for each alternative that has that
  // member, and null for the others, such as initialized. The pointer is only valid while `output`
  // lives.
  return std::visit(
      [](const auto& m) -> const std::string* {
        if constexpr (requires { m.attempt_id; })
          return &m.attempt_id;
        else
          return nullptr;
      },
      output);
}

Result<FunctionArgument, AgentError> convert_argument(const SdkFunctionArgument& input) {
  // A reference to another call's output: only an empty call id is rejected here.
  if (const auto* run = std::get_if<SdkRunOutputArgument>(&input)) {
    if (run->function_call_id.empty())
      return fail(error("language runner emitted an empty function-call input reference"));
    return FunctionArgument(RunOutputArgument{run->function_call_id});
  }
  const auto& data = std::get<SdkDataArgument>(input);
  // A data argument needs a content type with non-whitespace text. Its data and metadata are kept
  // as decoded bytes, so history comparisons see bytes rather than base64 text.
  if (blank(data.content_type))
    return fail(error("language runner emitted an empty function-call input content type"));
  CVT_TRY_ASSIGN(Bytes bytes, decode_base64(data.data_base64, "decode language runner function-call input"));
  CVT_TRY_ASSIGN(Bytes metadata,
                 decode_base64(data.metadata_base64, "decode language runner function-call input metadata"));
  return FunctionArgument(DataArgument{std::move(bytes), std::move(metadata), data.content_type});
}

// `parent` is the attempt's function_run_id, passed in by call_batch and copied into every call.
Result<FunctionCall, AgentError> convert_call(const SdkFunctionCall& call, const std::string& parent) {
  if (call.function_call_id.empty() || call.function_name.empty())
    return fail(error("language runner function call identity and function name must not be empty"));
  FunctionCall out;
  out.function_call_id = call.function_call_id;
  out.function_name = call.function_name;
  out.inputs.reserve(call.inputs.size());
  // The first argument that fails to convert fails the whole call.
  for (const auto& input : call.inputs) {
    CVT_TRY_ASSIGN(FunctionArgument arg, convert_argument(input));
    out.inputs.push_back(std::move(arg));
  }
  CVT_TRY_ASSIGN(out.call_metadata,
                 decode_base64(call.call_metadata_base64, "decode language runner function-call metadata"));
  out.parent_function_call_id = parent;
  return out;
}

}  // namespace

// --- agent inputs ---------------------------------------------------------------

Result<std::optional<SdkInput>, AgentError> RunnerProtocol::apply_agent_input(EmbeddedAgentInput input) {
  using Out = Result<std::optional<SdkInput>, AgentError>;
  if (auto* boxed = std::get_if<std::unique_ptr<AgentAssignment>>(&input)) {
    AgentAssignment& a = **boxed;
    // A redelivered assignment is dropped, whether its attempt is still live or recently finished,
    // so an attempt is never started twice.
    if (attempts_.contains(a.attempt_id) || finished_ids_.contains(a.attempt_id)) return Out(std::nullopt);
    RunnerAttempt attempt;
    attempt.identity = identity_of(a);
    // The history is copied because `a` is moved to the runner below. A new cursor starts at
    // position 1, before the first entry.
    attempt.history = a.execution_history;
    const RunnerAttempt& added = attempts_.emplace(a.attempt_id, std::move(attempt)).first->second;
    // Both records are written before the assignment is sent on. The request context comes first,
    // then "allocations_started".
    emit_request_context(a.request_id);
    emit_lifecycle_event(added.identity, kAllocationsStarted, kStartingAllocations);
    return Out(SdkInput(SdkInputAssignment{std::move(a)}));
  }

  if (auto* result = std::get_if<AgentFunctionCallResult>(&input)) {
    auto it = attempts_.find(result->attempt_id);
    // A result for an attempt that is not live is dropped, since the attempt may already have
    // finished. A fence mismatch or an unknown watcher is an error, and a repeat delivery to the
    // same watcher is dropped.
    if (it == attempts_.end()) return Out(std::nullopt);
    RunnerAttempt& attempt = it->second;
    if (attempt.identity.fence_token != result->fence_token)
      return fail(error(fmt::format("function-call result fence token {} does not match attempt {} fence token {}",
                                    result->fence_token, result->attempt_id, attempt.identity.fence_token)));
    auto w = attempt.watchers.find(result->watcher_id);
    if (w == attempt.watchers.end())
      return fail(error(fmt::format("function-call result references unknown watcher {}", result->watcher_id)));
    if (w->second.delivered) return Out(std::nullopt);
    w->second.delivered = true;
    // The runtime is told the watched call's id, not the watcher id.
    return Out(SdkInput(SdkInputCallResult{std::move(result->attempt_id), w->second.function_call_id,
                                           to_sdk_outcome(std::move(result->payload))}));
  }

  if (auto* result = std::get_if<AgentRequestStateResult>(&input)) {
    auto it = attempts_.find(result->attempt_id);
    // The same rules as for call results: not live → dropped, bad fence or unknown operation →
    // error, already answered → dropped.
    if (it == attempts_.end()) return Out(std::nullopt);
    RunnerAttempt& attempt = it->second;
    if (attempt.identity.fence_token != result->fence_token)
      return fail(error(fmt::format("request-state result fence token {} does not match attempt {} fence token {}",
                                    result->fence_token, result->attempt_id, attempt.identity.fence_token)));
    auto op = attempt.request_state_operations.find(result->operation_id);
    if (op == attempt.request_state_operations.end())
      return fail(error(fmt::format("request-state result references unknown operation {}", result->operation_id)));
    if (op->second) return Out(std::nullopt);
    op->second = true;
    return Out(SdkInput(SdkInputRequestStateResult{to_sdk_state_result(std::move(*result))}));
  }

  if (auto* cancel = std::get_if<AgentCancel>(&input)) {
    // Only a live attempt produces a cancel for the runner and an "allocations_finished" event. An
    // unknown or already finished id yields nothing.
    std::optional<RunnerAttempt> attempt = remove(cancel->attempt_id);
    if (!attempt) return Out(std::nullopt);
    finish(*attempt);
    return Out(SdkInput(SdkInputCancel{std::move(cancel->attempt_id)}));
  }

  // Every other input is a shutdown, and it is always forwarded.
  return Out(SdkInput(SdkInputShutdown{}));
}

void RunnerProtocol::remember_finished(const std::string& attempt_id) {
  // Each id is queued at most once. Past kFinishedAttemptMemory the oldest id is forgotten. With a
  // memory of 2, finishing a, b and c forgets a, and a later runner output naming a then fails
  // look_up as an unknown attempt.
  if (!finished_ids_.insert(attempt_id).second) return;
  finished_order_.push_back(attempt_id);
  while (finished_order_.size() > kFinishedAttemptMemory) {
    finished_ids_.erase(finished_order_.front());
    finished_order_.pop_front();
  }
}

// Read-only lookup of a live attempt. Returns null when it is not live.
const RunnerAttempt* RunnerProtocol::attempt(const std::string& attempt_id) const {
  auto it = attempts_.find(attempt_id);
  return it == attempts_.end() ? nullptr : &it->second;
}

// The error form of the lookup, used on runner outputs. Finished ids are filtered out before this
// point, so a miss here means the runner named an attempt it was never given.
Result<RunnerAttempt*, AgentError> RunnerProtocol::look_up(const std::string& attempt_id) {
  auto it = attempts_.find(attempt_id);
  if (it == attempts_.end())
    return fail(error(fmt::format("language runner referenced unknown attempt {}", attempt_id)));
  return &it->second;
}

std::optional<RunnerAttempt> RunnerProtocol::remove(const std::string& attempt_id) {
  // extract removes the entry and hands over its node, so the attempt is moved out rather than
  // copied.
  auto node = attempts_.extract(attempt_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// The caller must already have removed the attempt. This emits "allocations_finished" and
// remembers the id.
void RunnerProtocol::finish(const RunnerAttempt& attempt) {
  emit_lifecycle_event(attempt.identity, kAllocationsFinished, kAllocationsCompleted);
  remember_finished(attempt.identity.attempt_id);
}

std::vector<RuntimeCommand> RunnerProtocol::fail_replay_mismatch(const std::string& attempt_id,
                                                                 std::string message) {
  // The event is emitted only if the attempt was still live, but the id is remembered either way.
  // The mismatch becomes a CommandFailure rather than an error, so the driver carries on, and
  // later output for this attempt is dropped.
  if (std::optional<RunnerAttempt> attempt = remove(attempt_id))
    emit_lifecycle_event(attempt->identity, kAllocationsFinished, kAllocationsCompleted);
  remember_finished(attempt_id);
  return one(CommandFailure{attempt_id, FailureReason::replay_event_history_mismatch, std::move(message)});
}

// --- runner outputs --------------------------------------------------------------

Commands RunnerProtocol::apply_sdk_output(SdkOutput output) {
  if (std::holds_alternative<SdkInitialized>(output)) {
    // initialized must arrive exactly once, and before anything else.
    if (initialized_) return fail(error("language runner emitted initialized more than once"));
    initialized_ = true;
    return one(CommandInitialized{});
  }
  if (!initialized_) return fail(error("language runner emitted execution output before initialization"));
  // Output naming an attempt that is already finished, e.g. after a cancel or a replay mismatch,
  // yields no commands.
  if (const std::string* id = attempt_of(output); id && finished_ids_.contains(*id))
    return std::vector<RuntimeCommand>{};

  return std::visit(
      [&](auto& m) -> Commands {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SdkSuspend>) {
          // Suspend, resume and progress are only checked for a live attempt, then passed through.
          CVT_TRY(look_up(m.attempt_id));
          return one(CommandSuspend{std::move(m.attempt_id)});
        } else if constexpr (std::is_same_v<M, SdkResume>) {
          CVT_TRY(look_up(m.attempt_id));
          return one(CommandResume{std::move(m.attempt_id)});
        } else if constexpr (std::is_same_v<M, SdkProgress>) {
          CVT_TRY(look_up(m.attempt_id));
          return one(CommandProgress{std::move(m.attempt_id), std::move(m.message)});
        } else if constexpr (std::is_same_v<M, SdkCallBatch>) {
          return call_batch(m);
        } else if constexpr (std::is_same_v<M, SdkWatch>) {
          return watch(m);
        } else if constexpr (std::is_same_v<M, SdkRequestState>) {
          return request_state(m);
        } else if constexpr (std::is_same_v<M, SdkSuccess>) {
          return success(m);
        } else if constexpr (std::is_same_v<M, SdkFailure>) {
          return failure(m);
        } else {
          return std::vector<RuntimeCommand>{};  // initialized, handled above
        }
      },
      output);
}

Commands RunnerProtocol::call_batch(SdkCallBatch& batch) {
  // Batches produce no command: calls reach the agent only through a watch or a tail result. An id
  // seen before must convert to an equal operation. For example, batches [x,y] then [y,z] with the
  // same y leave calls x,y,z, with y at index 1. A failing call leaves the calls before it added.
  if (batch.calls.empty())
    return fail(error(fmt::format("language runner emitted an empty call batch for attempt {}", batch.attempt_id)));
  CVT_TRY_ASSIGN(RunnerAttempt * attempt, look_up(batch.attempt_id));
  for (const SdkFunctionCall& call : batch.calls) {
    CVT_TRY_ASSIGN(FunctionCall converted, convert_call(call, attempt->identity.function_run_id));
    ComputeOperation op(ComputeFunctionCall{std::move(converted)});
    auto known = attempt->call_index.find(call.function_call_id);
    if (known != attempt->call_index.end()) {
      if (!compute_operation_eq(attempt->calls[known->second], op))
        return fail(error(fmt::format("language runner redefined function call {}", call.function_call_id)));
      continue;  // an identical redefinition changes nothing
    }
    attempt->call_index.emplace(call.function_call_id, attempt->calls.size());
    attempt->calls.push_back(std::move(op));
  }
  return std::vector<RuntimeCommand>{};
}

Commands RunnerProtocol::watch(SdkWatch& m) {
  CVT_TRY_ASSIGN(RunnerAttempt * attempt, look_up(m.attempt_id));
  if (!attempt->call_index.contains(m.function_call_id))
    return fail(error(fmt::format("language runner watched unknown function call {}", m.function_call_id)));
  if (!attempt->watched_calls.insert(m.function_call_id).second)
    return fail(error(fmt::format("language runner watched function call {} more than once", m.function_call_id)));

  // The observed command carries the attempt's whole call list so far plus the watched id, and
  // this is compared with the next history entry.
  ExecutionHistoryCommand observed(HistoryFunctionCall{GraphUpdates{attempt->calls, m.function_call_id}, m.timeout_ms});
  auto sequence = attempt->replay_cursor.check_next(attempt->history, observed);
  if (!sequence.ok()) {
    // Only a replay mismatch fails just the attempt; any other error fails the whole message.
    if (!sequence.error().is_replay_mismatch()) return fail(std::move(sequence).error());
    return fail_replay_mismatch(m.attempt_id, sequence.error().message());
  }

  // For attempt "a" with next_watcher 3 this gives "a:3". The counter stops at the maximum instead
  // of wrapping.
  std::string watcher_id = fmt::format("{}:{}", m.attempt_id, attempt->next_watcher);
  if (attempt->next_watcher != std::numeric_limits<std::uint64_t>::max()) ++attempt->next_watcher;
  attempt->watchers.insert_or_assign(watcher_id, WatcherEntry{m.function_call_id, false});
  // The call list is moved out of `observed` only after the replay comparison has used it.
  auto& call = std::get<HistoryFunctionCall>(observed);
  return one(CommandFunctionCall{std::move(m.attempt_id), std::move(watcher_id), std::move(call.updates),
                                 m.timeout_ms, *sequence});
}

Commands RunnerProtocol::request_state(SdkRequestState& m) {
  // The checks run in this order: operation id length, key size, decoded size of a set value, live
  // attempt, replay order, then operation id reuse.
  if (m.operation_id.empty() || m.operation_id.size() > kMaxRequestStateOperationIdBytes)
    return fail(error(fmt::format("language runner request-state operation id must contain 1 to {} bytes",
                                  kMaxRequestStateOperationIdBytes)));
  // Each operation kind has a key, and only its size is limited here.
  const std::string& key = std::visit([](const auto& op) -> const std::string& { return op.key; }, m.operation);
  if (key.size() > kMaxRequestStateKeyBytes)
    return fail(error(fmt::format("language runner request-state key contains {} bytes; maximum is {}", key.size(),
                                  kMaxRequestStateKeyBytes)));
  if (const auto* set = std::get_if<StateSet>(&m.operation)) {
    // Measured only: the value travels on as the runner's text.
    CVT_TRY_ASSIGN(Bytes value, decode_base64(set->value_base64, "decode language runner request-state value"));
    if (value.size() > kMaxRequestStateValueBytes)
      return fail(error(fmt::format("language runner request-state value contains {} bytes; maximum is {}",
                                    value.size(), kMaxRequestStateValueBytes)));
  }
  CVT_TRY_ASSIGN(RunnerAttempt * attempt, look_up(m.attempt_id));

  ExecutionHistoryCommand observed(HistoryRequestState{m.operation});
  auto sequence = attempt->replay_cursor.check_next(attempt->history, observed);
  if (!sequence.ok()) {
    if (!sequence.error().is_replay_mismatch()) return fail(std::move(sequence).error());
    return fail_replay_mismatch(m.attempt_id, sequence.error().message());
  }
  if (!attempt->request_state_operations.emplace(m.operation_id, false).second)
    return fail(error(fmt::format("language runner reused request-state operation id {}", m.operation_id)));
  return one(CommandRequestState{std::move(m.attempt_id), std::move(m.operation_id), std::move(m.operation),
                                 *sequence});
}

Commands RunnerProtocol::success(SdkSuccess& m) {
  // An attempt that ends before replaying its whole history is failed as a replay mismatch instead
  // of succeeding.
  CVT_TRY_ASSIGN(RunnerAttempt * active, look_up(m.attempt_id));
  if (auto incomplete = end_of_replay_check(active->replay_cursor, active->history))
    return fail_replay_mismatch(m.attempt_id, std::move(*incomplete));
  std::optional<RunnerAttempt> attempt = remove(m.attempt_id);
  if (!attempt) return fail(error(fmt::format("language runner completed unknown attempt {}", m.attempt_id)));

  AgentResultValue result;
  // A tail result must name a call defined in a batch, and it takes the attempt's entire call list
  // with it.
  if (auto* tail = std::get_if<SdkCallGraphResult>(&m.result)) {
    if (!attempt->call_index.contains(tail->output_function_call_id))
      return fail(error(fmt::format("language runner returned unknown tail call {}", tail->output_function_call_id)));
    result = ResultCallGraph{GraphUpdates{std::move(attempt->calls), std::move(tail->output_function_call_id)}};
  } else {
    auto& value = std::get<SdkValueResult>(m.result);
    // Output and metadata are decoded only to check them. The command carries the runner's base64
    // text.
    CVT_TRY(decode_base64(value.output_base64, "decode language runner function output"));
    CVT_TRY(decode_base64(value.metadata_base64, "decode language runner function output metadata"));
    if (blank(value.content_type))
      return fail(error("language runner emitted an empty function output content type"));
    result = ResultInlineValue{std::move(value.output_base64), std::move(value.metadata_base64),
                               std::move(value.content_type)};
  }
  // The attempt is finished only once the result has been built.
  finish(*attempt);
  return one(CommandSuccess{std::move(m.attempt_id), std::move(result)});
}

Commands RunnerProtocol::failure(SdkFailure& m) {
  CVT_TRY_ASSIGN(RunnerAttempt * active, look_up(m.attempt_id));
  // The same replay-completeness check as success, after which the runner's reason and message are
  // passed on unchanged.
  if (auto incomplete = end_of_replay_check(active->replay_cursor, active->history))
    return fail_replay_mismatch(m.attempt_id, std::move(*incomplete));
  std::optional<RunnerAttempt> attempt = remove(m.attempt_id);
  if (!attempt) return fail(error(fmt::format("language runner failed unknown attempt {}", m.attempt_id)));
  finish(*attempt);
  return one(CommandFailure{std::move(m.attempt_id), m.reason, std::move(m.message)});
}

}  // namespace corvinthal::function_agent
