// The runner driver and the embedded runtime's operations on it, run on
// the shared runtime with real queues.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>

#include "function_agent/agent/main_loop.hpp"
#include "function_agent/agent/start.hpp"

namespace corvinthal::function_agent::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `aw` on a strand of the shared runtime (the agent's and driver's
// waits are per-operation cancellable) and waits for its value.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::promise<std::optional<T>>& done) {
  // Whatever the awaited operation yields is stored in the promise, which turns it into the
  // engaged optional that on_strand unwraps.
  try {
    done.set_value(co_await std::move(aw));
  } catch (...) {
    // An exception from the awaited operation goes into the promise, so result.get() in on_strand
    // rethrows it on the test thread instead of waiting for a value that never comes.
    done.set_exception(std::current_exception());
  }
}

// Blocks the calling thread until the coroutine finishes. The promise lives in this frame, and
// that holds up because get() cannot return before store has set the promise.
template <class T>
T on_strand(asio::awaitable<T> aw) {
  std::promise<std::optional<T>> done;
  auto result = done.get_future();
  // Each call spawns on a new strand of the shared runtime's io context. The result arrives only
  // through the promise, since the spawn's own completion is discarded.
  asio::co_spawn(asio::make_strand(runtime::Runtime::get().io()), store(std::move(aw), done), asio::detached);
  return std::move(*result.get());
}

// The outbox argument becomes max_outbox_events. The full-queue test passes 2 here, and its
// comment treats that as the queue capacity.
FunctionAgentConfig config(std::uint64_t outbox = 4096) {
  FunctionAgentConfig c;
  c.function_service_url = whatwg_url::parse("http://127.0.0.1:9").value();
  c.registration_token = json::SecretString("token");
  c.agent_id = "agent-1";
  c.incarnation = "inc-1";
  c.max_events_per_heartbeat = 1;
  c.max_outbox_events = outbox;
  c.shutdown_timeout_ms = Millis(300);
  return c;
}

// Only the attempt id and fence token are set. The first test checks the serialized assignment
// prefix for fence_token 7.
std::unique_ptr<AgentAssignment> assignment(std::string id) {
  auto a = std::make_unique<AgentAssignment>();
  a->attempt_id = std::move(id);
  a->fence_token = 7;
  return a;
}

// Turns the next SDK input into its JSON text, or into "error: " plus the message once the core
// has stopped. Either way the test can compare one string.
std::string next_text(const std::shared_ptr<FunctionAgentHandle>& h) {
  auto r = on_strand(next_sdk_input(h));
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  SdkInput::write(*r, out);
  return out;
}

std::string submit(const std::shared_ptr<FunctionAgentHandle>& h, std::string text) {
  auto r = on_strand(submit_sdk_output(h, std::move(text)));
  return r.ok() ? "ok" : "error: " + r.error().message();
}

// Unlike submit and next_text, a failure is returned as the bare message with no "error: " prefix.
// The tests compare against those exact texts.
std::string deliver(AgentState& s, EmbeddedAgentInput input, Millis timeout = Millis(2000)) {
  auto r = on_strand(s.runtime->deliver_input(std::move(input), timeout));
  return r.ok() ? "ok" : r.error().message();
}

// receive yields an optional, and every caller asserts that it is engaged before inspecting the
// message.
std::optional<RuntimeMessage> next_message(AgentState& s) {
  return on_strand(s.runtime_messages.receive());
}

// The runner's initialized output comes out as a RunnerCommand on the runtime message channel. An
// assignment and a cancel delivered by the agent come out on the SDK side as input text.
TEST(RunnerDriver, MovesInputsAndOutputsBothWays) {
  auto started = start_function_agent(config());
  ASSERT_TRUE(started.ok()) << started.error().full_text();
  AgentState& s = started->state;
  auto h = started->handle;

  EXPECT_EQ(submit(h, R"({"type":"initialized"})"), "ok");
  auto m = next_message(s);
  ASSERT_TRUE(m && std::holds_alternative<RunnerCommand>(*m));
  EXPECT_TRUE(std::holds_alternative<CommandInitialized>(std::get<RunnerCommand>(*m).command));

  EXPECT_EQ(deliver(s, assignment("a1")), "ok");
  // Only the prefix is fixed, because the assignment record carries more fields after the fence
  // token.
  EXPECT_TRUE(next_text(h).starts_with(R"({"type":"assignment","assignment":{"attempt_id":"a1","fence_token":7,)"));
  EXPECT_EQ(deliver(s, AgentCancel{"a1"}), "ok");
  EXPECT_EQ(next_text(h), R"({"type":"cancel","attempt_id":"a1"})");
}

// Output sent before initialization is rejected. The driver then stops with the whole error chain
// as its reason, and every later call in either direction reports a stopped core or runtime.
TEST(RunnerDriver, RejectedOutputStopsTheDriverWithTheWholeChain) {
  auto started = start_function_agent(config());
  ASSERT_TRUE(started.ok());
  AgentState& s = started->state;
  auto h = started->handle;

  EXPECT_EQ(submit(h, R"({"type":"progress","attempt_id":"a","message":"m"})"), "ok");
  auto m = next_message(s);
  ASSERT_TRUE(m && std::holds_alternative<RunnerStopped>(*m));
  EXPECT_EQ(std::get<RunnerStopped>(*m).reason,
            "apply embedded SDK output: language runner emitted execution output before initialization");
  EXPECT_EQ(next_text(h), "error: embedded function-agent core stopped");
  EXPECT_EQ(submit(h, R"({"type":"initialized"})"), "error: embedded function-agent core stopped");
  EXPECT_EQ(deliver(s, AgentShutdown{}), "embedded runtime stopped");
}

}  // namespace
}  // namespace corvinthal::function_agent::testing

namespace corvinthal::function_agent::testing {
namespace {

TEST(EmbeddedRuntime, FullQueueTimesOutAndShutdownCancelsAStuckDriver) {
  // Capacity 2 and nobody reading Python's queue: the driver blocks on the
  // SDK input queue with one input, two more fill the runtime input queue.
  auto started = start_function_agent(config(2));
  ASSERT_TRUE(started.ok());
  AgentState& s = started->state;
  auto h = started->handle;
  // Five deliveries are accepted: two sit in the SDK queue, one is held by the blocked driver and
  // two fill the runtime input queue. The results are ignored because only the sixth delivery's
  // timeout is asserted.
  for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) (void)deliver(s, assignment(id), Millis(200));
  EXPECT_EQ(deliver(s, assignment("a6"), Millis(50)), "embedded runtime input delivery timed out");

  // The runtime is moved out and the slot is reset, so shutdown_gracefully owns the only runtime
  // and the state is left without one.
  EmbeddedRuntime runtime = std::move(*s.runtime);
  s.runtime.reset();
  const auto t0 = std::chrono::steady_clock::now();
  on_strand([](EmbeddedRuntime r) -> asio::awaitable<int> {
    co_await EmbeddedRuntime::shutdown_gracefully(std::move(r), Millis(300));
    co_return 0;
  }(std::move(runtime)));
  // The driver never unblocks, so shutdown spends about its 300 ms budget before cancelling it.
  // The check allows 50 ms of slack below that.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  // The driver is gone: what it queued for Python drains, then the end.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(next_text(h).starts_with(R"({"type":"assignment")"));
  EXPECT_EQ(next_text(h), "error: embedded function-agent core stopped");
}

// Each active attempt becomes one failure result in the outbox. That result takes the outbox's
// next sequence (10 here) and the attempt's fence token (3), and the attempt map ends empty.
TEST(EmbeddedRuntime, StopRuntimeFailsEveryActiveAttemptEvenWithoutARuntime) {
  auto started = start_function_agent(config());
  ASSERT_TRUE(started.ok());
  AgentState& s = started->state;
  s.outbox.set_next_sequence(10);
  s.active_attempts["a1"].assignment.fence_token = 3;
  auto stop = [&] {
    on_strand([](AgentState& st) -> asio::awaitable<int> {
      co_await agent::stop_runtime(st, FailureReason::runtime_lost, "embedded function runtime stopped");
      co_return 0;
    }(s));
  };
  stop();
  EXPECT_FALSE(s.runtime.has_value());
  ASSERT_EQ(s.outbox.size(), 1U);
  EXPECT_EQ(s.outbox.events().front().serialize(),
            R"({"sequence":10,"type":"result","result":{"outcome":"failure","attempt_id":"a1","fence_token":3,)"
            R"("reason":"runtime_lost","message":"embedded function runtime stopped"}})");
  // operator[] inserts a2 with a default assignment, which is enough to count as an active
  // attempt.
  s.active_attempts["a2"];
  stop();  // the slot is empty now: no shutdown, the attempt still fails
  // The second stop still appends a failure for a2, so the count goes from 1 to 2.
  EXPECT_EQ(s.outbox.size(), 2U);
  EXPECT_TRUE(s.active_attempts.empty());
  // The first stop shut the runtime down, and that shutdown reached the runner as a shutdown
  // input.
  EXPECT_EQ(next_text(started->handle), R"({"type":"shutdown"})");
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
