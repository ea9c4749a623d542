#pragma once
// Durations and deadlines at the ends of their range. A limit, pause or
// period longer than a clock can count means "no end in practice": turning
// it into the clock's unit, or adding it to a time point, saturates at the
// end of the range. Plain chrono arithmetic would overflow there (undefined
// behaviour; in practice a negative span or a deadline already past).

#include <chrono>
#include <limits>
#include <type_traits>

namespace corvinthal {

// `d` in `To`'s unit, truncated toward zero as by duration_cast, or To's
// max() or min() when it lies beyond them. A NaN is the caller's to refuse.
template <class To, class Rep, class Period>
constexpr To saturating_duration_cast(std::chrono::duration<Rep, Period> d) noexcept {
  static_assert(std::is_integral_v<typename To::rep>, "only an integer count can overflow");
  // Measured again in To's unit with a 64-bit mantissa, an integer count
  // beyond the range stays beyond it after rounding, so the tests below
  // are exact; the conversion itself is done exactly afterwards.
  static_assert(std::numeric_limits<long double>::digits >= 64);
  using Wide = std::chrono::duration<long double, typename To::period>;
  const long double wide = std::chrono::duration_cast<Wide>(d).count();
  if (wide >= static_cast<long double>(To::max().count())) return To::max();
  if (wide <= static_cast<long double>(To::min().count())) return To::min();
  if constexpr (std::is_floating_point_v<Rep>)
    return To(static_cast<typename To::rep>(wide));
  else
    return std::chrono::duration_cast<To>(d);
}

// `t + d`, or the clock's last (for a negative `d`, first) time point when
// the sum lies beyond it.
template <class Clock, class Dur, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> saturating_add(std::chrono::time_point<Clock, Dur> t,
                                                             std::chrono::duration<Rep, Period> d) noexcept {
  using Point = std::chrono::time_point<Clock, Dur>;
  const Dur step = saturating_duration_cast<Dur>(d);
  const Dur since = t.time_since_epoch();
  if (step > Dur::zero() && since > Dur::max() - step) return Point::max();
  if (step < Dur::zero() && since < Dur::min() - step) return Point::min();
  return t + step;
}

// Now plus `d` on the monotonic clock: a span too long for the clock gives
// a deadline that never comes, never one already past.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
  return saturating_add(std::chrono::steady_clock::now(), d);
}

}  // namespace corvinthal
