#pragma once
// Retries: the decision (which failures are tried again and after what
// delay, pure functions with the elapsed time passed in), the policy value a
// caller hands over, and the one coroutine loop that runs attempts under it.
// The loop never writes anything itself: a caller that owes the user a
// notice (the binding's blocking driver) says so through its on-retry hook.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/error.hpp"

namespace corvinthal::retry {

namespace asio = boost::asio;

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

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
  Duration transient_window = kTransientBudget;

  // The delay before the next attempt, or nullopt to give up. `elapsed` is
  // the time since the operation's first attempt started.
  std::optional<Duration> next_delay(const SdkError& e, Duration elapsed);

  std::uint64_t retry_count() const noexcept { return gateway_attempts + transient_retries; }
};

// "Retrying {label} after {delay:.2f} seconds. Retry count: {n}. Retryable
// exception: {display}\n"
std::string retry_notice(std::string_view label, Duration delay, std::uint64_t retry_count,
                         const SdkError& e);

// The notice labels of the client families.
inline constexpr std::string_view kSandboxApiLabel = "corvinthal sandbox API request";
inline constexpr std::string_view kSandboxProxyLabel = "corvinthal sandbox proxy request";
inline constexpr std::string_view kPlatformApiLabel = "corvinthal platform API request";
inline constexpr std::string_view kDocumentAiLabel = "corvinthal Document AI request";
inline constexpr std::string_view kArtifactStorageLabel = "artifact storage request";

// -- the policy and the loop ----------------------------------------------------

// Waits `delay` before the next attempt. The default sleeps on a timer of the
// awaiting coroutine's executor, so a cancelled task stops waiting at once.
using Backoff = std::function<asio::awaitable<void>(Duration delay)>;
// The instant source the transient window is measured with.
using ClockSource = std::function<Clock::time_point()>;

asio::awaitable<void> sleep_on_timer(Duration delay);

// What a caller retries with. `max_attempts` bounds the retries of gateway
// failures (502, 503, 504, a failed event stream) and counts only when
// `retry_gateway_errors` is set; transient failures are retried within
// `transient_window` whatever it says. `label` names the client family in
// notices. `backoff` and `clock` are for tests (no real sleeping) and default
// to a runtime timer and the steady clock.
struct RetryPolicy {
  std::uint64_t max_attempts = 0;
  bool retry_gateway_errors = false;
  Duration transient_window = kTransientBudget;
  std::string_view label;
  Backoff backoff;
  ClockSource clock;

  static RetryPolicy gateway(std::uint64_t max_attempts, std::string_view label = {}) {
    RetryPolicy p;
    p.max_attempts = max_attempts;
    p.retry_gateway_errors = true;
    p.label = label;
    return p;
  }
  static RetryPolicy transient_only(std::string_view label = {}) {
    RetryPolicy p;
    p.label = label;
    return p;
  }
};

// What the on-retry hook learns before each back-off: enough to write the
// notice (retry_notice(label, delay, retry_count, error)).
struct RetryEvent {
  std::string_view label;
  Duration delay;
  std::uint64_t retry_count;
  const SdkError& error;
};

// The hook of callers that owe nobody a notice.
struct Silent {
  void operator()(const RetryEvent&) const noexcept {}
};

template <class A>
using AttemptResult = typename std::invoke_result_t<A&>::value_type;

// Runs `attempt` (returning a fresh asio::awaitable<SdkResult<T>> per call,
// built from fresh copies of the call's input) until it succeeds or the
// decision gives up, and yields its last outcome. The transient window is
// measured from the first attempt's start; a back-off that ends past it
// ends the call with the failure that asked for it.
template <class Attempt, class OnRetry = Silent>
asio::awaitable<AttemptResult<Attempt>> run_with_retry(RetryPolicy policy, Attempt attempt,
                                                       OnRetry on_retry = {}) {
  const auto now = [&] { return policy.clock ? policy.clock() : Clock::now(); };
  const Clock::time_point start = now();
  const auto elapsed = [&] {
    const auto d = now() - start;
    return d < Clock::duration::zero() ? Duration::zero()
                                       : std::chrono::duration_cast<Duration>(d);
  };
  RetryState state{0, 0, policy.max_attempts, policy.retry_gateway_errors, policy.transient_window};
  for (;;) {
    AttemptResult<Attempt> r = co_await attempt();
    if (r.ok()) co_return r;
    const std::optional<Duration> delay = state.next_delay(r.error(), elapsed());
    if (!delay) co_return r;
    on_retry(RetryEvent{policy.label, *delay, state.retry_count(), r.error()});
    if (policy.backoff)
      co_await policy.backoff(*delay);
    else
      co_await sleep_on_timer(*delay);
    if (elapsed() >= policy.transient_window && is_retryable_error(r.error())) co_return r;
  }
}

}  // namespace corvinthal::retry
