/*
 * Turns response bytes into server-sent events and then JSON values. Parser::feed splits each
 * chunk into valid UTF-8 runs and passes them to feed_text, holding back an incomplete trailing
 * sequence for the next call. feed_text cuts lines on CR, LF or CRLF, even when a line ending is
 * split across chunks. process_line applies each field, and dispatch queues a finished event.
 * EventStream::next hands out queued events before any pending error, pulls chunks only when both
 * are empty, and calls finish once the body ends. JsonEventStream parses each event's data.
 */
#include "sdk/core/http/sse.hpp"

#include "sdk/core/json/reader.hpp"
#include "sdk/core/encoding/utf8.hpp"

namespace corvinthal {

namespace sse {

Result<void, std::string> Parser::feed(std::string_view bytes) {
  std::string joined;
  // The held tail goes in front of the new bytes so that a sequence split across chunks is checked
  // whole; `joined` keeps the text that `bytes` now views alive.
  if (!utf8_tail_.empty()) {
    joined = std::move(utf8_tail_);
    utf8_tail_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  // Error texts count bytes from the start of the body; `consumed_` counts
  // what came before `bytes` (a held tail is part of `bytes` again).
  std::optional<std::string> error;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::string_view rest = bytes.substr(pos);
    auto bad = utf8::find_invalid(rest);
    if (!bad) {
      feed_text(rest);
      pos = bytes.size();
      break;
    }
    feed_text(rest.substr(0, bad->index));
    if (bad->incomplete) {
      utf8_tail_ = std::string(rest.substr(bad->index));
      pos = bytes.size();
      break;
    }
    // The bad sequence is skipped and scanning goes on, so later valid text is still parsed; only
    // the first error of the call is reported.
    if (!error) error = "UTF8 error: " + utf8::describe(*bad, consumed_ + pos);
    pos += bad->index + bad->length;
  }
  // The held tail is left out here because the next call counts it again: 10 bytes ending in a
  // 2-byte incomplete sequence add 8.
  consumed_ += bytes.size() - utf8_tail_.size();
  if (error) return fail(std::move(*error));
  return {};
}

Result<void, std::string> Parser::finish() {
  if (!utf8_tail_.empty()) {
    // The tail starts at `consumed_`, so the error points there.
    utf8::Invalid e{0, 0, true};
    std::string text = "UTF8 error: " + utf8::describe(e, consumed_);
    utf8_tail_.clear();
    return fail(std::move(text));
  }
  // An event without its closing blank line is not dispatched.
  line_.clear();
  data_.clear();
  event_.clear();
  has_data_ = false;
  return {};
}

SseEvent Parser::take_event() {
  SseEvent e = std::move(ready_.front());
  ready_.pop_front();
  return e;
}

void Parser::feed_text(std::string_view text) {
  // A byte order mark is removed only at the start of the first non-empty text.
  if (!bom_checked_ && !text.empty()) {
    bom_checked_ = true;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  }
  while (!text.empty()) {
    // A chunk that ended in CR has already closed its line, so a leading LF here is the rest of
    // that CRLF and must not read as a blank line, which would dispatch an event.
    if (after_cr_) {
      after_cr_ = false;
      if (text.front() == '\n') {
        text.remove_prefix(1);
        continue;
      }
    }
    auto end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      // `line_` keeps a partial line until a later chunk ends it.
      line_.append(text);
      return;
    }
    line_.append(text.substr(0, end));
    after_cr_ = text[end] == '\r';
    text.remove_prefix(end + 1);
    process_line(line_);
    line_.clear();
  }
}

void Parser::process_line(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // a comment
  std::string_view field = line, value;
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Only one space is removed, so "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_ = value;
  } else if (field == "data") {
    data_.append(value);
    data_ += '\n';
    has_data_ = true;
  } else if (field == "id") {
    // `last_id_` is not cleared on dispatch and stays in force for later events.
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    // An empty or non-digit value leaves `retry_` as it was.
    bool digits = !value.empty();
    std::uint64_t v = 0;
    for (char c : value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) retry_ = v;
  }
  // Other fields are ignored.
}

void Parser::dispatch() {
  if (!has_data_) {
    event_.clear();
    return;
  }
  // `has_data_` guarantees at least one trailing LF: the lines "a" and "b" give "a\nb\n", and this
  // makes it "a\nb".
  data_.pop_back();  // the line feed after the last data line
  ready_.push_back(SseEvent{std::move(event_), std::move(data_), last_id_, retry_});
  event_.clear();
  data_.clear();
  has_data_ = false;
}

}  // namespace sse

asio::awaitable<std::optional<SdkResult<SseEvent>>> EventStream::next() {
  for (;;) {
    // Events parsed before an error in the same chunk come out before that error.
    if (parser_.has_event()) co_return SdkResult<SseEvent>(parser_.take_event());
    if (pending_error_) {
      std::string e = std::move(*pending_error_);
      pending_error_.reset();
      co_return SdkResult<SseEvent>(fail(SdkError::event_source(std::move(e))));
    }
    if (finished_) co_return std::nullopt;
    if (body_done_) {
      // `finished_` is set first, so a finish error is returned once and the next call ends the
      // stream.
      finished_ = true;
      auto r = parser_.finish();
      if (!r) pending_error_ = std::move(r).error();
      continue;
    }
    auto chunk = co_await response_.next_chunk();
    if (!chunk) {
      finished_ = true;
      pending_error_ = "Transport error: " + chunk.error().full_text();
      continue;
    }
    // An empty chunk marks the end of the body.
    if (!*chunk) {
      body_done_ = true;
      continue;
    }
    auto r = parser_.feed(**chunk);
    if (!r) pending_error_ = std::move(r).error();
  }
}

asio::awaitable<std::optional<SdkResult<json::Value>>> JsonEventStream::next() {
  auto item = co_await events_.next();
  if (!item) co_return std::nullopt;
  if (!*item) co_return SdkResult<json::Value>(fail(std::move(*item).error()));
  auto value = json::parse((*item)->data, json::Mode::Strict);
  if (!value) co_return SdkResult<json::Value>(fail(SdkError::json(std::move(value).error())));
  co_return SdkResult<json::Value>(std::move(value).value());
}

}  // namespace corvinthal
