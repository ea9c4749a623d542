/*
 * Polls a build's status until it succeeds, fails or passes its deadline. Each poll reports a
 * change of status or attempt once and starts a log follower for each new running attempt. Between
 * polls, queued builder log events are forwarded until the pause ends. The followers and this loop
 * share one log queue. On a terminal status or at the deadline, the loop pumps the remaining logs
 * before it returns.
 */
#include "sdk/images/service/wait.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sdk/core/durations.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/images/service/build_request.hpp"
#include "sdk/images/service/log_follower.hpp"
#include "sdk/images/service/log_queue.hpp"
#include "sdk/images/service/references.hpp"
#include "sdk/images/service/service_http.hpp"

namespace corvinthal::images::service {

namespace {

using Clock = std::chrono::steady_clock;

// A member counts only when present and a string; anything else gives null.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Only an unsigned integer counts; a negative or text attempt reads as absent.
std::optional<std::uint64_t> attempt_number(const json::Value& v) {
  const json::Value* m = v.find("attempt_no");
  if (m && m->is_u64()) return m->as_u64();
  return std::nullopt;
}

// The id must encode as one path segment, for example "/builds/" followed by the encoded id;
// otherwise the encoding error is returned.
SdkResult<std::string> id_path(std::string_view prefix, std::string_view id) {
  auto segment = url::path_segment(id);
  if (!segment) return fail(std::move(segment).error());
  return fmt::format("{}{}", prefix, *segment);
}

// GET `path` once; the 2xx answer as JSON, anything else refused as `what`.
asio::awaitable<SdkResult<json::Value>> get_json(const ApiClient& client, const std::string& path,
                                                 std::string_view what) {
  CVT_CO_TRY_ASSIGN(Response response, co_await send_once(client, client.request(Method::Get, path)));
  if (!is_success(response)) co_return fail(co_await refusal(response, what));
  co_return co_await read_json_body(response);
}

// Closes the queue for the followers when the wait ends in any way, after
// the follower set (declared later) has aborted them.
struct QueueCloser {
  std::shared_ptr<BuilderLogQueue> queue;
  ~QueueCloser() { queue->close(); }
};

}  // namespace

// A follower is due only for status "running" with a numeric attempt and a sandbox id. The
// (attempt, sandbox) pair is the key, so a repeated poll of the same pair gives nothing, while the
// same attempt on another sandbox is followed again.
std::optional<std::string> read_build_status(const json::Value& answer, FollowedAttempts& followed) {
  const std::string* status = text_member(answer, "status");
  auto attempt = attempt_number(answer);
  const std::string* sandbox = text_member(answer, "builder_sandbox_id");
  if (!status || *status != "running" || !attempt || !sandbox) return std::nullopt;
  if (!followed.emplace(*attempt, *sandbox).second) return std::nullopt;
  return *sandbox;
}

asio::awaitable<SdkResult<json::Value>> wait_for_image_service_build(
    ApiClient client, ImageBuildClientSettings settings, json::Value creation, std::string image_name,
    Emit emit, ImageServiceTimings timings) {
  CVT_CO_TRY_ASSIGN(const std::string build_id, read_build_id(creation));
  CVT_CO_TRY_ASSIGN(const std::string status_path, id_path("/builds/", build_id));
  const auto deadline = deadline_after(timings.build_deadline);
  FollowedAttempts followed;
  std::string last_key;
  QueueCloser closer{BuilderLogQueue::create()};
  BuilderLogQueue& queue = *closer.queue;
  FollowerSet followers(closer.queue);

  for (;;) {
    report_dropped_log_events(queue, emit);
    CVT_CO_TRY_ASSIGN(json::Value answer, co_await get_json(client, status_path, "build status poll failed"));
    const std::string* status_text = text_member(answer, "status");
    // A missing status reads as "unknown" and is polled on like any non-terminal status.
    const std::string status = status_text ? *status_text : "unknown";
    // A missing attempt reads as 0.
    const std::uint64_t attempt = attempt_number(answer).value_or(0);
    // The key changes from "queued/0" to "running/1" once, so each status and attempt pair is
    // announced a single time.
    if (std::string key = fmt::format("{}/{}", status, attempt); key != last_key) {
      emit_event(emit, ImageBuildEvent::status(fmt::format("Build {}: {} (attempt {})", build_id, status, attempt)));
      last_key = std::move(key);
    }

    if (status == "failed") {
      // Logs trailing the failure get drain_window to reach emit before the error returns.
      co_await pump_builder_logs(timings.drain_window, followers, queue, emit);
      const std::string* error = text_member(answer, "error");
      co_return fail(SdkError::failed(
          fmt::format("build {} failed: {}", build_id, error ? *error : "no error recorded")));
    }
    if (status == "succeeded") {
      co_await pump_builder_logs(timings.drain_window, followers, queue, emit);
      // An empty id would ask for the image collection, not an image.
      const std::string* image_id = text_member(answer, "image_id");
      if (!image_id || image_id->empty())
        co_return fail(SdkError::failed(fmt::format("build {} succeeded but reports no image_id", build_id)));
      // The returned record is the published image fetched by its id, not the build status.
      CVT_CO_TRY_ASSIGN(const std::string image_path, id_path("/images/", *image_id));
      CVT_CO_TRY_ASSIGN(json::Value image, co_await get_json(client, image_path, "published image lookup failed"));
      emit_event(emit, ImageBuildEvent::status(
                           fmt::format("Image '{}' published ({}{})", image_name, kCasScheme, *image_id)));
      co_return image;
    }
    if (status == "running") {
      if (auto sandbox = read_build_status(answer, followed)) {
        emit_event(emit, ImageBuildEvent::status(
                             fmt::format("Following Image Service builder logs for attempt {}...", attempt)));
        followers.spawn(follow_builder_logs_task(settings, attempt, *sandbox, closer.queue, timings));
      }
    }

    // Checked after the status handling, so a build seen finished at the deadline still returns
    // its result. The logs are pumped with a zero window instead of drain_window.
    if (Clock::now() >= deadline) {
      co_await pump_builder_logs(std::chrono::milliseconds(0), followers, queue, emit);
      co_return fail(SdkError::failed(fmt::format(
          "build {} did not finish within {}s", build_id,
          std::chrono::duration_cast<std::chrono::seconds>(timings.build_deadline).count())));
    }
    // The pause never runs past the deadline: with a 3 s interval and 1 s left, it lasts 1 s.
    const auto pause_end = std::min(deadline, deadline_after(timings.poll_interval));
    // The wait can end early when the queue changes; events are forwarded again, then the wait
    // resumes until pause_end.
    while (Clock::now() < pause_end) {
      forward_queued_events(queue, emit);
      co_await queue.wait_for_change(pause_end);
    }
    report_dropped_count(queue, emit);
  }
}

}  // namespace corvinthal::images::service
