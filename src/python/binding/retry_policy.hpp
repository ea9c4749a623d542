#pragma once
// What a method declares about retries, turned into the SDK's retry policy
// by the drivers (blocking.hpp, awaitable.hpp).

#include <cstdint>
#include <string_view>

#include "sdk/core/http/retry.hpp"

namespace corvinthal::py {

// `max_attempts` bounds the retries of gateway failures (502, 503, 504, a
// failed event stream); transient failures are retried within the 30-second
// window whatever it says. A single call runs without the loop: one attempt,
// and the blocking form keeps the interpreter lock while it waits.
struct RetrySettings {
  std::uint64_t max_attempts = 0;
  bool retry_gateway_errors = false;
  bool single_call = false;

  static constexpr RetrySettings gateway(std::uint64_t max_attempts) {
    return {max_attempts, true, false};
  }
  static constexpr RetrySettings transient_only() { return {0, false, false}; }
  static constexpr RetrySettings once() { return {0, false, true}; }

  // The SDK policy for a class whose notices carry `label`.
  retry::RetryPolicy policy(std::string_view label = {}) const {
    retry::RetryPolicy p;
    p.max_attempts = max_attempts;
    p.retry_gateway_errors = retry_gateway_errors;
    p.label = label;
    return p;
  }
};

}  // namespace corvinthal::py
