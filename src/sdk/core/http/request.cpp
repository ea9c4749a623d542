/*
 * Builds outgoing requests and reads the answers that come back. HeaderMap is an ordered list of
 * headers with case-insensitive names, and it wipes every value it drops. RequestBuilder collects
 * the parts of a request, keeps only the first part that fails, and reports it from build().
 * Response first hands out the body pieces the engine delivered with the head, and only then reads
 * more from the transfer. The free functions add the trace and timeout headers to a finished
 * Request and turn a non-2xx answer into an SdkError whose message is taken from the body.
 */
#include "sdk/core/http/request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/http/http_engine.hpp"
#include "sdk/core/json/reader.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/core/random_ids.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal {

namespace {

// Each char is cast to unsigned char before tolower, because passing a negative char is undefined
// behaviour. The size check comes first so that the three-iterator std::equal never reads past the
// end of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Every builder failure has the same "builder error" message, with the specific cause attached.
HttpError builder_error(std::string cause) { return HttpError::make("builder error", {std::move(cause)}); }

}  // namespace

// The result has two hex digits per byte; for example, 16 bytes give 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  fill_random(raw);
  return digest::hex_lower(raw);
}

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // This line is reached only for a value outside the enumerators, such as a cast integer, and
  // that value is named GET.
  return "GET";
}

std::optional<RequestMethod> parse_request_method(std::string_view text) {
  // A header name is exactly an RFC 9110 token, as a method must be.
  if (!is_valid_header_name(text)) return std::nullopt;
  // Only an exact upper-case match counts: "GET" gives {Get, ""}.
  for (Method m : {Method::Get, Method::Head, Method::Post, Method::Put, Method::Patch, Method::Delete})
    if (method_name(m) == text) return RequestMethod{m, {}};
  // Any other valid token, such as "PURGE" or "get", becomes {Get, token}, where Get only fills
  // the slot and extension decides the request line.
  return RequestMethod{Method::Get, std::string(text)};
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

SdkResult<std::string> parse_header_value(std::string_view value) {
  // The message never includes the value, so a rejected secret does not leak into errors.
  if (!is_valid_header_value(value)) return fail(SdkError::invalid_header_value("failed to parse header value"));
  return std::string(value);
}

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// --- HeaderMap ---------------------------------------------------------------

HeaderMap::~HeaderMap() {
  // Values are overwritten before the vector frees their storage. Names are not wiped.
  for (auto& e : entries_) wipe_string(e.second);
}

void HeaderMap::insert(std::string_view name, std::string value) {
  // When a matching entry exists, it keeps its original spelling of the name. Inserting
  // "content-type" over "Content-Type" changes only the value.
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The old value is wiped explicitly, because a move assignment may release its buffer without
  // clearing it.
  wipe_string(first->second);
  first->second = std::move(value);
  auto idx = first - entries_.begin();
  // Later duplicates are removed, and each one is wiped. For example, [A:1, b:2, a:3] after
  // insert("a","x") becomes [A:x, b:2].
  for (auto it = entries_.begin() + idx + 1; it != entries_.end();) {
    if (iequals(it->first, name)) {
      wipe_string(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void HeaderMap::append(std::string_view name, std::string value) {
  // No validation and no deduplication happen here. The caller is responsible for a valid name and
  // value.
  entries_.emplace_back(std::string(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (iequals(it->first, name)) {
      wipe_string(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// The returned view points into the map, so it is invalid once the map is changed or destroyed.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (iequals(e.first, name)) return std::string_view(e.second);
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_)
    if (iequals(e.first, name)) out.emplace_back(e.second);
  return out;
}

// --- RequestBuilder ---------------------------------------------------------

RequestBuilder::RequestBuilder(Method method, std::string url,
                               std::optional<std::chrono::nanoseconds> timeout) {
  req_.method = method;
  req_.url = std::move(url);
  req_.timeout = timeout;
}

// A standard method carries an empty extension, so setting one clears any earlier extension token.
RequestBuilder& RequestBuilder::method(const RequestMethod& method) & {
  req_.method = method.method;
  req_.extension_method = method.extension;
  return *this;
}

// Pairs are kept raw, and duplicates are kept too. They are encoded and joined to the URL only in
// build().
RequestBuilder& RequestBuilder::query(std::string_view name, std::string_view value) & {
  query_.emplace_back(std::string(name), std::string(value));
  return *this;
}

RequestBuilder& RequestBuilder::query(const url::QueryPairs& pairs) & {
  query_.insert(query_.end(), pairs.begin(), pairs.end());
  return *this;
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) & {
  if (!is_valid_header_name(name)) {
    // Only the first error is kept. The name goes through utf8::lossy because an invalid name may
    // hold non-UTF-8 bytes.
    if (!error_) error_ = fmt::format("invalid header name \"{}\"", utf8::lossy(name));
    return *this;
  }
  if (!is_valid_header_value(value)) {
    // The value may be a secret: only the name is reported.
    if (!error_) error_ = fmt::format("failed to parse header value of {}", name);
    return *this;
  }
  // The insert replaces any earlier header whose name differs only in case.
  req_.headers.insert(name, std::string(value));
  return *this;
}

RequestBuilder& RequestBuilder::json_body(std::string json_text) & {
  // This replaces a Content-Type set earlier. A later header() call can still override it.
  req_.headers.insert("Content-Type", "application/json");
  req_.body = std::move(json_text);
  // Each body setter resets the other two forms, so at most one of body, shared_body and
  // stream_body is set.
  req_.shared_body.reset();
  req_.stream_body.reset();
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) & {
  req_.body = std::move(bytes);
  req_.shared_body.reset();
  req_.stream_body.reset();
  return *this;
}

RequestBuilder& RequestBuilder::shared_body(SharedBytes bytes) & {
  req_.shared_body = std::move(bytes);
  req_.body.reset();
  req_.stream_body.reset();
  return *this;
}

RequestBuilder& RequestBuilder::shared_body(std::shared_ptr<const std::string> bytes) & {
  // Data and size are read before bytes is moved away. A null pointer yields an engaged but empty
  // shared body.
  const char* data = bytes ? bytes->data() : nullptr;
  const std::size_t size = bytes ? bytes->size() : 0;
  return shared_body(SharedBytes(std::move(bytes), data, size));
}

RequestBuilder& RequestBuilder::stream_body(BodyStream stream) & {
  req_.stream_body = std::move(stream);
  req_.body.reset();
  req_.shared_body.reset();
  return *this;
}

RequestBuilder& RequestBuilder::timeout(std::chrono::nanoseconds limit) & {
  req_.timeout = limit;
  return *this;
}

RequestBuilder& RequestBuilder::stall_limit(std::chrono::nanoseconds limit) & {
  req_.stall_limit = limit;
  return *this;
}

SdkResult<Request> RequestBuilder::build() {
  // A stored part error ends the build before any URL work is done.
  if (error_) return fail(SdkError::http(builder_error(*error_)));
  if (!query_.empty()) {
    std::string q = url::encode_query(query_);
    auto hash = req_.url.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
      fragment = req_.url.substr(hash);
      req_.url.resize(hash);
    }
    req_.url += req_.url.find('?') == std::string::npos ? '?' : '&';
    req_.url += q;
    req_.url += fragment;
  }
  // The URL is checked only after the query has been merged into it.
  if (auto why = http::check_url(req_.url)) return fail(SdkError::http(builder_error(*why)));
  // The request is moved out, which leaves the builder spent.
  return std::move(req_);
}

// --- Response ---------------------------------------------------------------

Response::Response(std::uint16_t status, HeaderMap headers, std::string url,
                   std::shared_ptr<http::Transfer> transfer, http::BodyStart start)
    : status_(status),
      headers_(std::move(headers)),
      url_(std::move(url)),
      transfer_(std::move(transfer)),
      start_(std::move(start)) {}

Response::~Response() {
  // A transfer that ended before its head was handed over is already gone
  // from the engine.
  if (transfer_ && !ended_ && !start_.complete) http::abandon(transfer_);
}

asio::awaitable<SdkResult<std::optional<std::string>>> Response::next_chunk() {
  // Pieces that arrived with the head are served before anything else.
  if (!start_.chunks.empty()) {
    std::string piece = std::move(start_.chunks.front());
    start_.chunks.pop_front();
    co_return std::optional<std::string>(std::move(piece));
  }
  if (!transfer_ || ended_) co_return std::optional<std::string>();
  // A body that finished with the head reports its end, or its failure, exactly once. ended_ makes
  // every later call return nullopt.
  if (start_.complete) {
    ended_ = true;
    if (start_.failure) co_return fail(SdkError::http(std::move(*start_.failure)));
    co_return std::optional<std::string>();
  }
  // read_body yields nullopt at the end. Marking ended_ then keeps the destructor from abandoning
  // a transfer that has completed.
  auto piece = co_await http::read_body(transfer_);
  if (!piece) {
    ended_ = true;
    co_return fail(SdkError::http(std::move(piece).error()));
  }
  if (!*piece) ended_ = true;
  co_return std::move(*piece);
}

asio::awaitable<SdkResult<std::string>> Response::bytes() {
  std::string out;
  // When the whole body arrived with the head as one piece, it is moved out without a copy.
  if (start_.complete && start_.chunks.size() == 1 && !start_.failure) {
    out = std::move(start_.chunks.front());
    start_.chunks.clear();
    ended_ = true;
    co_return out;
  }
  for (;;) {
    auto piece = co_await next_chunk();
    if (!piece) co_return fail(std::move(piece).error());
    if (!*piece) break;
    // The first piece is moved rather than copied, and later pieces are appended. A failure midway
    // discards everything read so far.
    if (out.empty())
      out = std::move(**piece);
    else
      out += **piece;
  }
  co_return out;
}

// --- per-request headers ------------------------------------------------------

Traceparent new_traceparent() {
  // The 24 random bytes split into a 16-byte trace id (32 hex digits) and an 8-byte span id (16
  // hex digits). The value uses version 00 and flags 01.
  std::array<std::uint8_t, 24> raw;  // trace id, then span id
  fill_random(raw);
  Traceparent t;
  t.trace_id = digest::hex_lower(std::span(raw).first(16));
  t.value = fmt::format("00-{}-{}-01", t.trace_id, digest::hex_lower(std::span(raw).last(8)));
  return t;
}

void apply_request_timeout(const std::optional<std::chrono::nanoseconds>& client_timeout,
                           Request& request) {
  // The request's own limit wins over the client's. The header below still carries the client's
  // limit.
  if (!request.timeout) request.timeout = client_timeout;
  if (!client_timeout) return;
  // duration_cast truncates toward zero. For example, 1.5 s gives "1500", while 999 µs gives 0 and
  // no header is sent.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*client_timeout).count();
  if (ms <= 0) return;
  request.headers.insert(kRequestTimeoutHeader, std::to_string(ms));
}

std::string add_trace_headers_keep_id(const std::optional<std::chrono::nanoseconds>& client_timeout,
                                      Request& request) {
  Traceparent tp = new_traceparent();
  // The insert replaces any existing traceparent, so every call stamps fresh ids.
  request.headers.insert(kTraceparentHeader, std::move(tp.value));
  apply_request_timeout(client_timeout, request);
  return std::move(tp.trace_id);
}

void add_trace_headers(const std::optional<std::chrono::nanoseconds>& client_timeout, Request& request) {
  (void)add_trace_headers_keep_id(client_timeout, request);
}

SdkResult<json::Value> decode_json_value(std::string_view body) {
  auto v = json::parse(body, json::Mode::Lenient);
  // A parse failure becomes a decode error with an empty field path.
  if (!v) return fail(SdkError::decode({}, std::move(v).error()));
  return std::move(v).value();
}

// --- status mapping -----------------------------------------------------------

asio::awaitable<std::string> error_body_text(Response& response, std::string_view fallback) {
  auto body = co_await response.bytes();
  // A failed read and an empty body both yield the fallback. Reading here consumes the body.
  if (!body || body->empty()) co_return std::string(fallback);
  co_return utf8::lossy(*body);
}

asio::awaitable<SdkResult<Response>> check_response_status(Response response) {
  const std::uint16_t s = response.status();
  // A 2xx response is passed on with its body still unread.
  if (s >= 200 && s <= 299) co_return std::move(response);
  if (s == 401) co_return fail(SdkError::authentication_failed(co_await error_body_text(response, "Unauthorized")));
  if (s == 403) co_return fail(SdkError::authorization_failed(co_await error_body_text(response, "Forbidden")));
  // For example, 503 uses "Server error", while 404, as well as any 1xx or 3xx status, uses
  // "Request failed".
  std::string_view fallback = (s >= 500 && s <= 599) ? "Server error" : "Request failed";
  co_return fail(SdkError::status(s, co_await error_body_text(response, fallback)));
}

}  // namespace corvinthal
