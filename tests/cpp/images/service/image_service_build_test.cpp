// Image service builds against the fake platform: its image service
// (scripted builds, the upload sink) and, for the builder log followers,
// scripted sandbox and process answers with streams that end or break.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/images/service/log_follower.hpp"
#include "sdk/images/service/submission.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"
#include "support/processes.hpp"

namespace corvinthal::images::service {
namespace {

using runtime::block_on;

// Every test shares one fake platform, and SetUp resets it so scripted answers and recorded builds
// do not carry over.
cvt_test::FakePlatform& fake() { return cvt_test::FakePlatform::shared(); }

// kBase is the image id that the "names" control maps "corvinthal/cas/base:1" to, so expected
// texts and parents can be written with it.
const std::string kImage(64, 'c');
const std::string kBase(64, 'b');

// The short poll interval and retry pause keep scripted builds fast. TheDeadlineEndsTheWait
// replaces build_deadline for each case.
ImageServiceTimings fast() {
  ImageServiceTimings t;
  t.poll_interval = std::chrono::milliseconds(100);
  t.build_deadline = std::chrono::seconds(30);
  t.retry_pause = std::chrono::milliseconds(5);
  return t;
}

// Collects events from whichever runtime thread hands them over.
struct Events {
  // Guards seen, because the emit callback may run on a runtime thread while texts() is read on
  // the test thread.
  std::mutex mutex;
  std::vector<ImageBuildEvent> seen;
  // The closure captures this, so the Events object must outlive every build or pump that holds
  // the callback.
  Emit emit() {
    return [this](const ImageBuildEvent& e) {
      std::lock_guard lock(mutex);
      seen.push_back(e);
    };
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // Each event becomes "type: message", or "type/stream: message" when it has a stream, as in
    // "build_log/stdout: one".
    for (const auto& e : seen)
      out.push_back(std::string(e.type_text()) + (e.stream.empty() ? "" : "/" + e.stream) + ": " + e.message);
    return out;
  }
};

// Routes under /__fake__/image_service/ configure the fake image service. A non-200 answer fails
// the test, and the ASSERT returns only from this helper.
void control(const std::string& route, const std::string& body) {
  auto r = cvt_test::plain_request("POST", fake().url() + "/__fake__/image_service/" + route, body);
  ASSERT_EQ(r.status, 200) << r.body;
}
// Gives what the fake recorded for a build: its request, its upload and its seal.
json::Value build_state(const std::string& id) {
  return json::parse(cvt_test::plain_request("GET", fake().url() + "/__fake__/image_service/builds/" + id).body).value();
}

// The body is written as a JSON string, so callers pass raw text or JSON text alike. repeat
// defaults to one answer.
std::string script(std::string method, std::string path, int status, std::string body, int repeat = 1) {
  return fmt::format(R"({{"method":"{}","path":"{}","status":{},"body":{},"repeat":{}}})", method, path, status,
                     json::write(json::Value(body)), repeat);
}

std::string sse(const std::vector<std::string>& lines) {
  std::string out;
  // Lines are made without a stream field and with timestamp 1. The follower tests show such lines
  // arrive as stdout.
  for (const auto& l : lines) out += "data: {\"line\":\"" + l + "\",\"timestamp\":1}\n\n";
  return out;
}

std::string process(int pid, std::string command, std::string status) {
  // The command field is what the follower matches when it looks for the builder process in the
  // list.
  return fmt::format(R"({{"pid":{},"status":"{}","command":"{}","args":[],"started_at":null}})", pid, status, command);
}

// The builder sandbox "builder-1", reached on the fake's own proxy routes.
void script_builder_sandbox() {
  // sandbox_url points back at the fake, so process API calls made through the builder sandbox
  // reach the /api/v1 answers scripted in each test.
  std::string info = R"({"sandbox_id":"builder-1","namespace":"default","status":"running",)"
                     R"("resources":{"cpus":1,"memory_mb":1,"disk_mb":1},"sandbox_url":")" + fake().url() + "\"}";
  fake().script(script("GET", "/v1/namespaces/default/sandboxes/builder-1", 200, info, -1));
}

class ImageServiceBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DOCKER_CONFIG points at an empty directory, and TMPDIR points at tmp_ so tests can list it
    // to check that archives were removed.
    fake().reset();
    ::setenv("DOCKER_CONFIG", docker_.path().c_str(), 1);
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ::unsetenv("CORVINTHAL_IMAGE_SERVICE_URL");
  }
  void TearDown() override {
    ::unsetenv("DOCKER_CONFIG");
    ::unsetenv("TMPDIR");
  }

  // The build args are given as B then A, and the recorded request holds them sorted. The
  // referenced images mix a plain tag with a cas-v1 reference.
  ImageServiceBuild dockerfile_build() {
    context_.write("app/main.py", "print('hi')\n");
    ImageServiceBuild b;
    b.options.api_url = fake().url();
    b.options.token = "secret-token";
    b.options.cpus = 2;
    b.input.context_dir = context_.path();
    b.input.registered_name = "base:1";
    b.input.dockerfile_text = "FROM corvinthal/base:1\nCOPY app /app\n";
    b.input.base_image = "corvinthal/base:1";
    b.input.referenced_images = {"python:3.12", "cas-v1:" + kBase};
    b.build_args = {{"B", "2"}, {"A", "1"}};
    return b;
  }

  cvt_test::TempDir docker_, tmp_, context_;
};

TEST_F(ImageServiceBuildTest, DockerfileBuildQueuesRunsAndPublishes) {
  control("names", R"({"corvinthal/cas/base:1":")" + kBase + "\"}");
  // The two queued statuses, one without attempt_no and one with 0, yield a single "queued
  // (attempt 0)" event.
  control("builds", R"({"build_id":"b1","statuses":[{"status":"queued"},{"status":"queued","attempt_no":0},)"
                    R"({"status":"running","attempt_no":1},{"status":"succeeded","attempt_no":1,"image_id":")" +
                        kImage + R"("}],"image":{"image_id":")" + kImage + R"(","name":"base:1"}})");
  Events events;
  auto r = block_on(run_image_service_build(dockerfile_build(), events.emit(), fast()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->find("name")->as_string(), "base:1");
  // The base image resolves through the CAS name to kBase, and the cas-v1 reference resolves to
  // itself. The context archive is 3072 bytes, a size the failure cases also rely on.
  EXPECT_EQ(events.texts(), (std::vector<std::string>{
                                "status: Resolved 'corvinthal/base:1' through CAS image 'corvinthal/cas/base:1' to cas-v1:" + kBase,
                                "status: Resolved 'cas-v1:" + kBase + "' to registered image cas-v1:" + kBase,
                                "status: Creating Image Service build...",
                                "status: Build b1 accepted (builder: 2 CPU, 4096 MiB)",
                                "status: Creating build context archive...",
                                "status: Uploading build context (3072 bytes)...",
                                "status: Sealing build context...",
                                "status: Build b1: queued (attempt 0)",
                                "status: Build b1: running (attempt 1)",
                                "status: Build b1: succeeded (attempt 1)",
                                "status: Image 'base:1' published (cas-v1:" + kImage + ")",
                            }));

  json::Value state = build_state("b1");
  // The recorded request has the build args sorted, cpus as 2.0 and disk_mb 10240, which this
  // build did not set. Both parents carry kBase with their own references.
  EXPECT_EQ(json::write(*state.find("request")),
            R"({"build_args":{"A":"1","B":"2"},"builder_resources":{"cpus":2.0},"disk_mb":10240,)"
            R"("dockerfile_path":".corvinthal/Dockerfile","kind":"dockerfile","name":"base:1","parents":[)"
            R"({"image_id":")" + kBase + R"(","reference":"corvinthal/base:1"},{"image_id":")" + kBase +
                R"(","reference":"cas-v1:)" + kBase + R"("}]})");
  const json::Value& upload = *state.find("upload");
  EXPECT_EQ(upload.find("method")->as_string(), "PUT");
  EXPECT_EQ(upload.find("length")->as_u64(), 3072u);
  // The seal's digest must equal the sha256 the fake computed over the uploaded bytes.
  EXPECT_EQ(json::write(*state.find("seal")), R"({"digest":")" + upload.find("sha256")->as_string() + "\"}");
  std::string header_names;
  for (const auto& h : upload.find("headers")->as_array()) {
    std::string name = h.as_array()[0].as_string();
    if (name == "Content-Length") {
      EXPECT_EQ(h.as_array()[1].as_string(), "3072");
    }
    header_names += name + ";";
  }
  // The upload to the capability URL goes without the bearer token or a trace header.
  EXPECT_EQ(header_names.find("Authorization"), std::string::npos) << header_names;
  EXPECT_EQ(header_names.find("traceparent"), std::string::npos) << header_names;
  EXPECT_NE(header_names.find("Content-Length"), std::string::npos) << header_names;
  // The image service requests themselves carry the token.
  EXPECT_EQ(fake().header("Authorization", 0), "Bearer secret-token");
  // An empty TMPDIR shows that the context archive was removed after the build published.
  EXPECT_EQ(cvt_test::run_process({"ls", "-A", tmp_.path()}).out, "");
}

TEST_F(ImageServiceBuildTest, ImportsSendTheReferenceUnchangedAndUploadNothing) {
  // creation_remove strips context_upload from the creation answer. An import does not need it,
  // while a Dockerfile build fails without it (case f6b below).
  control("builds", R"({"build_id":"b2","creation_remove":["context_upload"]})");
  ImageServiceBuild b;
  b.options.api_url = fake().url();
  b.options.is_public = true;
  b.input.registered_name = "imported";
  b.input.import_image_reference = "cas-v1:XYZ";
  Events events;
  auto r = block_on(run_image_service_build(b, events.emit(), fast()));
  ASSERT_TRUE(r) << r.error().display();
  // The reference is sent unchanged, and is_public appears as image_scope "global".
  EXPECT_EQ(json::write(*build_state("b2").find("request")),
            R"({"disk_mb":10240,"image_ref":"cas-v1:XYZ","image_scope":"global","kind":"import","name":"imported"})");
  EXPECT_TRUE(build_state("b2").find("upload")->is_null());
  for (const auto& t : events.texts()) EXPECT_EQ(t.find("archive"), std::string::npos) << t;
}

TEST_F(ImageServiceBuildTest, FailuresAfterTheCreationLeaveNoArchiveBehind) {
  struct Case {
    std::string build;
    std::string error;
  };
  // Each case scripts a failure at a different step. f3's cap of 3071 is one byte under the
  // 3072-byte archive. A null or false context_upload reads as having no url, while a missing one
  // gets its own message. The 409 fails before any build id exists.
  const std::vector<Case> cases = {
      {R"({"build_id":"f1","upload_status":403})", "context upload failed (HTTP 403 Forbidden): upload refused"},
      {R"({"build_id":"f2","seal_status":500})", "context seal failed (HTTP 500 Internal Server Error): seal refused"},
      {R"({"build_id":"f3","creation":{"context_upload":{"url":"http://x/y","max_bytes":3071}}})",
       "build context is 3072 bytes, above the Image Service cap of 3071"},
      {R"({"build_id":"f4","creation":{"context_upload":{"url":"file:///etc/passwd"}}})",
       "context upload capability url must be an http or https URL"},
      {R"({"build_id":"f5","creation":{"context_upload":{"url":"http://x/y","method":""}}})",
       "context upload capability method is invalid"},
      {R"({"build_id":"f6","creation":{"context_upload":null}})", "context upload capability carries no url"},
      {R"({"build_id":"f6b","creation_remove":["context_upload"]})",
       "Image Service build creation returned no context upload capability"},
      {R"({"build_id":"f7","creation":{"context_upload":false}})", "context upload capability carries no url"},
      {R"({"creation_status":409})", "Image Service rejected the build (HTTP 409 Conflict): build refused"},
      {R"({"build_id":"f8","statuses":[{"status":"failed"}]})", "build f8 failed: no error recorded"},
      {R"({"build_id":"f9","statuses":[{"status":"succeeded","image_id":""}]})",
       "build f9 succeeded but reports no image_id"},
  };
  // The name mapping is set once. The builds control is replaced on each pass, and an empty
  // emitter ({}) is passed because events are not checked.
  control("names", R"({"corvinthal/cas/base:1":")" + kBase + "\"}");
  for (const auto& c : cases) {
    control("builds", c.build);
    auto r = block_on(run_image_service_build(dockerfile_build(), {}, fast()));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
    // Even failures after the archive was written must leave TMPDIR empty.
    EXPECT_EQ(cvt_test::run_process({"ls", "-A", tmp_.path()}).out, "") << c.error;
  }
}

TEST_F(ImageServiceBuildTest, TheDeadlineEndsTheWait) {
  // A deadline too long for the clock never comes (added to it unchecked,
  // it had passed by the first poll's end).
  struct Case {
    std::chrono::milliseconds deadline;
    std::string build;
    std::string error;  // empty: the build is waited for to its end
  } cases[] = {
      {std::chrono::seconds(1), R"({"build_id":"b7","statuses":[{"status":"Succeeded"}]})",
       "build b7 did not finish within 1s"},
      {std::chrono::milliseconds::max(),
       R"({"build_id":"b8","statuses":[{"status":"queued"},{"status":"succeeded","image_id":"i8"}]})", ""},
  };
  for (const auto& c : cases) {
    control("builds", c.build);
    ImageServiceBuild b;
    b.options.api_url = fake().url();
    b.input.registered_name = "x";
    b.input.import_image_reference = "x:1";
    auto timings = fast();
    timings.build_deadline = c.deadline;
    Events events;
    auto r = block_on(run_image_service_build(b, events.emit(), timings));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    auto texts = events.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "status: Build b7: Succeeded (attempt 0)"), 1);
  }
}

// pids 40 and 12 share one command path, and pid 3 is the -v2 program. Only pid 12's output route
// is scripted, and the expected lines show it was the one followed.
TEST_F(ImageServiceBuildTest, AFailedBuildCarriesTheBuildersLog) {
  script_builder_sandbox();
  fake().script(R"({"answers":[)" +
                script("GET", "/api/v1/processes", 200,
                       R"({"processes":[)" + process(40, "/usr/local/bin/vq-image-builder", "running") + "," +
                           process(3, "vq-image-builder-v2", "running") + "," +
                           process(12, "/usr/local/bin/vq-image-builder", "running") + "]}") +
                "," +
                R"({"method":"GET","path":"/api/v1/processes/12/output/follow","headers":{"Content-Type":"text/event-stream"},"body":)" +
                json::write(json::Value(sse({"step 1", "step 2"}) + "data: {\"line\":\"oops\",\"stream\":\"stderr\",\"timestamp\":null}\n\n")) +
                "}," + script("GET", "/api/v1/processes/12", 200, process(12, "vq-image-builder", "exited")) + "]}");
  // Two running statuses name builder-1, yet the follow notice is counted once below.
  control("builds", R"({"build_id":"b3","statuses":[{"status":"running","attempt_no":1,"builder_sandbox_id":"builder-1"},)"
                    R"({"status":"running","attempt_no":1,"builder_sandbox_id":"builder-1"},)"
                    R"({"status":"failed","attempt_no":1,"error":"exit status 1"}]})");
  ImageServiceBuild b;
  b.options.api_url = fake().url();
  b.input.registered_name = "x";
  b.input.import_image_reference = "x:1";
  Events events;
  auto r = block_on(run_image_service_build(b, events.emit(), fast()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "build b3 failed: exit status 1");
  auto texts = events.texts();
  std::vector<std::string> logs;
  for (const auto& t : texts)
    if (t.starts_with("build_log") || t.starts_with("warning")) logs.push_back(t);
  // The line with no stream field is stdout, and the line marked stderr with a null timestamp is
  // kept. Only these three are log or warning events.
  EXPECT_EQ(logs, (std::vector<std::string>{"build_log/stdout: step 1", "build_log/stdout: step 2",
                                            "build_log/stderr: oops"}));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "status: Following Image Service builder logs for attempt 1..."), 1);
}

// A follower alone, its queue read afterwards.
std::vector<std::string> follow(SdkResult<void>* outcome = nullptr) {
  ImageBuildClientSettings settings;
  settings.api_url = fake().url();
  settings.token = "t";
  settings.namespace_ = "default";
  auto queue = BuilderLogQueue::create();
  auto r = block_on(follow_builder_process_output(settings, "builder-1", queue, fast()));
  if (outcome) *outcome = r;
  Events events;
  report_dropped_log_events(*queue, events.emit());
  return events.texts();
}

TEST_F(ImageServiceBuildTest, AFollowerReattachesWithoutRepeatingLines) {
  script_builder_sandbox();
  const std::string stream = R"("headers":{"Content-Type":"text/event-stream"})";
  // First, a stream breaks after two lines. Then a full replay ends while the process still runs,
  // so only "three" is new. Last comes a non-event-stream answer after which the process has
  // exited, and that ends the follower without an error.
  fake().script(R"({"answers":[)" +
                script("GET", "/api/v1/processes", 200, R"({"processes":[)" + process(12, "vq-image-builder", "running") + "]}") +
                // Two lines, then the connection breaks.
                R"(,{"method":"GET","path":"/api/v1/processes/12/output/follow",)" + stream +
                R"(,"chunks":[{"data":)" + json::write(json::Value(sse({"one", "two"}))) + R"(}],"abort":true})" +
                "," + script("GET", "/api/v1/processes/12", 200, process(12, "vq-image-builder", "running")) +
                // A replay of all three, ending normally while the process still runs.
                R"(,{"method":"GET","path":"/api/v1/processes/12/output/follow",)" + stream +
                R"(,"body":)" + json::write(json::Value(sse({"one", "two", "three"}))) + "}," +
                script("GET", "/api/v1/processes/12", 200, process(12, "vq-image-builder", "running")) +
                // Not an event stream; then the process has ended.
                "," + script("GET", "/api/v1/processes/12/output/follow", 200, "plain") + "," +
                script("GET", "/api/v1/processes/12", 200, process(12, "vq-image-builder", "exited")) + "]}");
  SdkResult<void> outcome;
  auto texts = follow(&outcome);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "build_log/stdout: one", "build_log/stdout: two",
                       "status: Process stream interrupted; reattaching to process 12...",
                       "build_log/stdout: three",
                       "status: Process output stream ended before process 12 exited; reattaching...",
                   }));
}

TEST_F(ImageServiceBuildTest, FollowersGiveUpWithTheLastError) {
  script_builder_sandbox();
  // Ten 503 answers to the process list: no process is found, and the error quotes the last
  // failure.
  fake().script(script("GET", "/api/v1/processes", 503, "proxy down", 10));
  SdkResult<void> outcome;
  EXPECT_TRUE(follow(&outcome).empty());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "vq-image-builder process was not found after process-list errors: Server error: 503 Service Unavailable - proxy down");

  fake().reset();
  script_builder_sandbox();
  // Here the process stays running, so each plain-text answer leads to another reattach until the
  // follower gives up with the content-type error. The text shows the plain body arrives as
  // application/octet-stream.
  fake().script(R"({"answers":[)" +
                script("GET", "/api/v1/processes", 200, R"({"processes":[)" + process(12, "vq-image-builder", "running") + "]}") +
                "," + script("GET", "/api/v1/processes/12/output/follow", 200, "plain", 10) + "," +
                script("GET", "/api/v1/processes/12", 200, process(12, "vq-image-builder", "running"), 10) + "]}");
  auto texts = follow(&outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "Client error: expected text/event-stream response from /api/v1/processes/12/output/follow, got content-type: application/octet-stream");
  EXPECT_EQ(texts.size(), 9u);  // a reattach notice after each of the first nine
}

TEST_F(ImageServiceBuildTest, AnAbortedFollowerEmitsNothing) {
  script_builder_sandbox();
  // The process list answers only after 3 seconds, long after the pump below has run.
  fake().script(R"({"method":"GET","path":"/api/v1/processes","delay_ms":3000,"status":500,"body":"late"})");
  auto queue = BuilderLogQueue::create();
  FollowerSet followers(queue);
  ImageBuildClientSettings settings;
  settings.api_url = fake().url();
  settings.namespace_ = "default";
  followers.spawn(follow_builder_logs_task(settings, 1, "builder-1", queue, fast()));
  Events events;
  // The 300ms timer gives the spawned follower time to send its delayed request before the pump
  // runs with a zero wait.
  block_on([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    co_await pump_builder_logs(std::chrono::milliseconds(0), followers, *queue, events.emit());
  }());
  // After the pump the set is empty, and the late 500 produced no event of any kind.
  EXPECT_TRUE(followers.empty());
  EXPECT_TRUE(events.texts().empty());
}

}  // namespace
}  // namespace corvinthal::images::service
