/*
 * Runs the agent from registration to its end. After register_agent and check_registration, one
 * loop serves four sources: heartbeat ticks, runtime messages, I/O task ends and shutdown signals.
 * Each pass checks them from a random starting point and handles only the first one ready, so none
 * starves the rest. When none is ready, it parks in wait_any until one may be, then polls again.
 * Only a fencing error or a shutdown signal leaves the loop, and both abort the I/O tasks and stop
 * executions first.
 */
#include "function_agent/agent/main_loop.hpp"

#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "function_agent/agent/heartbeat.hpp"
#include "function_agent/agent/registration.hpp"
#include "function_agent/agent/runtime_messages.hpp"
#include "function_agent/agent/shutdown_signals.hpp"
#include "function_agent/common/json_logger.hpp"
#include "sdk/core/durations.hpp"

namespace corvinthal::function_agent::agent {

namespace asio = boost::asio;
using logging::kAgentTarget;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kProtocolVersion = 3;

// Ticks on whole multiples of the period from its start; ticks missed while
// the loop was busy are skipped, never fired in a burst. The first is due
// at once.
class HeartbeatTicker {
 public:
  // A period too long for the clock never ticks again after the first.
  explicit HeartbeatTicker(Millis period)
      : start_(Clock::now()), period_(saturating_duration_cast<Clock::duration>(period)), next_(start_) {}

  Clock::time_point next() const noexcept { return next_; }
  bool due(Clock::time_point now) const noexcept { return now >= next_; }
  void take(Clock::time_point now) {
    // Elapsed time is rounded down to whole periods. For example, period 5 s and 12 s since start
    // give passed 10 s and next 15 s, so the ticks at 5 and 10 s missed while busy are not fired.
    const auto passed = (now - start_) / period_ * period_;
    // saturating_add keeps a huge period from overflowing the time point.
    next_ = saturating_add(start_ + passed, period_);
  }

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;
};

// A wait that never completes on its own; disabled sources use it, so the parallel group ends only
// through the others.
asio::awaitable<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_messages(AgentState& state, bool enabled) {
  // A disabled source never reaches the channel wait.
  if (!enabled) co_await never();
  co_await state.runtime_messages.async_wait_ready(asio::use_awaitable);
}

asio::awaitable<void> wait_tasks(AgentState& state, bool enabled) {
  if (!enabled) co_await never();
  co_await state.io_tasks.async_wait_ready(asio::use_awaitable);
}

asio::awaitable<void> wait_signal(ShutdownSignals& signals) {
  if (!signals.listening()) co_await never();
  co_await signals.wait();
}

asio::awaitable<void> wait_tick(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits until one source may be ready; which one is decided afterwards,
// in random order, so no branch has priority.
asio::awaitable<void> wait_any(AgentState& state, const HeartbeatTicker& ticker, ShutdownSignals& signals,
                               bool messages, bool tasks) {
  auto ex = co_await asio::this_coro::executor;
  // wait_for_one completes when the first of the four operations finishes and cancels the others.
  // Which source was ready is found by the caller's next poll.
  co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, wait_tick(ticker.next()), asio::deferred),
                                                   asio::co_spawn(ex, wait_messages(state, messages), asio::deferred),
                                                   asio::co_spawn(ex, wait_tasks(state, tasks), asio::deferred),
                                                   asio::co_spawn(ex, wait_signal(signals), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

asio::awaitable<void> drain_messages(AgentState& state) {
  // may_take_message gates each message, so draining stops once the state cannot take more and the
  // rest stay queued.
  while (state.may_take_message()) {
    std::optional<RuntimeMessage> message = state.runtime_messages.try_receive();
    if (!message) break;
    co_await apply_runtime_message(state, std::move(*message));
  }
}

// Stops a runtime that is gone or did not initialize in time; otherwise
// fails the attempts whose execution deadline passed.
asio::awaitable<void> check_runtime(AgentState& state) {
  if (!state.runtime) co_return;
  const auto now = Clock::now();
  EmbeddedRuntime& runtime = *state.runtime;
  std::optional<std::pair<FailureReason, const char*>> stop;
  // An initialization timeout is checked before a lost driver. Either one stops the runtime; only
  // when neither applies are attempt deadlines checked.
  if (!runtime.initialized && runtime.initialization_deadline && *runtime.initialization_deadline <= now)
    stop.emplace(FailureReason::function_timeout, "function runtime initialization timed out");
  else if (runtime.driver_finished())
    stop.emplace(FailureReason::runtime_lost, "embedded function runtime stopped");
  if (stop) {
    // Each attempt the runtime held gets its failure event: wait for room.
    if (state.outbox.free_slots() >= state.active_attempts.size())
      co_await stop_runtime(state, stop->first, stop->second);
    co_return;
  }
  if (state.outbox.full()) co_return;
  std::vector<std::string> expired;
  for (const auto& [id, attempt] : state.active_attempts) {
    // Expired attempts are capped at the free outbox slots so each gets its failure event; the
    // rest wait for a later tick.
    if (expired.size() >= state.outbox.free_slots()) break;
    if (attempt.deadline && *attempt.deadline <= now) expired.push_back(id);
  }
  for (std::string& id : expired) {
    EmbeddedAgentInput cancel(AgentCancel{id});
    // Once the runtime slot is empty, no further cancel is sent and the remaining expired attempts
    // stay active.
    if (!state.runtime) break;
    const Millis timeout = state.config.request_timeout_ms;
    auto delivered = co_await state.runtime->deliver_input(std::move(cancel), timeout);
    // A failed cancel is only logged; the attempt is still removed and failed below.
    if (!delivered.ok())
      logging::warn(kAgentTarget, "cancel timed-out function execution",
                    {{"error", delivered.error().full_text()}, {"attempt_id", id}});
    auto it = state.active_attempts.find(id);
    if (it == state.active_attempts.end()) throw std::logic_error("expired attempt remains before removal");
    const std::uint64_t fence_token = it->second.assignment.fence_token;
    state.active_attempts.erase(it);
    state.outbox.push(EventResult{AttemptFailure{std::move(id), fence_token, FailureReason::function_timeout,
                                                 std::string("function execution timed out")}});
  }
}

// One heartbeat tick; an error is the fencing that ends the agent.
asio::awaitable<Result<void, AgentError>> heartbeat_tick(AgentState& state) {
  co_await drain_messages(state);
  co_await check_runtime(state);
  auto sent = co_await send_heartbeat(state);
  if (sent.ok()) co_return Result<void, AgentError>();
  // Only fencing ends the agent. Any other failure is logged, and the outbox keeps its events for
  // the next tick.
  if (sent.error().is_fenced()) {
    state.io_tasks.abort_all();
    co_await stop_active_executions(state);
    co_return fail(std::move(sent).error());
  }
  logging::warn(kAgentTarget, "function-agent heartbeat failed; retaining outbox", {{"error", sent.error().full_text()}});
  co_return Result<void, AgentError>();
}

Result<void, AgentError> check_registration(AgentState& state, const RegisterAgentResponse& answer) {
  if (answer.protocol_version != kProtocolVersion)
    return fail(AgentError(fmt::format("Function Service returned protocol version {}; agent requires {}",
                                       answer.protocol_version, kProtocolVersion)));
  // For example, a max_concurrency of 8 needs max_outbox_events of at least 9; equal values are
  // refused.
  if (state.config.max_outbox_events <= answer.max_concurrency)
    return fail(AgentError(fmt::format("agent max_outbox_events {} must exceed function max_concurrency {}",
                                       state.config.max_outbox_events, answer.max_concurrency)));
  // The outbox continues the service's sequence numbering instead of starting its own.
  state.outbox.set_next_sequence(answer.next_event_sequence);
  state.max_concurrency = answer.max_concurrency;
  logging::info(kAgentTarget, "function agent registered",
                {{"agent_id", state.config.agent_id},
                 {"incarnation", state.config.incarnation},
                 {"sandbox_id", answer.sandbox_id},
                 {"namespace", answer.namespace_},
                 {"application", answer.application},
                 {"function", answer.function},
                 {"max_concurrency", std::uint64_t{answer.max_concurrency}}});
  return {};
}

}  // namespace

asio::awaitable<Result<void, AgentError>> run_agent(AgentState& state) {
  auto registered = co_await register_agent(state);
  if (!registered.ok()) co_return fail(std::move(registered).error());
  if (auto checked = check_registration(state, *registered); !checked.ok()) co_return fail(std::move(checked).error());

  ShutdownSignals signals(co_await asio::this_coro::executor);
  HeartbeatTicker ticker(state.config.heartbeat_interval_ms);
  std::minstd_rand coin(std::random_device{}());

  for (;;) {
    // Both flags are taken once per pass and handed to wait_any as well, so a disabled source is
    // neither polled nor waited on.
    const bool messages = state.may_take_message();
    const bool tasks = !state.io_tasks.empty();
    // Look at the sources from a random one onwards, A, B, C, D cyclically;
    // the first that is ready is handled.
    const unsigned first = std::uniform_int_distribution<unsigned>(0, 3)(coin);
    bool handled = false;
    for (unsigned i = 0; i < 4 && !handled; ++i) {
      switch ((first + i) % 4) {
        case 0:
          if (ticker.due(Clock::now())) {
            // take uses the current time, so the next tick falls on the next whole period.
            ticker.take(Clock::now());
            auto tick = co_await heartbeat_tick(state);
            if (!tick.ok()) co_return fail(std::move(tick).error());
            handled = true;
          }
          break;
        case 1:
          if (messages) {
            // An enabled source can still be empty; the next source is then tried.
            if (std::optional<RuntimeMessage> message = state.runtime_messages.try_receive()) {
              co_await apply_runtime_message(state, std::move(*message));
              handled = true;
            }
          }
          break;
        case 2:
          if (tasks) {
            if (std::optional<IoTaskEnd> end = state.io_tasks.try_next()) {
              if (end->failure) logging::warn(kAgentTarget, "function-agent I/O task failed", {{"error", *end->failure}});
              handled = true;
            }
          }
          break;
        case 3:
          if (signals.received()) {
            logging::info(kAgentTarget, "function-agent shutdown requested");
            state.io_tasks.abort_all();
            co_await stop_active_executions(state);
            co_return Result<void, AgentError>();
          }
          break;
      }
    }
    // Reached only when all four sources were checked and none was ready.
    if (!handled) co_await wait_any(state, ticker, signals, messages, tasks);
  }
}

asio::awaitable<void> stop_runtime(AgentState& state, FailureReason reason, std::string message) {
  // The slot is emptied before the graceful shutdown, so it already reads as empty while the
  // shutdown is awaited.
  std::optional<EmbeddedRuntime> runtime = std::exchange(state.runtime, std::nullopt);
  if (runtime) co_await EmbeddedRuntime::shutdown_gracefully(std::move(*runtime), state.config.shutdown_timeout_ms);
  // All attempts are taken out at once, so active_attempts is empty after the failure events are
  // pushed.
  auto attempts = std::exchange(state.active_attempts, {});
  for (auto& [attempt_id, attempt] : attempts)
    state.outbox.push(EventResult{AttemptFailure{attempt_id, attempt.assignment.fence_token, reason, message}});
}

asio::awaitable<void> stop_active_executions(AgentState& state) {
  if (!state.active_attempts.empty())
    logging::info(logging::kAgentTarget, "stopping active function executions",
                  {{"count", static_cast<std::uint64_t>(state.active_attempts.size())}});
  // Attempts are cleared before the runtime stops, and no failure event is pushed for them.
  state.active_attempts.clear();
  std::optional<EmbeddedRuntime> runtime = std::exchange(state.runtime, std::nullopt);
  if (runtime) co_await EmbeddedRuntime::shutdown_gracefully(std::move(*runtime), state.config.shutdown_timeout_ms);
}

}  // namespace corvinthal::function_agent::agent
