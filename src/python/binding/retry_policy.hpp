#pragma once
// The per-method retry settings and the bookkeeping that both drivers (the
// blocking one and the awaitable one) share around the retry decision.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "python/binding/failure.hpp"
#include "sdk/core/http/retry.hpp"

namespace corvinthal::py {

// What a method declares. `max_attempts` bounds the retries of gateway
// failures (502, 503, 504, a failed event stream); transient failures are
// retried within the 30-second window whatever it says. A single call runs
// without a driver: one attempt, and the blocking form keeps the
// interpreter lock while it waits.
struct RetrySettings {
  std::uint64_t max_attempts = 0;
  bool retry_gateway_errors = false;
  bool single_call = false;

  static constexpr RetrySettings gateway(std::uint64_t max_attempts) {
    return {max_attempts, true, false};
  }
  static constexpr RetrySettings transient_only() { return {0, false, false}; }
  static constexpr RetrySettings once() { return {0, false, true}; }
};

// What the blocking driver runs with: the method's settings plus its
// class's notice label and exception mapping.
struct RetryPolicy {
  std::uint64_t max_attempts = 0;
  bool retry_gateway_errors = false;
  std::string_view label;
  const ExceptionMapper* map_error = nullptr;
};

// One call's retry bookkeeping: the start instant (read at construction)
// and the RetryState of the decision.
class RetryLoop {
 public:
  using Clock = std::chrono::steady_clock;

  RetryLoop(std::uint64_t max_attempts, bool retry_gateway_errors);

  // After a failed attempt: the delay before the next one, or nullopt to
  // give up with `e`.
  std::optional<retry::Duration> after_failure(const SdkError& e);
  // After the back-off sleep: true when the window for transient failures
  // has closed on `e`, so the call ends with it and no attempt follows.
  bool window_closed(const SdkError& e) const;
  // Retries granted so far (both counters), for the notice.
  std::uint64_t retry_count() const noexcept { return state_.retry_count(); }

 private:
  retry::Duration elapsed() const;

  Clock::time_point start_;
  retry::RetryState state_;
};

}  // namespace corvinthal::py
