// The Python class FunctionAgentCore: the Python function runtime's end of
// the function agent. The constructor starts the agent on the shared
// runtime and returns at once; next_input and submit_output are the whole
// conversation between the runtime and the core, each an awaitable of the
// caller's running loop. Every failure but an argument error is a
// RuntimeError with the outermost message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "function_agent/agent/start.hpp"
#include "function_agent/common/json_logger.hpp"
#include "function_agent/common/random_ids.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/methods.hpp"
#include "python/binding/module_parts.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal::py {

namespace {

namespace fa = function_agent;
using State = std::shared_ptr<fa::FunctionAgentHandle>;

struct FunctionAgentCore {
  using State = py::State;
  static constexpr std::string_view name = "FunctionAgentCore";
  // Unused: every failure of this class is a Failure of its own.
  static constexpr const ExceptionMapper& errors = to_sandbox_client_error;
  static PyObject* type_object();
};

Failure runtime_error(const fa::AgentError& e) { return Failure::runtime_error(e.message()); }

Result<whatwg_url::Url, Failure> parse_url(std::string_view text) {
  auto url = whatwg_url::parse(text);
  if (!url.ok()) return fail(Failure::runtime_error(std::move(url).error()));
  return std::move(url).value();
}

Result<std::string, Failure> random_uuid_text() {
  std::optional<json::Uuid> id = fa::random_uuid_v4();
  if (!id) return fail(Failure::runtime_error("the operating system's entropy source failed"));
  return id->to_string();
}

struct New {
  using Class = FunctionAgentCore;
  static constexpr std::string_view name = "__new__";
  static constexpr std::string_view signature =
      "function_service_url, registration_token, agent_id=None, incarnation=None, "
      "heartbeat_interval_ms=1000, request_timeout_ms=10000, io_transfer_timeout_ms=3600000, "
      "registration_attempts=120, registration_retry_ms=500, max_events_per_heartbeat=256, "
      "max_outbox_events=4096, shutdown_timeout_ms=10000, secret_service_workload_url=None, "
      "credential_request_timeout_ms=10000";
  using Args = std::tuple<Text, Text, OptText, OptText, CountOr<1000>, CountOr<10000>, CountOr<3600000>,
                          CountOr<120>, CountOr<500>, CountOr<256>, CountOr<4096>, CountOr<10000>, OptText,
                          CountOr<10000>>;

  // Sends nothing: registration and everything after it run as tasks. The
  // token is taken by reference so that the argument's own buffer is wiped.
  static Result<State, Failure> make(std::string function_service_url, std::string&& registration_token,
                                     std::optional<std::string> agent_id, std::optional<std::string> incarnation,
                                     std::uint64_t heartbeat_interval_ms, std::uint64_t request_timeout_ms,
                                     std::uint64_t io_transfer_timeout_ms, std::uint64_t registration_attempts,
                                     std::uint64_t registration_retry_ms, std::uint64_t max_events_per_heartbeat,
                                     std::uint64_t max_outbox_events, std::uint64_t shutdown_timeout_ms,
                                     std::optional<std::string> secret_service_workload_url,
                                     std::uint64_t credential_request_timeout_ms) {
    fa::FunctionAgentConfig config;
    config.registration_token = json::SecretString(registration_token);
    wipe_string(registration_token);
    fa::logging::install_json_logger();
    CVT_TRY_ASSIGN(config.function_service_url, parse_url(function_service_url));
    if (agent_id) {
      config.agent_id = std::move(*agent_id);
    } else {
      CVT_TRY_ASSIGN(std::string id, random_uuid_text());
      config.agent_id = "agent-" + id;
    }
    if (incarnation) {
      config.incarnation = std::move(*incarnation);
    } else {
      CVT_TRY_ASSIGN(config.incarnation, random_uuid_text());
    }
    if (secret_service_workload_url) {
      CVT_TRY_ASSIGN(whatwg_url::Url url, parse_url(*secret_service_workload_url));
      config.secret_service = fa::SecretServiceSetting{std::move(url), fa::Millis(credential_request_timeout_ms)};
    }
    config.heartbeat_interval_ms = fa::Millis(heartbeat_interval_ms);
    config.request_timeout_ms = fa::Millis(request_timeout_ms);
    config.io_transfer_timeout_ms = fa::Millis(io_transfer_timeout_ms);
    config.registration_attempts = registration_attempts;
    config.registration_retry_ms = fa::Millis(registration_retry_ms);
    config.max_events_per_heartbeat = max_events_per_heartbeat;
    config.max_outbox_events = max_outbox_events;
    config.shutdown_timeout_ms = fa::Millis(shutdown_timeout_ms);

    auto started = fa::start_function_agent(std::move(config));
    if (!started.ok()) return fail(runtime_error(started.error()));
    fa::spawn_embedded_agent(std::move(started->state));
    return std::move(started->handle);
  }
};

// A message handed to Python, which goes back to the front of the queue
// unless it became a str: a next_input cancelled after its task took the
// message loses nothing (in the process that started the agent: a child of
// a fork touches none of its queues). Its JSON text may carry secret values
// and is wiped once Python has its own copy, or unused.
class DeliveredInput {
  struct Held {
    State handle;
    std::optional<fa::SdkInput> input;
    std::string json;
    ~Held() {
      wipe_string(json);
      if (input && handle->usable_here()) handle->sdk_inputs.push_front(std::move(*input));
    }
  };

 public:
  DeliveredInput(State handle, fa::SdkInput input) : held_(std::make_shared<Held>()) {
    fa::SdkInput::write(input, held_->json);
    held_->handle = std::move(handle);
    held_->input.emplace(std::move(input));
  }

  friend PyObject* to_python(const DeliveredInput& d) {
    PyObject* text = str_from_utf8(d.held_->json);
    if (!text) return nullptr;
    d.held_->input.reset();
    wipe_string(d.held_->json);
    return text;
  }

 private:
  std::shared_ptr<Held> held_;
};

struct NextInput {
  using Class = FunctionAgentCore;
  static constexpr std::string_view name = "next_input";
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;

  static asio::awaitable<Result<DeliveredInput, Failure>> run(State handle, std::tuple<>) {
    auto input = co_await fa::next_sdk_input(handle);
    if (!input.ok()) co_return fail(runtime_error(input.error()));
    co_return DeliveredInput(std::move(handle), std::move(input).value());
  }
};

struct SubmitOutput {
  using Class = FunctionAgentCore;
  static constexpr std::string_view name = "submit_output";
  static constexpr std::string_view signature = "output_json";
  using Args = std::tuple<Text>;

  // An invalid message is the awaitable's failure, not the call's.
  static asio::awaitable<Result<NoneResult, Failure>> run(State handle, std::tuple<std::string> args) {
    std::string text = std::move(std::get<0>(args));
    auto sent = co_await fa::submit_sdk_output(std::move(handle), std::move(text));
    if (!sent.ok()) co_return fail(runtime_error(sent.error()));
    co_return NoneResult{};
  }
};

PyObject* FunctionAgentCore::type_object() {
  static PyObject* type = nullptr;  // guarded by the interpreter lock, kept forever
  if (!type) {
    static std::vector<PyMethodDef> methods =
        method_table({awaitable_method<NextInput>(), awaitable_method<SubmitOutput>()}, {});
    type = build_type_object<New>(methods);
  }
  return type;
}

}  // namespace

PyObject* function_agent_core_type() { return FunctionAgentCore::type_object(); }

}  // namespace corvinthal::py
