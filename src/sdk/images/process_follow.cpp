/*
 * Follows a sandbox process to its exit. It attaches to the process's output stream, hands new
 * events to the hooks, and on each end or break of the stream checks the process status before
 * attaching again. FollowState lasts across attaches. Its delivered count lets each replay skip
 * events already handed on. Its failure count is shared with fetch_process_exit_status, so stream
 * breaks and failed status reads draw on one budget.
 */
#include "sdk/images/process_follow.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sdk/core/durations.hpp"

namespace corvinthal::images {

namespace asio = boost::asio;

namespace {

struct FollowState {
  std::uint64_t delivered = 0;
  std::uint32_t failures = 0;
  bool stopped = false;
};

asio::awaitable<SdkResult<void>> attach(const sandboxes::SandboxProxyClient& proxy, std::int64_t pid,
                                        FollowState& state, const ProcessFollowHooks& hooks) {
  CVT_CO_TRY_ASSIGN(auto stream,
                    co_await proxy.output_events(fmt::format("/api/v1/processes/{}/output/follow", pid)));
  std::uint64_t index = 0;
  while (auto item = co_await stream.next()) {
    if (!*item) co_return fail(std::move(*item).error());
    // Replayed events are counted but not handed on. With 5 delivered, indices 0 to 4 are skipped
    // and index 5 is the first new one.
    if (index++ < state.delivered) continue;
    ++state.delivered;
    // Cancellation is checked after counting, so the event that notices it is recorded as
    // delivered but never reaches on_output.
    if (co_await aborted()) {
      state.stopped = true;
      co_return SdkResult<void>();
    }
    if (hooks.on_output) hooks.on_output(**item);
  }
  co_return SdkResult<void>();
}

}  // namespace

asio::awaitable<void> pause_for(std::chrono::milliseconds length) {
  // A pause too long for the timer's nanoseconds never ends (converted to
  // them first, it would wrap into one already over).
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(length));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<SdkResult<FollowOutcome>> follow_process_to_exit(const sandboxes::SandboxProxyClient& proxy,
                                                                 std::int64_t pid, const ProcessFollowHooks& hooks,
                                                                 std::chrono::milliseconds pause) {
  FollowState state;
  for (;;) {
    auto attached = co_await attach(proxy, pid, state, hooks);
    if (state.stopped) co_return FollowOutcome{{}, true};
    if (attached) state.failures = 0;
    else ++state.failures;
    CVT_CO_TRY_ASSIGN(ProcessExitStatus status, co_await fetch_process_exit_status(proxy, pid, state.failures, pause));
    if (!status.running) co_return FollowOutcome{status, false};
    // A still-running process fails the follow here only when this attach broke and the budget is
    // spent. The status read may already have returned its own error first.
    if (!attached && state.failures > kProcessReadFailureLimit)
      co_return fail(std::move(attached).error());
    if (co_await aborted()) co_return FollowOutcome{status, true};
    if (hooks.on_status)
      hooks.on_status(attached ? fmt::format("Process output stream ended before process {} exited; reattaching...", pid)
                               : fmt::format("Process stream interrupted; reattaching to process {}...", pid));
    co_await pause_for(pause);
  }
}

}  // namespace corvinthal::images
