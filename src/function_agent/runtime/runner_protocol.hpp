#pragma once
// The state machine between the agent and the Python function runtime (the
// "language runner"). The agent speaks in attempts with fence tokens and
// watchers; the runner in SdkInput and SdkOutput messages. One
// RunnerProtocol holds the whole state; the runner driver owns it and
// applies one message at a time, so nothing here locks.
//
// Messages about attempts this runtime already finished are dropped without
// an error; the finished-id memory keeps the last 4096 of them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "function_agent/common/agent_error.hpp"
#include "function_agent/runtime/lifecycle_events.hpp"
#include "function_agent/runtime/messages.hpp"
#include "function_agent/runtime/replay.hpp"

namespace corvinthal::function_agent {

inline constexpr std::size_t kFinishedAttemptMemory = 4096;
inline constexpr std::size_t kMaxRequestStateOperationIdBytes = 512;
inline constexpr std::size_t kMaxRequestStateKeyBytes = 1024;
inline constexpr std::size_t kMaxRequestStateValueBytes = 1048576;

struct WatcherEntry {
  std::string function_call_id;
  bool delivered = false;
};

// One attempt the runner is working on. Of its assignment it keeps what
// later messages read (the whole assignment, inputs and secret values
// included, went to the runner).
struct RunnerAttempt {
  AttemptIdentity identity;
  std::vector<ComputeOperation> calls;             // in definition order
  std::unordered_map<std::string, std::size_t> call_index;
  std::vector<ExecutionHistoryEntry> history;      // the durable history, replayed against
  std::unordered_map<std::string, WatcherEntry> watchers;
  std::unordered_set<std::string> watched_calls;
  std::unordered_map<std::string, bool> request_state_operations;  // id -> delivered
  std::uint64_t next_watcher = 1;
  ReplayCursor replay_cursor;
};

class RunnerProtocol {
 public:
  // Nothing to deliver, one SdkInput for the runner, or an error (the
  // input is then dropped and the state unchanged).
  Result<std::optional<SdkInput>, AgentError> apply_agent_input(EmbeddedAgentInput input);

  // The commands for the agent (none or one), or an error. Errors do not
  // undo what the message changed before it failed.
  Result<std::vector<RuntimeCommand>, AgentError> apply_sdk_output(SdkOutput output);

  void remember_finished(const std::string& attempt_id);

  // Ends an attempt whose replay went wrong: [Failure] with
  // replay_event_history_mismatch and `message`.
  std::vector<RuntimeCommand> fail_replay_mismatch(const std::string& attempt_id, std::string message);

  bool initialized() const noexcept { return initialized_; }
  const RunnerAttempt* attempt(const std::string& attempt_id) const;
  bool is_finished(const std::string& attempt_id) const { return finished_ids_.contains(attempt_id); }
  std::size_t finished_count() const noexcept { return finished_order_.size(); }

 private:
  using Commands = Result<std::vector<RuntimeCommand>, AgentError>;

  Result<RunnerAttempt*, AgentError> look_up(const std::string& attempt_id);
  // Takes the attempt out of the active ones.
  std::optional<RunnerAttempt> remove(const std::string& attempt_id);
  // "allocations_finished" and the finished-id memory.
  void finish(const RunnerAttempt& attempt);

  Commands call_batch(SdkCallBatch& batch);
  Commands watch(SdkWatch& watch);
  Commands request_state(SdkRequestState& message);
  Commands success(SdkSuccess& message);
  Commands failure(SdkFailure& message);

  std::deque<std::string> finished_order_;
  std::unordered_map<std::string, RunnerAttempt> attempts_;
  std::unordered_set<std::string> finished_ids_;
  bool initialized_ = false;
};

}  // namespace corvinthal::function_agent
