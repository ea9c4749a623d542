/*
 * Implements the client of one sandbox's API through the proxy. The factories validate the route
 * and the routing values before a client exists. Each operation then builds its request with
 * request(), which adds those values as headers, and awaits a single ApiClient call. Per-process
 * operations first turn the reference text into a path with process_path, so a bad name returns an
 * error without sending. Calls that return a plain string use call_traced and decode no body; the
 * others decode a typed record or raw JSON.
 */
#include "sdk/sandboxes/proxy_client.hpp"

#include <fmt/format.h>

#include "sdk/core/http/client_config.hpp"
#include "sdk/sandboxes/managed_name.hpp"
#include "sdk/sandboxes/process_ref.hpp"

namespace corvinthal::sandboxes {

SdkResult<SandboxProxyClient> SandboxProxyClient::create(ApiClient api_client,
                                                         std::optional<std::string> host_override,
                                                         std::optional<std::string> routing_hint,
                                                         std::optional<std::string> sandbox_id) {
  // Refused here rather than when each request is built: a value that cannot
  // be a header would otherwise fail every call made with this client.
  for (const auto* value : {&host_override, &routing_hint, &sandbox_id})
    if (*value) CVT_TRY(parse_header_value(**value));
  // Nothing is sent here; the checked values are only stored and become headers in request().
  return SandboxProxyClient(std::move(api_client), std::move(host_override),
                            std::move(routing_hint), std::move(sandbox_id));
}

SdkResult<SandboxProxyClient> SandboxProxyClient::from_route(ApiClient api_client,
                                                             ProxyRoute route,
                                                             std::optional<std::string> routing_hint) {
  // Only the route's host override and sandbox id are kept. Its base_url is the URL that callers
  // such as create(options) and on_pool put the api client on.
  return create(std::move(api_client), std::move(route.host_override), std::move(routing_hint),
                std::move(route.sandbox_id));
}

SdkResult<SandboxProxyClient> SandboxProxyClient::create(SandboxProxyOptions options) {
  // The route is checked first, so an invalid proxy URL or sandbox id fails before any client or
  // pool is built.
  CVT_TRY_ASSIGN(ProxyRoute routed, route_sandbox_proxy(options.proxy_url, options.sandbox_id));
  CVT_TRY_ASSIGN(ApiClient api_client,
                 ApiClient::create(ClientConfig::with_credentials(routed.base_url, options.credentials,
                                                                  options.request_timeout)));
  return from_route(std::move(api_client), std::move(routed), std::move(options.routing_hint));
}

SdkResult<SandboxProxyClient> SandboxProxyClient::on_pool(
    const ApiClient& parent, std::string_view proxy_url, std::string_view sandbox_id,
    std::optional<std::string> routing_hint,
    std::optional<std::chrono::nanoseconds> request_timeout) {
  CVT_TRY_ASSIGN(ProxyRoute routed, route_sandbox_proxy(proxy_url, sandbox_id));
  ApiClient api_client = parent.with_base_url(routed.base_url).with_request_timeout(request_timeout);
  return from_route(std::move(api_client), std::move(routed), std::move(routing_hint));
}

RequestBuilder SandboxProxyClient::request(Method method, std::string_view path) const {
  RequestBuilder b = api_client_.request(method, path);
  // route_sandbox_proxy sets Host to "<id>.local" for a local proxy and the id header otherwise; a
  // client made by create can carry both.
  if (host_override_) b.header("Host", *host_override_);
  if (sandbox_id_) b.header(kSandboxIdHeader, *sandbox_id_);
  if (routing_hint_) b.header(kRouteHintHeader, *routing_hint_);
  return b;
}

// -- processes ------------------------------------------------------------------

asio::awaitable<SdkResult<Traced<ProcessInfo>>> SandboxProxyClient::start_process(
    json::Value payload) const {
  // Only a string "name" is validated; a missing or non-string name reaches the daemon unchecked.
  if (const json::Value* name = payload.find("name"); name && name->is_string())
    CVT_CO_TRY(validate_managed_name(name->as_string()));
  co_return co_await api_client_.call<ProcessInfo>(
      request(Method::Post, "/api/v1/processes").json_body(json::write(payload)));
}

asio::awaitable<SdkResult<Traced<ListProcessesResponse>>> SandboxProxyClient::list_processes() const {
  co_return co_await api_client_.call<ListProcessesResponse>(
      request(Method::Get, "/api/v1/processes"));
}

asio::awaitable<SdkResult<Traced<ProcessInfo>>> SandboxProxyClient::get_process(
    std::string process) const {
  // The text "7" addresses PID 7 and "web" the managed name web; an empty, "." or ".." name fails
  // here.
  CVT_CO_TRY_ASSIGN(auto path, process_path(process));
  co_return co_await api_client_.call<ProcessInfo>(request(Method::Get, path));
}

asio::awaitable<SdkResult<std::string>> SandboxProxyClient::kill_process(std::string process) const {
  CVT_CO_TRY_ASSIGN(auto path, process_path(process));
  // The response body is not decoded; call_traced's string is handed back as is.
  co_return co_await api_client_.call_traced(request(Method::Delete, path));
}

asio::awaitable<SdkResult<Traced<ProcessInfo>>> SandboxProxyClient::restart_process(
    std::string process) const {
  CVT_CO_TRY_ASSIGN(auto path, process_path(process, "/restart"));
  co_return co_await api_client_.call<ProcessInfo>(request(Method::Post, path).empty_body());
}

asio::awaitable<SdkResult<Traced<SendSignalResponse>>> SandboxProxyClient::send_signal(
    std::string process, std::int64_t signal) const {
  CVT_CO_TRY_ASSIGN(auto path, process_path(process, "/signal"));
  // Sends {"signal": N}; the int64 is cast to long long for the json::Value constructor.
  json::Value body = json::Value::object({{"signal", json::Value(static_cast<long long>(signal))}});
  co_return co_await api_client_.call<SendSignalResponse>(
      request(Method::Post, path).json_body(json::write(body)));
}

asio::awaitable<SdkResult<std::string>> SandboxProxyClient::write_stdin(std::string process,
                                                                        std::string data) const {
  CVT_CO_TRY_ASSIGN(auto path, process_path(process, "/stdin"));
  // The data goes as the raw request body, not as JSON.
  co_return co_await api_client_.call_traced(request(Method::Post, path).body(std::move(data)));
}

asio::awaitable<SdkResult<std::string>> SandboxProxyClient::close_stdin(std::string process) const {
  CVT_CO_TRY_ASSIGN(auto path, process_path(process, "/stdin/close"));
  co_return co_await api_client_.call_traced(request(Method::Post, path).empty_body());
}

asio::awaitable<SdkResult<Traced<OutputResponse>>> SandboxProxyClient::buffered_output(
    std::string process, std::string_view which) const {
  // `which` is a suffix such as "/stdout", so PID 7 reads "/api/v1/processes/7/stdout".
  CVT_CO_TRY_ASSIGN(auto path, process_path(process, which));
  co_return co_await api_client_.call<OutputResponse>(request(Method::Get, path));
}

asio::awaitable<SdkResult<Traced<OutputResponse>>> SandboxProxyClient::get_stdout(
    std::string process) const {
  // Not a coroutine itself: it returns buffered_output's awaitable, whose frame already holds the
  // moved process text. The suffix is a string literal.
  return buffered_output(std::move(process), "/stdout");
}

asio::awaitable<SdkResult<Traced<OutputResponse>>> SandboxProxyClient::get_stderr(
    std::string process) const {
  return buffered_output(std::move(process), "/stderr");
}

asio::awaitable<SdkResult<Traced<OutputResponse>>> SandboxProxyClient::get_output(
    std::string process) const {
  return buffered_output(std::move(process), "/output");
}

asio::awaitable<SdkResult<Traced<json::Value>>> SandboxProxyClient::create_pty_session(
    json::Value payload) const {
  // The payload is forwarded unchecked and the answer kept as raw JSON.
  co_return co_await api_client_.call<json::Value>(
      request(Method::Post, "/api/v1/pty").json_body(json::write(payload)));
}

// -- health and information ----------------------------------------------------

asio::awaitable<SdkResult<Traced<HealthResponse>>> SandboxProxyClient::health() const {
  // Health and info take no process reference and no body; they differ only in path and record
  // type.
  co_return co_await api_client_.call<HealthResponse>(request(Method::Get, "/api/v1/health"));
}

asio::awaitable<SdkResult<Traced<DaemonInfo>>> SandboxProxyClient::info() const {
  co_return co_await api_client_.call<DaemonInfo>(request(Method::Get, "/api/v1/info"));
}

}  // namespace corvinthal::sandboxes
