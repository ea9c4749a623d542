#pragma once
// Applying what reaches the agent on its runtime message queue: prepared
// assignments go into the runtime, the runtime's commands become outbox
// events and deadline changes, fetched call results go to the runtime,
// stored outputs become result events.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "function_agent/agent/agent_state.hpp"

namespace corvinthal::function_agent::agent {

// Completes when the message is fully applied; every outcome is a state
// change, an outbox event or a log record. The caller's intake rule leaves
// room in the outbox for what one message can queue.
boost::asio::awaitable<void> apply_runtime_message(AgentState& state, RuntimeMessage message);

std::optional<std::uint64_t> active_attempt_fence_token(const AgentState& state, std::string_view attempt_id);

}  // namespace corvinthal::function_agent::agent
