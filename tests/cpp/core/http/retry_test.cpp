/*
 * Tests the retry decisions: the back-off table, which errors count as transient or gateway
 * failures, how RetryState spends its transient time window and its gateway attempt budget, the
 * notice text, and run_with_retry itself. refused() and timed_out() build the two connection
 * failures the tables reuse. FakeTime swaps the policy's clock and back-off for ones that only
 * record the wait and advance a stored time point. This lets the loop's waits, notices and attempt
 * counts be checked without sleeping.
 */
#include "sdk/core/http/retry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sdk/core/async/runtime.hpp"

namespace corvinthal::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A refused connect, wrapped as a middleware error; the table's second row wraps the same
// HttpError as an http error and expects the same answer, so the flags decide, not the wrapper.
SdkError refused() {
  HttpError h = HttpError::make("error sending request", {"tcp connect error: Connection refused"});
  h.no_connection = true;
  return SdkError::middleware(h);
}

// It sets both timeout and no_connection, yet every table here expects it final, so the timeout
// flag outweighs the missing connection.
SdkError timed_out() {
  HttpError h = HttpError::make("operation timed out");
  h.timeout = true;
  h.no_connection = true;  // even a connect timeout is final
  return SdkError::http(h);
}

TEST(BackoffDelay, Table) {
  struct Case {
    std::uint64_t n, cap;
    Duration expected;
  };
  // Each row expects 75 ms doubled n times, capped at cap × 750 ms. For example, n=6 with cap 5
  // gives 4800, cut to 3750, and with cap 15 it stays 4800. Huge n such as ~0ULL must still land
  // on the cap.
  const Case cases[] = {
      {0, 5, milliseconds(75)},     {1, 5, milliseconds(150)},   {2, 5, milliseconds(300)},
      {3, 5, milliseconds(600)},    {4, 5, milliseconds(1200)},  {5, 5, milliseconds(2400)},
      {6, 5, milliseconds(3750)},   {31, 5, milliseconds(3750)}, {32, 5, milliseconds(3750)},
      {~0ULL, 5, milliseconds(3750)}, {6, 15, milliseconds(4800)}, {7, 15, milliseconds(9600)},
      {8, 15, milliseconds(11250)}, {1000, 15, milliseconds(11250)},
  };
  for (const auto& c : cases) EXPECT_EQ(backoff_delay(c.n, c.cap), c.expected) << c.n;
}

TEST(IsRetryableError, Classification) {
  struct Case {
    SdkError error;
    bool transient;
    bool gateway;
  };
  // A known code makes a 5xx status transient only when the body is exactly one JSON object with
  // that code once. Lowercase, null, numeric, duplicated or trailing-text codes are not transient,
  // and a 404 with the same code is not either. Statuses 502, 503 and 504 and event-source errors
  // are gateway errors, but 500 and 599 are not.
  const Case cases[] = {
      {refused(), true, false},
      {SdkError::http(refused().http_error() ? *refused().http_error() : HttpError{}), true, false},
      {timed_out(), false, false},
      {SdkError::http(HttpError::make("connection reset")), false, false},
      {SdkError::status(503, R"({"code":"SANDBOX_NOT_READY"})"), true, true},
      {SdkError::status(500, R"({"message":"x","code":"SANDBOX_UNREACHABLE"})"), true, false},
      {SdkError::status(599, R"({"code":"SANDBOX_UPSTREAM_ERROR"})"), true, false},
      {SdkError::status(502, R"({"code":"AUTH_SERVICE_UNAVAILABLE"})"), true, true},
      {SdkError::status(503, R"({"code":"sandbox_not_ready"})"), false, true},
      {SdkError::status(503, R"({"code":null})"), false, true},
      {SdkError::status(503, R"({"code":5})"), false, true},
      {SdkError::status(503, R"({"code":"SANDBOX_NOT_READY"} x)"), false, true},
      {SdkError::status(503, R"({"code":"SANDBOX_NOT_READY","code":"SANDBOX_NOT_READY"})"), false,
       true},
      {SdkError::status(503, R"(["SANDBOX_NOT_READY"])"), true, true},
      {SdkError::status(502, "Bad Gateway"), false, true},
      {SdkError::status(504, ""), false, true},
      {SdkError::status(404, R"({"code":"SANDBOX_NOT_READY"})"), false, false},
      {SdkError::status(500, "oops"), false, false},
      {SdkError::event_source("Transport error: reset"), false, true},
      {SdkError::authentication_failed("Unauthorized"), false, false},
      {SdkError::client("bad"), false, false},
      {SdkError::decode({}, JsonError{"x", 1, 1, {}}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_retryable_error(c.error), c.transient) << c.error.full_text();
    EXPECT_EQ(is_gateway_error(c.error), c.gateway) << c.error.full_text();
  }
}

// Runs the decision as a driver would, with attempts taking no time.
std::vector<Duration> delays_until_give_up(RetryState state, const SdkError& e) {
  std::vector<Duration> out;
  Duration elapsed{0};
  while (auto d = state.next_delay(e, elapsed)) {
    out.push_back(*d);
    elapsed += *d;
    // Stops after 101 delays so that a state that never gives up cannot hang the test.
    if (out.size() > 100) break;
  }
  return out;
}

TEST(RetryState, TransientFailuresAreBoundedByThirtySeconds) {
  // Transient delays start at 150 ms and cap at 3750 ms. 150+300+600+1200+2400 = 4650 ms, then six
  // delays of 3750 ms reach 27150 ms, and a final 2850 ms ends exactly at 30 s.
  auto delays = delays_until_give_up(RetryState{0, 0, 0, false}, refused());
  const std::vector<Duration> head = {milliseconds(150), milliseconds(300), milliseconds(600),
                                      milliseconds(1200), milliseconds(2400), milliseconds(3750)};
  ASSERT_GT(delays.size(), head.size());
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(delays[i], head[i]);
  Duration total{0};
  for (auto d : delays) total += d;
  EXPECT_EQ(total, seconds(30));  // the last delay is cut to end at the mark
  EXPECT_LT(delays.back(), milliseconds(3750));
}

TEST(RetryState, NoTransientRetryAtOrAfterThirtySeconds) {
  RetryState s{0, 0, 5, true};
  EXPECT_FALSE(s.next_delay(refused(), seconds(30)));
  // Just short of the mark, the delay shrinks to the 100 ms left rather than the full back-off.
  EXPECT_EQ(s.next_delay(refused(), milliseconds(29'900)), milliseconds(100));
}

TEST(RetryState, GatewayFailuresNeedThePolicyAndCountAgainstMaxAttempts) {
  const auto bad_gateway = SdkError::status(502, "<html>bad gateway</html>");
  // Gateway retries need both the fourth value set and a non-zero third value. With 10 allowed,
  // the delays climb to the 11250 ms gateway cap and stop after ten.
  EXPECT_TRUE(delays_until_give_up(RetryState{0, 0, 5, false}, bad_gateway).empty());
  EXPECT_TRUE(delays_until_give_up(RetryState{0, 0, 0, true}, bad_gateway).empty());
  auto delays = delays_until_give_up(RetryState{0, 0, 10, true}, bad_gateway);
  const std::vector<Duration> expected = {
      milliseconds(150),  milliseconds(300),   milliseconds(600),   milliseconds(1200),
      milliseconds(2400), milliseconds(4800),  milliseconds(9600),  milliseconds(11250),
      milliseconds(11250), milliseconds(11250)};
  EXPECT_EQ(delays, expected);
}

TEST(RetryState, TransientCodeWinsOverGatewayAndDoesNotCountAttempts) {
  RetryState s{0, 0, 5, false};
  const auto not_ready = SdkError::status(503, R"({"code":"SANDBOX_NOT_READY"})");
  // A 503 with SANDBOX_NOT_READY is also a gateway error, but it is treated as transient: it
  // retries with gateway retries switched off and leaves gateway_attempts untouched.
  EXPECT_EQ(s.next_delay(not_ready, Duration{0}), milliseconds(150));
  EXPECT_EQ(s.transient_retries, 1u);
  EXPECT_EQ(s.gateway_attempts, 0u);
  EXPECT_EQ(s.retry_count(), 1u);
}

TEST(RetryState, FinalFailures) {
  const SdkError finals[] = {timed_out(), SdkError::status(500, "x"), SdkError::status(404, ""),
                             SdkError::client("x"), SdkError::authorization_failed("Forbidden")};
  for (const auto& e : finals) {
    // Even with gateway retries on and a budget of 10, none of these gets a delay.
    RetryState s{0, 0, 10, true};
    EXPECT_FALSE(s.next_delay(e, Duration{0})) << e.full_text();
  }
}

TEST(RetryNotice, TextUsesTwoDecimalsAndTheDisplayText) {
  const auto e = SdkError::middleware(*refused().http_error());
  // A middleware error shows only its top message, not the connect detail, and the delay prints in
  // seconds with two decimals.
  EXPECT_EQ(retry_notice(kSandboxApiLabel, milliseconds(150), 1, e),
            "Retrying corvinthal sandbox API request after 0.15 seconds. Retry count: 1. "
            "Retryable exception: error sending request\n");
  EXPECT_EQ(retry_notice(kArtifactStorageLabel, milliseconds(11250), 12,
                         SdkError::status(503, "busy")),
            "Retrying artifact storage request after 11.25 seconds. Retry count: 12. Retryable "
            "exception: Server error: 503 Service Unavailable - busy\n");
}

// The loop under a fake clock that the injected back-off advances: no real
// sleeping, and the transient window measured in fake time.
struct FakeTime {
  Clock::time_point now{};
  std::vector<Duration> waits;
  std::vector<std::uint64_t> notices;

  // Both lambdas capture this, so the FakeTime must outlive every use of the returned policy;
  // run() keeps that within one call.
  RetryPolicy wire(RetryPolicy p) {
    p.clock = [this] { return now; };
    p.backoff = [this](Duration d) -> asio::awaitable<void> {
      waits.push_back(d);
      now += d;
      co_return;
    };
    return p;
  }
  // Runs the loop over `outcomes` (the last one repeats); counts attempts.
  SdkResult<int> run(RetryPolicy p, std::vector<SdkResult<int>> outcomes, int& attempts,
                     Duration attempt_takes = Duration::zero()) {
    attempts = 0;
    auto attempt = [&]() -> asio::awaitable<SdkResult<int>> {
      // The post-increment indexes the outcomes and also counts calls. The index is clamped so
      // that the last outcome repeats, and outcomes must not be empty.
      const std::size_t i = std::min<std::size_t>(attempts++, outcomes.size() - 1);
      // Advancing the fake clock per attempt lets attempts use up the transient window, not just
      // back-offs.
      now += attempt_takes;
      co_return outcomes[i];
    };
    auto hook = [this](const RetryEvent& e) { notices.push_back(e.retry_count); };
    // block_on drives the coroutine to completion on this thread, so all fake-time changes are
    // done when it returns.
    return runtime::block_on(run_with_retry(wire(std::move(p)), attempt, hook));
  }
};

TEST(RunWithRetry, GatewayFailuresUseTheBudgetThenEndWithTheLastFailure) {
  FakeTime t;
  int attempts = 0;
  // A budget of 3 gives four attempts and three waits (150, 300, 600 ms), with notices numbered 1
  // to 3; the last 502 is returned.
  auto r = t.run(RetryPolicy::gateway(3, kSandboxApiLabel), {fail(SdkError::status(502, "x"))}, attempts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().http_status(), 502);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(t.waits, (std::vector<Duration>{milliseconds(150), milliseconds(300), milliseconds(600)}));
  EXPECT_EQ(t.notices, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(RunWithRetry, SuccessAfterFailuresAndFinalFailuresAtOnce) {
  FakeTime t;
  int attempts = 0;
  auto r = t.run(RetryPolicy::transient_only(), {fail(refused()), fail(refused()), 7}, attempts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(attempts, 3);

  FakeTime u;
  // Gateway failures without the gateway policy, and final failures, end the
  // call after one attempt and no notice.
  for (const SdkError& e : {SdkError::status(503, "busy"), timed_out(), SdkError::client("x")}) {
    auto once = u.run(RetryPolicy::transient_only(), {fail(e)}, attempts);
    EXPECT_FALSE(once.ok());
    EXPECT_EQ(attempts, 1) << e.full_text();
  }
  EXPECT_TRUE(u.waits.empty());
  EXPECT_TRUE(u.notices.empty());
}

TEST(RunWithRetry, TransientFailuresEndWhenTheWindowCloses) {
  FakeTime t;
  int attempts = 0;
  auto r = t.run(RetryPolicy::transient_only(), {fail(refused())}, attempts);
  ASSERT_FALSE(r.ok());
  Duration total{0};
  for (auto d : t.waits) total += d;
  EXPECT_EQ(total, seconds(30));
  // The back-off that reaches the mark ends the call: no attempt after it.
  EXPECT_EQ(static_cast<std::size_t>(attempts), t.waits.size());

  // Attempts that take time count against the window too, and a shorter
  // window is honoured.
  FakeTime u;
  RetryPolicy p = RetryPolicy::transient_only();
  p.transient_window = seconds(2);
  // Trace: the first attempt ends at 1 s, the wait brings it to 1.15 s, and the second ends at
  // 2.15 s, past the 2 s window. That gives two attempts and one wait.
  auto slow = u.run(p, {fail(refused())}, attempts, seconds(1));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(u.waits, (std::vector<Duration>{milliseconds(150)}));
}

}  // namespace
}  // namespace corvinthal::retry
