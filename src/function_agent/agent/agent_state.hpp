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

// The numbered events waiting for the Function Service to take them.
class EventOutbox {
 public:
  // The sequence the next event gets (set from the registration answer).
  void set_next_sequence(std::uint64_t sequence) noexcept { next_sequence_ = sequence; }
  std::uint64_t next_sequence() const noexcept { return next_sequence_; }

  // Queues the event under the next sequence number and returns it.
  std::uint64_t push(AgentEventKind kind);

  std::size_t size() const noexcept { return events_.size(); }
  const std::deque<AgentEvent>& events() const noexcept { return events_; }

 private:
  std::deque<AgentEvent> events_;
  std::uint64_t next_sequence_ = 0;
};

// The Secret Service's client and resolve URL, shared by preparations.
struct SecretServiceEndpoint {
  AgentHttpClient client;
  std::string resolve_url;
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
  EventOutbox outbox;
  std::unordered_map<std::string, ActiveAttempt> active_attempts;
  std::unordered_map<std::string, std::uint64_t> preparing_attempts;  // attempt id -> fence token
  std::set<std::pair<std::string, std::string>> fetching_results;     // (attempt id, watcher id)
};

}  // namespace corvinthal::function_agent
