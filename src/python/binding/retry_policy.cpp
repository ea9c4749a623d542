/*
 * Tracks one call's retries: the time elapsed since construction feeds the SDK's retry state,
 * which chooses each next delay.
 */
#include "python/binding/retry_policy.hpp"

namespace corvinthal::py {

RetryLoop::RetryLoop(std::uint64_t max_attempts, bool retry_gateway_errors) : start_(Clock::now()) {
  state_.max_attempts = max_attempts;
  state_.retry_gateway_errors = retry_gateway_errors;
}

retry::Duration RetryLoop::elapsed() const {
  const auto d = Clock::now() - start_;
  // A negative difference is clamped to zero, so the retry state never sees negative elapsed time.
  return d < Clock::duration::zero() ? retry::Duration::zero()
                                     : std::chrono::duration_cast<retry::Duration>(d);
}

std::optional<retry::Duration> RetryLoop::after_failure(const SdkError& e) {
  return state_.next_delay(e, elapsed());
}

bool RetryLoop::window_closed(const SdkError& e) const {
  return elapsed() >= retry::kTransientBudget && retry::is_retryable_error(e);
}

}  // namespace corvinthal::py
