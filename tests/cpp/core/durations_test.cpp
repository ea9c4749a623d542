// Durations and deadlines at the ends of their range: counts whose product
// with the unit overflows saturate, the largest that fits converts exactly.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "sdk/core/durations.hpp"

namespace corvinthal {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Millis = std::chrono::duration<std::uint64_t, std::milli>;
using Point = std::chrono::steady_clock::time_point;
// kMax is about 9.22e18. So kMax / 1'000'000 = 9'223'372'036'854 is the largest whole millisecond
// count whose nanoseconds fit in int64.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Both integer and floating counts are covered. Any count whose nanoseconds pass the int64 range
// clamps to kMax or kMin: 9.3e12 ms is past 9.22e12, and 2^64 s and infinity are past it as
// floats. Counts that fit convert exactly, such as -1 ms giving -1'000'000 ns and 1.5 s giving
// 1'500'000'000 ns.
TEST(SaturatingDurationCast, ToNanoseconds) {
  struct Case {
    const char* what;
    nanoseconds got;
    std::int64_t expected;
  } cases[] = {
      {"zero", saturating_duration_cast<nanoseconds>(milliseconds(0)), 0},
      {"the largest whole ms that fits", saturating_duration_cast<nanoseconds>(milliseconds(kMax / 1'000'000)),
       kMax / 1'000'000 * 1'000'000},
      {"one ms more", saturating_duration_cast<nanoseconds>(milliseconds(kMax / 1'000'000 + 1)), kMax},
      {"9.3e12 ms", saturating_duration_cast<nanoseconds>(milliseconds(9'300'000'000'000)), kMax},
      {"ms max", saturating_duration_cast<nanoseconds>(milliseconds::max()), kMax},
      {"ms min", saturating_duration_cast<nanoseconds>(milliseconds::min()), kMin},
      {"-1 ms", saturating_duration_cast<nanoseconds>(milliseconds(-1)), -1'000'000},
      {"unsigned ms max", saturating_duration_cast<nanoseconds>(Millis::max()), kMax},
      {"seconds max", saturating_duration_cast<nanoseconds>(seconds::max()), kMax},
      {"ns max", saturating_duration_cast<nanoseconds>(nanoseconds::max()), kMax},
      {"1.5 s as a float", saturating_duration_cast<nanoseconds>(std::chrono::duration<double>(1.5)), 1'500'000'000},
      {"2^64 s as a float", saturating_duration_cast<nanoseconds>(std::chrono::duration<double>(18446744073709551616.0)),
       kMax},
      {"-1e300 s as a float", saturating_duration_cast<nanoseconds>(std::chrono::duration<double>(-1e300)), kMin},
      {"infinity", saturating_duration_cast<nanoseconds>(
                       std::chrono::duration<double>(std::numeric_limits<double>::infinity())), kMax},
  };
  // Each failure is labelled with its case name.
  for (const auto& c : cases) EXPECT_EQ(c.got.count(), c.expected) << c.what;
}

TEST(SaturatingDurationCast, ToCoarserAndSignedUnits) {
  // Coarser units truncate toward zero and cannot overflow, except from an
  // unsigned count past the signed range.
  EXPECT_EQ(saturating_duration_cast<milliseconds>(nanoseconds::max()).count(), kMax / 1'000'000);
  // -1'999'999 ns truncates toward zero to -1 ms, not to the -2 that flooring would give.
  EXPECT_EQ(saturating_duration_cast<milliseconds>(nanoseconds(-1'999'999)).count(), -1);
  EXPECT_EQ(saturating_duration_cast<milliseconds>(Millis::max()), milliseconds::max());
  // An unsigned count equal to kMax fits exactly in milliseconds::max. Only counts above it, as on
  // the line before, clamp.
  EXPECT_EQ(saturating_duration_cast<milliseconds>(Millis(static_cast<std::uint64_t>(kMax))), milliseconds::max());
  EXPECT_EQ(saturating_duration_cast<milliseconds>(Millis(12)), milliseconds(12));
  // seconds::max times 1000 overflows, so it clamps. kMax / 1000 seconds, on the next line, still
  // fits exactly.
  EXPECT_EQ(saturating_duration_cast<milliseconds>(seconds::max()), milliseconds::max());
  EXPECT_EQ(saturating_duration_cast<milliseconds>(seconds(kMax / 1000)).count(), kMax / 1000 * 1000);
}

// Adding a duration to a time point clamps to Point::max or Point::min instead of wrapping.
// Example: -1 + kMax = kMax - 1 fits, but -1 + kMin overflows and gives Point::min. The sum kMax -
// 5 + 5 lands exactly on Point::max.
TEST(SaturatingAdd, StopsAtTheEndsOfTheClock) {
  const auto at = [](std::int64_t ns) { return Point(nanoseconds(ns)); };
  struct Case {
    const char* what;
    Point got;
    Point expected;
  } cases[] = {
      {"nothing added", saturating_add(at(5), nanoseconds(0)), at(5)},
      {"an ordinary sum", saturating_add(at(5), milliseconds(2)), at(2'000'005)},
      {"reaching the end exactly", saturating_add(at(kMax - 5), nanoseconds(5)), Point::max()},
      {"one past the end", saturating_add(at(kMax - 5), nanoseconds(6)), Point::max()},
      {"ns max from zero", saturating_add(at(0), nanoseconds::max()), Point::max()},
      {"ns max from one", saturating_add(at(1), nanoseconds::max()), Point::max()},
      {"ns max from before the epoch", saturating_add(at(-1), nanoseconds::max()), at(kMax - 1)},
      {"ms whose ns overflow", saturating_add(at(1000), milliseconds(9'300'000'000'000)), Point::max()},
      {"unsigned ms max", saturating_add(at(1000), Millis::max()), Point::max()},
      {"ms max from the end", saturating_add(Point::max(), milliseconds::max()), Point::max()},
      {"back by ns min", saturating_add(at(1), nanoseconds::min()), at(kMin + 1)},
      {"back past the start", saturating_add(at(-1), nanoseconds::min()), Point::min()},
      {"back by ms min", saturating_add(at(0), milliseconds::min()), Point::min()},
      {"back by one ms", saturating_add(at(100), milliseconds(-1)), at(100 - 1'000'000)},
  };
  // Compare raw counts so that a failure prints numbers.
  for (const auto& c : cases)
    EXPECT_EQ(c.got.time_since_epoch().count(), c.expected.time_since_epoch().count()) << c.what;
}

// deadline_after(0) falls between two readings of now(). Spans whose sum with now overflows, in
// any unit or signedness, give Point::max.
TEST(DeadlineAfter, ASpanTooLongForTheClockNeverComes) {
  const Point before = std::chrono::steady_clock::now();
  const Point now = deadline_after(milliseconds(0));
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());
  EXPECT_EQ(deadline_after(milliseconds(9'300'000'000'000)), Point::max());
  EXPECT_EQ(deadline_after(milliseconds::max()), Point::max());
  EXPECT_EQ(deadline_after(Millis::max()), Point::max());
  EXPECT_EQ(deadline_after(nanoseconds::max()), Point::max());
  EXPECT_GT(deadline_after(seconds(1)), before);
}

}  // namespace
}  // namespace corvinthal
