#pragma once
// The remote methods of CloudSandboxProxyClient, one definition each (the
// blocking form and its `_async` twin come from it, see binding/methods.hpp).
// Included only by cloud_sandbox_proxy_client.cpp, which enters them in the
// table.
//
// A process reference becomes a path segment: one that is empty, "." or
// ".." would address the collection or its parent instead of one process,
// so it is refused with the lock held and before anything is sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "python/binding/methods.hpp"
#include "python/cloud_sandbox_proxy_client.hpp"
#include "sdk/sandboxes/path_values.hpp"
#include "sdk/sandboxes/process_ref.hpp"

namespace corvinthal::py::proxy_methods {

namespace sb = sandboxes;
using State = sandboxes::SandboxProxyClient;

inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// -- shared shapes ----------------------------------------------------------

// Every method but the follows and the run: five gateway retries.
struct GatewayMethod {
  using Class = CloudSandboxProxyClient;
  static constexpr RetrySettings retry = RetrySettings::gateway(5);
};

struct NoArgs : GatewayMethod {
  static constexpr std::string_view signature = "";
  using Args = std::tuple<>;
};

inline SdkResult<std::string> process_arg(std::string process) {
  CVT_TRY(sb::check_path_value("process", process));
  return process;
}

struct ProcessMethod : GatewayMethod {
  static constexpr std::string_view signature = "process";
  using Args = std::tuple<Text>;
  static SdkResult<std::string> prepare(std::string process) {
    return process_arg(std::move(process));
  }
};

// A payload_json argument, parsed before anything is sent.
struct PayloadMethod : GatewayMethod {
  static constexpr std::string_view signature = "payload_json";
  using Args = std::tuple<Text>;
  static SdkResult<json::Value> prepare(std::string payload_json) {
    return sb::parse_payload_json(payload_json);
  }
};

struct PathMethod : GatewayMethod {
  static constexpr std::string_view signature = "path";
  using Args = std::tuple<Text>;
};

// -- information, health and process start ----------------------------------

struct InfoJson : NoArgs {
  static constexpr std::string_view name = "info_json";
  static asio::awaitable<SdkResult<Traced<sb::DaemonInfo>>> run(const State& s) {
    return s.info();
  }
};

struct HealthJson : NoArgs {
  static constexpr std::string_view name = "health_json";
  static asio::awaitable<SdkResult<Traced<sb::HealthResponse>>> run(const State& s) {
    return s.health();
  }
};

struct ListProcessesJson : NoArgs {
  static constexpr std::string_view name = "list_processes_json";
  static asio::awaitable<SdkResult<Traced<sb::ListProcessesResponse>>> run(const State& s) {
    return s.list_processes();
  }
  static constexpr JsonText json_text = JsonText::SortedKeys;
};

struct StartProcessJson : PayloadMethod {
  static constexpr std::string_view name = "start_process_json";
  static asio::awaitable<SdkResult<Traced<sb::ProcessInfo>>> run(const State& s,
                                                                 const json::Value& payload) {
    return s.start_process(payload);
  }
};

struct CreatePtySessionJson : PayloadMethod {
  static constexpr std::string_view name = "create_pty_session_json";
  static asio::awaitable<SdkResult<Traced<json::Value>>> run(const State& s,
                                                             const json::Value& payload) {
    return s.create_pty_session(payload);
  }
};

// -- process control ----------------------------------------------------------

struct GetProcessJson : ProcessMethod {
  static constexpr std::string_view name = "get_process_json";
  static asio::awaitable<SdkResult<Traced<sb::ProcessInfo>>> run(const State& s,
                                                                 const std::string& process) {
    return s.get_process(process);
  }
};

// A kill, restart, signal or close that reached the sandbox but came back
// as a gateway error is sent again: the sandbox gives no way to tell.
struct KillProcess : ProcessMethod {
  static constexpr std::string_view name = "kill_process";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& process) {
    return s.kill_process(process);
  }
};

struct RestartProcessJson : ProcessMethod {
  static constexpr std::string_view name = "restart_process_json";
  static asio::awaitable<SdkResult<Traced<sb::ProcessInfo>>> run(const State& s,
                                                                 const std::string& process) {
    return s.restart_process(process);
  }
};

struct SignalInput {
  std::string process;
  std::int64_t signal;
};

// The signal number is sent as given: no range check, no names.
struct SendSignalJson : GatewayMethod {
  static constexpr std::string_view name = "send_signal_json";
  static constexpr std::string_view signature = "process, signal";
  using Args = std::tuple<Text, Int>;
  static SdkResult<SignalInput> prepare(std::string process, std::int64_t signal) {
    CVT_TRY_ASSIGN(process, process_arg(std::move(process)));
    return SignalInput{std::move(process), signal};
  }
  static asio::awaitable<SdkResult<Traced<sb::SendSignalResponse>>> run(const State& s,
                                                                        const SignalInput& in) {
    return s.send_signal(in.process, in.signal);
  }
};

struct CloseStdin : ProcessMethod {
  static constexpr std::string_view name = "close_stdin";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& process) {
    return s.close_stdin(process);
  }
};

struct StdinInput {
  std::string process;
  std::vector<std::uint8_t> data;
};

// Every attempt sends the whole of `data` again.
struct WriteStdin : GatewayMethod {
  static constexpr std::string_view name = "write_stdin";
  static constexpr std::string_view signature = "process, data";
  using Args = std::tuple<Text, ByteSeq>;
  static SdkResult<StdinInput> prepare(std::string process, std::vector<std::uint8_t> data) {
    CVT_TRY_ASSIGN(process, process_arg(std::move(process)));
    return StdinInput{std::move(process), std::move(data)};
  }
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const StdinInput& in) {
    return s.write_stdin(in.process, as_text(in.data));
  }
};

// -- process output -------------------------------------------------------------

template <auto Operation>
struct BufferedOutput : ProcessMethod {
  static asio::awaitable<SdkResult<Traced<sb::OutputResponse>>> run(const State& s,
                                                                    const std::string& process) {
    return (s.*Operation)(process);
  }
};

struct GetStdoutJson : BufferedOutput<&sb::SandboxProxyClient::get_stdout> {
  static constexpr std::string_view name = "get_stdout_json";
};
struct GetStderrJson : BufferedOutput<&sb::SandboxProxyClient::get_stderr> {
  static constexpr std::string_view name = "get_stderr_json";
};
struct GetOutputJson : BufferedOutput<&sb::SandboxProxyClient::get_output> {
  static constexpr std::string_view name = "get_output_json";
};

// A follow that broke is read again from the start, up to ten times; the
// events of a broken run are dropped, never merged.
template <auto Operation>
struct FollowOutput : ProcessMethod {
  static constexpr RetrySettings retry = RetrySettings::gateway(10);
  static asio::awaitable<SdkResult<Traced<std::vector<sb::OutputEvent>>>> run(
      const State& s, const std::string& process) {
    return (s.*Operation)(process);
  }
};

struct FollowStdoutJson : FollowOutput<&sb::SandboxProxyClient::follow_stdout> {
  static constexpr std::string_view name = "follow_stdout_json";
};
struct FollowStderrJson : FollowOutput<&sb::SandboxProxyClient::follow_stderr> {
  static constexpr std::string_view name = "follow_stderr_json";
};
struct FollowOutputJson : FollowOutput<&sb::SandboxProxyClient::follow_output> {
  static constexpr std::string_view name = "follow_output_json";
};

// -- run ----------------------------------------------------------------------------

// Only a failure before the stream began is retried: a run whose stream
// broke may have run its command, and running it again is not ours to decide.
struct RunProcessJson : PayloadMethod {
  static constexpr std::string_view name = "run_process_json";
  static constexpr RetrySettings retry = RetrySettings::transient_only();
  static asio::awaitable<SdkResult<Traced<std::vector<sb::RunProcessEvent>>>> run(
      const State& s, const json::Value& payload) {
    return s.run_process(payload);
  }
};

// -- files ------------------------------------------------------------------------------

struct ReadFileBytes : PathMethod {
  static constexpr std::string_view name = "read_file_bytes";
  static asio::awaitable<SdkResult<Traced<std::string>>> run(const State& s, const std::string& path) {
    return s.read_file(path);
  }
  static SdkResult<std::pair<std::string, Bytes>> write(Traced<std::string> r) {
    return std::pair<std::string, Bytes>{std::move(r.trace_id), Bytes(r.value.begin(), r.value.end())};
  }
};

// Every attempt sends the whole content again.
struct WriteFile : GatewayMethod {
  static constexpr std::string_view name = "write_file";
  static constexpr std::string_view signature = "path, content";
  using Args = std::tuple<Text, ByteSeq>;
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& path,
                                                     const std::vector<std::uint8_t>& content) {
    return s.write_file(path, as_text(content));
  }
};

// Every attempt opens the local file again and streams it from its first
// byte, so a retry sends the file as it is then.
struct UploadFile : GatewayMethod {
  static constexpr std::string_view name = "upload_file";
  static constexpr std::string_view signature = "path, local_path";
  using Args = std::tuple<Text, Text>;
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& path,
                                                     const std::string& local_path) {
    return s.upload_file(path, local_path);
  }
};

struct DeleteFile : PathMethod {
  static constexpr std::string_view name = "delete_file";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& path) {
    return s.delete_file(path);
  }
};

struct ListDirectoryJson : PathMethod {
  static constexpr std::string_view name = "list_directory_json";
  static asio::awaitable<SdkResult<Traced<sb::ListDirectoryResponse>>> run(const State& s,
                                                                           const std::string& path) {
    return s.list_directory(path);
  }
};

}  // namespace corvinthal::py::proxy_methods
