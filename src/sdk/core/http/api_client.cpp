/*
 * Builds the API client from a ClientConfig and sends every exchange through send_accepting. That
 * function adds the trace and time-limit headers, runs the request on the shared engine, and maps
 * any status outside 2xx and the accepted list through check_response_status. The senders and call
 * helpers differ only in which statuses they accept, whether the body is read in this task and
 * whether the trace id is kept. Copies made by with_base_url and with_request_timeout share the
 * engine built in create.
 */
#include "sdk/core/http/api_client.hpp"

#include <algorithm>

#include "sdk/core/http/http_engine.hpp"
#include "sdk/core/http/sse.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal {

SdkResult<ApiClient> ApiClient::create(ClientConfig config) {
  ApiClient c;
  if (config.api_key) {
    // The temporary "Bearer " string goes through wipe_string before either outcome returns, so
    // the failure path clears it too.
    std::string bearer = "Bearer " + *config.api_key;
    auto checked = parse_header_value(bearer);
    wipe_string(bearer);
    if (!checked) return fail(std::move(checked).error());
    c.default_headers_.insert("Authorization", std::move(*checked));
  }
  if (config.organization_id) {
    CVT_TRY_ASSIGN(auto v, parse_header_value(*config.organization_id));
    c.default_headers_.insert(kOrganizationHeader, std::move(v));
  }
  if (config.project_id) {
    CVT_TRY_ASSIGN(auto v, parse_header_value(*config.project_id));
    c.default_headers_.insert(kProjectHeader, std::move(v));
  }
  c.user_agent_ = config.user_agent ? *config.user_agent : std::string(kDefaultUserAgent);
  // The User-Agent is validated before the engine is made, whether it is the default or a
  // configured one, so an invalid value makes create fail.
  if (!is_valid_header_value(c.user_agent_))
    return fail(SdkError::http(HttpError::make("builder error", {"failed to parse header value of User-Agent"})));

  http::EngineOptions options;
  // The engine gets its own copy of the headers; c keeps the original for default_headers().
  options.default_headers = c.default_headers_;
  options.user_agent = c.user_agent_;
  options.follow_redirects = config.follow_redirects;
  c.engine_ = http::make_engine(std::move(options));
  c.base_url_ = std::move(config.base_url);
  c.request_timeout_ = config.request_timeout;
  return c;
}

ApiClient ApiClient::with_base_url(std::string base_url) const {
  // Copying *this copies the engine pointer, so the derived client shares the connection pool, and
  // only base_url_ differs.
  ApiClient c = *this;
  c.base_url_ = std::move(base_url);
  return c;
}

ApiClient ApiClient::with_request_timeout(std::optional<std::chrono::nanoseconds> timeout) const {
  ApiClient c = *this;
  c.request_timeout_ = timeout;
  return c;
}

RequestBuilder ApiClient::request(Method method, std::string_view path) const {
  std::string url;
  // Nothing is inserted or trimmed between the two parts. For example, base "x/v1" and path
  // "/jobs" give "x/v1/jobs", while path "jobs" gives "x/v1jobs".
  url.reserve(base_url_.size() + path.size());
  url += base_url_;
  url += path;
  return RequestBuilder(method, std::move(url), request_timeout_);
}

asio::awaitable<SdkResult<Response>> ApiClient::execute(Request request, http::ReadScope scope) const {
  auto answer = co_await http::execute(engine_, std::move(request), scope);
  // Only transport failures arrive here, wrapped as middleware errors; status codes are not
  // examined.
  if (!answer) co_return fail(SdkError::middleware(std::move(answer).error()));
  co_return std::move(answer).value();
}

asio::awaitable<SdkResult<Response>> ApiClient::send(Request request) const {
  auto sent = co_await send_accepting(std::move(request), {});
  if (!sent) co_return fail(std::move(sent).error());
  co_return std::move(sent->value);
}

asio::awaitable<SdkResult<Response>> ApiClient::send_unchecked(Request request) const {
  // any_status makes is_accepted true for every status, so check_response_status is never reached.
  auto sent = co_await send_accepting(std::move(request), Accepted::any_status());
  if (!sent) co_return fail(std::move(sent).error());
  co_return std::move(sent->value);
}

asio::awaitable<SdkResult<Traced<Response>>> ApiClient::send_accepting(Request request, Accepted accepted,
                                                                       http::ReadScope scope) const {
  // The trace id is kept before the request is moved away, so it can be returned alongside the
  // response.
  std::string trace_id = add_trace_headers_keep_id(request_timeout_, request);
  auto answer = co_await execute(std::move(request), scope);
  if (!answer) co_return fail(std::move(answer).error());
  Response response = std::move(answer).value();
  // A rejected status goes through check_response_status. If that yields a response instead of an
  // error, that response becomes the result.
  if (!is_accepted(response.status(), accepted)) {
    auto checked = co_await check_response_status(std::move(response));
    if (!checked) co_return fail(std::move(checked).error());
    response = std::move(checked).value();
  }
  co_return Traced<Response>{std::move(trace_id), std::move(response)};
}

asio::awaitable<SdkResult<Traced<Response>>> ApiClient::call_response(RequestBuilder builder,
                                                                       Accepted accepted) const {
  auto built = std::move(builder).build();
  if (!built) co_return fail(std::move(built).error());
  co_return co_await send_accepting(std::move(built).value(), std::move(accepted));
}

asio::awaitable<SdkResult<std::string>> ApiClient::call_traced(RequestBuilder builder,
                                                               Accepted accepted) const {
  auto built = std::move(builder).build();
  if (!built) co_return fail(std::move(built).error());
  // The answer is dropped here, unread.
  auto sent = co_await send_accepting(std::move(built).value(), std::move(accepted), http::ReadScope::ThisTask);
  if (!sent) co_return fail(std::move(sent).error());
  co_return std::move(sent->trace_id);
}

asio::awaitable<SdkResult<EventStream>> ApiClient::open_event_stream(std::string_view path) const {
  // An error answer is its status error, not an empty stream.
  auto sent = co_await call_response(request(Method::Get, path).header("Accept", "text/event-stream"));
  if (!sent) co_return fail(std::move(sent).error());
  co_return EventStream(std::move(sent->value));
}

asio::awaitable<SdkResult<Traced<json::Value>>> ApiClient::send_json(Request request) const {
  co_return co_await send_json<json::Value>(std::move(request), &lenient_record<json::Value>);
}

asio::awaitable<SdkResult<JsonEventStream>> ApiClient::open_stream(std::string_view path) const {
  auto events = co_await open_event_stream(path);
  if (!events) co_return fail(std::move(events).error());
  co_return JsonEventStream(std::move(events).value());
}

bool ApiClient::is_accepted(std::uint16_t status, const Accepted& accepted) {
  // For example, status 202 passes by range, 409 passes only if listed, and with any set even 500
  // passes.
  return accepted.any || (status >= 200 && status <= 299) ||
         std::find(accepted.statuses.begin(), accepted.statuses.end(), status) !=
             accepted.statuses.end();
}

std::uint64_t ApiClient::connections_opened() const { return http::connections_opened(*engine_); }

std::vector<long> ApiClient::connections_by_driver() const { return http::connections_by_driver(*engine_); }

}  // namespace corvinthal
