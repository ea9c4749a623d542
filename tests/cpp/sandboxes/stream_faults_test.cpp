// Event streams that go wrong: what the follow and run operations make of
// broken, mislabelled, cut and refused streams, and of events they cannot
// read. The fake plays scripted answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/json/json.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/sandboxes/proxy_client.hpp"
#include "sandboxes/proxy_fake.hpp"

namespace corvinthal::sandboxes {
namespace {

using runtime::block_on;

// Every test here drives the same shared fake; the fixture resets it before each test.
cvt_test::FakePlatform& fake() { return proxy_test::proxy_fake(); }

constexpr const char* kFollow = "/api/v1/processes/5/output/follow";
constexpr const char* kRun = "/api/v1/processes/run";

// One server-sent event: the blank line after the data line ends the event, so concatenated
// results make separate events within one chunk.
std::string event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// A scripted event-stream answer for `path` made of `chunks`.
void script_stream(const char* path, const std::vector<std::string>& chunks, bool abort = false,
                   std::string_view content_type = "text/event-stream") {
  ASSERT_FALSE(content_type.empty()) << "a streamed answer always has a content type";
  json::Value list = json::Value::array();
  // Chunks travel as base64: they may hold bytes that are not UTF-8.
  for (const auto& c : chunks) list.push(json::Value::object({{"data_b64", json::base64_encode(c)}}));
  // With `abort` set the fake cuts the connection after the last chunk, which the client reports
  // as a transport error, as StreamCutMidEvent shows.
  json::Value answer = json::Value::object({{"path", path}, {"chunks", std::move(list)}, {"abort", abort}});
  answer.set("headers", json::Value::object({{"Content-Type", content_type}}));
  fake().script(json::write(answer));
}

class StreamFaults : public ::testing::Test {
 protected:
  // A fresh client for sandbox "sb" is built against the fake only after the reset.
  void SetUp() override {
    fake().reset();
    ClientConfig cfg(fake().url());
    client_.emplace(SandboxProxyClient::create(ApiClient::create(std::move(cfg)).value(), std::nullopt,
                                               std::nullopt, "sb")
                        .value());
  }
  const SandboxProxyClient& client() const { return *client_; }

  // Events the run callback received, in arrival order; run() clears it first, so it holds only
  // the latest run's events.
  std::vector<RunProcessEvent> handed_;
  // Sends {"command":"x"} and blocks until the stream ends; on success the string is 32 characters
  // long, as UnreadableEventsAreSkipped checks.
  SdkResult<std::string> run() {
    handed_.clear();
    return block_on(client().run_process_stream(json::Value::object({{"command", "x"}}),
                                                [this](RunProcessEvent e) { handed_.push_back(std::move(e)); }));
  }

  std::optional<SandboxProxyClient> client_;
};

const std::string kLine = event(R"({"line":"l","timestamp":1,"stream":"stdout"})");

// follow_output fails as a whole when a later event holds the byte 0xff, which is not UTF-8, so
// its three good events are lost; a run has already passed them to its callback.
TEST_F(StreamFaults, InvalidUtf8AfterThreeEvents) {
  const std::string bad = "data: {\"line\":\"\xff\"}\n\n";
  script_stream(kFollow, {kLine + kLine + kLine, bad});
  auto follow = block_on(client().follow_output("5"));
  ASSERT_FALSE(follow.ok());
  EXPECT_EQ(follow.error().variant(), SdkError::Variant::EventSource);
  EXPECT_TRUE(follow.error().display().starts_with("EventSource error: UTF8 error: "))
      << follow.error().display();

  // A run has handed the three events over before the stream broke.
  script_stream(kRun, {event(R"({"pid":5,"started_at":null})") + kLine + kLine, bad});
  auto ran = run();
  ASSERT_FALSE(ran.ok());
  EXPECT_TRUE(ran.error().display().starts_with("EventSource error: UTF8 error: "));
  // Three: the started event plus the two output lines before the bad chunk.
  ASSERT_EQ(handed_.size(), 3u);
  EXPECT_EQ(std::get<RunProcessStarted>(handed_[0]).pid, 5);
  EXPECT_EQ(std::get<OutputEvent>(handed_[2]).line, "l");
}

TEST_F(StreamFaults, ContentTypeMustBeAnEventStream) {
  // The "[]" body is never parsed: the content type is refused first, and the message names the
  // path and the type received.
  script_stream(kFollow, {"[]"}, false, "application/json");
  auto json_answer = block_on(client().follow_output("5"));
  ASSERT_FALSE(json_answer.ok());
  EXPECT_EQ(json_answer.error().display(),
            "Client error: expected text/event-stream response from "
            "/api/v1/processes/5/output/follow, got content-type: application/json");

  script_stream(kRun, {kLine}, false, "text/plain");
  auto plain = run();
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().display(),
            "Client error: expected text/event-stream response from /api/v1/processes/run, got "
            "content-type: text/plain");
  // A refused content type stops the run before any event reaches the callback.
  EXPECT_TRUE(handed_.empty());

  // Matching ignores case and parameters after the type.
  script_stream(kFollow, {kLine}, false, "Text/Event-Stream; charset=UTF-8");
  auto capitals = block_on(client().follow_output("5"));
  ASSERT_TRUE(capitals.ok()) << capitals.error().display();
  EXPECT_EQ(capitals->value.size(), 1u);
  EXPECT_EQ(fake().header("Accept"), "text/event-stream");
}

// `seen` is the content type the message reports: lowercased, and empty when the header is
// missing, empty or holds a byte outside tab and 32-126. Acceptance needs text/event-stream
// anywhere in the value, case aside.
TEST(EventStreamContentType, Rule) {
  struct Case {
    std::optional<std::string> header;
    const char* seen;  // nullptr: accepted
  };
  const Case cases[] = {
      {"text/event-stream", nullptr},
      {"TEXT/EVENT-STREAM;\tcharset=utf-8", nullptr},
      {"multipart/x; inner=text/event-stream", nullptr},  // contained anywhere
      {std::nullopt, ""},
      {"", ""},
      {"Application/JSON", "application/json"},
      // A byte outside tab and 32-126 makes the whole value unreadable.
      {"text/event-stream\xc3\xa9", ""},
      {"text/event-stream\x7f", ""},
  };
  for (const auto& c : cases) {
    auto checked = check_event_stream_content_type(c.header, "/p");
    if (c.seen == nullptr) {
      EXPECT_TRUE(checked.ok()) << *c.header;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(),
                std::string("expected text/event-stream response from /p, got content-type: ") + c.seen);
    }
  }
}

// Read event by event: the whole first event arrives, the cut second one yields one transport
// error, and next() then returns no value at all.
TEST_F(StreamFaults, StreamCutMidEvent) {
  script_stream(kFollow, {kLine, "data: {\"line\":"}, /*abort=*/true);
  auto stream = block_on(client().output_events(kFollow));
  ASSERT_TRUE(stream.ok());
  auto first = block_on(stream->next());
  ASSERT_TRUE(first && first->ok());
  auto cut = block_on(stream->next());
  ASSERT_TRUE(cut);
  ASSERT_FALSE(cut->ok());
  EXPECT_TRUE(cut->error().display().starts_with("EventSource error: Transport error: "))
      << cut->error().display();
  EXPECT_FALSE(block_on(stream->next()));  // nothing after the failure

  // follow_output turns the same cut into an EventSource error for the whole call.
  script_stream(kFollow, {kLine, kLine, "data: {\"li"}, true);
  auto follow = block_on(client().follow_output("5"));
  ASSERT_FALSE(follow.ok());
  EXPECT_EQ(follow.error().variant(), SdkError::Variant::EventSource);
}

TEST_F(StreamFaults, RefusedFollow) {
  fake().script(R"({"path": "/api/v1/processes/5/output/follow", "status": 404, "body": "no such process"})");
  auto follow = block_on(client().follow_output("5"));
  ASSERT_FALSE(follow.ok());
  EXPECT_EQ(follow.error().http_status(), 404);
  EXPECT_EQ(follow.error().display(), "Server error: 404 Not Found - no such process");
}

// Unreadable events are dropped, not fatal: non-JSON text, JSON with trailing text and an output
// event with no timestamp key are skipped, while a null timestamp and extra event and id fields
// pass; two of five survive.
TEST_F(StreamFaults, UnreadableEventsAreSkipped) {
  script_stream(kFollow, {kLine, event("not json"), event(R"({"line":"no time"})"),
                          event(R"({"line":"x","timestamp":null} trailing)"),
                          "event: other\nid: 7\n" + event(R"({"line":"last","timestamp":null})")});
  auto follow = block_on(client().follow_output("5"));
  ASSERT_TRUE(follow.ok());
  ASSERT_EQ(follow->value.size(), 2u);
  EXPECT_EQ(follow->value[1].line, "last");
  // A missing stream is written back as null.
  EXPECT_EQ(json::encode(follow->value[1]), R"({"line":"last","timestamp":null,"stream":null})");

  // Of six run events, "{}", a lone oom_killed and the unterminated array are skipped; exit_code
  // or signal alone make an exit event with the rest defaulted, and line plus timestamp make an
  // output event even beside exit_code.
  script_stream(kRun, {event("{}"), event(R"({"oom_killed":true})"), event("[1,2"),
                       event(R"({"exit_code":0})"), event(R"({"signal":9})"),
                       event(R"({"line":"o","timestamp":2,"exit_code":1})")});
  auto ran = run();
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->size(), 32u);
  ASSERT_EQ(handed_.size(), 3u);
  EXPECT_EQ(json::encode(handed_[0]), R"({"exit_code":0,"signal":null,"oom_killed":false})");
  EXPECT_EQ(json::encode(handed_[1]), R"({"exit_code":null,"signal":9,"oom_killed":false})");
  EXPECT_EQ(json::encode(handed_[2]), R"({"line":"o","timestamp":2,"stream":null})");
}

// No chunks at all is a success with no events, and the trace id is still 32 characters.
TEST_F(StreamFaults, EmptyStreams) {
  script_stream(kFollow, {});
  auto follow = block_on(client().follow_output("5"));
  ASSERT_TRUE(follow.ok());
  EXPECT_TRUE(follow->value.empty());
  EXPECT_EQ(follow->trace_id.size(), 32u);

  script_stream(kRun, {});
  auto ran = block_on(client().run_process(json::Value()));
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->value.empty());
  // A null request value is sent as the JSON text null.
  EXPECT_EQ(fake().body(), "null");
}

}  // namespace
}  // namespace corvinthal::sandboxes
