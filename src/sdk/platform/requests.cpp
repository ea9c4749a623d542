/*
 * Runs an application request from its start to its output. run_request chooses the body from its
 * inputs and takes the request id from the JSON answer. wait_on_request_completion reads the
 * progress event stream until a finish event arrives. request_metadata and request_output read the
 * request's own path, which request_path builds from checked segments. The token and quoted-string
 * helpers serve is_mime_type, which checks each multipart input's content type before anything is
 * sent.
 */
#include "sdk/platform/requests.hpp"

#include <fmt/format.h>

#include <chrono>

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/http/multipart.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/http/sse.hpp"
#include "sdk/core/json/reader.hpp"
#include "sdk/platform/applications.hpp"
#include "sdk/platform/platform_requests.hpp"

namespace corvinthal::platform {

namespace {

// Only request_output sets a timeout in this file.
constexpr auto kOutputTimeout = std::chrono::seconds(300);

// For example, request id "r1" gives "{application path}/requests/r1"; a failing segment stops the
// call.
SdkResult<std::string> request_path(std::string_view namespace_name, std::string_view application_name,
                                    std::string_view request_id) {
  CVT_TRY_ASSIGN(std::string path, application_path(namespace_name, application_name));
  CVT_TRY_ASSIGN(std::string id, url::path_segment("request_id", request_id));
  path += "/requests/";
  path += id;
  return path;
}

// The RFC 9110 tchar set: digits, letters and the fifteen listed symbols.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The length of the token at the start of `s`.
std::size_t token_length(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// Advances past spaces and tabs only; the view is taken by reference so the caller sees it
// consumed.
void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A quoted string at the start of `s`, consumed; false when there is none.
bool take_quoted(std::string_view& s) {
  // The prefix is removed only at the closing quote, so on failure `s` is left as it was.
  if (s.empty() || s.front() != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash may escape any byte except a control character other than tab, or DEL; a
    // backslash at the very end fails.
    if (c == '\\') {
      if (++i == s.size()) return false;
      const auto e = static_cast<unsigned char>(s[i]);
      if ((e < 0x20 && e != '\t') || e == 0x7F) return false;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    }
  }
  return false;
}

// Consumes the longest token prefix; an empty token is a failure that leaves `s` unchanged.
bool take_token(std::string_view& s) {
  const std::size_t n = token_length(s);
  s.remove_prefix(n);
  return n > 0;
}

// A JSON object with a "RequestFinished" member at its top level.
bool is_finish_event(const json::Value& v) { return v.find("RequestFinished") != nullptr; }

}  // namespace

bool is_mime_type(std::string_view s) noexcept {
  if (!take_token(s) || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  if (!take_token(s)) return false;
  // For example, "text/plain; charset=\"utf-8\"" passes. "text/plain;" fails, because no parameter
  // name follows the ";".
  for (;;) {
    skip_ows(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_ows(s);
    if (!take_token(s) || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    // A value is either a quoted string or a token; an unterminated quote fails both, since '"' is
    // not a token character.
    if (!take_quoted(s) && !take_token(s)) return false;
  }
}

asio::awaitable<SdkResult<std::string>> run_request(const ApiClient& api, std::string_view namespace_name,
                                                    std::string_view application_name,
                                                    const std::vector<RequestInput>& inputs) {
  CVT_CO_TRY_ASSIGN(std::string path, application_path(namespace_name, application_name));
  RequestBuilder builder = api.request(Method::Post, path);
  builder.header("Accept", "application/json");
  // A lone input named "0" is sent raw under its own content type, which is not passed through
  // is_mime_type.
  if (inputs.size() == 1 && inputs[0].name == "0") {
    builder.header("Content-Type", inputs[0].content_type).body(inputs[0].data);
  } else if (!inputs.empty()) {
    // Every other non-empty set becomes a multipart form. An invalid content type on any input
    // stops the call before the form is encoded.
    std::vector<FormPart> parts;
    parts.reserve(inputs.size());
    for (const RequestInput& in : inputs) {
      if (!is_mime_type(in.content_type))
        co_return fail(SdkError::client(fmt::format("invalid content type \"{}\" of input \"{}\"",
                                                    in.content_type, in.name)));
      parts.push_back(FormPart{in.name, std::nullopt, in.content_type, in.data});
    }
    MultipartForm form = encode_form(multipart_boundary(), parts);
    builder.header("Content-Type", form.content_type).body(std::move(form.body));
  } else {
    // With no inputs, an explicitly empty body is sent and no Content-Type is set.
    builder.body(std::string());
  }
  CVT_CO_TRY_ASSIGN(std::string answer, co_await send_for_text(api, std::move(builder)));
  // A non-JSON answer fails as SdkError::json. JSON without a string "request_id" fails as a
  // client error that quotes the whole answer.
  auto parsed = json::parse(answer, json::Mode::Strict);
  if (!parsed) co_return fail(SdkError::json(std::move(parsed).error()));
  const json::Value* id = parsed->find("request_id");
  if (!id || !id->is_string())
    co_return fail(SdkError::client(fmt::format("missing request_id in run request response body: {}", answer)));
  co_return id->as_string();
}

asio::awaitable<SdkResult<void>> wait_on_request_completion(const ApiClient& api,
                                                            std::string_view namespace_name,
                                                            std::string_view application_name,
                                                            std::string_view request_id) {
  CVT_CO_TRY_ASSIGN(std::string path, request_path(namespace_name, application_name, request_id));
  // Events are read one at a time; an error item is returned at once, and any other event that is
  // not a finish event is skipped.
  CVT_CO_TRY_ASSIGN(JsonEventStream events, co_await api.open_stream(path + "/progress"));
  while (auto item = co_await events.next()) {
    if (!*item) co_return fail(std::move(*item).error());
    if (is_finish_event(**item)) co_return SdkResult<void>();
  }
  // If the stream ends without a finish event, the result is a failure, not a success.
  co_return fail(SdkError::event_source("progress stream ended before request completion"));
}

asio::awaitable<SdkResult<std::string>> request_metadata(const ApiClient& api, std::string_view namespace_name,
                                                         std::string_view application_name,
                                                         std::string_view request_id) {
  CVT_CO_TRY_ASSIGN(std::string path, request_path(namespace_name, application_name, request_id));
  co_return co_await send_for_text(api, api.request(Method::Get, path));
}

asio::awaitable<SdkResult<RequestOutput>> request_output(const ApiClient& api, std::string_view namespace_name,
                                                         std::string_view application_name,
                                                         std::string_view request_id) {
  CVT_CO_TRY_ASSIGN(std::string path, request_path(namespace_name, application_name, request_id));
  RequestBuilder builder = api.request(Method::Get, path + "/output");
  // The 300-second bound applies to this output request only.
  builder.timeout(kOutputTimeout);
  CVT_CO_TRY_ASSIGN(Request request, builder.build());
  CVT_CO_TRY_ASSIGN(Response response, co_await api.send(std::move(request)));
  RequestOutput out;
  // The header is kept only if every byte is a tab or printable ASCII; e.g. a value containing
  // byte 0x80 leaves content_type empty.
  if (auto type = response.header("Content-Type")) {
    bool plain = true;
    for (unsigned char c : *type) plain = plain && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    if (plain) out.content_type = std::string(*type);
  }
  // The body is read after the header is examined; a read failure discards the partly filled
  // output.
  CVT_CO_TRY_ASSIGN(out.body, co_await response.bytes());
  co_return out;
}

}  // namespace corvinthal::platform
