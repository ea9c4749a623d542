/*
 * Builds an agent from its settings, hands the agent's state and Python's handle back to the
 * caller, runs the agent as a detached task, and serves Python's ends of the SDK queues.
 * start_function_agent checks the settings, makes the signer and the HTTP clients, creates the
 * four queues, wraps Python's queue ends in a handle, spawns the runner driver, and packs the rest
 * into an AgentState. That state is run by spawn_embedded_agent. next_sdk_input and
 * submit_sdk_output refuse to act in another fork generation; otherwise they read or write the
 * handle's queues and report kCoreStopped once the driver has closed them.
 */
#include "function_agent/agent/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "function_agent/agent/main_loop.hpp"
#include "function_agent/common/json_logger.hpp"
#include "sdk/core/async/runtime.hpp"

namespace corvinthal::function_agent {

namespace asio = boost::asio;

Result<StartedAgent, AgentError> start_function_agent(FunctionAgentConfig config) {
  CVT_TRY(validate_config(config));
  // TLS (suites, groups, trust) is the HTTP engine's fixed policy, set up
  // per connection: there is no process-wide provider to install here.
  CVT_TRY_ASSIGN(std::shared_ptr<const WorkloadSigner> signer, WorkloadSigner::generate());

  // Stays null when the settings have no secret service section. Its client takes the credential
  // timeout both as its own request timeout and as a stored field.
  std::shared_ptr<const SecretServiceEndpoint> secret_service;
  if (config.secret_service)
    secret_service = std::make_shared<const SecretServiceEndpoint>(SecretServiceEndpoint{
        AgentHttpClient::create(config.secret_service->credential_request_timeout_ms, /*https_only=*/true),
        secret_service_resolve_url(config.secret_service->secret_service_workload_url),
        config.secret_service->credential_request_timeout_ms});
  AgentHttpClient function_service = AgentHttpClient::create(config.request_timeout_ms);
  AgentHttpClient object_transfer = AgentHttpClient::create(config.io_transfer_timeout_ms);

  const auto capacity = static_cast<std::size_t>(config.max_outbox_events);
  auto [input_tx, input_rx] = RuntimeInputChannel::make(capacity);
  // message_tx is copied into the driver's queues and then moved into the state, so the runner
  // driver and the agent both hold a sender to the agent's queue.
  auto [message_tx, message_rx] = RuntimeMessageChannel::make(capacity);
  auto [sdk_input_tx, sdk_input_rx] = SdkInputChannel::make(capacity);
  auto [sdk_output_tx, sdk_output_rx] = SdkOutputChannel::make(capacity);
  // Freed only in the generation that made it: see FunctionAgentHandle.
  std::shared_ptr<FunctionAgentHandle> handle(
      new FunctionAgentHandle{std::move(sdk_output_tx), AsyncMutex(), std::move(sdk_input_rx)},
      [](FunctionAgentHandle* h) {
        // In a child of a fork the handle is never deleted: freeing it would close queues and
        // touch locks that belong to the parent's runtime.
        if (h->usable_here()) delete h;
      });

  // Started last: everything that can fail has succeeded.
  TaskHandle driver = TaskHandle::spawn(
      runtime::Runtime::get().io(),
      run_runner_driver(RunnerDriverQueues{std::move(input_rx), std::move(sdk_output_rx), std::move(sdk_input_tx),
                                           message_tx}));

  AgentState state{std::move(config),
                   std::move(function_service),
                   std::move(object_transfer),
                   std::move(secret_service),
                   std::move(signer),
                   std::move(message_rx),
                   std::move(message_tx),
                   EmbeddedRuntime(std::move(input_tx), std::move(driver))};
  // Reads state.config, because config was moved into the state; the outbox gets the same bound as
  // the four queues.
  state.outbox.set_capacity(state.config.max_outbox_events);
  return StartedAgent{std::move(state), std::move(handle)};
}

asio::awaitable<void> run_embedded_agent(AgentState state) {
  // The state lives in this coroutine's frame, so run_agent may keep using it by reference until
  // the agent ends.
  Result<void, AgentError> ended = co_await agent::run_agent(state);
  if (!ended.ok())
    logging::error(logging::kBindingTarget, "embedded Python function agent stopped",
                   {{"error", ended.error().message()}});
}

void spawn_embedded_agent(AgentState state) {
  // Detached: nothing is returned to the caller, and a failure surfaces only as the ERROR record
  // logged in run_embedded_agent.
  asio::co_spawn(asio::make_strand(runtime::Runtime::get().io()), run_embedded_agent(std::move(state)),
                 asio::detached);
}

namespace {

AgentError started_before_fork() { return AgentError(std::string(runtime::kCreatedBeforeFork)); }

}  // namespace

asio::awaitable<Result<SdkInput, AgentError>> next_sdk_input(std::shared_ptr<FunctionAgentHandle> handle) {
  // Checked before taking input_lock, since a child of a fork may have inherited that lock while
  // it was held.
  if (!handle->usable_here()) co_return fail(started_before_fork());
  // Held while waiting: each message goes to exactly one caller, and a
  // later caller waits until the earlier one has its message.
  AsyncMutex::Guard guard = co_await handle->input_lock.lock();
  std::optional<SdkInput> input = co_await handle->sdk_inputs.receive();
  // receive gives nullopt only once the queue is closed and already drained.
  if (!input) co_return fail(AgentError(std::string(kCoreStopped)));
  co_return std::move(*input);
}

asio::awaitable<Result<void, AgentError>> submit_sdk_output(std::shared_ptr<FunctionAgentHandle> handle,
                                                            std::string output_json) {
  if (!handle->usable_here()) co_return fail(started_before_fork());
  auto output = SdkOutput::deserialize(output_json);
  // A malformed document is refused here, and nothing is queued.
  if (!output.ok()) co_return fail(AgentError(output.error().text()));
  // send yields false when the runner driver's end of the queue has closed.
  if (!co_await handle->sdk_outputs.send(std::move(output).value()))
    co_return fail(AgentError(std::string(kCoreStopped)));
  co_return Result<void, AgentError>();
}

}  // namespace corvinthal::function_agent
