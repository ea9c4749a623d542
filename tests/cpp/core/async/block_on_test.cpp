// Blocking on the runtime with an interrupt check: a check that says "go
// on" changes nothing; one that says "stop" cancels the task and returns as
// soon as the task has ended. The task runs on the waiting thread, and comes
// back there from the pools.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

TEST(BlockOnInterruptible, APeriodTooLongForTheClockNeverComesRound) {
  // Added to the clock unchecked, each of these wrapped into a check due at
  // once, which stopped the task. Both waits: the thread's own loop, and the
  // runtime's, taken when that loop is busy with a call already.
  constexpr std::chrono::milliseconds kPeriods[] = {
      std::chrono::milliseconds::max(),
      std::chrono::milliseconds(9'300'000'000'000),  // 295 years: its nanoseconds overflow
      std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 1'000'000),  // fits, its sum does not
  };
  for (const auto period : kPeriods) {
    for (const bool nested : {false, true}) {
      int checks = 0;
      const auto call = [&] {
        return runtime::block_on_interruptible(sleep_then(std::make_shared<Seen>(), 20ms, 7), period, [&] {
          ++checks;
          return true;
        });
      };
      std::optional<int> r;
      if (nested) {
        auto outer = [&]() -> asio::awaitable<void> {
          r = call();
          co_return;
        };
        runtime::block_on(outer());
      } else {
        r = call();
      }
      EXPECT_EQ(r, std::optional<int>(7)) << period.count() << (nested ? " on the runtime" : " on the thread's loop");
      EXPECT_EQ(checks, 0) << period.count();
    }
  }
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

// A task stopped while its blocking work runs ends at once; the work runs
// on to its end with what it owns, and its result is dropped on the pool,
// with nothing of the ended task's frame left to touch.
TEST(RunBlocking, AStoppedTaskEndsAtOnceAndItsWorkFinishesOnWhatItOwns) {
  struct Gate {
    std::atomic<bool> started{false}, open{false}, done{false};
  };
  auto gate = std::make_shared<Gate>();
  auto held = std::make_shared<std::string>(4096, 'x');
  std::weak_ptr<std::string> watch = held;
  auto task = [](std::shared_ptr<Gate> g, std::shared_ptr<std::string> h) -> asio::awaitable<std::size_t> {
    auto work = [g, h = std::move(h)] {
      g->started = true;
      while (!g->open) std::this_thread::sleep_for(1ms);
      g->done = true;
      return h->size();
    };
    co_return co_await runtime::run_blocking(std::move(work));
  };
  auto r = runtime::block_on_interruptible(task(gate, std::move(held)), 2ms, [&] { return gate->started.load(); });
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(gate->done) << "the task waited for its work";
  EXPECT_FALSE(watch.expired()) << "the work owns what it reads";
  gate->open = true;
  for (int i = 0; i < 2000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gate->done);
  EXPECT_TRUE(watch.expired()) << "the work and its result end with it";

  // Results without a default, void work and exceptions cross as before.
  auto shapes = []() -> asio::awaitable<int> {
    struct NoDefault {
      explicit NoDefault(int v) : value(v) {}
      int value;
    };
    auto make = [] { return NoDefault(4); };
    NoDefault made = co_await runtime::run_blocking(std::move(make));
    auto nothing = [] {};
    co_await runtime::run_blocking(std::move(nothing));
    auto throws = []() -> int { throw std::runtime_error("broken"); };
    try {
      co_await runtime::run_blocking(std::move(throws));
    } catch (const std::runtime_error&) {
      co_return made.value;
    }
    co_return 0;
  };
  EXPECT_EQ(runtime::block_on(shapes()), 4);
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
