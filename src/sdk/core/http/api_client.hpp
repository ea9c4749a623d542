#pragma once
// The platform API client: one connection pool (HTTP/1.1 and HTTP/2, TLS
// against the system store plus the built-in roots), the default headers
// built from a ClientConfig, a base URL and the per-request time limit.
// Immutable; copies and clients derived with with_base_url share the pool,
// and a running request keeps what it needs alive.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/client_config.hpp"
#include "sdk/core/error.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/http/request.hpp"

namespace corvinthal {

class EventStream;
class JsonEventStream;

// Statuses that pass like 2xx: an answer that still carries the record
// (a creation that outlived the gateway's patience), or every status for
// a caller that reads error answers itself.
struct AcceptedStatuses {
  std::vector<std::uint16_t> statuses;
  bool any = false;

  AcceptedStatuses() = default;
  AcceptedStatuses(std::initializer_list<std::uint16_t> s) : statuses(s) {}
  AcceptedStatuses(std::vector<std::uint16_t> s) : statuses(std::move(s)) {}
  static AcceptedStatuses any_status() {
    AcceptedStatuses a;
    a.any = true;
    return a;
  }
};

class ApiClient {
 public:
  // Fails with SdkError::InvalidHeaderValue for an API key or scope id that
  // is not a valid header value, SdkError::Http for an invalid User-Agent.
  static SdkResult<ApiClient> create(ClientConfig config);

  // Another base URL on the same pool, default headers, User-Agent, redirect
  // policy and time limit.
  ApiClient with_base_url(std::string base_url) const;
  // The same client (pool, headers, base URL) with another time limit, or
  // none.
  ApiClient with_request_timeout(std::optional<std::chrono::nanoseconds> timeout) const;

  // Authorization and the scope headers as configured (never User-Agent):
  // for connections made outside the engine (the desktop tunnel).
  const HeaderMap& default_headers() const noexcept { return default_headers_; }
  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& user_agent() const noexcept { return user_agent_; }
  const std::optional<std::chrono::nanoseconds>& request_timeout() const noexcept {
    return request_timeout_;
  }

  // A request on base_url + path (appended verbatim) carrying the client's
  // time limit.
  RequestBuilder request(Method method, std::string_view path) const;

  using Accepted = AcceptedStatuses;

  // The one sender of records: builds the request (a build failure is the
  // result, nothing is sent), adds "traceparent" and the time-limit header,
  // sends, passes 2xx and `accepted`, maps any other status to its error
  // (check_response_status) and decodes the whole body: with the JSON codec's
  // lenient reader of T (failures are SdkError::Decode with the field path),
  // or with `decode` (SdkResult<T>(std::string_view)). A failed exchange
  // (connection, TLS, time limit, redirects) is SdkError::Middleware; a body
  // read failure SdkError::Http. It never retries, sleeps or prints.
  template <class T>
  asio::awaitable<SdkResult<Traced<T>>> call(RequestBuilder builder, Accepted accepted = {}) const {
    co_return co_await call<T>(std::move(builder), std::move(accepted), &lenient_record<T>);
  }
  template <class T, class Decode>
  asio::awaitable<SdkResult<Traced<T>>> call(RequestBuilder builder, Accepted accepted,
                                             Decode decode) const {
    auto built = std::move(builder).build();
    if (!built) co_return fail(std::move(built).error());
    co_return co_await send_and_decode<T>(std::move(built).value(), std::move(accepted),
                                          std::move(decode));
  }
  // As call, for answers whose body is never read: only the trace id.
  asio::awaitable<SdkResult<std::string>> call_traced(RequestBuilder builder,
                                                      Accepted accepted = {}) const;
  // As call, with the answer's body left unread (bytes, event streams).
  asio::awaitable<SdkResult<Traced<Response>>> call_response(RequestBuilder builder,
                                                             Accepted accepted = {}) const;

  // The senders of a built request, underneath call. Each adds "traceparent"
  // and the time-limit header and sends; failures as in call.
  //
  // 2xx or the status error of check_response_status.
  asio::awaitable<SdkResult<Response>> send(Request request) const;
  // The answer whatever its status.
  asio::awaitable<SdkResult<Response>> send_unchecked(Request request) const;  // see call_response
  // As send, with the trace id.
  asio::awaitable<SdkResult<Traced<Response>>> send_traced(Request request) const {
    return send_accepting(std::move(request), {});
  }

  // As send_traced, then the whole body decoded by `decode`.
  template <class T, class Decode>
  asio::awaitable<SdkResult<Traced<T>>> send_json(Request request, Decode decode) const {
    co_return co_await send_and_decode<T>(std::move(request), {}, std::move(decode));
  }
  // The plain JSON value form of send_json: the body's first JSON value.
  asio::awaitable<SdkResult<Traced<json::Value>>> send_json(Request request) const;
  // send_json and send_and_decode with the JSON codec's reader of T.
  template <class T>
  asio::awaitable<SdkResult<Traced<T>>> send_json(Request request) const {
    co_return co_await send_and_decode<T>(std::move(request), {}, &lenient_record<T>);
  }
  template <class T>
  asio::awaitable<SdkResult<Traced<T>>> send_and_decode(Request request, Accepted accepted) const {
    co_return co_await send_and_decode<T>(std::move(request), std::move(accepted), &lenient_record<T>);
  }
  // As send_json, but the statuses in `accepted` are decoded like 2xx.
  template <class T, class Decode>
  asio::awaitable<SdkResult<Traced<T>>> send_and_decode(Request request, Accepted accepted,
                                                        Decode decode) const {
    // The body is read here and nowhere else: a blocking call's thread may
    // serve the whole exchange itself.
    auto sent = co_await send_accepting(std::move(request), std::move(accepted), http::ReadScope::ThisTask);
    if (!sent) co_return fail(std::move(sent).error());
    auto value = co_await decode_response<T>(sent->value, std::move(decode));
    if (!value) co_return fail(std::move(value).error());
    co_return Traced<T>{std::move(sent->trace_id), std::move(value).value()};
  }

  // The whole body read leniently as T: its first JSON value, the rest
  // unexamined.
  template <class T>
  static SdkResult<T> lenient_record(std::string_view body) {
    if constexpr (std::is_same_v<T, json::Value>)
      return decode_json_value(body);
    else
      return json::decode_sdk<T>(body, json::Mode::Lenient);
  }

  // A GET on base_url + path asking for "text/event-stream", read as a
  // server-sent event stream whose events carry JSON. A non-2xx answer fails
  // with its status error.
  asio::awaitable<SdkResult<JsonEventStream>> open_stream(std::string_view path) const;
  // The same GET, with the raw events (type, data, id) instead of JSON.
  asio::awaitable<SdkResult<EventStream>> open_event_stream(std::string_view path) const;

  // Sends without per-request headers or status mapping (the transport
  // underneath every sender). Failures are SdkError::Middleware.
  asio::awaitable<SdkResult<Response>> execute(Request request,
                                               http::ReadScope scope = http::ReadScope::Anywhere) const;

  // The engine's connection count so far (tests and benchmarks).
  std::uint64_t connections_opened() const;
  // The connections each of its runtime drivers holds now (tests).
  std::vector<long> connections_by_driver() const;

 private:
  ApiClient() = default;
  static bool is_accepted(std::uint16_t status, const Accepted& accepted);
  // Every sender's exchange: trace headers, send, status check with
  // `accepted` passing.
  asio::awaitable<SdkResult<Traced<Response>>> send_accepting(
      Request request, Accepted accepted, http::ReadScope scope = http::ReadScope::Anywhere) const;

  HeaderMap default_headers_;
  std::string base_url_;
  std::string user_agent_;
  std::optional<std::chrono::nanoseconds> request_timeout_;
  std::shared_ptr<http::Engine> engine_;
};

}  // namespace corvinthal
