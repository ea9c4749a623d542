/*
 * Follows one build attempt's builder process and copies its output into the shared
 * BuilderLogQueue. follow_builder_logs_task is the task body and calls
 * follow_builder_process_output. That function builds a proxy API client, fetches the builder
 * sandbox and connects to its proxy. It then uses find_image_builder_process to pick the process
 * and follows it to exit, queuing lines and notices without waiting. A failure, unless the task
 * was aborted, becomes one warning sent with queue_waiting.
 */
#include "sdk/images/service/log_follower.hpp"

#include <optional>

#include <fmt/format.h>

#include "sdk/images/builder_proxy.hpp"
#include "sdk/images/process_follow.hpp"
#include "sdk/sandboxes/proxy_url_defaults.hpp"
#include "sdk/sandboxes/sandbox_client.hpp"

namespace corvinthal::images::service {

namespace {

bool is_image_builder(std::string_view command) {
  auto slash = command.rfind('/');
  // Only the part after the last slash is compared, so a full path and a bare name match alike.
  return (slash == std::string_view::npos ? command : command.substr(slash + 1)) == kImageBuilderProcess;
}

}  // namespace

asio::awaitable<SdkResult<sandboxes::ProcessInfo>> find_image_builder_process(
    const sandboxes::SandboxProxyClient& proxy, const ImageServiceTimings& timings) {
  std::optional<SdkError> last_error;
  // Each pass lists every process. A listing error is kept and the next pass tries again, so a
  // temporary proxy failure does not end the search.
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
    // There is no pause after the final attempt, so ten attempts make nine pauses.
    if (attempt + 1 < kBuilderProcessLookupAttempts) co_await pause_for(timings.retry_pause);
  }
  // last_error is never cleared by a later successful listing, so the message includes the most
  // recent listing error whenever any pass failed.
  co_return fail(SdkError::failed(fmt::format(
      "{} process was not found{}", kImageBuilderProcess,
      last_error ? fmt::format(" after process-list errors: {}", last_error->display()) : std::string())));
}

asio::awaitable<SdkResult<void>> follow_builder_process_output(ImageBuildClientSettings settings,
                                                               std::string builder_sandbox_id,
                                                               std::shared_ptr<BuilderLogQueue> queue,
                                                               ImageServiceTimings timings) {
  CVT_CO_TRY_ASSIGN(ApiClient proxy_api, default_proxy_api_client(settings));
  sandboxes::SandboxClient sandboxes_client(proxy_api, proxy_api, settings.namespace_,
                                            sandboxes::is_local_api_host(settings.api_url));
  // Fetching the sandbox supplies the URL and routing hint that the proxy connection below needs.
  auto sandbox = co_await sandboxes_client.get_sandbox(builder_sandbox_id);
  if (!sandbox) co_return fail(std::move(sandbox).error());
  CVT_CO_TRY_ASSIGN(auto proxy, connect_sandbox_proxy(proxy_api, builder_sandbox_id,
                                                                 sandbox->value.sandbox_url,
                                                                 sandbox->value.routing_hint));
  CVT_CO_TRY_ASSIGN(auto builder, co_await find_image_builder_process(proxy, timings));
  // Lines go into the queue without waiting: the wait alone calls emit.
  ProcessFollowHooks hooks{
      [&](const sandboxes::OutputEvent& e) { queue->queue(ImageBuildEvent::build_log(e.stream.value_or("stdout"), e.line)); },
      [&](std::string notice) { queue->queue(ImageBuildEvent::status(std::move(notice))); }};
  // Output lines without a stream name are logged as stdout. The await lasts until the pid has
  // exited, and its error is returned to the task.
  CVT_CO_TRY(co_await follow_process_to_exit(proxy, builder.pid, hooks, timings.retry_pause));
  co_return SdkResult<void>();
}

asio::awaitable<void> follow_builder_logs_task(ImageBuildClientSettings settings, std::uint64_t attempt,
                                               std::string builder_sandbox_id,
                                               std::shared_ptr<BuilderLogQueue> queue,
                                               ImageServiceTimings timings) {
  auto followed = co_await follow_builder_process_output(std::move(settings), builder_sandbox_id, queue, timings);
  // An aborted follower stays silent. The warning goes out only for a failure while the task is
  // still live.
  if (followed || co_await aborted()) co_return;
  // queue_waiting waits for room, so this single warning is not dropped like a log line. Once the
  // queue is closed it is discarded.
  co_await queue->queue_waiting(ImageBuildEvent::warning(fmt::format(
      "Could not follow builder logs for attempt {} ({}): {}", attempt, builder_sandbox_id,
      followed.error().display())));
}

}  // namespace corvinthal::images::service
