/*
 * Registers the agent with the Function Service. Each attempt sends the agent's identity,
 * incarnation, token and public key, and retries up to the configured count with a fixed sleep
 * between them. A fencing error, or a success answer that cannot be decoded, ends the retries at
 * once.
 */
#include "function_agent/agent/registration.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "function_agent/agent/function_service.hpp"
#include "function_agent/common/json_logger.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal::function_agent::agent {

namespace asio = boost::asio;

namespace {

// When the deadline cannot be computed, the wait is until time_point::max.
asio::awaitable<void> sleep_for(Millis span) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = deadline_after(span);
  timer.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<RegisterAgentResponse, AgentError>> register_agent(const AgentState& state) {
  const FunctionAgentConfig& config = state.config;
  std::optional<AgentError> latest;
  // With zero configured attempts the loop never runs, and the generic error below is returned.
  for (std::uint64_t attempt = 1; attempt <= config.registration_attempts; ++attempt) {
    // The request is rebuilt on every attempt because its body and path are moved into the call.
    RegisterAgentRequest request{config.agent_id, config.incarnation, config.registration_token,
                                 state.signer->public_key()};
    std::string body = request.serialize();
    AgentPath path = AgentPath::format("internal/v1/agents/register", {});
    auto answer = co_await post_to_function_service(state.function_service, config, std::move(path), std::move(body));
    if (answer.ok()) {
      // A success answer that cannot be read is final: asking again would
      // register the agent again.
      auto record = RegisterAgentResponse::deserialize(*answer);
      if (!record.ok())
        co_return fail(AgentError("decode Function Service agent response").with_cause(record.error().text()));
      co_return std::move(record).value();
    }
    AgentError error = std::move(answer).error();
    if (error.is_fenced()) co_return fail(std::move(error));
    logging::warn(logging::kAgentTarget, "function-agent registration attempt failed",
                  {{"error", error.full_text()}, {"attempt", attempt}, {"max_attempts", config.registration_attempts}});
    latest = std::move(error);
    // There is no sleep after the last attempt.
    if (attempt < config.registration_attempts) co_await sleep_for(config.registration_retry_ms);
  }
  if (latest) co_return fail(std::move(*latest));
  co_return fail(AgentError("function-agent registration failed"));
}

}  // namespace corvinthal::function_agent::agent
