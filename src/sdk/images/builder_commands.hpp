#pragma once
// Commands run inside a builder sandbox through its in-sandbox API, made to
// survive an unreliable path to the sandbox: a start that fails is retried
// after looking for a process the failed request may have started anyway,
// the output stream is attached again when it breaks or ends early (each
// line handed on once), and the exit status is read with retries. Also the
// fixed commands of a rootfs build and the rule that tells transient proxy
// failures from real ones.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/json/value.hpp"
#include "sdk/images/build_options.hpp"
#include "sdk/core/error.hpp"
#include "sdk/sandboxes/process_records.hpp"
#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::images {

namespace asio = boost::asio;

inline constexpr std::string_view kBuilderWorkDir = "/var/lib/corvinthal/rootfs-builder/build";
inline constexpr std::string_view kBuilderContextDir = "/var/lib/corvinthal/rootfs-builder/build/context";
inline constexpr std::string_view kBuilderContextArchive =
    "/var/lib/corvinthal/rootfs-builder/build/context.tar.gz";
inline constexpr std::string_view kBuilderSpecPath = "/var/lib/corvinthal/rootfs-builder/build/spec.json";
inline constexpr std::string_view kBuilderMetadataPath = "/var/lib/corvinthal/rootfs-builder/build/metadata.json";

inline constexpr int kBuilderStartAttempts = 3;
inline constexpr int kProcessSearchAttempts = 10;

// The clock of the builder sandbox's steps. Builds use the defaults; tests
// pass shorter values instead of waiting out the real ones.
struct BuilderTimings {
  // Between start attempts, process listings, reattaches, failed status
  // reads, status polls and probe runs.
  std::chrono::milliseconds pause = std::chrono::seconds(1);
  // How long the builder sandbox may take to run, and its process API to
  // answer.
  std::chrono::milliseconds sandbox_wait = std::chrono::seconds(120);
  std::chrono::milliseconds probe_deadline = std::chrono::seconds(120);
  // Between two health requests while the rootfs builder runs.
  std::chrono::milliseconds health_period = std::chrono::seconds(120);
  // The longest the builder sandbox's deletion may take, also after the
  // build was cancelled.
  std::chrono::milliseconds cleanup_limit = std::chrono::seconds(10);
};

struct BuilderCommand {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> working_dir;
  bool as_root = false;
};

// What the builder run saw that the failure diagnosis reads afterwards.
struct BuilderFailureSignals {
  bool disk_full_output = false;
};

// {"args","command"[,"env"][,"user":"root"][,"working_dir"]}
json::Value process_start_request_json(const BuilderCommand& command);

// Runs `command` to its exit. With `emit`, its output lines become build log
// events and the recovery steps status events; `on_line` sees every line
// handed on. Success is exit code 0.
asio::awaitable<SdkResult<void>> run_in_builder_sandbox(
    const sandboxes::SandboxProxyClient& proxy, const BuilderCommand& command, const Emit& emit,
    const BuilderTimings& timings, const std::function<void(const std::string&)>& on_line = {});

// The process with `command` and exactly `args` and the greatest pid, its
// status aside; up to ten listings a pause apart.
asio::awaitable<SdkResult<sandboxes::ProcessInfo>> find_process_by_command(
    const sandboxes::SandboxProxyClient& proxy, const std::string& command,
    const std::vector<std::string>& args, const BuilderTimings& timings);

// A failure of the path to the sandbox that a later try may not meet: a
// gateway status, a sandbox not running yet, the proxy's own failure, a
// time limit or a connection that was never made.
bool is_transient_proxy_error(const SdkError& error);
// Whether `text`, lower-cased in ASCII, contains any of `lower_words`.
bool mentions_any(std::string_view text, std::initializer_list<std::string_view> lower_words);
// "enospc" or "no space", in any case.
bool is_out_of_disk_message(std::string_view text);
// An absolute path with ".", ".." and empty segments resolved.
std::string normalize_sandbox_path(std::string_view path);

asio::awaitable<SdkResult<void>> ensure_parent_dir_in_builder(const sandboxes::SandboxProxyClient& proxy,
                                                              std::string_view path,
                                                              const BuilderTimings& timings);
// mkdir -p and chmod 0777 of the work directory, as root: the builder
// program runs as another user there.
asio::awaitable<SdkResult<void>> create_builder_work_dir(const sandboxes::SandboxProxyClient& proxy,
                                                         const BuilderTimings& timings);
// Unpacks the uploaded context archive and deletes it.
asio::awaitable<SdkResult<void>> extract_build_context_in_builder(const sandboxes::SandboxProxyClient& proxy,
                                                                  const Emit& emit,
                                                                  const BuilderTimings& timings);

std::string resolve_rootfs_builder_program(std::string_view program);
std::map<std::string, std::string> default_builder_path();

// The builder command as the platform returned it, split by shell rules,
// followed by the build spec and metadata paths.
SdkResult<BuilderCommand> rootfs_builder_command(std::string_view command_text);
asio::awaitable<SdkResult<void>> run_rootfs_builder(const sandboxes::SandboxProxyClient& proxy,
                                                    std::string_view command_text, const Emit& emit,
                                                    BuilderFailureSignals& signals,
                                                    const BuilderTimings& timings);

}  // namespace corvinthal::images
