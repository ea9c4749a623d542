/*
 * Shared plumbing for the image service calls. send_once builds and sends a request and returns
 * whatever status comes back, read_body and read_json_body pull the whole body and parse it as
 * strict JSON, and refusal turns a non-2xx answer into an SdkError. Callers check is_success first
 * and read JSON only from a 2xx answer.
 */
#include "sdk/images/service/service_http.hpp"

#include <fmt/format.h>

#include "sdk/core/json/reader.hpp"
#include "sdk/images/image_errors.hpp"

namespace corvinthal::images::service {

asio::awaitable<SdkResult<Response>> send_once(const ApiClient& client, RequestBuilder builder) {
  auto request = std::move(builder).build();
  // A builder that fails to build never reaches the network; its error is reported as a transport
  // failure.
  if (!request) co_return fail(transport_failure(request.error()));
  co_return co_await client.send_unchecked(std::move(request).value());
}

asio::awaitable<SdkResult<std::string>> read_body(Response& response) {
  auto body = co_await response.bytes();
  if (!body) co_return fail(transport_failure(body.error()));
  co_return std::move(body).value();
}

SdkResult<json::Value> parse_json_body(std::string_view body) {
  auto value = json::parse(body, json::Mode::Strict);
  if (!value)
    return fail(http_failure(
        HttpError::make(fmt::format("error decoding response body: {}", value.error().text()))));
  return std::move(value).value();
}

asio::awaitable<SdkResult<json::Value>> read_json_body(Response& response) {
  CVT_CO_TRY_ASSIGN(std::string body, co_await read_body(response));
  co_return parse_json_body(body);
}

bool is_success(const Response& response) noexcept {
  // Any status from 200 through 299 counts, so 204 passes and 304 does not.
  return response.status() >= 200 && response.status() <= 299;
}

asio::awaitable<SdkError> refusal(Response& response, std::string_view what) {
  std::string body = co_await error_body_text(response, "");
  co_return SdkError::failed(
      fmt::format("{} (HTTP {}): {}", what, status_text(response.status()), body));
}

}  // namespace corvinthal::images::service
