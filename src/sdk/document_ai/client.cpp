/*
 * Wraps one ApiClient for the document parsing service. RawRequest::from and ParseId::from check
 * their input before anything is sent. request and upload_file accept every status and turn the
 * answer into a DocumentAiResponse through read_document_ai_response. parse_events keeps a 2xx
 * answer as an event stream and makes any other status an error. The *_json methods make the same
 * calls and only encode their results.
 */
#include "sdk/document_ai/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sdk/core/http/client_config.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/http/sse.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/wipe.hpp"
#include "sdk/core/http/multipart.hpp"

namespace corvinthal::document_ai {

namespace {

// Accepts tab and printable ASCII only; any control byte or any byte from 0x80 up rejects the
// whole header value.
bool is_plain_header_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

// Changes only A-Z, so bytes outside ASCII pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

template <class T>
std::vector<std::string> encode_each(const std::vector<T>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(json::encode(item));
  return out;
}

}  // namespace

SdkResult<RawRequest> RawRequest::from(std::string_view method, std::string path,
                                                    const std::optional<std::string>& body_json) {
  RawRequest out;
  auto parsed_method = parse_request_method(method);
  // The method is checked first: a request with both a bad method and a bad body reports only the
  // method.
  if (!parsed_method)
    return fail(SdkError::usage(fmt::format("invalid HTTP method `{}`: invalid HTTP method", method)));
  out.method = std::move(*parsed_method);
  out.path = std::move(path);
  if (body_json) {
    // Strict parse; the body is kept as a json::Value and written out again when the request is
    // sent, so the text sent need not match body_json byte for byte.
    auto body = json::parse(*body_json, json::Mode::Strict);
    if (!body) return fail(SdkError::usage(fmt::format("invalid JSON payload: {}", body.error().text())));
    out.body = std::move(body).value();
  }
  return out;
}

SdkResult<ParseId> ParseId::from(std::string_view id) {
  // url::path_segment decides which ids are refused; its message is passed on behind the
  // "parse_id: " prefix.
  auto segment = url::path_segment(id);
  if (!segment) return fail(SdkError::usage(fmt::format("parse_id: {}", segment.error().message())));
  return ParseId(std::move(segment).value());
}

asio::awaitable<SdkResult<DocumentAiResponse>> read_document_ai_response(Response response) {
  DocumentAiResponse out;
  out.status_code = response.status();
  // Only values are filtered, not names; since names are lowered, "X-Id" and "x-id" share one key
  // and the one read later overwrites the earlier.
  for (const auto& [name, value] : response.headers()) {
    bool plain = true;
    for (unsigned char c : value) plain = plain && is_plain_header_byte(c);
    if (plain) out.headers.insert_or_assign(ascii_lower(name), value);
  }
  // Headers are copied before the body is read, but a failed body read discards them along with
  // the whole result.
  auto body = co_await response.bytes();
  if (!body) co_return fail(std::move(body).error());
  out.body = utf8::lossy(*body);
  co_return out;
}

SdkResult<DocumentAiClient> DocumentAiClient::create(std::string api_url, std::string api_key) {
  ClientConfig config = ClientConfig(std::move(api_url)).with_api_key(std::move(api_key));
  wipe_string(api_key);  // what a short-string move leaves behind
  CVT_TRY_ASSIGN(auto api, ApiClient::create(std::move(config)));
  return DocumentAiClient(std::move(api));
}

asio::awaitable<SdkResult<DocumentAiResponse>> DocumentAiClient::request(RawRequest raw) const {
  std::string_view path = raw.path;
  // Strips every leading '/': "//parse/1" becomes "parse/1"; for "///" find_first_not_of gives
  // npos, std::min clamps it to the size and the path becomes empty.
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  RequestBuilder builder = api_.request(raw.method.method, path);
  builder.method(raw.method);
  if (raw.body) builder.json_body(json::write(*raw.body));
  // any_status makes 4xx and 5xx answers come back as values; only a failure to get any answer
  // takes the macro's early return.
  CVT_CO_TRY_ASSIGN(auto answer, co_await api_.call_response(std::move(builder), ApiClient::Accepted::any_status()));
  co_return co_await read_document_ai_response(std::move(answer.value));
}

asio::awaitable<SdkResult<DocumentAiResponse>> DocumentAiClient::upload_file(std::string file_name,
                                                                           std::string content) const {
  // A new boundary is drawn for each upload.
  MultipartForm form = encode_file_form(multipart_boundary(), "file", file_name, content);
  RequestBuilder builder = api_.request(Method::Put, "files");
  builder.header("Content-Type", form.content_type).body(std::move(form.body));
  CVT_CO_TRY_ASSIGN(auto answer, co_await api_.call_response(std::move(builder), ApiClient::Accepted::any_status()));
  co_return co_await read_document_ai_response(std::move(answer.value));
}

asio::awaitable<SdkResult<std::vector<DocumentAiParseEvent>>> DocumentAiClient::parse_events(ParseId id) const {
  CVT_CO_TRY_ASSIGN(auto answer, co_await api_.call_response(
                                     api_.request(Method::Get, "parse/" + id.segment())
                                         .header("Accept", "text/event-stream"),
                                     ApiClient::Accepted::any_status()));
  Response response = std::move(answer.value);
  const std::uint16_t status = response.status();
  // An error answer is its status and body text, never an empty stream.
  if (status < 200 || status > 299) {
    auto body = co_await response.bytes();
    // E.g. a 404 with body "not found" fails as SdkError::status(404, "not found"); a body that
    // cannot be read gives the fixed text instead.
    co_return fail(SdkError::status(status, body ? utf8::lossy(*body) : std::string("request failed")));
  }
  std::vector<DocumentAiParseEvent> events;
  EventStream stream(std::move(response));
  for (;;) {
    // next() yields no value at the end of the stream and an error result for a broken one, which
    // discards every event collected so far.
    auto next = co_await stream.next();
    if (!next) break;
    if (!*next) co_return fail(std::move(*next).error());
    SseEvent e = std::move(**next);
    // The type is defaulted here, so no event with an empty type is returned.
    events.push_back({e.event.empty() ? std::string("message") : std::move(e.event), std::move(e.data)});
  }
  co_return events;
}

asio::awaitable<SdkResult<std::string>> DocumentAiClient::request_json(RawRequest raw) const {
  // Only a successful result is encoded; an error passes through unchanged.
  auto r = co_await request(std::move(raw));
  if (!r) co_return fail(std::move(r).error());
  co_return json::encode(*r);
}

asio::awaitable<SdkResult<std::string>> DocumentAiClient::upload_file_json(std::string file_name,
                                                                         std::string content) const {
  auto r = co_await upload_file(std::move(file_name), std::move(content));
  if (!r) co_return fail(std::move(r).error());
  co_return json::encode(*r);
}

asio::awaitable<SdkResult<std::vector<std::string>>> DocumentAiClient::parse_events_json(ParseId id) const {
  auto r = co_await parse_events(std::move(id));
  if (!r) co_return fail(std::move(r).error());
  co_return encode_each(*r);
}

}  // namespace corvinthal::document_ai
