#pragma once
// The agent's body and its operations on the embedded runtime.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "function_agent/agent/agent_state.hpp"

namespace corvinthal::function_agent::agent {

// Runs the agent until it ends: registers, then serves heartbeat ticks,
// runtime messages, I/O task ends and the shutdown signals, in random
// order when several are ready. Success after a shutdown signal; the
// fencing error, a registration failure or a refused registration answer
// otherwise.
boost::asio::awaitable<Result<void, AgentError>> run_agent(AgentState& state);

// Empties the runtime slot, shuts the runtime down gracefully (when the
// slot held one) and fails every active attempt with `reason` and
// `message`. The caller makes sure the outbox has room for those events.
boost::asio::awaitable<void> stop_runtime(AgentState& state, FailureReason reason, std::string message);

// Drops every active attempt without an event, empties the runtime slot and
// shuts the runtime down gracefully: the agent itself is ending.
boost::asio::awaitable<void> stop_active_executions(AgentState& state);

}  // namespace corvinthal::function_agent::agent
