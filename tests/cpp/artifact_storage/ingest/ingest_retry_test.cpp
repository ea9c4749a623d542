// The ingest retry rule: which failures are tried again, and the schedule
// of waits, seen through a test clock.

#include <chrono>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/artifact_storage/ingest/ingest_retry.hpp"
#include "sdk/core/async/runtime.hpp"

namespace corvinthal::artifact_storage::ingest {
namespace {

using std::chrono::milliseconds;

// Each row pairs an error with whether it is retried. The 5xx range is probed at 500, 503 and its
// top, 599, and 499 shows the 4xx side stays out. Of the 4xx statuses listed, only 429 is retried.
TEST(IngestRetry, TransportFailuresAnd429And5xxAreRetriedAndNothingElse) {
  struct Case {
    SdkError error;
    bool retried;
  } cases[] = {
      {SdkError::http(HttpError::make("connection refused")), true},
      {SdkError::middleware(HttpError::make("timed out")), true},
      {SdkError::status(429, ""), true},
      {SdkError::status(500, ""), true},
      {SdkError::status(503, ""), true},
      {SdkError::status(599, ""), true},
      {SdkError::status(404, ""), false},
      {SdkError::status(409, ""), false},
      {SdkError::status(499, ""), false},
      {SdkError::client("bad response body: error decoding response body"), false},
      {SdkError::authentication_failed("no"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ingest_retryable(c.error), c.retried) << c.error.display();
}

// next_wait counts failures in the state. The waits are 250, 1000 and 4000 ms, each plus the
// jitter argument in milliseconds: jitter 255 on the second gives 1255, and jitter 7 on the third
// gives 4007.
TEST(IngestRetry, WaitsGrowFourfoldToFourSecondsPlusJitterThenGiveUp) {
  IngestRetryState state;
  const auto e = SdkError::status(503, "busy");
  EXPECT_EQ(state.next_wait(e, 0), milliseconds(250));
  EXPECT_EQ(state.next_wait(e, 255), milliseconds(1255));
  EXPECT_EQ(state.next_wait(e, 7), milliseconds(4007));
  EXPECT_EQ(state.next_wait(e, 0), std::nullopt) << "a fourth failure ends the request";

  // A fresh state given a non-retryable error gets no wait, even on its first failure.
  IngestRetryState fresh;
  EXPECT_EQ(fresh.next_wait(SdkError::status(404, ""), 0), std::nullopt);
}

TEST(IngestRetry, LoopBuildsEachAttemptAfreshAndReturnsTheLastFailure) {
  struct Run {
    std::deque<SdkResult<int>> answers;
    std::vector<milliseconds> slept;
    int attempts = 0;
  };
  auto run = [](std::deque<SdkResult<int>> answers) {
    Run r{std::move(answers), {}, 0};
    IngestRetryWaits waits;
    // The sleep only records its length and completes at once, so no real time passes.
    waits.sleep = [&r](milliseconds d) -> asio::awaitable<void> {
      r.slept.push_back(d);
      co_return;
    };
    waits.jitter = [] { return std::uint8_t{1}; };
    auto result = runtime::block_on(with_ingest_retries(waits, [&r]() -> asio::awaitable<SdkResult<int>> {
      ++r.attempts;
      auto next = std::move(r.answers.front());
      r.answers.pop_front();
      co_return next;
    }));
    return std::make_pair(std::move(r), std::move(result));
  };

  auto busy = [] { return SdkResult<int>(fail(SdkError::status(503, "busy"))); };
  {
    auto [r, result] = run({busy(), busy(), busy(), 7});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, 7);
    // Three busy answers and then 7 give three sleeps, 250+1, 1000+1 and 4000+1 ms, and then
    // success.
    EXPECT_EQ(r.slept, (std::vector<milliseconds>{milliseconds(251), milliseconds(1001), milliseconds(4001)}));
  }
  {
    // Four busy answers use up the attempts, so the fourth 503 is returned and the trailing 7 is
    // never taken.
    auto [r, result] = run({busy(), busy(), busy(), busy(), 7});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().http_status(), 503);
    EXPECT_EQ(r.attempts, 4);
  }
  {
    // A 404 gets one attempt and no sleep.
    auto [r, result] = run({SdkResult<int>(fail(SdkError::status(404, "gone"))), 7});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(r.attempts, 1);
    EXPECT_TRUE(r.slept.empty());
  }
}

}  // namespace
}  // namespace corvinthal::artifact_storage::ingest
