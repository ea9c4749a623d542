// The image service road's pure rules: references and names, option checks,
// the reading of creation and status answers, and the builder log queue.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "sdk/core/json/json.hpp"
#include "sdk/images/service/build_request.hpp"
#include "sdk/images/service/log_queue.hpp"
#include "sdk/images/service/references.hpp"
#include "sdk/images/service/wait.hpp"

namespace corvinthal::images::service {
namespace {

// Sixty-four lowercase 'a' characters, which the rows treat as a well-formed cas-v1: image id.
const std::string kId(64, 'a');

// .value() is taken unchecked, so every text given here must be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Only the exact cas-v1: prefix is reserved; cas-v2: and cas: pass as ordinary names. A
// corvinthal/ name gains cas/ unless it is corvinthal/cas or already continues with cas/ or cas:,
// so corvinthal/casx becomes corvinthal/cas/casx. Other owners, a capitalised owner and
// registry-qualified names stay unchanged, as do refused CAS ids.
TEST(ImageServiceReferences, CasIdsNamesAndLookupPaths) {
  struct Case {
    std::string reference;
    std::string cas;  // "-" not a CAS reference, "!" refused, else the id
    std::string name;
  };
  // This value has the right length but one uppercase letter, and it is refused.
  const std::string upper = "cas-v1:" + std::string(63, 'a') + "A";
  const std::vector<Case> cases = {
      {"cas-v1:" + kId, kId, "cas-v1:" + kId},
      {upper, "!", upper},
      {"cas-v1:" + std::string(63, 'a'), "!", "cas-v1:" + std::string(63, 'a')},
      {"cas-v1:", "!", "cas-v1:"},
      {"cas-v2:" + kId, "-", "cas-v2:" + kId},
      {"cas:" + kId, "-", "cas:" + kId},
      {"corvinthal/base:1", "-", "corvinthal/cas/base:1"},
      {"corvinthal/cas/base:1", "-", "corvinthal/cas/base:1"},
      {"corvinthal/cas", "-", "corvinthal/cas"},
      {"corvinthal/cas:1", "-", "corvinthal/cas:1"},
      {"corvinthal/casx", "-", "corvinthal/cas/casx"},
      {"corvinthal/", "-", "corvinthal/cas/"},
      {"Corvinthal/base", "-", "Corvinthal/base"},
      {"registry.io/corvinthal/base", "-", "registry.io/corvinthal/base"},
  };
  for (const auto& c : cases) {
    CasParse parsed = parse_cas_image_id(c.reference);
    // Folds the three-way result into one string: "-" for no CAS reference, "!" for a refusal,
    // else the id.
    std::string got = std::holds_alternative<std::monostate>(parsed) ? "-"
                      : std::holds_alternative<CasIdError>(parsed)   ? "!"
                                                                      : std::get<std::string>(parsed);
    EXPECT_EQ(got, c.cas) << c.reference;
    EXPECT_EQ(cas_registry_reference(c.reference), c.name) << c.reference;
  }
  EXPECT_EQ(std::get<CasIdError>(parse_cas_image_id("cas-v1:x")).message,
            "reference 'cas-v1:x' uses the reserved cas-v1: scheme but is not a 64-lowercase-hex image id");

  EXPECT_EQ(name_lookup_path("corvinthal/cas/base:1").value(), "/names/corvinthal/cas/base:1");
  // Space, '?', '#' and '%' become %20, %3F, %23 and %25, while ':' and '/' stay literal.
  EXPECT_EQ(name_lookup_path("reg.io:5000/a b/c?d#e%").value(), "/names/reg.io:5000/a%20b/c%3Fd%23e%25");
  // A segment that is exactly '.' or '..', anywhere in the name, leaves no lookup path.
  for (std::string bad : {"..", "a/../b", "./a", "a/."})
    EXPECT_FALSE(name_lookup_path(bad)) << bad;
  // Dots inside a longer segment, as in '...' or 'b..c', are accepted.
  EXPECT_TRUE(name_lookup_path("a/.../b..c"));
}

TEST(ImageServiceReferences, BaseUrlFromTheEnvironmentOrTheApiUrl) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string api;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" \thttps://images.example/v9// \n", "https://api.example", "https://images.example/v9"},
      {"///", "https://api.example/", "https://api.example/images/v4"},
      {"\xE3\x80\x80 ", "https://api.example//", "https://api.example/images/v4"},
      {"\xFF", "https://api.example", "https://api.example/images/v4"},
      {nullptr, " https://api.example/", " https://api.example/images/v4"},
  };
  for (const auto& c : cases) {
    // With overwrite on, each row replaces the previous row's value.
    if (c.env) ::setenv(std::string(kImageServiceUrlEnv).c_str(), c.env, 1);
    else ::unsetenv(std::string(kImageServiceUrlEnv).c_str());
    EXPECT_EQ(image_service_base_url(c.api), c.expected) << (c.env ? c.env : "unset");
  }
  ::unsetenv(std::string(kImageServiceUrlEnv).c_str());
}

// Each row either finishes into request JSON or fails at the first check it trips. Untouched
// options give disk_mb 10240. Zero CPUs or memory are still sent, and is_public adds image_scope
// global. (1ull << 44) - 1 = 17592186044415 passes and 1ull << 44 is refused. The zero-disk row
// with infinite CPUs shows the disk check runs first, and the -inf row shows CPU finiteness is
// checked before negative memory.
TEST(ImageServiceBuildRequest, OptionChecksInTheirOrder) {
  struct Case {
    std::function<void(SandboxImageBuildOptions&)> set;
    std::string outcome;  // the finished request (no other members) or the error
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {[](auto&) {}, R"({"disk_mb":10240})"},
      {[](auto& o) { o.memory_mb = 0; }, R"({"builder_resources":{"memory_mb":0},"disk_mb":10240})"},
      {[](auto& o) { o.cpus = 0; o.disk_mb = 1; }, R"({"builder_resources":{"cpus":0.0},"disk_mb":1})"},
      {[](auto& o) { o.cpus = 2; o.memory_mb = 512; o.is_public = true; },
       R"({"builder_resources":{"cpus":2.0,"memory_mb":512},"disk_mb":10240,"image_scope":"global"})"},
      {[](auto& o) { o.disk_mb = (1ull << 44) - 1; }, R"({"disk_mb":17592186044415})"},
      {[](auto& o) { o.disk_mb = 1ull << 44; }, "--disk_mb is too large to convert to bytes"},
      {[inf](auto& o) { o.disk_mb = 0; o.cpus = inf; }, "--disk_mb must be greater than zero for CAS image builds"},
      {[inf](auto& o) { o.cpus = -inf; o.memory_mb = -1; }, "builder CPUs must be a finite number"},
      {[](auto& o) { o.cpus = std::nan(""); }, "builder CPUs must be a finite number"},
      {[](auto& o) { o.memory_mb = -1; }, "builder memory must not be negative"},
  };
  for (const auto& c : cases) {
    SandboxImageBuildOptions options;
    c.set(options);
    // None of these rows sets an option that warns, so an empty emitter is enough.
    auto checked = check_build_options(options, {});
    std::string got = checked ? json::write(finish_image_service_build_request(json::Value::object(), options.is_public,
                                                                               *checked, std::nullopt))
                              : checked.error().display();
    EXPECT_EQ(got, c.outcome);
  }

  std::vector<ImageBuildEvent> events;
  SandboxImageBuildOptions ignored;
  // Options this path does not use pass the check, and all of them are named, in this order, in
  // one warning.
  ignored.builder_disk_mb = 5;
  ignored.docker_compat = true;
  ASSERT_TRUE(check_build_options(ignored, [&](const ImageBuildEvent& e) { events.push_back(e); }));
  EXPECT_EQ(events, std::vector{ImageBuildEvent::warning("Image Service builds ignore: builder_disk_mb, docker_compat.")});
}

// The builder summary appears only when cpus and memory_mb are both present and memory_mb is
// whole; cpus prints as 2 or 0.5. A missing build_id prints as '-', and a non-object answer still
// yields a message.
TEST(ImageServiceBuildRequest, CreationAnswers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"build_id":"b1","builder_resources":{"cpus":2,"memory_mb":4096}})", "Build b1 accepted (builder: 2 CPU, 4096 MiB)"},
      {R"({"build_id":"b1","builder_resources":{"cpus":0.5,"memory_mb":1}})", "Build b1 accepted (builder: 0.5 CPU, 1 MiB)"},
      {R"({"build_id":"b1","builder_resources":{"cpus":2.0,"memory_mb":1.5}})", "Build b1 accepted"},
      {R"({"build_id":"b1","builder_resources":{"memory_mb":1}})", "Build b1 accepted"},
      {R"({"builder_resources":{"cpus":1,"memory_mb":1}})", "Build - accepted (builder: 1 CPU, 1 MiB)"},
      {R"([1])", "Build - accepted"},
  };
  for (const auto& [answer, message] : cases) EXPECT_EQ(read_build_acceptance(parse(answer)), message) << answer;
  EXPECT_EQ(read_build_id(parse(R"({"build_id":"b"})")).value(), "b");
  EXPECT_EQ(read_build_id(parse(R"({"build_id":1})")).error().display(),
            "Image Service build response carries no build_id");
}

// followed carries state across rows, so their order matters. Sandbox a is returned once for
// attempt 2, b is returned in the same attempt, and a is returned again under attempt 3. Nothing
// is returned for a row with no sandbox, a negative or non-integer attempt, or a status other than
// lowercase running.
TEST(ImageServiceWait, RunningAttemptsAreFollowedOncePerSandbox) {
  FollowedAttempts followed;
  const std::vector<std::pair<std::string, std::optional<std::string>>> answers = {
      {R"({"status":"running","attempt_no":2,"builder_sandbox_id":"a"})", "a"},
      {R"({"status":"running","attempt_no":2,"builder_sandbox_id":"a"})", std::nullopt},
      {R"({"status":"running","attempt_no":2,"builder_sandbox_id":"b"})", "b"},
      {R"({"status":"running","attempt_no":3})", std::nullopt},
      {R"({"status":"running","attempt_no":-1,"builder_sandbox_id":"c"})", std::nullopt},
      {R"({"status":"running","attempt_no":3.0,"builder_sandbox_id":"c"})", std::nullopt},
      {R"({"status":"Running","attempt_no":3,"builder_sandbox_id":"c"})", std::nullopt},
      {R"({"status":"running","attempt_no":3,"builder_sandbox_id":"a"})", "a"},
  };
  for (const auto& [answer, sandbox] : answers) EXPECT_EQ(read_build_status(parse(answer), followed), sandbox) << answer;
}

// Of the 258 events, 0 to 255 are delivered and the last two are dropped, so one warning counting
// 2 follows them. The second report adds nothing. After close(), a newly queued event is not
// counted as dropped.
TEST(BuilderLogQueue, DropsWhatDoesNotFitAndReportsTheCountOnce) {
  auto queue = BuilderLogQueue::create();
  for (int i = 0; i < 258; ++i) queue->queue(ImageBuildEvent::build_log("stdout", std::to_string(i)));
  std::vector<ImageBuildEvent> seen;
  Emit emit = [&](const ImageBuildEvent& e) { seen.push_back(e); };
  report_dropped_log_events(*queue, emit);
  ASSERT_EQ(seen.size(), 257u);
  EXPECT_EQ(seen[255].message, "255");
  EXPECT_EQ(seen[256], ImageBuildEvent::warning("Dropped 2 builder log events because the CLI could not keep up."));
  report_dropped_log_events(*queue, emit);
  EXPECT_EQ(seen.size(), 257u);

  queue->close();
  queue->queue(ImageBuildEvent::status("late"));
  EXPECT_EQ(queue->take_dropped(), 0u);
}

}  // namespace
}  // namespace corvinthal::images::service
