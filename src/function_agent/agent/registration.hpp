#pragma once
// Registration with the Function Service: the agent's identity, token and
// workload public key out; protocol version, concurrency and the first
// event sequence back. Attempts are bounded; a fencing answer ends them at
// once.

#include <boost/asio/awaitable.hpp>

#include "function_agent/agent/agent_state.hpp"

namespace corvinthal::function_agent::agent {

// Every failed attempt but a fencing is logged and retried after the retry
// delay; the last failure is the error.
boost::asio::awaitable<Result<RegisterAgentResponse, AgentError>> register_agent(const AgentState& state);

}  // namespace corvinthal::function_agent::agent
