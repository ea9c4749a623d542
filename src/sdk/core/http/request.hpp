#pragma once
// Requests and responses of the client core, as service clients see them:
// build a request (method, path, query, headers, body), send it with one of
// ApiClient's senders, read status, headers and body. Nothing here exposes
// the HTTP engine underneath.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/shared_bytes.hpp"

namespace corvinthal {

namespace asio = boost::asio;

namespace json {
class Value;
}

namespace http {
class Engine;
struct Transfer;
// Body pieces in arrival order. Not a std::deque: libstdc++'s deque
// allocates even when empty and on every move, and a response with its
// pieces is built and moved many times per call on the way up.
class ChunkQueue {
 public:
  ChunkQueue() = default;
  ChunkQueue(ChunkQueue&& o) noexcept : items_(std::move(o.items_)), head_(std::exchange(o.head_, 0)) {
    o.items_.clear();
  }
  ChunkQueue& operator=(ChunkQueue&& o) noexcept {
    items_ = std::move(o.items_);
    head_ = std::exchange(o.head_, 0);
    o.items_.clear();
    return *this;
  }
  ChunkQueue(const ChunkQueue&) = default;
  ChunkQueue& operator=(const ChunkQueue&) = default;

  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  std::string& front() noexcept { return items_[head_]; }
  // Taken pieces stay as moved-from strings until the queue runs dry: a
  // queue is filled once (the pieces that came with a head) or drained whole.
  void pop_front() {
    if (++head_ == items_.size()) clear();
  }
  template <class... A>
  void emplace_back(A&&... a) {
    items_.emplace_back(std::forward<A>(a)...);
  }
  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }
  auto begin() noexcept { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() noexcept { return items_.end(); }

 private:
  std::vector<std::string> items_;
  std::size_t head_ = 0;
};

// What the engine already holds of a body when it hands over the head: the
// pieces that arrived with it and, for a short answer, its end.
struct BodyStart {
  ChunkQueue chunks;
  bool complete = false;
  std::optional<HttpError> failure;
};

// Who reads an answer's body: only the task that sent the request, before it
// ends (a record decoded at once), or anyone, at any time (a stream handed
// to the caller).
enum class ReadScope : std::uint8_t { Anywhere, ThisTask };
}  // namespace http

enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete };
std::string_view method_name(Method m);

// A method as a caller names it (raw requests): the upper-case name of one
// of Method is that method; any other RFC 9110 token, "get" included
// (method names are case-sensitive), is an extension method sent unchanged.
struct RequestMethod {
  Method method = Method::Get;
  std::string extension;  // the token of an extension method, else empty
};
// nullopt for an empty text or one with a character outside the token set.
std::optional<RequestMethod> parse_request_method(std::string_view text);

// Header names used by the client core.
inline constexpr std::string_view kTraceparentHeader = "traceparent";
inline constexpr std::string_view kRequestTimeoutHeader = "X-Corvinthal-Request-Timeout-Ms";
inline constexpr std::string_view kOrganizationHeader = "X-Forwarded-Organization-Id";
inline constexpr std::string_view kProjectHeader = "X-Forwarded-Project-Id";

// Checks one header value: bytes 0-8, 10-31 and 127 are refused (a tab is
// allowed) with SdkError::InvalidHeaderValue("failed to parse header value").
// The offending value never appears in the error.
SdkResult<std::string> parse_header_value(std::string_view value);
bool is_valid_header_value(std::string_view value) noexcept;
// A header name is an RFC 9110 token.
bool is_valid_header_name(std::string_view name) noexcept;

// An ordered list of headers with case-insensitive names. Values are wiped
// when the map is destroyed (it may hold Authorization).
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  HeaderMap() = default;
  explicit HeaderMap(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  HeaderMap(const HeaderMap&) = default;
  HeaderMap(HeaderMap&&) noexcept = default;
  HeaderMap& operator=(const HeaderMap&) = default;
  HeaderMap& operator=(HeaderMap&&) noexcept = default;
  ~HeaderMap();

  // Replaces every header of that name with one entry (kept at the place of
  // the first one, appended otherwise).
  void insert(std::string_view name, std::string value);
  // Adds an entry, keeping earlier ones of the same name.
  void append(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// A request body produced piece by piece with a length known up front (an
// uploaded file). next_chunk yields the following bytes, an empty string at
// the end, or an error that fails the request. Called from one task at a
// time; it may run anywhere (file reads belong on the blocking pool).
struct BodyStream {
  using Next = std::function<asio::awaitable<SdkResult<std::string>>()>;
  using Ready = std::function<std::optional<std::string>()>;
  BodyStream() = default;
  BodyStream(std::uint64_t length, Next next, Ready ready = {})
      : length(length), next_chunk(std::move(next)), ready_chunk(std::move(ready)) {}

  std::uint64_t length = 0;
  Next next_chunk;
  // Optional: the following bytes when the stream already holds them (a
  // block read ahead), taken by the engine where it needs them without the
  // round trip that awaiting next_chunk costs; nullopt when they must be
  // awaited (or at the end, or on a failure, which next_chunk then reports).
  // Called from one thread at a time, never while next_chunk runs.
  Ready ready_chunk;
};

// A finished request: what a sender takes.
struct Request {
  Method method = Method::Get;
  // When not empty, the request line carries this token instead, and none of
  // the rules of the standard methods (HEAD answers without a body, POST
  // turning into GET on a redirect) apply.
  std::string extension_method;
  std::string url;
  HeaderMap headers;
  // In-memory body; absent means none (no Content-Length is sent unless a
  // header sets it).
  std::optional<std::string> body;
  // A body shared with its owner and with other requests (every attempt of
  // one upload, a slice of a larger buffer): sent from where it stands,
  // never copied.
  std::optional<SharedBytes> shared_body;
  std::optional<BodyStream> stream_body;
  // The body's length, whichever form it has (0 without one).
  std::uint64_t body_length() const {
    if (stream_body) return stream_body->length;
    if (shared_body) return shared_body->view().size();
    return body ? body->size() : 0;
  }
  // The request's own total time limit (set by ApiClient::request from the
  // client's limit, or by the operation).
  std::optional<std::chrono::nanoseconds> timeout;
  // How long the peer may take no byte and send none for the exchange
  // before it fails as timed out, with no limit on the whole: for bodies
  // sent where nothing else bounds the wait. Name resolution, connect and
  // TLS must end within it. After them (the body sent, the answer awaited
  // and read) the runtime driver judges what the peer did for this
  // exchange: the bytes it sent for it, head bytes included, and the bytes
  // of it the peer acknowledged, from the kernel's counts where they are
  // worth anything (on HTTP/2 only while this exchange's own bytes are not
  // all acknowledged: a PING or another stream is not its progress), else
  // from curl's counts of the exchange and the socket's readiness. Not
  // while our own side holds the transfer back (its body source has nothing
  // ready, its reader is not reading): the clock starts over when that
  // ends. The exchange fails within a sixteenth of the limit (a quarter of a
  // second at most) after the limit has passed since the peer last did
  // anything for it. A request with one always runs on a runtime driver.
  std::optional<std::chrono::nanoseconds> stall_limit;
};

// Started by ApiClient::request; the operation adds its parts and finishes
// it with build(). Errors of the parts (an invalid header name or value, an
// unusable URL) are kept and reported by build() as SdkError::Http, so
// nothing is sent.
class RequestBuilder {
 public:
  RequestBuilder(Method method, std::string url, std::optional<std::chrono::nanoseconds> timeout);

  // Each part has an lvalue form and one for a builder in flight, so that
  // `client.call<T>(client.request(...).json_body(text))` moves it along.
  //
  // The method a caller named: a standard one, or an extension token.
  RequestBuilder& method(const RequestMethod& method) &;
  RequestBuilder&& method(const RequestMethod& m) && { return std::move(method(m)); }

  // Appends one query pair (form-urlencoded on build()).
  RequestBuilder& query(std::string_view name, std::string_view value) &;
  RequestBuilder&& query(std::string_view name, std::string_view value) && {
    return std::move(query(name, value));
  }
  RequestBuilder& query(const url::QueryPairs& pairs) &;
  RequestBuilder&& query(const url::QueryPairs& pairs) && { return std::move(query(pairs)); }
  // Sets a header, replacing one of the same name.
  RequestBuilder& header(std::string_view name, std::string_view value) &;
  RequestBuilder&& header(std::string_view name, std::string_view value) && {
    return std::move(header(name, value));
  }
  // Compact JSON text as the body, with Content-Type "application/json".
  RequestBuilder& json_body(std::string json_text) &;
  RequestBuilder&& json_body(std::string json_text) && {
    return std::move(json_body(std::move(json_text)));
  }
  // Raw bytes as the body; no Content-Type unless set by header().
  RequestBuilder& body(std::string bytes) &;
  RequestBuilder&& body(std::string bytes) && { return std::move(body(std::move(bytes))); }
  // Shared bytes as the body, sent without a copy; no Content-Type unless set.
  RequestBuilder& shared_body(SharedBytes bytes) &;
  RequestBuilder&& shared_body(SharedBytes bytes) && { return std::move(shared_body(std::move(bytes))); }
  // No body, but "Content-Length: 0" all the same: a bodiless POST that
  // proxies and gateways accept.
  RequestBuilder& empty_body() & { return header("Content-Length", "0"); }
  RequestBuilder&& empty_body() && { return std::move(empty_body()); }
  // Bytes shared with other requests as the body (the whole string); no
  // Content-Type unless set by header().
  RequestBuilder& shared_body(std::shared_ptr<const std::string> bytes) &;
  RequestBuilder&& shared_body(std::shared_ptr<const std::string> bytes) && {
    return std::move(shared_body(std::move(bytes)));
  }
  // A streamed body of known length (sent with Content-Length).
  RequestBuilder& stream_body(BodyStream stream) &;
  RequestBuilder&& stream_body(BodyStream stream) && {
    return std::move(stream_body(std::move(stream)));
  }
  // The request's own time limit, replacing the client's.
  RequestBuilder& timeout(std::chrono::nanoseconds limit) &;
  RequestBuilder&& timeout(std::chrono::nanoseconds limit) && { return std::move(timeout(limit)); }
  // How long the peer may take and send nothing (Request::stall_limit).
  RequestBuilder& stall_limit(std::chrono::nanoseconds limit) &;
  RequestBuilder&& stall_limit(std::chrono::nanoseconds limit) && { return std::move(stall_limit(limit)); }

  // Finishes the request; the builder is spent afterwards.
  SdkResult<Request> build();

 private:
  Request req_;
  url::QueryPairs query_;
  std::optional<std::string> error_;  // first part that failed
};

// An answer: status and headers are there; the body is read on demand
// (incrementally for event streams). Dropping a response whose body was not
// read to the end abandons the transfer.
class Response {
 public:
  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  ~Response();

  std::uint16_t status() const noexcept { return status_; }
  const HeaderMap& headers() const noexcept { return headers_; }
  // The first header of that name.
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  // The URL that answered (after redirects).
  const std::string& url() const noexcept { return url_; }

  // The next piece of the body; nullopt at its end. A failure while reading
  // (the time limit expiring included) is SdkError::Http.
  asio::awaitable<SdkResult<std::optional<std::string>>> next_chunk();
  // The rest of the body.
  asio::awaitable<SdkResult<std::string>> bytes();

  // Made by the engine.
  Response(std::uint16_t status, HeaderMap headers, std::string url,
           std::shared_ptr<http::Transfer> transfer, http::BodyStart start);

 private:
  std::uint16_t status_ = 0;
  HeaderMap headers_;
  std::string url_;
  std::shared_ptr<http::Transfer> transfer_;
  http::BodyStart start_;  // consumed before the transfer is asked for more
  bool ended_ = false;
};

// Trace id and record of a sender.
template <class T>
struct Traced {
  std::string trace_id;
  T value;
};

struct Traceparent {
  std::string value;     // "00-{trace id}-{span id}-01"
  std::string trace_id;  // 32 lower-case hex digits
};
// Fresh random ids from the kernel's generator (random_ids.hpp says why not
// OpenSSL's).
Traceparent new_traceparent();
// `bytes` random bytes from the kernel's generator, as lowercase hex.
std::string random_hex(std::size_t bytes);

// Sets "traceparent" and applies the client's time limit (below).
void add_trace_headers(const std::optional<std::chrono::nanoseconds>& client_timeout,
                       Request& request);
std::string add_trace_headers_keep_id(const std::optional<std::chrono::nanoseconds>& client_timeout,
                                      Request& request);
// Gives the request the client's limit unless it has its own; sends
// "X-Corvinthal-Request-Timeout-Ms" with the client's limit in whole
// milliseconds when that is present and not 0.
void apply_request_timeout(const std::optional<std::chrono::nanoseconds>& client_timeout,
                           Request& request);

// The body as UTF-8 text (invalid sequences replaced by U+FFFD), or
// `fallback` when it cannot be read or is empty.
asio::awaitable<std::string> error_body_text(Response& response, std::string_view fallback);

// 2xx passes; 401 -> AuthenticationFailed(body or "Unauthorized"), 403 ->
// AuthorizationFailed(body or "Forbidden"), 5xx -> Status(body or "Server
// error"), any other -> Status(body or "Request failed").
asio::awaitable<SdkResult<Response>> check_response_status(Response response);

// A decoder of one record from a whole body: the lenient reader (first JSON
// value, the rest unexamined) with field paths, failing with
// SdkError::Decode.
template <class T>
using BodyDecoder = std::function<SdkResult<T>(std::string_view body)>;

// The lenient decoder of a plain JSON value: the body's first value; a body
// that is not JSON fails with SdkError::Decode without a path.
SdkResult<json::Value> decode_json_value(std::string_view body);

// Reads the whole body (a failure is SdkError::Http) and decodes it.
template <class T, class Decode>
asio::awaitable<SdkResult<T>> decode_response(Response& response, Decode decode) {
  auto body = co_await response.bytes();
  if (!body) co_return fail(std::move(body).error());
  co_return decode(std::string_view(*body));
}

}  // namespace corvinthal
