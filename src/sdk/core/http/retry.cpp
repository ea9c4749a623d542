/*
 * Decides whether a failed attempt is tried again and how long to wait first. A failure where no
 * connection was made, or a 5xx answer naming a transient code, is retried while its time window
 * lasts. Gateway statuses and event-stream failures are retried up to a count, only when that is
 * enabled. RetryState keeps the counters for one operation across its attempts. The loop in the
 * header calls next_delay after each failure and then sleeps with sleep_on_timer, unless the
 * policy supplies its own backoff.
 */
#include "sdk/core/http/retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "sdk/core/http/retry_body.hpp"

namespace corvinthal::retry {

namespace {

// These codes are compared exactly, including case, with the code read from the body text of the
// error.
constexpr std::array<std::string_view, 4> kTransientCodes = {
    "SANDBOX_NOT_READY",
    "SANDBOX_UNREACHABLE",
    "SANDBOX_UPSTREAM_ERROR",
    "AUTH_SERVICE_UNAVAILABLE",
};

constexpr std::uint64_t kTransientCapSecs = 5;
constexpr std::uint64_t kGatewayCapSecs = 15;

}  // namespace

bool is_retryable_error(const SdkError& e) {
  // A timeout is never retried, even when no connection was made.
  if (const HttpError* h = e.http_error()) return !h->timeout && h->no_connection;
  if (e.variant() == SdkError::Variant::Status) {
    const auto status = *e.http_status();
    if (status < 500 || status > 599) return false;
    // The message holds the body text. A 5xx without one of these codes is not transient, but it
    // may still count as a gateway failure.
    auto code = read_error_body_code(e.message());
    if (!code) return false;
    return std::find(kTransientCodes.begin(), kTransientCodes.end(), *code) != kTransientCodes.end();
  }
  return false;
}

bool is_gateway_error(const SdkError& e) {
  if (e.variant() == SdkError::Variant::EventSource) return true;
  if (e.variant() == SdkError::Variant::Status) {
    const auto s = *e.http_status();
    return s == 502 || s == 503 || s == 504;
  }
  return false;
}

Duration backoff_delay(std::uint64_t n, std::uint64_t cap_secs) {
  const std::uint64_t k = std::min<std::uint64_t>(n, 31);
  // 0.1 s << 31 is about 6.8 years in nanoseconds: still far inside 64 bits.
  const std::uint64_t d = std::min<std::uint64_t>(100'000'000ULL << k, cap_secs * 1'000'000'000ULL);
  // Three quarters, rounded to the nearest nanosecond.
  return Duration(static_cast<std::int64_t>((d * 3 + 2) / 4));
}

std::optional<Duration> RetryState::next_delay(const SdkError& e, Duration elapsed) {
  // Transient failures are checked first, so a 503 carrying a transient code uses up the time
  // window and not the gateway count.
  if (is_retryable_error(e)) {
    if (elapsed >= transient_window) return std::nullopt;
    ++transient_retries;
    // The first delay uses n=1, which is 150 ms. The delay is clipped to the time left in the
    // window; for example, at 29.9 s elapsed it is at most 0.1 s.
    return std::min(backoff_delay(transient_retries, kTransientCapSecs), transient_window - elapsed);
  }
  if (is_gateway_error(e) && retry_gateway_errors) {
    // With max_attempts at 0, gateway failures are never retried.
    if (gateway_attempts >= max_attempts) return std::nullopt;
    ++gateway_attempts;
    return backoff_delay(gateway_attempts, kGatewayCapSecs);
  }
  return std::nullopt;
}

std::string retry_notice(std::string_view label, Duration delay, std::uint64_t retry_count,
                         const SdkError& e) {
  const double secs = std::chrono::duration<double>(delay).count();
  return fmt::format("Retrying {} after {:.2f} seconds. Retry count: {}. Retryable exception: {}\n",
                     label, secs, retry_count, e.display());
}

asio::awaitable<void> sleep_on_timer(Duration delay) {
  // The timer runs on the awaiting coroutine's executor. With use_awaitable, an aborted wait
  // surfaces as an exception.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace corvinthal::retry
