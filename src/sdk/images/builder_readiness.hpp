#pragma once
// The builder sandbox before, beside and after the rootfs builder: the wait
// until it runs and its process API answers, the health requests that keep
// it attended while the builder works, and the diagnosis of a failed build
// (out of memory, full disk) that adds advice to the error the user sees.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/images/builder_commands.hpp"
#include "sdk/sandboxes/sandbox_client.hpp"
#include "sdk/sandboxes/sandbox_records.hpp"

namespace corvinthal::images {

namespace asio = boost::asio;

inline constexpr std::string_view kMemoryAdvice =
    "The builder sandbox ran out of memory. Retry with a larger `memory_mb` / `memoryMb` / `--memory` value.";
inline constexpr std::string_view kDiskAdvice =
    "The builder sandbox ran out of disk space. Retry with a larger `builder_disk_mb` / `builderDiskMb` / "
    "`--builder_disk_mb` value.";
inline constexpr std::string_view kKernelLogScript = "dmesg 2>/dev/null || true";
// Usage above this percentage counts as a full disk.
inline constexpr unsigned kFullDiskPercent = 94;

// Polls the sandbox until its status is `target`; "terminated" first ends
// the wait, and so does a failure that is not transient.
asio::awaitable<SdkResult<sandboxes::SandboxInfo>> wait_for_sandbox_status(
    const sandboxes::SandboxClient& client, const std::string& sandbox_id, std::string_view target,
    std::chrono::milliseconds timeout, std::chrono::milliseconds pause);

// Runs /bin/true until it succeeds; transient failures are tried again
// until the deadline.
asio::awaitable<SdkResult<void>> probe_builder_process_api(const sandboxes::SandboxProxyClient& proxy,
                                                           const BuilderTimings& timings);

// A health request to the builder every period while the rootfs builder
// runs (the first tick passes without one). It runs on the runtime as a task
// of its own and stops when this handle goes; nothing waits for it.
class BuilderHealthTask {
 public:
  BuilderHealthTask(sandboxes::SandboxProxyClient proxy, std::chrono::milliseconds period);
  ~BuilderHealthTask();
  BuilderHealthTask(const BuilderHealthTask&) = delete;
  BuilderHealthTask& operator=(const BuilderHealthTask&) = delete;
  void abort();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

asio::awaitable<void> wait_for_builder_health(sandboxes::SandboxProxyClient proxy, std::chrono::milliseconds period);

// The disk usage script for the work directory, Docker's directory and /.
std::string disk_usage_script();
// The run body of a diagnostic script: /bin/sh -c as root, 5 s.
json::Value diagnostic_shell_body(std::string_view script);
// The script's lines not on stderr, each with a newline; none when the run
// failed.
asio::awaitable<std::optional<std::string>> run_diagnostic_shell(const sandboxes::SandboxProxyClient& proxy,
                                                                 std::string_view script);
// The "Capacity" column of one df -P line.
std::optional<std::uint8_t> parse_df_use_percent(std::string_view line);
// The advice lines the failure and what the sandbox shows call for (joined
// by newlines), or none.
std::optional<std::string> builder_failure_advice(std::string_view failure_text,
                                                  const std::optional<std::string>& kernel_log,
                                                  const std::optional<std::string>& disk_usage,
                                                  const BuilderFailureSignals& signals);
// The failure unchanged, or with the advice as its hint. Never fails itself.
asio::awaitable<SdkError> diagnose_builder_failure(const sandboxes::SandboxProxyClient& proxy,
                                                   SdkError failure,
                                                   const BuilderFailureSignals& signals);

}  // namespace corvinthal::images
