// Blocking on the runtime with an interrupt check: a check that says "go
// on" changes nothing; one that says "stop" cancels the task and returns as
// soon as the task has ended. The task runs on the waiting thread, and comes
// back there from the pools.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "sdk/core/async/runtime.hpp"

namespace corvinthal {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Seen {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
};

asio::awaitable<int> sleep_then(std::shared_ptr<Seen> seen, std::chrono::milliseconds d, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
    seen->cancelled = true;
    throw;
  }
  seen->finished = true;
  co_return value;
}

TEST(BlockOnInterruptible, ChecksThatSayGoOnLetTheTaskFinish) {
  auto seen = std::make_shared<Seen>();
  int checks = 0;
  auto r = runtime::block_on_interruptible(sleep_then(seen, 60ms, 7), 5ms, [&] {
    ++checks;
    return false;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_GT(checks, 1);
  EXPECT_TRUE(seen->finished);
}

TEST(BlockOnInterruptible, AStopCancelsTheTaskAndWaitsForItsEnd) {
  auto seen = std::make_shared<Seen>();
  int checks = 0;
  // An hour-long wait ends only through the cancellation.
  auto r = runtime::block_on_interruptible(sleep_then(seen, 1h, 7), 5ms, [&] { return ++checks == 3; });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(seen->cancelled);
  EXPECT_FALSE(seen->finished);
}

TEST(BlockOnInterruptible, AFailureOfTheTaskIsRethrown) {
  auto fails = []() -> asio::awaitable<int> {
    co_await asio::this_coro::executor;
    throw std::runtime_error("broken");
  };
  EXPECT_THROW(runtime::block_on_interruptible(fails(), 5ms, [] { return false; }), std::runtime_error);
}

TEST(BlockOn, TheTaskRunsOnTheWaitingThreadAndComesBackThereFromAPool) {
  const auto caller = std::this_thread::get_id();
  std::thread::id before, pool, after;
  auto task = [&]() -> asio::awaitable<int> {
    before = std::this_thread::get_id();
    int v = co_await runtime::run_blocking([&pool] {
      pool = std::this_thread::get_id();
      return 5;
    });
    after = std::this_thread::get_id();
    co_return v;
  };
  EXPECT_EQ(runtime::block_on(task()), 5);
  EXPECT_EQ(before, caller);
  EXPECT_EQ(after, caller);
  EXPECT_NE(pool, caller);
  // Also from a thread of its own, and with a void task.
  std::thread([&] {
    const auto other = std::this_thread::get_id();
    auto plain = [&]() -> asio::awaitable<void> {
      after = std::this_thread::get_id();
      co_return;
    };
    runtime::block_on(plain());
    EXPECT_EQ(after, other);
  }).join();
}

TEST(BlockOnInterruptible, ACheckMayItselfBlockOnAnotherTask) {
  // As a signal handler that makes a blocking call does: the waiting thread's
  // loop is taken, so the inner task runs on the runtime.
  auto seen = std::make_shared<Seen>();
  int inner = 0;
  auto r = runtime::block_on_interruptible(sleep_then(seen, 40ms, 7), 5ms, [&] {
    inner += runtime::block_on(sleep_then(std::make_shared<Seen>(), 1ms, 1));
    return false;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_GT(inner, 0);
}

TEST(BlockOn, ThreadsMayEndRightAfterAnotherThreadCompletedTheirCall) {
  // The pool's post that completes the call may still be inside the loop's
  // wake-up when the call returns and the thread ends: the loop must stay
  // whole. Loops of ended threads serve the threads that come after.
  for (int round = 0; round < 100; ++round) {
    std::thread t([] {
      auto task = []() -> asio::awaitable<int> { co_return co_await runtime::run_blocking([] { return 1; }); };
      EXPECT_EQ(runtime::block_on(task()), 1);
    });
    t.join();
  }
}

}  // namespace
}  // namespace corvinthal
