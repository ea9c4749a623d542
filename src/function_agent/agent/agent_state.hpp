#pragma once
// The agent's whole mutable state, built at start and owned by the agent's
// own task, which changes it one step at a time without locks; I/O tasks
// and the runner driver only ever talk to it through the runtime message
// queue.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "function_agent/agent/agent_http_client.hpp"
#include "function_agent/agent/io_tasks.hpp"
#include "function_agent/agent/config.hpp"
#include "function_agent/agent/workload_signer.hpp"
#include "function_agent/runtime/embedded_runtime.hpp"

namespace corvinthal::function_agent {

// An attempt the runtime is executing for the agent.
struct ActiveAttempt {
  AgentAssignment assignment;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none while not running
  bool suspended = false;
  bool completed = false;  // a value is being stored
};

// The numbered events waiting for the Function Service to take them,
// oldest first, at most `capacity` of them.
class EventOutbox {
 public:
  void set_capacity(std::uint64_t capacity) noexcept { capacity_ = capacity; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  // The sequence the next event gets (set from the registration answer).
  void set_next_sequence(std::uint64_t sequence) noexcept { next_sequence_ = sequence; }
  std::uint64_t next_sequence() const noexcept { return next_sequence_; }

  // Queues the event under the next sequence number and returns that
  // number. Every caller makes room first: a push into a full outbox is a
  // broken invariant.
  std::uint64_t push(AgentEventKind kind);

  // Removes the oldest events whose sequence is at or below `sequence`.
  void acknowledge(std::uint64_t sequence);
  // Removes the oldest event (one no heartbeat can ever carry).
  void drop_oldest() { events_.pop_front(); }

  std::size_t size() const noexcept { return events_.size(); }
  bool empty() const noexcept { return events_.empty(); }
  bool full() const noexcept { return events_.size() >= capacity_; }
  // Room left, 0 when full.
  std::uint64_t free_slots() const noexcept { return full() ? 0 : capacity_ - events_.size(); }
  const std::deque<AgentEvent>& events() const noexcept { return events_; }

  // Whether an acknowledgement of that result is already queued.
  bool holds_call_result_ack(std::string_view attempt_id, std::uint64_t fence_token,
                             std::string_view watcher_id) const;
  bool holds_state_result_ack(std::string_view attempt_id, std::uint64_t fence_token,
                              std::string_view operation_id) const;

 private:
  std::deque<AgentEvent> events_;
  std::uint64_t capacity_ = 0;
  std::uint64_t next_sequence_ = 0;
};

// The Secret Service's client and resolve URL, shared by preparations.
struct SecretServiceEndpoint {
  AgentHttpClient client;
  std::string resolve_url;
  Millis timeout{0};  // the whole resolution, response body included
};

struct AgentState {
  FunctionAgentConfig config;
  AgentHttpClient function_service;
  AgentHttpClient object_transfer;
  std::shared_ptr<const SecretServiceEndpoint> secret_service;  // null without the setting
  std::shared_ptr<const WorkloadSigner> signer;

  // The agent keeps a sender of its own, so the queue never closes while
  // the agent lives; its I/O tasks get clones.
  RuntimeMessageChannel::Receiver runtime_messages;
  RuntimeMessageChannel::Sender runtime_message_sender;

  // Filled at start; emptied for good by a stop.
  std::optional<EmbeddedRuntime> runtime;

  std::uint32_t max_concurrency = 0;
  EventOutbox outbox{};
  std::unordered_map<std::string, ActiveAttempt> active_attempts{};
  std::unordered_map<std::string, std::uint64_t> preparing_attempts{};  // attempt id -> fence token
  std::set<std::pair<std::string, std::string>> fetching_results{};     // (attempt id, watcher id)
  IoTaskSet io_tasks{};

  // What the intake rule weighs: events queued plus attempts that will
  // each queue one (saturating).
  std::uint64_t committed_work() const noexcept;
  // The loop may take another runtime message.
  bool may_take_message() const noexcept;
};

}  // namespace corvinthal::function_agent
