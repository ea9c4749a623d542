#include "function_agent/agent/agent_http_client.hpp"

#include <chrono>
#include <limits>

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
  if (!request.timeout) {
    // A limit past what the clock can count is no limit.
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    if (timeout_.count() < kMaxMs) request.timeout = std::chrono::milliseconds(timeout_.count());
  }
  auto answer = co_await http::execute(engine_, std::move(request));
  if (!answer) co_return fail(SdkError::http(std::move(answer).error()));
  co_return std::move(answer).value();
}

}  // namespace corvinthal::function_agent
