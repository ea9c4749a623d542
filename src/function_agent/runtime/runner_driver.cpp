#include "function_agent/runtime/runner_driver.hpp"

#include <random>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "function_agent/runtime/runner_protocol.hpp"

namespace corvinthal::function_agent {

namespace asio = boost::asio;

namespace {

enum class Step : unsigned char { Handled, Idle, End };

class Driver {
 public:
  explicit Driver(RunnerDriverQueues q) : q_(std::move(q)), coin_(std::random_device{}()) {}
  // However the driver ends (a closed queue, a cancellation, an exception),
  // its queue ends go in the order release_queues keeps.
  ~Driver() { release_queues(); }

  asio::awaitable<void> run() {
    for (;;) {
      // Which queue is looked at first is drawn anew each round, so that a
      // busy one cannot starve the other.
      const bool outputs_first = (coin_() & 1U) != 0;
      Step step = Step::Idle;
      // An if, not ?: : g++ 12 miscompiles a co_await inside a conditional
      // expression.
      for (int i = 0; i < 2 && step == Step::Idle; ++i) {
        if ((i == 0) == outputs_first)
          step = co_await take_output();
        else
          step = co_await take_input();
      }
      if (step == Step::End) co_return;
      if (step == Step::Handled) continue;
      co_await asio::experimental::make_parallel_group(q_.sdk_outputs.async_wait_ready(asio::deferred),
                                                       q_.runtime_inputs.async_wait_ready(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
  }

 private:
  asio::awaitable<Step> take_output() {
    std::optional<SdkOutput> output = q_.sdk_outputs.try_receive();
    if (!output) co_return q_.sdk_outputs.finished() ? Step::End : Step::Idle;
    auto applied = protocol_.apply_sdk_output(std::move(*output));
    if (!applied.ok()) {
      AgentError error = std::move(applied).error().context("apply embedded SDK output");
      co_await stop(std::move(error));
      co_return Step::End;
    }
    for (RuntimeCommand& command : *applied) {
      RuntimeMessage message(RunnerCommand{std::move(command)});
      if (!co_await q_.runtime_messages.send(std::move(message))) co_return Step::End;
    }
    co_return Step::Handled;
  }

  asio::awaitable<Step> take_input() {
    std::optional<EmbeddedAgentInput> input = q_.runtime_inputs.try_receive();
    if (!input) co_return q_.runtime_inputs.finished() ? Step::End : Step::Idle;
    auto applied = protocol_.apply_agent_input(std::move(*input));
    if (!applied.ok()) {
      AgentError error = std::move(applied).error().context("apply embedded agent input");
      co_await stop(std::move(error));
      co_return Step::End;
    }
    if (!*applied) co_return Step::Handled;
    SdkInput for_runner = std::move(**applied);
    if (!co_await q_.sdk_inputs.send(std::move(for_runner))) {
      AgentError error("language runner dropped its SDK input channel");
      co_await stop(std::move(error));
      co_return Step::End;
    }
    co_return Step::Handled;
  }

  // Whatever becomes of the message, the driver ends after it. The queues
  // are given up before it is sent: the agent may act on it, or Python on
  // the end of its input queue, at once.
  asio::awaitable<void> stop(AgentError error) {
    release_queues();
    RuntimeMessage message(RunnerStopped{error.full_text()});
    co_await q_.runtime_messages.send(std::move(message));
  }

  // The queues the driver reads go first: a value queued after that is
  // refused at once ("stopped") instead of being taken in and then dropped
  // unread, so whoever learns of the end from Python's input queue closing
  // or from RunnerStopped finds every later submission and delivery refused.
  // Idempotent; the agent's message queue stays, for RunnerStopped.
  void release_queues() {
    { SdkOutputChannel::Receiver gone(std::move(q_.sdk_outputs)); }
    { RuntimeInputChannel::Receiver gone(std::move(q_.runtime_inputs)); }
    q_.sdk_inputs.close();
  }

  RunnerDriverQueues q_;
  RunnerProtocol protocol_;
  std::minstd_rand coin_;
};

}  // namespace

asio::awaitable<void> run_runner_driver(RunnerDriverQueues queues) {
  Driver driver(std::move(queues));
  co_await driver.run();
}

}  // namespace corvinthal::function_agent
