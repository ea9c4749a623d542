#include "sdk/images/service/service_http.hpp"

#include <fmt/format.h>

#include "sdk/core/json/reader.hpp"

namespace corvinthal::images::service {

asio::awaitable<ImageResult<Response>> send_once(const ApiClient& client, RequestBuilder builder) {
  auto request = std::move(builder).build();
  if (!request) {
    const SdkError& e = request.error();
    co_return fail(e.http_error() ? SandboxImageError::http(*e.http_error()) : SandboxImageError::sdk(e));
  }
  auto sent = co_await client.send_unchecked(std::move(request).value());
  if (!sent) co_return fail(SandboxImageError::sdk(std::move(sent).error()));
  co_return std::move(sent).value();
}

asio::awaitable<ImageResult<std::string>> read_body(Response& response) {
  auto body = co_await response.bytes();
  if (!body) {
    const SdkError& e = body.error();
    co_return fail(e.http_error() ? SandboxImageError::http(*e.http_error()) : SandboxImageError::sdk(e));
  }
  co_return std::move(body).value();
}

ImageResult<json::Value> parse_json_body(std::string_view body) {
  auto value = json::parse(body, json::Mode::Strict);
  if (!value)
    return fail(SandboxImageError::http(
        HttpError::make(fmt::format("error decoding response body: {}", value.error().text()))));
  return std::move(value).value();
}

asio::awaitable<ImageResult<json::Value>> read_json_body(Response& response) {
  CVT_CO_TRY_ASSIGN(std::string body, co_await read_body(response));
  co_return parse_json_body(body);
}

bool is_success(const Response& response) noexcept {
  return response.status() >= 200 && response.status() <= 299;
}

asio::awaitable<SandboxImageError> refusal(Response& response, std::string_view what) {
  std::string body = co_await error_body_text(response, "");
  co_return SandboxImageError::failed(
      fmt::format("{} (HTTP {}): {}", what, status_text(response.status()), body));
}

}  // namespace corvinthal::images::service
