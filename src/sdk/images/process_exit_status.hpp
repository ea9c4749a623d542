#pragma once
// Whether a process in a builder sandbox still runs, and how it ended,
// read through the sandbox proxy with a budget of failed reads that the
// caller shares across its own attempts.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/sandboxes/process_records.hpp"
#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::images {

// More failed reads than this, counted across the caller's attempts, end
// the read.
inline constexpr std::uint32_t kProcessReadFailureLimit = 9;

struct ProcessExitStatus {
  bool running = false;
  std::int64_t exit_code = 0;  // a signal as its negative
  bool oom_killed = false;
  bool operator==(const ProcessExitStatus&) const = default;
};

ProcessExitStatus process_exit_status(const sandboxes::ProcessInfo& info);

// GET "/api/v1/processes/{pid}". Each failure adds 1 to `failures`; while
// it stays at or below the limit the read is repeated after `retry_pause`,
// beyond it the last error is returned. Success leaves the count alone.
boost::asio::awaitable<SdkResult<ProcessExitStatus>> fetch_process_exit_status(
    const sandboxes::SandboxProxyClient& proxy, std::int64_t pid, std::uint32_t& failures,
    std::chrono::milliseconds retry_pause = std::chrono::seconds(1));

}  // namespace corvinthal::images
