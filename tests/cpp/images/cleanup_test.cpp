// A cleanup after its task was cancelled: it still runs, but no longer than
// its limit.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "sdk/core/async/runtime.hpp"
#include "sdk/images/cleanup.hpp"
#include "sdk/images/process_follow.hpp"

namespace corvinthal::images {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> slow_answer(std::chrono::milliseconds length) {
  co_await pause_for(length);
  co_return 7;
}

struct Ran {
  bool cancelled = false;
  bool cleaned = false;
  std::optional<int> answer;
};

// Waits until cancelled, then cleans up.
asio::awaitable<int> cancelled_then_cleanup(Ran& ran, std::chrono::milliseconds work,
                                            std::chrono::milliseconds limit) {
  try {
    co_await pause_for(std::chrono::hours(1));
  } catch (const boost::system::system_error&) {
    ran.cancelled = true;
  }
  co_await shield_from_cancellation();
  ran.answer = co_await within(limit, slow_answer(work));
  ran.cleaned = true;
  co_return 0;
}

TEST(Cleanup, RunsAfterACancellationWithinItsLimit) {
  struct Case {
    std::chrono::milliseconds work, limit;
    std::optional<int> answer;
  };
  // Spans too long for the clock never end: neither the limit (it would
  // pass at once) nor the work (it would end at once).
  constexpr auto kForever = std::chrono::milliseconds::max();
  for (const Case& c : {Case{0ms, 10s, 7}, Case{5ms, 10s, 7}, Case{std::chrono::hours(1), 20ms, std::nullopt},
                        Case{5ms, kForever, 7}, Case{kForever, 20ms, std::nullopt}}) {
    Ran ran;
    auto ended = runtime::block_on_interruptible(cancelled_then_cleanup(ran, c.work, c.limit), 5ms,
                                                 [] { return true; });
    EXPECT_FALSE(ended);
    EXPECT_TRUE(ran.cancelled);
    EXPECT_TRUE(ran.cleaned);
    EXPECT_EQ(ran.answer, c.answer) << c.work.count();
  }
}

}  // namespace
}  // namespace corvinthal::images
