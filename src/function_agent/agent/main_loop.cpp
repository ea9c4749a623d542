#include "function_agent/agent/main_loop.hpp"

#include <utility>

#include "function_agent/common/json_logger.hpp"

namespace corvinthal::function_agent::agent {

namespace asio = boost::asio;

asio::awaitable<Result<void, AgentError>> run_agent(AgentState& state) {
  for (;;) {
    std::optional<RuntimeMessage> message = co_await state.runtime_messages.receive();
    if (!message) co_return Result<void, AgentError>();  // cannot happen: the state holds a sender
    if (auto* stopped = std::get_if<RunnerStopped>(&*message)) {
      std::string reason = std::move(stopped->reason);
      co_await stop_runtime(state, FailureReason::runtime_lost, std::move(reason));
    }
  }
}

asio::awaitable<void> stop_runtime(AgentState& state, FailureReason reason, std::string message) {
  std::optional<EmbeddedRuntime> runtime = std::exchange(state.runtime, std::nullopt);
  if (runtime) co_await EmbeddedRuntime::shutdown_gracefully(std::move(*runtime), state.config.shutdown_timeout_ms);
  auto attempts = std::exchange(state.active_attempts, {});
  for (auto& [attempt_id, attempt] : attempts)
    state.outbox.push(EventResult{AttemptFailure{attempt_id, attempt.assignment.fence_token, reason, message}});
}

asio::awaitable<void> stop_active_executions(AgentState& state) {
  if (!state.active_attempts.empty())
    logging::info(logging::kAgentTarget, "stopping active function executions",
                  {{"count", static_cast<std::uint64_t>(state.active_attempts.size())}});
  state.active_attempts.clear();
  std::optional<EmbeddedRuntime> runtime = std::exchange(state.runtime, std::nullopt);
  if (runtime) co_await EmbeddedRuntime::shutdown_gracefully(std::move(*runtime), state.config.shutdown_timeout_ms);
}

}  // namespace corvinthal::function_agent::agent
