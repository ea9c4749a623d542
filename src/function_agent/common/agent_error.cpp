/*
 * The fencing constructor, which sets Kind::Fenced, and the one-line rendering of an error chain.
 */
#include "function_agent/common/agent_error.hpp"

#include <fmt/format.h>

namespace corvinthal::function_agent {

AgentError AgentError::fenced(std::string_view message) {
  return AgentError(fmt::format("function agent was terminally fenced: {}", message), Kind::Fenced);
}

std::string AgentError::full_text() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

}  // namespace corvinthal::function_agent
