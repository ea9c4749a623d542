/*
 * Exercises the server-sent events parser and the client streams built on it. parse_pieces feeds a
 * parser chunk by chunk and drains events after each feed and after finish. This way the same
 * sample can be checked whole and split at every pair of points. The remaining tests script the
 * shared fake platform with chunks, delays, statuses and aborts. They then read through
 * ApiClient's event streams, JSON streams and send_json to see what reaches the caller as data and
 * what as errors.
 */
#include <gtest/gtest.h>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/http/sse.hpp"
#include "support/fake_platform.hpp"

using namespace corvinthal;
using namespace std::chrono_literals;
using corvinthal::runtime::block_on;

namespace {

struct Seen {
  std::vector<SseEvent> events;
  std::vector<std::string> errors;
};

// Events are drained after every feed, not only at the end, so events completed mid-stream are
// collected in order. An error is recorded and later pieces are still fed.
Seen parse_pieces(const std::vector<std::string_view>& pieces) {
  Seen out;
  sse::Parser p;
  for (auto piece : pieces) {
    auto r = p.feed(piece);
    if (!r) out.errors.push_back(r.error());
    while (p.has_event()) out.events.push_back(p.take_event());
  }
  // finish() reports what only the end of input reveals, such as a UTF-8 sequence cut off.
  auto r = p.finish();
  if (!r) out.errors.push_back(r.error());
  while (p.has_event()) out.events.push_back(p.take_event());
  return out;
}

// Every line ending, a comment, an event without data, several data lines,
// a field without a colon, multibyte text and a leading byte order mark.
const std::string kSample =
    "\xEF\xBB\xBF: hello\r\n"
    "event: first\r\n"
    "data: {\"a\":\r"
    "data: 1}\n"
    "\n"
    "id: 7\r"
    "\r"
    "data\n"
    "data:caf\xC3\xA9 \xF0\x9F\x98\x80\r\n"
    "retry: 300\r\n"
    "\r\n"
    "data: unterminated";

// Expected trace: the byte order mark and the comment are dropped, and the first event joins its
// two data lines with a newline. The blank line after "id: 7" dispatches nothing, yet the id
// carries into the second event. A bare "data" adds an empty line, which is why the data starts
// with a newline. The trailing "data: unterminated" is never dispatched, so there are exactly two
// events.
void expect_sample(const Seen& s) {
  // The message, and so front(), is evaluated only when the assertion fails, which is when errors
  // is non-empty.
  ASSERT_TRUE(s.errors.empty()) << s.errors.front();
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].event, "first");
  EXPECT_EQ(s.events[0].data, "{\"a\":\n1}");
  EXPECT_EQ(s.events[1].event, "");
  EXPECT_EQ(s.events[1].data, "\ncaf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(s.events[1].id, "7");
  EXPECT_EQ(s.events[1].retry, 300u);
}

}  // namespace

TEST(SseParser, WholeSample) { expect_sample(parse_pieces({kSample})); }

TEST(SseParser, EverySplitIntoThreePiecesGivesTheSameEvents) {
  const std::string_view s = kSample;
  // This covers every pair i ≤ j, including empty pieces and splits inside CRLF and inside
  // multibyte sequences.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    for (std::size_t j = i; j <= s.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "split at " << i << "," << j);
      expect_sample(parse_pieces({s.substr(0, i), s.substr(i, j - i), s.substr(j)}));
      // Stops at the first failing split instead of repeating the same failure for every later
      // pair.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(SseParser, InvalidUtf8IsReportedWithItsPlace) {
  auto bad = parse_pieces({"data: a\n\n", "data: \xFF\n\n"});
  ASSERT_EQ(bad.errors.size(), 1u);
  // The index counts bytes over the whole stream: the first chunk is 9 bytes and "data: " is 6
  // more, so the bad byte sits at 15. The earlier event is still delivered.
  EXPECT_EQ(bad.errors[0], "UTF8 error: invalid utf-8 sequence of 1 bytes from index 15");
  ASSERT_GE(bad.events.size(), 1u);
  EXPECT_EQ(bad.events[0].data, "a");

  // A sequence split across chunks is fine; one cut off by the end is not.
  EXPECT_TRUE(parse_pieces({"data: \xC3", "\xA9\n\n"}).errors.empty());
  auto cut = parse_pieces({"data: x\n\n\xE2\x82"});
  ASSERT_EQ(cut.errors.size(), 1u);
  // "data: x\n\n" is 9 bytes, so the cut sequence begins at index 9.
  EXPECT_EQ(cut.errors[0], "UTF8 error: incomplete utf-8 byte sequence from index 9");
  // Surrogates and overlong forms are not UTF-8.
  EXPECT_EQ(parse_pieces({"\xED\xA0\x80"}).errors.size(), 1u);
  EXPECT_EQ(parse_pieces({"\xC0\xAF"}).errors.size(), 1u);
}

namespace {

// The fake is shared by the process, so each test resets it before scripting.
cvt_test::FakePlatform& fake() { return cvt_test::FakePlatform::shared(); }

// Reads until next() yields no item, sorting data from errors. errors must not be null.
std::vector<std::string> drain(EventStream& s, std::vector<std::string>* errors) {
  std::vector<std::string> data;
  for (;;) {
    auto item = block_on(s.next());
    if (!item) break;
    if (item->ok())
      data.push_back((*item)->data);
    else
      errors->push_back(item->error().display());
  }
  return data;
}

}  // namespace

// The chunks split a JSON value and a CRLF, carry a comment line, and pass one chunk in base64 to
// send raw bytes. Only the three data payloads should come out.
TEST(EventStreamTest, ReadsEventsArrivingInAwkwardPieces) {
  fake().reset();
  fake().script(R"({"path": "/events", "headers": {"Content-Type": "text/event-stream"}, "chunks": [
      {"data": "data: {\"n\":"}, {"data": "1}\r", "delay_ms": 20}, {"data": "\n\r\n: keep\n"},
      {"data_b64": "ZGF0YTogw6k="}, {"data": "\n\ndata: last\n\n", "delay_ms": 20}]})");
  auto c = ApiClient::create(ClientConfig(fake().url())).value();
  auto s = block_on(c.open_event_stream("/events"));
  ASSERT_TRUE(s.ok()) << s.error().full_text();
  std::vector<std::string> errors;
  auto data = drain(*s, &errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(data, (std::vector<std::string>{"{\"n\":1}", "\xC3\xA9", "last"}));
}

// A failing status surfaces when the stream is opened, carrying the status and the body as its
// message; 401 maps to AuthenticationFailed.
TEST(EventStreamTest, ErrorAnswersAreErrorsNotEmptyStreams) {
  fake().reset();
  fake().script(R"({"path": "/events", "status": 404, "body": "no such build"})");
  auto c = ApiClient::create(ClientConfig(fake().url())).value();
  auto s = block_on(c.open_event_stream("/events"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().http_status(), 404);
  EXPECT_EQ(s.error().message(), "no such build");

  fake().script(R"({"path": "/events", "status": 401})");
  auto auth = block_on(c.open_event_stream("/events"));
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error().variant(), SdkError::Variant::AuthenticationFailed);
}

TEST(EventStreamTest, BrokenStreamsEndWithATransportError) {
  fake().reset();
  // The complete first event is delivered, the partial "data: 2" is dropped, and the abort ends
  // the stream with one transport error.
  fake().script(R"({"path": "/events", "chunks": [{"data": "data: 1\n\n"}, {"data": "data: 2"}], "abort": true})");
  auto c = ApiClient::create(ClientConfig(fake().url())).value();
  auto s = block_on(c.open_event_stream("/events"));
  ASSERT_TRUE(s.ok());
  std::vector<std::string> errors;
  EXPECT_EQ(drain(*s, &errors), std::vector<std::string>{"1"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("EventSource error: Transport error: ", 0), 0u) << errors[0];

  // The client's time limit covers the stream.
  fake().script(R"({"path": "/events", "chunks": [{"data": "data: 1\n\n"}, {"data": "data: 2\n\n", "delay_ms": 5000}]})");
  ClientConfig cfg(fake().url());
  // The 700 ms limit is shorter than the 5000 ms gap between chunks, so it applies to the whole
  // stream, not just to the response headers.
  cfg.request_timeout = 700ms;
  auto limited = ApiClient::create(std::move(cfg)).value();
  auto t = block_on(limited.open_event_stream("/events"));
  ASSERT_TRUE(t.ok());
  errors.clear();
  EXPECT_EQ(drain(*t, &errors), std::vector<std::string>{"1"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("EventSource error: Transport error: ", 0), 0u) << errors[0];
}

TEST(JsonEventStreamTest, EachEventIsOneJsonValue) {
  fake().reset();
  fake().script(R"({"path": "/build/logs", "chunks": [
      {"data": ": comment\n\nevent: ping\n\ndata: {\"a\":\ndata: 1}\n\n"},
      {"data": "data: done\n\ndata: [true, null] \n\ndata: {\"b\":2} x\n\n"}]})");
  auto c = ApiClient::create(ClientConfig(fake().url())).value();
  auto s = block_on(c.open_stream("/build/logs"));
  ASSERT_TRUE(s.ok()) << s.error().full_text();
  std::vector<std::string> seen;
  for (;;) {
    auto item = block_on(s->next());
    if (!item) break;
    if (item->ok())
      seen.push_back(json::write(**item));
    else
      seen.push_back(std::string(item->error().variant() == SdkError::Variant::Json ? "json error: " : "other: ") +
                     item->error().display());
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "{\"a\":1}");
  EXPECT_EQ(seen[1].rfind("json error: ", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2], "[true,null]");
  EXPECT_NE(seen[3].find("trailing characters"), std::string::npos) << seen[3];
}

TEST(SendJson, DecodesTheFirstValueOfTheBody) {
  fake().reset();
  auto c = ApiClient::create(ClientConfig(fake().url())).value();
  // Unlike the JSON stream, send_json skips leading spaces and ignores text after the first value.
  fake().script(R"({"path": "/v", "body": "  {\"k\": [1, 2.5]} trailing text"})");
  auto ok = block_on(c.send_json(c.request(Method::Get, "/v").build().value()));
  ASSERT_TRUE(ok.ok()) << ok.error().full_text();
  EXPECT_EQ(json::write(ok->value), "{\"k\":[1,2.5]}");
  EXPECT_EQ(ok->trace_id.size(), 32u);

  fake().script(R"({"path": "/v", "body": "not json"})");
  auto bad = block_on(c.send_json(c.request(Method::Get, "/v").build().value()));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().variant(), SdkError::Variant::Decode);
  // A plain decode failure's display is the JSON error's text alone, since no record field is
  // involved.
  EXPECT_EQ(bad.error().display(), bad.error().json_error()->text());  // no path prefix
}

namespace {
struct Item {
  std::string status;
  // The record description is built once, on first use, and the same reference is returned after
  // that.
  static const json::RecordInfo& json_record() {
    static const json::RecordInfo& info =
        json::record<Item>("struct Item").field<&Item::status>("status").build();
    return info;
  }
};
struct Listing {
  std::vector<Item> items;
  static const json::RecordInfo& json_record() {
    static const json::RecordInfo& info =
        json::record<Listing>("struct Listing").field<&Listing::items>("items").build();
    return info;
  }
};
}  // namespace

TEST(SendJson, RecordDecodeFailuresNameTheField) {
  fake().reset();
  auto c = ApiClient::create(ClientConfig(fake().url())).value();
  fake().script(R"({"path": "/l", "body": "{\"items\":[{\"status\":\"a\"},{\"status\":\"b\"}]} and more"})");
  auto ok = block_on(c.send_json<Listing>(c.request(Method::Get, "/l").build().value()));
  ASSERT_TRUE(ok.ok()) << ok.error().full_text();
  ASSERT_EQ(ok->value.items.size(), 2u);
  EXPECT_EQ(ok->value.items[1].status, "b");

  fake().script(R"({"path": "/l", "body": "{\"items\":[{\"status\":\"a\"},{\"status\":\"b\"},{\"status\":3}]}"})");
  auto bad = block_on(c.send_json<Listing>(c.request(Method::Get, "/l").build().value()));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().variant(), SdkError::Variant::Decode);
  // Trailing text is accepted again, but a number where a string is expected fails with the path
  // of the element, counted from zero.
  EXPECT_EQ(bad.error().full_text().rfind("items[2].status: ", 0), 0u) << bad.error().full_text();
}
