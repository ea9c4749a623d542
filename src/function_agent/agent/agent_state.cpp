#include "function_agent/agent/agent_state.hpp"

namespace corvinthal::function_agent {

std::uint64_t EventOutbox::push(AgentEventKind kind) {
  const std::uint64_t sequence = next_sequence_++;
  events_.push_back(AgentEvent{sequence, std::move(kind)});
  return sequence;
}

}  // namespace corvinthal::function_agent
