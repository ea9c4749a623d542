/*
 * Implements the pieces of the ingest retry rule: which errors may be retried, the growing delay
 * between attempts, and a default sleep and jitter that tests can replace.
 */
#include "sdk/artifact_storage/ingest/ingest_retry.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvinthal::artifact_storage::ingest {

bool is_ingest_retryable(const SdkError& e) {
  switch (e.variant()) {
    case SdkError::Variant::Http:
    case SdkError::Variant::Middleware:
      return true;
    case SdkError::Variant::Status: {
      const auto status = *e.http_status();
      // 429 and every 5xx status retry; any other status, 4xx included, ends the request.
      return status == 429 || (status >= 500 && status <= 599);
    }
    default:
      return false;
  }
}

std::optional<std::chrono::milliseconds> IngestRetryState::next_wait(bool retryable, std::uint8_t jitter) {
  // Three retries after the first try allow four attempts; once retries_ reaches 3, even a
  // retryable error gets nullopt.
  if (!retryable || retries_ >= kIngestMaxRetries) return std::nullopt;
  ++retries_;
  const auto wait = delay_ + std::chrono::milliseconds(jitter);
  // The base delays run 250, 1000 and 4000 ms; the cap would hold any further wait at 4000.
  delay_ = std::min(delay_ * 4, std::chrono::milliseconds(4000));
  return wait;
}

asio::awaitable<void> IngestRetryWaits::wait(std::chrono::milliseconds d) const {
  if (sleep) {
    co_await sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::uint8_t IngestRetryWaits::draw_jitter() const {
  if (jitter) return jitter();
  // One generator per thread, seeded once; its low byte gives jitter of 0 to 255 ms.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint8_t>(gen() & 0xff);
}

}  // namespace corvinthal::artifact_storage::ingest
