/*
 * Builds and sends the agent's POSTs to the Function Service and turns each answer into a result.
 * AgentPath::format joins a path pattern with percent-encoded ids. A bad id is recorded as a
 * refusal rather than failing at once, so it surfaces in post_to_function_service before any
 * request is built. The request carries the registration token as a bearer header, and the header
 * text is wiped once the request is built. A 2xx body comes back as text, 410 as the fencing
 * error, and any other status as an error naming the status and body.
 */
#include "function_agent/agent/function_service.hpp"

#include <fmt/format.h>

#include "sdk/core/http/url.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal::function_agent {

namespace asio = boost::asio;

AgentError agent_error_from(const SdkError& error) { return AgentError(error.full_text()); }

AgentPath AgentPath::format(std::string_view pattern, std::initializer_list<std::string_view> ids) {
  AgentPath path;
  auto id = ids.begin();
  std::size_t at = 0;
  // Each pass copies the literal text before the next "{}" and moves `at` past it. For example,
  // "a/{}/b" with id "x" gives "a/", the encoded id, then the tail "/b", which is appended after
  // the loop.
  for (std::size_t slot = pattern.find("{}"); slot != std::string_view::npos; slot = pattern.find("{}", at)) {
    path.text.append(pattern.substr(at, slot - at));
    at = slot + 2;
    // A slot with no id left is dropped from the text; it is not treated as an error.
    if (id == ids.end()) continue;
    // Only the first offending id is recorded. The loop still encodes it and every later id, so
    // the text is whole even when refused.
    if (url::addresses_neighbour(*id) && !path.refusal)
      path.refusal = "an id in an agent path must not be empty, \".\" or \"..\"";
    path.text += url::encode_path_segment(*id++);
  }
  path.text.append(pattern.substr(at));
  return path;
}

asio::awaitable<Result<std::string, AgentError>> post_to_function_service(const AgentHttpClient& client,
                                                                         const FunctionAgentConfig& config,
                                                                         AgentPath path, std::string body) {
  if (path.refusal)
    co_return fail(AgentError("join Function Service agent path").with_cause(std::move(*path.refusal)));
  // The configured URL is an origin, so its text ends in the root "/".
  std::string url = config.function_service_url.href() + path.text;

  std::string bearer = "Bearer " + std::string(config.registration_token.view());
  auto request = RequestBuilder(Method::Post, std::move(url), std::nullopt)
                     .header("Authorization", bearer)
                     .json_body(std::move(body))
                     .build();
  wipe_string(bearer);
  if (!request.ok())
    co_return fail(AgentError("send request to Function Service").with_cause(request.error().full_text()));
  auto sent = co_await client.send(std::move(request).value());
  if (!sent.ok())
    co_return fail(AgentError("send request to Function Service").with_cause(sent.error().full_text()));
  Response response = std::move(sent).value();

  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) {
    auto text = co_await response.bytes();
    if (!text.ok())
      co_return fail(AgentError("decode Function Service agent response").with_cause(text.error().full_text()));
    co_return std::move(text).value();
  }
  std::string text = co_await error_body_text(response, "");
  std::string described = fmt::format("{}: {}", status_text(status), text);
  if (status == 410) co_return fail(AgentError::fenced(described));
  co_return fail(AgentError("Function Service returned " + described));
}

}  // namespace corvinthal::function_agent
