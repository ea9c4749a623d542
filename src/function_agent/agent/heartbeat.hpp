#pragma once
// One heartbeat: the agent's incarnation, free slots and active attempts,
// with the oldest outbox events that fit in one body, out; acknowledgements,
// rejections, call and request-state results and new assignments back.
// Events leave the outbox only when acknowledged, so a failed heartbeat
// loses nothing.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "function_agent/agent/agent_state.hpp"

namespace corvinthal::function_agent::agent {

inline constexpr std::uint64_t kHeartbeatBodyLimit = 2'097'152;

// The slots offered: what the function's concurrency leaves beside the
// attempts in hand, and never more than the outbox can take on top of one
// full batch of events.
std::uint32_t available_slots(std::uint32_t max_concurrency, std::size_t attempts, std::uint64_t max_outbox_events,
                              std::size_t outbox_length, std::uint64_t max_events_per_heartbeat);

// The body of the next heartbeat, built from the outbox front. An event
// that no body could ever carry (not even beside no active attempts) is
// dropped from the outbox with an ERROR record, so later events still go.
struct HeartbeatBody {
  std::string text;
  std::size_t events = 0;
};
Result<HeartbeatBody, AgentError> build_heartbeat_body(AgentState& state);

// Sends one heartbeat and applies its answer. A fencing answer is
// AgentError::fenced; other errors leave everything as it was.
boost::asio::awaitable<Result<void, AgentError>> send_heartbeat(AgentState& state);

}  // namespace corvinthal::function_agent::agent
