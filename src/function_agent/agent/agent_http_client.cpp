#include "function_agent/agent/agent_http_client.hpp"

#include <chrono>

#include "sdk/core/durations.hpp"
#include "sdk/core/http/http_engine.hpp"

namespace corvinthal::function_agent {

AgentHttpClient AgentHttpClient::create(Millis timeout, bool https_only) {
  AgentHttpClient c;
  c.engine_ = http::make_engine(http::EngineOptions{});
  c.timeout_ = timeout;
  c.https_only_ = https_only;
  return c;
}

boost::asio::awaitable<SdkResult<Response>> AgentHttpClient::send(Request request) const {
  if (https_only_ && !request.url.starts_with("https://"))
    co_return fail(SdkError::client("URL scheme is not allowed"));
  // A limit past what the clock can count is as good as none.
  if (!request.timeout) request.timeout = saturating_duration_cast<std::chrono::nanoseconds>(timeout_);
  auto answer = co_await http::execute(engine_, std::move(request));
  if (!answer) co_return fail(SdkError::http(std::move(answer).error()));
  co_return std::move(answer).value();
}

}  // namespace corvinthal::function_agent
