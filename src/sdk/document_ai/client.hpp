#pragma once
// The document parsing service's client: raw requests whose answers come
// back whatever their status, file uploads as multipart forms, and the
// event stream of one parse job. Every path is appended to the client's API
// URL as it stands: the URL is the prefix below which the service lies and
// carries its own trailing "/".
//
// Each operation is one attempt and builds its request anew; retries are
// the caller's (the binding's blocking driver).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/error.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/document_ai/records.hpp"

namespace corvinthal::document_ai {

namespace asio = boost::asio;

// A raw request, checked before anything is sent.
struct RawRequest {
  RequestMethod method;
  std::string path;
  std::optional<json::Value> body;  // absent: no body and no Content-Type

  // "invalid HTTP method `{method}`: invalid HTTP method" for a method that
  // is not a token, "invalid JSON payload: {parser message}" for a body
  // that is not one JSON value; both kind "sdk_usage".
  static SdkResult<RawRequest> from(std::string_view method, std::string path,
                                                 const std::optional<std::string>& body_json);
};

// A parse job's id as the one path segment it becomes. An empty id, "." and
// ".." would name another resource and are refused (kind "sdk_usage").
class ParseId {
 public:
  static SdkResult<ParseId> from(std::string_view id);
  const std::string& segment() const noexcept { return segment_; }

 private:
  explicit ParseId(std::string segment) : segment_(std::move(segment)) {}
  std::string segment_;
};

// Status, headers (names in lower case; values with a byte outside tab and
// 0x20-0x7E dropped whole; the last of a repeated name wins) and the whole
// body as lossy UTF-8. A failure while reading the body is SdkError::Http.
asio::awaitable<SdkResult<DocumentAiResponse>> read_document_ai_response(Response response);

class DocumentAiClient {
 public:
  // Sends nothing. Fails when the key cannot be a header value.
  static SdkResult<DocumentAiClient> create(std::string api_url, std::string api_key);

  // The request on the path without its leading "/"s, the body written back
  // compact with object keys in byte order. Error statuses are answers, not
  // failures.
  asio::awaitable<SdkResult<DocumentAiResponse>> request(RawRequest request) const;
  // PUT "files" with one form part "file" holding `content` under
  // `file_name`, on a fresh boundary.
  asio::awaitable<SdkResult<DocumentAiResponse>> upload_file(std::string file_name,
                                                             std::string content) const;
  // GET "parse/{id}" read as an event stream to its end. An answer outside
  // 2xx is SdkError::Status with its body text ("request failed" when the
  // body cannot be read); a broken stream is SdkError::EventSource and the
  // events read before it are dropped.
  asio::awaitable<SdkResult<std::vector<DocumentAiParseEvent>>> parse_events(ParseId id) const;

  // The same, with their results as compact JSON text.
  asio::awaitable<SdkResult<std::string>> request_json(RawRequest request) const;
  asio::awaitable<SdkResult<std::string>> upload_file_json(std::string file_name,
                                                           std::string content) const;
  asio::awaitable<SdkResult<std::vector<std::string>>> parse_events_json(ParseId id) const;

  const ApiClient& api_client() const noexcept { return api_; }

 private:
  explicit DocumentAiClient(ApiClient api) : api_(std::move(api)) {}

  ApiClient api_;
};

}  // namespace corvinthal::document_ai
