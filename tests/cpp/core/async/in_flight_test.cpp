// Bounded sets of operations in flight: the bound, outcomes in finishing
// order, and the first failure cancelling the rest.

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "sdk/core/async/in_flight.hpp"

namespace corvinthal {
namespace {

using namespace std::chrono_literals;

// Counters shared by every sleeper through one shared_ptr. They are atomics because the test
// thread reads them while sleepers update them. `most` keeps the highest value `running` has
// reached.
struct Probe {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
};

// Sleeps `d`, then yields `value` (or fails when value < 0), counting how
// many run at once and whether it was cancelled.
asio::awaitable<SdkResult<int>> sleeper(std::shared_ptr<Probe> p, std::chrono::milliseconds d, int value) {
  // A compare-and-swap loop raises `most` to `now`. On a failed swap, compare_exchange_weak
  // reloads `seen`, so the loop stops once the swap succeeds or `most` is already at least `now`.
  // Example: with most 2 and now 3 it stores 3; if another sleeper stored 4 first, `seen` becomes
  // 4 and the loop ends.
  const int now = ++p->running;
  for (int seen = p->most; now > seen && !p->most.compare_exchange_weak(seen, now);) {
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // When the wait is cancelled it throws. The catch counts the cancellation and rethrows, so the
  // set still sees the coroutine end by exception.
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
    --p->running;
    ++p->cancelled;
    throw;
  }
  --p->running;
  ++p->finished;
  // A failing sleeper has already counted itself as finished, not cancelled.
  if (value < 0) co_return fail(SdkError::status(503, "broken"));
  co_return value;
}

// Ten sleepers run with a bound of 3. Their delays of i % 3 * 5 ms (5, 10, 0, 5, ...) make them
// finish out of start order. The sum 1 + ... + 10 = 55 shows that make_room and drain hand each
// value to `add` exactly once.
TEST(InFlightSet, KeepsTheBoundAndGivesEveryValue) {
  auto probe = std::make_shared<Probe>();
  auto result = runtime::block_on([](std::shared_ptr<Probe> p) -> asio::awaitable<std::pair<SdkResult<void>, int>> {
    InFlightSet<int> set(3);
    int sum = 0;
    auto add = [&](int v) { sum += v; };
    for (int i = 1; i <= 10; ++i) {
      auto room = co_await set.make_room(add);
      // If make_room fails, the loop stops and returns that error with the partial sum.
      if (!room) co_return std::make_pair(std::move(room), sum);
      set.start(sleeper(p, std::chrono::milliseconds(i % 3 * 5), i));
    }
    auto done = co_await set.drain(add);
    co_return std::make_pair(std::move(done), sum);
  }(probe));
  ASSERT_TRUE(result.first.ok());
  EXPECT_EQ(result.second, 55);
  EXPECT_LE(probe->most.load(), 3);
  EXPECT_EQ(probe->finished.load(), 10);
}

// The 10 ms sleeper fails well before the two 60 s ones. Drain must return its 503 without waiting
// out the others, and those two must end cancelled.
TEST(InFlightSet, FirstFailureCancelsTheRest) {
  auto probe = std::make_shared<Probe>();
  auto result = runtime::block_on([](std::shared_ptr<Probe> p) -> asio::awaitable<SdkResult<void>> {
    InFlightSet<int> set(4);
    set.start(sleeper(p, 60s, 1));
    set.start(sleeper(p, 10ms, -1));
    set.start(sleeper(p, 60s, 3));
    co_return co_await set.drain([](int) {});
  }(probe));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().http_status(), 503);
  // The cancellations reach the others on their own strands.
  for (int i = 0; i < 200 && probe->cancelled.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probe->cancelled.load(), 2);
  EXPECT_EQ(probe->finished.load(), 1);
}

// The set is destroyed at co_return while a 60 s task still runs. Its destruction must cancel that
// task. The inner lambda turns the SdkResult<int> into SdkResult<void>.
TEST(InFlightSet, DroppingTheSetCancelsWhatRuns) {
  auto probe = std::make_shared<Probe>();
  runtime::block_on([](std::shared_ptr<Probe> p) -> asio::awaitable<void> {
    InFlightSet<void> set(2);
    set.start([](std::shared_ptr<Probe> p) -> asio::awaitable<SdkResult<void>> {
      auto r = co_await sleeper(p, 60s, 1);
      if (!r) co_return fail(std::move(r).error());
      co_return SdkResult<void>{};
    }(p));
    co_return;
  }(probe));
  for (int i = 0; i < 200 && probe->cancelled.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probe->cancelled.load(), 1);
}

}  // namespace
}  // namespace corvinthal
