/*
 * Turns a process record from the sandbox proxy into running, exit code and OOM flags. It also
 * reads that record with retries that draw on a failure counter the caller owns across calls.
 */
#include "sdk/images/process_exit_status.hpp"

#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/durations.hpp"

namespace corvinthal::images {

namespace asio = boost::asio;

ProcessExitStatus process_exit_status(const sandboxes::ProcessInfo& info) {
  const bool supervised_oom = info.managed && info.managed->last_exit && info.managed->last_exit->oom_killed;
  if (info.oom_killed || info.status == "oom_killed" || supervised_oom) {
    // Example: a record flagged OOM with signal 9 gives -9. With only exit code 137 it gives 137,
    // and with neither it gives -9.
    std::int64_t code = info.signal ? -*info.signal : info.exit_code ? *info.exit_code : -9;
    return {false, code, true};
  }
  if (info.exit_code) return {false, *info.exit_code, false};
  if (info.signal) return {false, -*info.signal, false};
  if (info.status == "running") return {true, 0, false};
  return {false, 0, false};
}

asio::awaitable<SdkResult<ProcessExitStatus>> fetch_process_exit_status(
    const sandboxes::SandboxProxyClient& proxy, std::int64_t pid, std::uint32_t& failures,
    std::chrono::milliseconds retry_pause) {
  for (;;) {
    auto read = co_await proxy.get_process(std::to_string(pid));
    if (read) co_return process_exit_status(read->value);
    ++failures;
    // With the limit at 9, the failure that brings the count to 10 returns its error without a
    // further pause.
    if (failures > kProcessReadFailureLimit) co_return fail(std::move(read).error());
    asio::steady_timer pause(co_await asio::this_coro::executor, deadline_after(retry_pause));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace corvinthal::images
