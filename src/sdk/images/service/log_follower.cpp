#include "sdk/images/service/log_follower.hpp"

#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sdk/images/process_exit_status.hpp"
#include "sdk/images/builder_proxy.hpp"
#include "sdk/sandboxes/proxy_url_defaults.hpp"
#include "sdk/sandboxes/sandbox_client.hpp"

namespace corvinthal::images::service {

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

bool is_image_builder(std::string_view command) {
  auto slash = command.rfind('/');
  return (slash == std::string_view::npos ? command : command.substr(slash + 1)) == kImageBuilderProcess;
}

// What one follower has carried so far: output events decoded across all
// its attachments, since a reattached stream replays from the start.
struct FollowState {
  std::uint64_t forwarded = 0;
  std::uint32_t failures = 0;
};

// One attachment to the output stream. The events an earlier attachment
// already forwarded are skipped by their place in the stream.
asio::awaitable<SdkResult<void>> attach(const sandboxes::SandboxProxyClient& proxy, std::int64_t pid,
                                        FollowState& state, BuilderLogQueue& queue) {
  CVT_CO_TRY_ASSIGN(auto stream, co_await proxy.output_events(fmt::format("/api/v1/processes/{}/output/follow", pid)));
  std::uint64_t index = 0;
  while (auto item = co_await stream.next()) {
    if (!*item) co_return fail(std::move(*item).error());
    if (index++ < state.forwarded) continue;
    ++state.forwarded;
    const sandboxes::OutputEvent& event = **item;
    if (co_await aborted()) co_return SdkResult<void>();
    queue.queue(ImageBuildEvent::build_log(event.stream.value_or("stdout"), event.line));
  }
  co_return SdkResult<void>();
}

}  // namespace

asio::awaitable<ImageResult<sandboxes::ProcessInfo>> find_image_builder_process(
    const sandboxes::SandboxProxyClient& proxy, const ImageServiceTimings& timings) {
  std::optional<SdkError> last_error;
  for (int attempt = 0; attempt < kBuilderProcessLookupAttempts; ++attempt) {
    auto listed = co_await proxy.list_processes();
    if (!listed) {
      last_error = std::move(listed).error();
    } else {
      const sandboxes::ProcessInfo* builder = nullptr;
      for (const auto& p : listed->value.processes)
        if (is_image_builder(p.command) && (!builder || p.pid < builder->pid)) builder = &p;
      if (builder) co_return *builder;
    }
    if (attempt + 1 < kBuilderProcessLookupAttempts) co_await pause(timings.retry_pause);
  }
  co_return fail(SandboxImageError::failed(fmt::format(
      "{} process was not found{}", kImageBuilderProcess,
      last_error ? fmt::format(" after process-list errors: {}", last_error->display()) : std::string())));
}

asio::awaitable<ImageResult<void>> follow_builder_process_output(ImageBuildClientSettings settings,
                                                                 std::string builder_sandbox_id,
                                                                 std::shared_ptr<BuilderLogQueue> queue,
                                                                 ImageServiceTimings timings) {
  CVT_CO_TRY_ASSIGN(ApiClient proxy_api, default_proxy_api_client(settings));
  sandboxes::SandboxClient sandboxes_client(proxy_api, proxy_api, settings.namespace_,
                                            sandboxes::is_local_api_host(settings.api_url));
  auto sandbox = co_await sandboxes_client.get_sandbox(builder_sandbox_id);
  if (!sandbox) co_return fail(SandboxImageError::sdk(std::move(sandbox).error()));
  CVT_CO_TRY_ASSIGN(auto proxy, connect_sandbox_proxy(proxy_api, builder_sandbox_id,
                                                                 sandbox->value.sandbox_url,
                                                                 sandbox->value.routing_hint));
  CVT_CO_TRY_ASSIGN(auto builder, co_await find_image_builder_process(proxy, timings));
  const std::int64_t pid = builder.pid;

  FollowState state;
  for (;;) {
    auto attached = co_await attach(proxy, pid, state, *queue);
    if (attached) state.failures = 0;
    else ++state.failures;
    CVT_CO_TRY_ASSIGN(ProcessExitStatus status, co_await fetch_process_exit_status(proxy, pid, state.failures,
                                                                                   timings.retry_pause));
    if (!status.running) co_return ImageResult<void>();
    if (!attached && state.failures > kProcessReadFailureLimit)
      co_return fail(SandboxImageError::sdk(std::move(attached).error()));
    if (co_await aborted()) co_return ImageResult<void>();
    queue->queue(ImageBuildEvent::status(
        attached ? fmt::format("Process output stream ended before process {} exited; reattaching...", pid)
                 : fmt::format("Process stream interrupted; reattaching to process {}...", pid)));
    co_await pause(timings.retry_pause);
  }
}

asio::awaitable<void> follow_builder_logs_task(ImageBuildClientSettings settings, std::uint64_t attempt,
                                               std::string builder_sandbox_id,
                                               std::shared_ptr<BuilderLogQueue> queue,
                                               ImageServiceTimings timings) {
  auto followed = co_await follow_builder_process_output(std::move(settings), builder_sandbox_id, queue, timings);
  if (followed || co_await aborted()) co_return;
  co_await queue->queue_waiting(ImageBuildEvent::warning(fmt::format(
      "Could not follow builder logs for attempt {} ({}): {}", attempt, builder_sandbox_id,
      followed.error().display())));
}

}  // namespace corvinthal::images::service
