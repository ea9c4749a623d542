#pragma once
// How the ingest and merge requests read JSON answers: a 2xx body decoded
// whole into the record, any other status as the status error with the
// body's text. Unlike decode_storage_json, no status is special here and a
// body that does not fit is a client error, not a decode error with a path.

#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/error.hpp"
#include "sdk/core/http/request.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage {

// "bad response body: {}" with the failure's text.
SdkError bad_response_body(std::string_view why);
// True for an error made by bad_response_body.
bool is_bad_response_body(const SdkError& e);
inline constexpr std::string_view kUndecodableBody = "error decoding response body";

inline bool is_success(std::uint16_t status) noexcept { return status >= 200 && status <= 299; }

// The status error of a failed answer: its code and its body as text
// (invalid UTF-8 replaced; empty when it cannot be read).
asio::awaitable<SdkError> status_error(Response& response);

// The whole body of a 2xx answer as one T (nothing but white space may
// follow the value). An unreadable or undecodable body is "bad response
// body: {}".
template <class T>
asio::awaitable<SdkResult<T>> decode_success_body(Response& response) {
  auto body = co_await response.bytes();
  if (!body) co_return fail(bad_response_body(body.error().display()));
  auto value = json::decode<T>(*body, json::Mode::Strict);
  if (!value) co_return fail(bad_response_body(kUndecodableBody));
  co_return std::move(value).value();
}

// 2xx: decode_success_body; any other status: status_error.
template <class T>
asio::awaitable<SdkResult<T>> decode_json_body(Response response) {
  if (!is_success(response.status())) co_return fail(co_await status_error(response));
  co_return co_await decode_success_body<T>(response);
}

}  // namespace corvinthal::artifact_storage
