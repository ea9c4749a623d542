/*
 * Brings the builder sandbox up, keeps it attended while the rootfs builder runs, and explains a
 * failed build. wait_for_sandbox_status polls the sandbox record until a target status, and
 * probe_builder_process_api reruns /bin/true until the process API answers; both go on after
 * transient proxy failures and stop on other ones. BuilderHealthTask spawns
 * wait_for_builder_health on a strand of the runtime and cancels it through a State shared with
 * the task's completion handler. After a failure, diagnose_builder_failure runs the kernel-log and
 * disk-usage scripts and lets builder_failure_advice turn their output and the recorded signals
 * into a hint.
 */
#include "sdk/images/builder_readiness.hpp"

#include <atomic>
#include <cctype>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/durations.hpp"
#include "sdk/images/image_errors.hpp"
#include "sdk/images/process_follow.hpp"

namespace corvinthal::images {

namespace {

using Clock = std::chrono::steady_clock;

// One match of any of the three phrases is enough, in any case, since mentions_any lowers the text
// first.
bool shows_oom_kill(const std::string& kernel_log) {
  return mentions_any(kernel_log, {"out of memory", "oom-kill", "killed process"});
}

// The df header line yields nothing because its fifth field lacks a '%'. Lines showing 40% and 96%
// give 96; output with no parsable line gives none.
std::optional<unsigned> highest_disk_usage(const std::string& df_output) {
  std::optional<unsigned> highest;
  std::size_t start = 0;
  while (start < df_output.size()) {
    std::size_t end = df_output.find('\n', start);
    if (end == std::string::npos) end = df_output.size();
    std::string_view line(df_output.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto used = parse_df_use_percent(line); used && (!highest || *used > *highest)) highest = *used;
    // When the last line has no newline, end is size and start passes it, ending the loop without
    // an extra empty line.
    start = end + 1;
  }
  return highest;
}

}  // namespace

// The deadline is checked only before each request, so the last poll may end after it. A transient
// error and any status other than the target or "terminated" both lead to a pause and another
// poll.
asio::awaitable<SdkResult<sandboxes::SandboxInfo>> wait_for_sandbox_status(
    const sandboxes::SandboxClient& client, const std::string& sandbox_id, std::string_view target,
    std::chrono::milliseconds timeout, std::chrono::milliseconds pause) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    // The timeout is reported in whole seconds, truncated: 1500 ms shows as "1s".
    if (Clock::now() > deadline)
      co_return fail(SdkError::failed(
          fmt::format("Sandbox {} did not reach '{}' within {}s", sandbox_id, target,
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
    auto info = co_await client.get_sandbox(sandbox_id);
    if (info) {
      if (info->value.status == target) co_return std::move(info->value);
      if (info->value.status == "terminated")
        co_return fail(SdkError::failed(
            fmt::format("Sandbox {} terminated before reaching '{}'", sandbox_id, target)));
    } else {
      SdkError error = std::move(info).error();
      if (!is_transient_proxy_error(error)) co_return fail(std::move(error));
    }
    co_await pause_for(pause);
  }
}

asio::awaitable<SdkResult<void>> probe_builder_process_api(const sandboxes::SandboxProxyClient& proxy,
                                                           const BuilderTimings& timings) {
  const auto deadline = deadline_after(timings.probe_deadline);
  // Runs as the default user, with no env or working directory, and with an empty Emit, so the
  // probes leave nothing in the build log.
  const BuilderCommand probe{"/bin/true", {}, std::nullopt, std::nullopt, false};
  for (;;) {
    auto ran = co_await run_in_builder_sandbox(proxy, probe, Emit(), timings);
    if (ran) co_return ran;
    // The deadline is looked at before the pause, so one more run may
    // start just after it.
    if (!is_transient_proxy_error(ran.error()) || Clock::now() > deadline) co_return ran;
    co_await pause_for(timings.pause);
  }
}

// The loop has no exit of its own: it ends when cancellation aborts an await. The result of each
// health request is dropped, so a failed request does not stop the ticks.
asio::awaitable<void> wait_for_builder_health(sandboxes::SandboxProxyClient proxy, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();  // the first tick, consumed without a request
  for (;;) {
    // Ticks missed while a request was slow are skipped, not caught up. A
    // period too long for the clock stops at its end: no tick comes again.
    const auto now = Clock::now();
    // Example with period 120 s: a tick at t0+120 whose request returns at t0+370 steps next
    // through t0+240 and t0+360 to t0+480, the first time after now.
    do next = saturating_add(next, period);
    while (next <= now);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    (void)co_await proxy.health();
  }
}

// The strand runs both the coroutine and the cancellation emit, so the signal is never touched
// from two threads; ended lets a late abort skip emitting on a task that has already finished.
struct BuilderHealthTask::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> ended{false};
};

// The completion handler holds its own reference to State, so the strand and signal outlive the
// handle until the task ends. It sets ended whether the task finished normally or threw.
BuilderHealthTask::BuilderHealthTask(sandboxes::SandboxProxyClient proxy, std::chrono::milliseconds period)
    : state_(std::make_shared<State>(asio::make_strand(runtime::Runtime::get().executor()))) {
  asio::co_spawn(state_->strand, wait_for_builder_health(std::move(proxy), period),
                 asio::bind_cancellation_slot(state_->signal.slot(),
                                              [state = state_](std::exception_ptr) { state->ended = true; }));
}

BuilderHealthTask::~BuilderHealthTask() { abort(); }

// After the first call state_ is null, so a second call, or the destructor after an explicit
// abort, does nothing. Resetting drops only this handle's reference; the posted lambda keeps State
// alive until it runs.
void BuilderHealthTask::abort() {
  if (!state_) return;
  // The signal belongs to the task's strand; the task may be mid-request.
  asio::post(state_->strand, [state = state_] {
    if (!state->ended) state->signal.emit(asio::cancellation_type::terminal);
  });
  state_.reset();
}

// Paths that do not exist are skipped, stderr is discarded and "|| true" makes the script exit 0
// even if df fails.
std::string disk_usage_script() {
  return fmt::format(
      "for path in '{}' /var/lib/docker /; do if [ -e \"$path\" ]; then df -P \"$path\"; fi; done 2>/dev/null || true",
      kBuilderWorkDir);
}

json::Value diagnostic_shell_body(std::string_view script) {
  return json::Value::object({{"command", "/bin/sh"},
                              {"args", json::Value::array({"-c", json::Value(script)})},
                              {"user", "root"},
                              {"timeout", 5}});
}

// Exit status is not checked: a run that succeeds with no stdout gives an empty string, not none.
// Events other than output are skipped.
asio::awaitable<std::optional<std::string>> run_diagnostic_shell(const sandboxes::SandboxProxyClient& proxy,
                                                                 std::string_view script) {
  auto ran = co_await proxy.run_process(diagnostic_shell_body(script));
  if (!ran) co_return std::nullopt;
  std::string out;
  for (const auto& event : ran->value) {
    const auto* output = std::get_if<sandboxes::OutputEvent>(&event);
    if (output == nullptr || output->stream == "stderr") continue;
    out += output->line;
    out += '\n';
  }
  co_return out;
}

// Takes the fifth whitespace-separated field, the Capacity column of df -P. Example: "/dev/sda1
// 1000 950 50 95% /" gives "95%", so 95. A line with fewer than five fields leaves capacity empty
// and gives none.
std::optional<std::uint8_t> parse_df_use_percent(std::string_view line) {
  std::size_t field = 0;
  std::size_t pos = 0;
  std::string_view capacity;
  while (pos < line.size()) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos >= line.size()) break;
    std::size_t end = pos;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (++field == 5) {
      capacity = line.substr(pos, end - pos);
      break;
    }
    pos = end;
  }
  // At least one character must come before the '%'; a single leading '+' is dropped, so "%" and
  // "+%" are both rejected.
  if (capacity.size() < 2 || capacity.back() != '%') return std::nullopt;
  capacity.remove_suffix(1);
  if (capacity.front() == '+') capacity.remove_prefix(1);
  if (capacity.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : capacity) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Values above 255 are rejected while parsing, so "300%" gives none and the narrowing cast
    // below is exact.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<std::string> builder_failure_advice(std::string_view failure_text,
                                                  const std::optional<std::string>& kernel_log,
                                                  const std::optional<std::string>& disk_usage,
                                                  const BuilderFailureSignals& signals) {
  const bool out_of_memory = kernel_log && shows_oom_kill(*kernel_log);
  const std::optional<unsigned> usage = disk_usage ? highest_disk_usage(*disk_usage) : std::nullopt;
  // Strictly above 94: 95% counts as full, 94% does not. Any one of the three signs is enough.
  const bool disk_full = (usage && *usage > kFullDiskPercent) || is_out_of_disk_message(failure_text) ||
                         signals.disk_full_output;
  // When both apply, the memory advice comes first.
  if (out_of_memory && disk_full) return fmt::format("{}\n{}", kMemoryAdvice, kDiskAdvice);
  if (out_of_memory) return std::string(kMemoryAdvice);
  if (disk_full) return std::string(kDiskAdvice);
  return std::nullopt;
}

asio::awaitable<SdkError> diagnose_builder_failure(const sandboxes::SandboxProxyClient& proxy,
                                                   SdkError failure,
                                                   const BuilderFailureSignals& signals) {
  // The text is taken before the failure is moved into with_hint. Both scripts always run; one
  // that fails only removes its evidence from the advice.
  const std::string text = failure.display();
  const auto kernel_log = co_await run_diagnostic_shell(proxy, kKernelLogScript);
  const auto disk_usage = co_await run_diagnostic_shell(proxy, disk_usage_script());
  auto advice = builder_failure_advice(text, kernel_log, disk_usage, signals);
  if (!advice) co_return failure;
  co_return with_hint(std::move(failure), *advice);
}

}  // namespace corvinthal::images
