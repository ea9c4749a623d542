#pragma once
// Server-sent event streams: an incremental parser (the event-stream format
// of the HTML standard: LF, CR or CRLF line ends, "data" lines joined by LF,
// "event"/"id"/"retry" fields, ":" comments, a blank line dispatches) that
// checks UTF-8 across chunk boundaries, an EventStream over a Response, and
// JsonEventStream whose items are each event's data read as JSON.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/core/http/request.hpp"

namespace corvinthal {

struct SseEvent {
  std::string event;  // type; empty when not given
  std::string data;   // data lines joined by LF
  std::string id;     // last event id in force
  std::optional<std::uint64_t> retry;
};

namespace sse {

// Feed it bytes as they arrive; take events out as they complete.
class Parser {
 public:
  // Consumes `bytes`. On invalid UTF-8 returns "UTF8 error: {}"; the bad
  // sequence is skipped and parsing may go on with the next call.
  Result<void, std::string> feed(std::string_view bytes);
  // The body ended: an incomplete UTF-8 sequence is an error; a pending
  // event without its blank line is dropped, as the format says.
  Result<void, std::string> finish();

  bool has_event() const noexcept { return !ready_.empty(); }
  SseEvent take_event();

 private:
  void feed_text(std::string_view text);
  void process_line(std::string_view line);
  void dispatch();

  std::string utf8_tail_;  // an incomplete UTF-8 sequence at a chunk end
  std::uint64_t consumed_ = 0;  // bytes before the current input, for error texts
  std::string line_;
  bool after_cr_ = false;  // the previous chunk ended in CR
  bool bom_checked_ = false;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
  std::deque<SseEvent> ready_;
};

}  // namespace sse

// The events of one answer's body, in order.
class EventStream {
 public:
  explicit EventStream(Response response) : response_(std::move(response)) {}
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept = default;

  const Response& response() const noexcept { return response_; }

  // The next event; nullopt at the end of the body. Failures are
  // SdkError::EventSource with "UTF8 error: {}", "Parse error: {}" or
  // "Transport error: {}"; after a transport failure the stream ends.
  asio::awaitable<std::optional<SdkResult<SseEvent>>> next();

 private:
  Response response_;
  sse::Parser parser_;
  std::optional<std::string> pending_error_;
  bool body_done_ = false;
  bool finished_ = false;
};

// Each event's data parsed as one JSON value (strict: only whitespace may
// follow it). A data text that is not JSON is an SdkError::Json item; the
// stream goes on.
class JsonEventStream {
 public:
  explicit JsonEventStream(Response response) : events_(std::move(response)) {}
  explicit JsonEventStream(EventStream events) : events_(std::move(events)) {}
  JsonEventStream(JsonEventStream&&) noexcept = default;
  JsonEventStream& operator=(JsonEventStream&&) noexcept = default;

  asio::awaitable<std::optional<SdkResult<json::Value>>> next();

 private:
  EventStream events_;
};

}  // namespace corvinthal
