// The size of a send buffer on a connection whose kernel counts nothing:
// what it holds drains within a quarter of the stall limit at the pace the
// store has shown, it grows at most fourfold at once up to the most, and it
// never shrinks.

#include <gtest/gtest.h>

#include <chrono>

#include "sdk/core/http/curl_driver.hpp"

namespace corvinthal::http {
namespace {

using namespace std::chrono_literals;

TEST(SendRoomTest, FollowsThePaceTheStoreHasShown) {
  constexpr std::uint64_t K = 1024;
  struct Case {
    const char* what;
    std::uint64_t room;
    std::uint64_t drained;
    std::chrono::nanoseconds elapsed;
    std::chrono::nanoseconds limit;
    std::uint64_t next;
  };
  const Case cases[] = {
      {"16 KiB/s at 60 s: 15 s of it", 64 * K, 8 * K, 500ms, 60s, 240 * K},
      {"8 KiB/s at 60 s: 120 KiB is not twice the room", 64 * K, 4 * K, 500ms, 60s, 64 * K},
      {"256 KiB/s at 2 s: twice the room exactly", 64 * K, 128 * K, 500ms, 2s, 128 * K},
      {"a fast store: four times at once", 64 * K, 1536 * K, 500ms, 60s, 256 * K},
      {"then up to the most", 1024 * K, 1536 * K, 500ms, 60s, kMostSendRoom},
      {"never past it", kMostSendRoom, 64 * 1024 * K, 500ms, 60s, kMostSendRoom},
      {"a store that took nothing", 256 * K, 0, 500ms, 60s, 256 * K},
      {"slower than the room was sized for", 1024 * K, 8 * K, 500ms, 60s, 1024 * K},
      {"no time elapsed", 64 * K, 64 * K, 0ns, 60s, 64 * K},
      {"a limit too long to count", 64 * K, 1, 1s, std::chrono::nanoseconds::max(), 256 * K},
  };
  for (const Case& c : cases)
    EXPECT_EQ(next_send_room(c.room, c.drained, c.elapsed, c.limit), c.next) << c.what;
}

}  // namespace
}  // namespace corvinthal::http
