#pragma once
// Requests of a deployed application: starting one with named inputs,
// waiting on its progress stream until it finishes, reading its metadata
// and its output. Each operation is one attempt; retries are the caller's.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"

namespace corvinthal::platform {

namespace asio = boost::asio;

// One named input of a request. Names need not be unique.
struct RequestInput {
  std::string name;
  std::string data;
  std::string content_type;
};

// The output of a request: its bytes and its Content-Type ("" when the
// answer has none or one with a byte outside tab and 0x20-0x7E).
struct RequestOutput {
  std::string body;
  std::string content_type;
};

// POST /v1/namespaces/{ns}/applications/{app}, with "Accept:
// application/json" and a body chosen by the inputs: none at all for no
// inputs; the data itself, under its content type, for a single input named
// "0"; otherwise a multipart form with one part per input, in order (a
// content type that is no MIME type fails with SdkError::Client before
// anything is sent). The answer's string "request_id" is the result; any
// other answer fails with SdkError::Client "missing request_id in run
// request response body: {answer}", or SdkError::Json when it is no JSON.
asio::awaitable<SdkResult<std::string>> run_request(const ApiClient& api, std::string_view namespace_name,
                                                    std::string_view application_name,
                                                    const std::vector<RequestInput>& inputs);

// GET .../requests/{id}/progress as an event stream, until an event whose
// data is an object with a "RequestFinished" member. A stream that ends
// before it fails with SdkError::EventSource "progress stream ended before
// request completion" (a gateway-class failure: opened again by a retry).
asio::awaitable<SdkResult<void>> wait_on_request_completion(const ApiClient& api,
                                                            std::string_view namespace_name,
                                                            std::string_view application_name,
                                                            std::string_view request_id);

// GET .../requests/{id}: the answer body as text, unparsed.
asio::awaitable<SdkResult<std::string>> request_metadata(const ApiClient& api, std::string_view namespace_name,
                                                         std::string_view application_name,
                                                         std::string_view request_id);

// GET .../requests/{id}/output within 300 seconds.
asio::awaitable<SdkResult<RequestOutput>> request_output(const ApiClient& api, std::string_view namespace_name,
                                                         std::string_view application_name,
                                                         std::string_view request_id);

// type "/" subtype, then any number of ";" parameters (token "=" token or
// quoted string), with optional white space around each ";" (RFC 9110).
bool is_mime_type(std::string_view text) noexcept;

}  // namespace corvinthal::platform
