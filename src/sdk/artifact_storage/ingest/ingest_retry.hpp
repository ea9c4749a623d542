#pragma once
// The retry rule of every ingest request: up to four tries, after waits of
// 250 ms, 1 s and 4 s, each lengthened by 0 to 255 ms of jitter. Transport
// failures and 429 or 5xx answers are tried again; anything else ends the
// request at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace asio = boost::asio;

inline constexpr int kIngestMaxRetries = 3;

// SdkError::Http (timeouts included), SdkError::Middleware, or a status of
// 429 or 500 to 599.
bool is_ingest_retryable(const SdkError& e);

// The decision between attempts, apart from the waiting: testable alone.
class IngestRetryState {
 public:
  // The wait before the next attempt (the current delay plus `jitter`
  // milliseconds), or nullopt to give the error back. The delay then grows
  // fourfold, to at most 4 s.
  std::optional<std::chrono::milliseconds> next_wait(const SdkError& e, std::uint8_t jitter) {
    return next_wait(is_ingest_retryable(e), jitter);
  }
  // The same for a failure that the caller judged (`retryable`) itself.
  std::optional<std::chrono::milliseconds> next_wait(bool retryable, std::uint8_t jitter);
  int retries() const noexcept { return retries_; }

 private:
  std::chrono::milliseconds delay_{250};
  int retries_ = 0;
};

// How an ingest request waits between attempts. The defaults sleep on a
// runtime timer and draw a random byte from a thread-local generator; tests
// put in a clock of their own.
struct IngestRetryWaits {
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<std::uint8_t()> jitter;

  asio::awaitable<void> wait(std::chrono::milliseconds d) const;
  std::uint8_t draw_jitter() const;
};

// Runs `attempt` (a callable returning asio::awaitable<SdkResult<T>> that
// builds and sends a fresh request each time) under the ingest retry rule;
// `retryable` says which failures are tried again.
template <class Attempt, class Retryable = bool (*)(const SdkError&)>
auto with_ingest_retries(const IngestRetryWaits& waits, Attempt attempt, Retryable retryable = &is_ingest_retryable)
    -> std::invoke_result_t<Attempt&> {
  IngestRetryState state;
  for (;;) {
    auto result = co_await attempt();
    if (result.ok()) co_return result;
    auto wait = state.next_wait(retryable(result.error()), waits.draw_jitter());
    if (!wait) co_return result;
    co_await waits.wait(*wait);
  }
}

}  // namespace corvinthal::artifact_storage::ingest
