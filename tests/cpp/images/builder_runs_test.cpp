// Commands in a builder sandbox against the fake sandbox proxy (real
// processes), with the path to it made unreliable by scripted answers: a
// start whose answer is lost, an output stream that breaks off and replays,
// a sandbox that takes its time; and the template lookups of a preparation.

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/images/builder_readiness.hpp"
#include "sdk/images/template_builds.hpp"
#include "sdk/sandboxes/proxy_routing.hpp"
#include "support/fake_platform.hpp"

namespace corvinthal::images {
namespace {

using runtime::block_on;

// One fake platform serves every test in the process; SetUp resets it so scripts and recorded
// requests start empty.
cvt_test::FakePlatform& fake() { return cvt_test::FakePlatform::shared(); }

// A 5 ms pause between retries and a 5 s sandbox wait keep the retry paths quick.
BuilderTimings fast() {
  BuilderTimings t;
  t.pause = std::chrono::milliseconds(5);
  t.sandbox_wait = std::chrono::seconds(5);
  return t;
}

// Records each event as "type: message"; the lock guards seen in case the callback runs from more
// than one thread.
struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;
  Emit emit() {
    return [this](const ImageBuildEvent& e) {
      std::lock_guard lock(mutex);
      seen.push_back(std::string(e.type_text()) + ": " + e.message);
    };
  }
};

class BuilderRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    ClientConfig cfg(fake().url());
    cfg.api_key = "key";
    api_.emplace(ApiClient::create(std::move(cfg)).value());
    // Both clients are built here against the fake's URL, hence the optionals; the proxy client
    // reaches the sandbox "builder" through this route.
    auto route = sandboxes::route_sandbox_proxy(fake().url(), "builder").value();
    proxy_.emplace(sandboxes::SandboxProxyClient::from_route(*api_, route, std::nullopt).value());
  }
  const sandboxes::SandboxProxyClient& proxy() const { return *proxy_; }

  std::optional<ApiClient> api_;
  std::optional<sandboxes::SandboxProxyClient> proxy_;
};

// Wraps a script as "sh -c script" with no env, working directory or user.
BuilderCommand sh(std::string script) {
  std::vector<std::string> args{"-c", std::move(script)};
  return BuilderCommand{"sh", std::move(args), std::nullopt, std::nullopt, false};
}

TEST_F(BuilderRuns, RecoversAStartWhoseAnswerWasLost) {
  // The process starts, but its answer never arrives.
  fake().script(R"({"method":"POST","path":"/api/v1/processes","pass_through":true,"drop":true})");
  Events events;
  // The fake starts the process but drops the reply, so the first attempt fails; the run then
  // finds the already-started process and follows it instead of starting another.
  auto ran = block_on(run_in_builder_sandbox(proxy(), sh("echo once"), events.emit(), fast()));
  ASSERT_TRUE(ran.ok()) << ran.error().display();
  EXPECT_EQ(events.seen, (std::vector<std::string>{
                             "status: Process start attempt 1 failed; looking for an already-started process...",
                             "build_log: once"}));
  // Counting POSTs to the process endpoint proves the start was not repeated.
  int starts = 0;
  for (int i = 0; i < fake().request_count(); ++i)
    if (fake().method(i) == "POST" && fake().path(i) == "/api/v1/processes") ++starts;
  EXPECT_EQ(starts, 1);
}

TEST_F(BuilderRuns, HandsOnEachLineOnceAcrossReattaches) {
  // The first attach breaks after two lines; the next replays from the start.
  fake().script(R"({"method":"GET","path_pattern":"/api/v1/processes/[0-9]+/output/follow",
      "headers":{"Content-Type":"text/event-stream"},"abort":true,
      "chunks":[{"data":"data: {\"line\":\"a\",\"timestamp\":1}\n\ndata: not json\n\ndata: {\"line\":\"b\",\"timestamp\":2}\n\n"}]})");
  // The scripted follow yields a, a data frame that is not JSON and is skipped, and b, then
  // breaks; the reattach replays all output, and only c is new.
  Events events;
  auto ran = block_on(run_in_builder_sandbox(proxy(), sh("echo a; echo b; sleep 0.3; echo c"), events.emit(), fast()));
  ASSERT_TRUE(ran.ok()) << ran.error().display();
  std::vector<std::string> logs;
  for (const auto& e : events.seen)
    if (e.starts_with("build_log: ")) logs.push_back(e);
  // Replayed lines a and b are not passed on again, so each line reaches the events exactly once.
  EXPECT_EQ(logs, (std::vector<std::string>{"build_log: a", "build_log: b", "build_log: c"}));
  EXPECT_TRUE(std::any_of(events.seen.begin(), events.seen.end(), [](const std::string& e) {
    return e.starts_with("status: Process stream interrupted; reattaching to process ");
  }));
}

TEST_F(BuilderRuns, ReportsExitCodesAndSignals) {
  auto failed = block_on(run_in_builder_sandbox(proxy(), sh("exit 7"), Emit(), fast()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Command 'sh' failed with exit code 7");
  auto killed = block_on(run_in_builder_sandbox(proxy(), sh("kill -9 $$"), Emit(), fast()));
  ASSERT_FALSE(killed.ok());
  // A process killed by a signal reports the signal number negated, here -9.
  EXPECT_EQ(killed.error().display(), "Command 'sh' failed with exit code -9");
  // The fake places the work area in the sandbox's root, so the fixed
  // commands run for real.
  ASSERT_TRUE(block_on(create_builder_work_dir(proxy(), fast())).ok());
  EXPECT_TRUE(block_on(probe_builder_process_api(proxy(), fast())).ok());
}

TEST_F(BuilderRuns, WaitsForTheSandboxToRun) {
  sandboxes::SandboxClient client(*api_, *api_, "default", true);
  const std::string path = "/v1/namespaces/default/sandboxes/sb-9";
  // Each call queues one scripted answer for the sandbox's GET, with the body encoded as a JSON
  // string.
  const auto answer = [&](int status, std::string body) {
    fake().script(fmt::format(R"({{"method":"GET","path":"{}","status":{},"body":{}}})", path, status,
                              json::write(json::Value(body))));
  };
  const std::string pending = R"({"sandbox_id":"sb-9","namespace":"default","status":"pending","resources":{"cpus":1,"memory_mb":1,"disk_mb":1}})";
  // A time limit too long for the clock never passes (added to it
  // unchecked, it had passed before the first look).
  for (const std::chrono::milliseconds limit : {std::chrono::milliseconds(5000), std::chrono::milliseconds::max()}) {
    // A 503 and a 400 saying the sandbox is not running are retried, a pending status is polled
    // again, and the running record is returned with its sandbox_url.
    answer(503, "");
    answer(400, "sandbox is not running");
    answer(200, pending);
    answer(200, R"({"sandbox_id":"sb-9","namespace":"default","status":"running","resources":{"cpus":1,"memory_mb":1,"disk_mb":1},"sandbox_url":"http://x"})");
    auto running = block_on(wait_for_sandbox_status(client, "sb-9", "running", limit, fast().pause));
    ASSERT_TRUE(running.ok()) << limit.count() << ": " << running.error().display();
    EXPECT_EQ(running->sandbox_url, "http://x");
  }

  // Any other error status ends the wait at once with the server's error.
  answer(404, "no such sandbox");
  auto gone = block_on(wait_for_sandbox_status(client, "sb-9", "running", std::chrono::seconds(5), fast().pause));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().display(), "Server error: 404 Not Found - no such sandbox");
  // Reaching terminated ends the wait without running out the limit.
  answer(200, R"({"sandbox_id":"sb-9","namespace":"default","status":"terminated","resources":{"cpus":1,"memory_mb":1,"disk_mb":1}})");
  EXPECT_EQ(block_on(wait_for_sandbox_status(client, "sb-9", "running", std::chrono::seconds(5), fast().pause))
                .error().display(),
            "Sandbox sb-9 terminated before reaching 'running'");
  // A repeat of -1 answers pending to every request, so only the limit ends the wait; 50 ms is
  // shown as 0s.
  fake().script(fmt::format(R"({{"method":"GET","path":"{}","body":{},"repeat":-1}})", path, json::write(json::Value(pending))));
  EXPECT_EQ(block_on(wait_for_sandbox_status(client, "sb-9", "running", std::chrono::milliseconds(50), fast().pause))
                .error().display(),
            "Sandbox sb-9 did not reach 'running' within 0s");
}

TEST_F(BuilderRuns, PreparesWithScopedPathsAndRefusesCasSources) {
  ImageBuildClientSettings settings;
  settings.organization_id = "org 1";
  settings.project_id = "p";
  SandboxImageBuildOptions options;
  ParsedDockerfile input;
  input.base_image = "base:1";
  input.registered_name = "app";
  input.referenced_images = {"ref:1", "ref:2"};
  const std::string templates = "/platform/v1/organizations/org 1/projects/p/sandbox-templates/by-name/";
  // Lookups go by name under the scope's sandbox-templates path. base:1 resolves, and the 404 for
  // ref:1 does not end the preparation. ref:2 resolves to a content_addressed_streaming_v1
  // snapshot, which stops it.
  fake().script(fmt::format(R"({{"answers":[
      {{"path":"{0}base:1","body":"{{\"id\":\"t1\",\"name\":\"base\",\"snapshotId\":\"s1\",\"public\":true}}"}},
      {{"path":"{0}ref:1","status":404}},
      {{"path":"{0}ref:2","body":"{{\"id\":\"t2\",\"name\":\"r2\",\"snapshotId\":\"s2\",\"snapshotFormatVersion\":\"content_addressed_streaming_v1\"}}"}}]}})",
                            templates));
  auto refused = block_on(prepare_sandbox_template_build(*api_, settings, options, input));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "'ref:2' resolves to a CAS (content-addressed streaming) image, which the platform rootfs builder cannot "
            "use as a build source; build with the CAS option enabled to run this build through the Image Service");

  fake().reset();
  input.referenced_images = {};
  // With no referenced images, only the base lookup and the build POST remain; the POST's 404 is
  // reported with its status and body.
  fake().script(fmt::format(R"({{"answers":[
      {{"path":"{0}base:1","body":"{{\"id\":\"t1\",\"name\":\"base\",\"snapshotId\":\"s1\",\"public\":true}}"}},
      {{"method":"POST","path":"/platform/v1/organizations/org 1/projects/p/sandbox-template-builds","status":404,"body":"no builds here"}}]}})",
                            templates));
  auto failed = block_on(prepare_sandbox_template_build(*api_, settings, options, input));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "failed to prepare sandbox image build (HTTP 404 Not Found): no builds here");
  // Scope ids travel as one encoded path segment each.
  EXPECT_EQ(fake().path(), "/platform/v1/organizations/org%201/projects/p/sandbox-template-builds");
  // The base template becomes parentTemplate, rootfsNodeKind is diff, additionalLocalImages is
  // empty and the build is not public.
  EXPECT_EQ(fake().body(),
            R"({"additionalLocalImages":[],"baseImage":"base:1","dockerfile":"","name":"app","parentTemplate":)"
            R"({"name":"base","public":true,"reference":"base:1","snapshotId":"s1","templateId":"t1"},"public":false,"rootfsNodeKind":"diff"})");

  // Both scope IDs are needed; dropping the project alone is enough to refuse.
  settings.project_id.reset();
  EXPECT_EQ(block_on(prepare_sandbox_template_build(*api_, settings, options, input)).error().display(),
            "Sandbox image build scope is incomplete");
}

}  // namespace
}  // namespace corvinthal::images
