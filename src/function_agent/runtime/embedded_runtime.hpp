#pragma once
// The embedded runtime as the agent sees it: the sending end of the runtime
// input queue, the runner driver's task and the runtime's readiness. The
// agent's slot holds at most one; a stop empties the slot for good.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "function_agent/common/agent_error.hpp"
#include "function_agent/common/millis.hpp"
#include "function_agent/runtime/runner_driver.hpp"
#include "sdk/core/async/task_handle.hpp"

namespace corvinthal::function_agent {

inline constexpr std::string_view kDeliveryTimedOut = "embedded runtime input delivery timed out";
inline constexpr std::string_view kRuntimeStopped = "embedded runtime stopped";

class EmbeddedRuntime {
 public:
  using Clock = std::chrono::steady_clock;

  EmbeddedRuntime(RuntimeInputChannel::Sender inputs, TaskHandle driver)
      : inputs_(std::move(inputs)), driver_(std::move(driver)) {}

  // Set by the agent: the deadline of the runtime's initialization (from
  // the first accepted assignment) and whether it reported itself ready.
  std::optional<Clock::time_point> initialization_deadline;
  bool initialized = false;

  // Queues `input`, waiting for room until `timeout` has passed. Errors:
  // kDeliveryTimedOut, kRuntimeStopped; the input is dropped with them.
  // Awaited on the agent's strand.
  boost::asio::awaitable<Result<void, AgentError>> deliver_input(EmbeddedAgentInput input,
                                                                 Millis timeout);

  // Hands the runtime Shutdown, closes its input queue and waits for the
  // driver to end, all within `timeout`; cancels the driver when it cannot
  // be told or does not end in time. Reports only through log records.
  static boost::asio::awaitable<void> shutdown_gracefully(EmbeddedRuntime runtime,
                                                          Millis timeout);

  bool driver_finished() const { return driver_.is_finished(); }

 private:
  RuntimeInputChannel::Sender inputs_;
  TaskHandle driver_;
};

}  // namespace corvinthal::function_agent
