#pragma once
// The retry decision: which failures are tried again and after what delay.
// Pure functions of their inputs (the elapsed time is passed in), consulted by
// the blocking and awaitable drivers of the binding layer after each failed
// attempt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::retry {

using Duration = std::chrono::nanoseconds;

// No connection established, or a 5xx whose JSON body names one of the
// transient codes ("SANDBOX_NOT_READY", "SANDBOX_UNREACHABLE",
// "SANDBOX_UPSTREAM_ERROR", "AUTH_SERVICE_UNAVAILABLE"). Timeouts never are.
bool is_retryable_error(const SdkError& e);

// A 502/503/504 status or an event-stream failure.
bool is_gateway_error(const SdkError& e);

// 0.1 s * 2^min(n, 31), capped at `cap_secs`, times 0.75.
Duration backoff_delay(std::uint64_t n, std::uint64_t cap_secs);

inline constexpr Duration kTransientBudget = std::chrono::seconds(30);

struct RetryState {
  std::uint64_t gateway_attempts = 0;
  std::uint64_t transient_retries = 0;
  std::uint64_t max_attempts = 0;
  bool retry_gateway_errors = false;

  // The delay before the next attempt, or nullopt to give up. `elapsed` is
  // the time since the operation's first attempt started.
  std::optional<Duration> next_delay(const SdkError& e, Duration elapsed);

  std::uint64_t retry_count() const noexcept { return gateway_attempts + transient_retries; }
};

// "Retrying {label} after {delay:.2f} seconds. Retry count: {n}. Retryable
// exception: {display}\n"
std::string retry_notice(std::string_view label, Duration delay, std::uint64_t retry_count,
                         const SdkError& e);

// Writes the notice to standard error in one write under a process-wide lock
// (shared with other writers of whole lines to standard error).
void write_retry_notice(std::string_view label, Duration delay, std::uint64_t retry_count,
                        const SdkError& e);

// Writes `text` to file descriptor 2 in one locked write (restarted on EINTR
// and short writes).
void write_stderr_locked(std::string_view text);

// The notice labels of the client families.
inline constexpr std::string_view kSandboxApiLabel = "corvinthal sandbox API request";
inline constexpr std::string_view kSandboxProxyLabel = "corvinthal sandbox proxy request";
inline constexpr std::string_view kPlatformApiLabel = "corvinthal platform API request";
inline constexpr std::string_view kDocumentAiLabel = "corvinthal Document AI request";
inline constexpr std::string_view kArtifactStorageLabel = "artifact storage request";

}  // namespace corvinthal::retry
