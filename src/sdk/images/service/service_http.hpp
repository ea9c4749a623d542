#pragma once
// How the image service road sends and reads: each request once, without
// retry or time limit; a request that cannot be built and a 2xx body that
// is no JSON are the builds' HTTP form (http_failure), one that cannot be
// sent the client's own failure; refusals quote the status with its reason phrase
// and the answer's text.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::images::service {

namespace asio = boost::asio;

// Builds and sends through ApiClient::send_unchecked; any status comes back.
asio::awaitable<SdkResult<Response>> send_once(const ApiClient& client, RequestBuilder builder);

// The whole body; a failed read is the HTTP form when the engine failed.
asio::awaitable<SdkResult<std::string>> read_body(Response& response);
// A 2xx body as one JSON value; anything else is the HTTP form's decoding
// error.
SdkResult<json::Value> parse_json_body(std::string_view body);
// The whole body as one JSON value.
asio::awaitable<SdkResult<json::Value>> read_json_body(Response& response);

bool is_success(const Response& response) noexcept;

// "{what} (HTTP 503 Service Unavailable): {body}", an unreadable body read
// as empty.
asio::awaitable<SdkError> refusal(Response& response, std::string_view what);

}  // namespace corvinthal::images::service
