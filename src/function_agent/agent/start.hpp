#pragma once
// Starting an agent: the settings checked, the P-256 key made, the agent's
// HTTP clients built, the four queues between the agent, the runner driver
// and Python created, and the runner driver started. Nothing is sent: the
// agent's own task (run_embedded_agent) registers and runs the loop.
//
//   runtime input queue    agent          -> runner driver   EmbeddedAgentInput
//   runtime message queue  runner driver  -> agent           RuntimeMessage
//   SDK input queue        runner driver  -> Python          SdkInput
//   SDK output queue       Python         -> runner driver   SdkOutput
//
// Each holds at most max_outbox_events messages, so the three parties hold
// one another back instead of buffering without limit.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "function_agent/agent/agent_state.hpp"
#include "sdk/core/async/async_mutex.hpp"
#include "sdk/core/async/runtime.hpp"

namespace corvinthal::function_agent {

// What the Python object keeps: its ends of the SDK queues. The input end
// is read under a mutex that serves callers in the order they asked.
//
// The queues, their locks and their waiters belong to the runtime of the
// process that started the agent. A child of a fork has neither that
// runtime's threads nor the agent, and may have inherited those locks held:
// there every use of the handle is refused, and its last holder leaves it
// as it is instead of closing the queues.
struct FunctionAgentHandle {
  SdkOutputChannel::Sender sdk_outputs;
  AsyncMutex input_lock;
  SdkInputChannel::Receiver sdk_inputs;
  std::uint64_t generation = runtime::fork_generation();

  bool usable_here() const noexcept { return generation == runtime::fork_generation(); }
};

struct StartedAgent {
  AgentState state;
  std::shared_ptr<FunctionAgentHandle> handle;
};

// Must run where the runner driver can be spawned onto the shared runtime.
// The error is the first failed check or build step; a failed start leaves
// no task behind.
Result<StartedAgent, AgentError> start_function_agent(FunctionAgentConfig config);

// The agent's detached task: runs the agent to its end and reports an
// error in one ERROR record. Ending drops the state, which closes the
// runtime input queue. Runs on a strand of its own.
boost::asio::awaitable<void> run_embedded_agent(AgentState state);

// Starts run_embedded_agent on a new strand of the shared runtime.
void spawn_embedded_agent(AgentState state);

// The Python side of the SDK queues. In a child of a fork both fail at once
// with runtime::kCreatedBeforeFork and touch nothing.
//
// The next SdkInput; after the runner driver ended, those still queued and
// then the error "embedded function-agent core stopped".
boost::asio::awaitable<Result<SdkInput, AgentError>> next_sdk_input(std::shared_ptr<FunctionAgentHandle> handle);

// One SdkOutput read strictly from `output_json` (only white space after
// the value), queued once there is room.
boost::asio::awaitable<Result<void, AgentError>> submit_sdk_output(std::shared_ptr<FunctionAgentHandle> handle,
                                                                   std::string output_json);

inline constexpr std::string_view kCoreStopped = "embedded function-agent core stopped";

}  // namespace corvinthal::function_agent
