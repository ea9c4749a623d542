#pragma once
// The runner driver: the one task that owns the runner protocol and moves
// messages between the agent and the Python function runtime. It ends
// quietly when either queue it reads closes (the agent or the Python object
// went away) or when the agent's message queue is gone, and fatally, after
// one RunnerStopped, when a message is rejected or Python's input queue has
// lost its reader. Ending drops every queue end it holds, those it reads
// first: once the end shows (Python's input queue closing, RunnerStopped,
// the task finishing), every later send to the driver is refused.

#include <boost/asio/awaitable.hpp>

#include "function_agent/runtime/messages.hpp"
#include "sdk/core/async/bounded_channel.hpp"

namespace corvinthal::function_agent {

using RuntimeInputChannel = BoundedChannel<EmbeddedAgentInput>;
using RuntimeMessageChannel = BoundedChannel<RuntimeMessage>;
using SdkInputChannel = BoundedChannel<SdkInput>;
using SdkOutputChannel = BoundedChannel<SdkOutput>;

struct RunnerDriverQueues {
  RuntimeInputChannel::Receiver runtime_inputs;
  SdkOutputChannel::Receiver sdk_outputs;
  SdkInputChannel::Sender sdk_inputs;
  RuntimeMessageChannel::Sender runtime_messages;
};

// Runs on a strand of its own (see TaskHandle): its waits are cancellable.
boost::asio::awaitable<void> run_runner_driver(RunnerDriverQueues queues);

}  // namespace corvinthal::function_agent
