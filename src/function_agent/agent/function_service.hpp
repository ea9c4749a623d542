#pragma once
// The agent's calls to the Function Service (registration, heartbeat, output
// writes): a POST of a JSON body under the service origin, authorised by the
// registration token, and one rule for what comes back. A 2xx body is
// decoded; 410 is the terminal fencing; any other status is an error that
// names it with the body's text.

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "function_agent/agent/agent_http_client.hpp"
#include "function_agent/agent/config.hpp"
#include "function_agent/records/json_io.hpp"

namespace corvinthal::function_agent {

// A relative path under the service origin; ids are filled in as one
// percent-encoded path segment each, so an id can address nothing else.
struct AgentPath {
  std::string text;
  // The first id that cannot be one segment (empty, "." or ".."), if any.
  std::optional<std::string> refusal;

  // `pattern` holds one "{}" per id.
  static AgentPath format(std::string_view pattern, std::initializer_list<std::string_view> ids);
};

// The body of a 2xx answer, or the failure under the contexts above.
boost::asio::awaitable<Result<std::string, AgentError>> post_to_function_service(const AgentHttpClient& client,
                                                                                const FunctionAgentConfig& config,
                                                                                AgentPath path, std::string body);

// The same, decoded by `decode` (a record's own deserialize).
template <class T>
boost::asio::awaitable<Result<T, AgentError>> call_function_service(
    const AgentHttpClient& client, const FunctionAgentConfig& config, AgentPath path, std::string body,
    Result<T, JsonError> (*decode)(std::string_view)) {
  auto answer = co_await post_to_function_service(client, config, std::move(path), std::move(body));
  if (!answer.ok()) co_return fail(std::move(answer).error());
  auto record = decode(*answer);
  if (!record.ok())
    co_return fail(AgentError("decode Function Service agent response").with_cause(record.error().text()));
  co_return std::move(record).value();
}

// An SdkError as the innermost link of an agent error chain.
AgentError agent_error_from(const SdkError& error);

}  // namespace corvinthal::function_agent
