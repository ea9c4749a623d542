/*
 * Runs commands inside a builder sandbox through the sandbox proxy. A BuilderCommand becomes a
 * process start body, and start_or_recover either starts it or finds it by command and args in the
 * process list. follow_process_to_exit then streams its output to the emit callback and an
 * optional line hook, and a nonzero exit code becomes a failure. Helpers built on this create
 * directories, unpack the build context and run the rootfs builder named by the platform; other
 * functions classify proxy errors and builder output.
 */
#include "sdk/images/builder_commands.hpp"

#include <fmt/format.h>

#include "sdk/core/shell_words.hpp"
#include "sdk/images/image_errors.hpp"
#include "sdk/images/process_follow.hpp"

namespace corvinthal::images {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Leaves env and working_dir unset, so the start body carries neither field.
BuilderCommand silent_command(std::string command, std::vector<std::string> args, bool as_root = false) {
  return BuilderCommand{std::move(command), std::move(args), std::nullopt, std::nullopt, as_root};
}

// Starts the process, or finds the one a failed start may have started
// anyway; three tries a pause apart.
asio::awaitable<SdkResult<sandboxes::ProcessInfo>> start_or_recover(const sandboxes::SandboxProxyClient& proxy,
                                                                    const BuilderCommand& command,
                                                                    const json::Value& body, const Emit& emit,
                                                                    const BuilderTimings& timings) {
  std::string last_start_error;
  // A start reported as failed may still have run, so each failure is followed by a search for the
  // process before another start is tried; without it a retry could run the command twice.
  for (int attempt = 1; attempt <= kBuilderStartAttempts; ++attempt) {
    auto started = co_await proxy.start_process(body);
    if (started) co_return std::move(started->value);
    emit_event(emit, ImageBuildEvent::status(fmt::format(
                         "Process start attempt {} failed; looking for an already-started process...", attempt)));
    auto found = co_await find_process_by_command(proxy, command.command, command.args, timings);
    if (found) co_return std::move(found).value();
    last_start_error =
        fmt::format("start failed: {}; recovery failed: {}", started.error().display(), found.error().display());
    // There is no pause after the last attempt, and the error returned is that of the last attempt
    // only.
    if (attempt < kBuilderStartAttempts) co_await pause_for(timings.pause);
  }
  co_return fail(SdkError::failed(std::move(last_start_error)));
}

}  // namespace

json::Value process_start_request_json(const BuilderCommand& command) {
  json::Array args(command.args.begin(), command.args.end());
  json::Value body = json::Value::object({{"command", command.command}, {"args", json::Value(std::move(args))}});
  // env and working_dir are added only when set, and "user": "root" only for as_root.
  if (command.env) {
    json::Object env;
    for (const auto& [name, value] : *command.env) env.emplace(name, value);
    body.set("env", json::Value(std::move(env)));
  }
  if (command.working_dir) body.set("working_dir", *command.working_dir);
  if (command.as_root) body.set("user", "root");
  return body;
}

asio::awaitable<SdkResult<void>> run_in_builder_sandbox(const sandboxes::SandboxProxyClient& proxy,
                                                        const BuilderCommand& command, const Emit& emit,
                                                        const BuilderTimings& timings,
                                                        const std::function<void(const std::string&)>& on_line) {
  const json::Value body = process_start_request_json(command);
  CVT_CO_TRY_ASSIGN(sandboxes::ProcessInfo process, co_await start_or_recover(proxy, command, body, emit, timings));
  ProcessFollowHooks hooks;
  // The hooks capture emit and on_line by reference, which holds because follow_process_to_exit is
  // awaited before this frame ends.
  if (emit || on_line)
    hooks.on_output = [&](const sandboxes::OutputEvent& e) {
      // Lines without a stream name are logged as "stdout".
      emit_event(emit, ImageBuildEvent::build_log(e.stream.value_or("stdout"), e.line));
      if (on_line) on_line(e.line);
    };
  if (emit) hooks.on_status = [&](std::string notice) { emit_event(emit, ImageBuildEvent::status(std::move(notice))); };
  CVT_CO_TRY_ASSIGN(FollowOutcome outcome,
                    co_await follow_process_to_exit(proxy, static_cast<std::int64_t>(process.pid), hooks, timings.pause));
  const ProcessExitStatus& status = outcome.status;
  // Only exit code 0 succeeds; e.g. code 137 with oom_killed gives "Command 'tar' failed with exit
  // code 137 (process was killed by the kernel OOM killer)".
  if (status.exit_code == 0) co_return SdkResult<void>();
  co_return fail(SdkError::failed(
      fmt::format("Command '{}' failed with exit code {}{}", command.command, status.exit_code,
                  status.oom_killed ? " (process was killed by the kernel OOM killer)" : "")));
}

asio::awaitable<SdkResult<sandboxes::ProcessInfo>> find_process_by_command(
    const sandboxes::SandboxProxyClient& proxy, const std::string& command, const std::vector<std::string>& args,
    const BuilderTimings& timings) {
  std::optional<SdkError> last_error;
  for (int attempt = 0; attempt < kProcessSearchAttempts; ++attempt) {
    auto listed = co_await proxy.list_processes();
    if (!listed) {
      last_error = std::move(listed).error();
    } else {
      const sandboxes::ProcessInfo* match = nullptr;
      for (const auto& p : listed->value.processes)
        if (p.command == command && p.args == args && (!match || p.pid >= match->pid)) match = &p;
      if (match) co_return *match;
    }
    // The pause follows every unsuccessful attempt, the last one included.
    co_await pause_for(timings.pause);
  }
  // Any failed listing sets last_error, and it stays set even when later listings succeeded
  // without a match.
  if (last_error)
    co_return fail(SdkError::failed(fmt::format("No process found for command '{}' after process-list errors: {}",
                                                command, last_error->display())));
  co_return fail(SdkError::failed(fmt::format("No process found for command '{}'", command)));
}

bool is_transient_proxy_error(const SdkError& error) {
  // A failure the build has already put in context is past this question.
  if (const auto status = error.http_status(); status && error.context().empty()) {
    // A status with nothing added to its context is transient for 502, 503 and 504, for 400 whose
    // message says "not running", and for any status whose message names a proxy failure.
    const std::string& body = error.message();
    return *status == 502 || *status == 503 || *status == 504 || (*status == 400 && contains(body, "not running")) ||
           contains(body, "PROXY_ERROR") || contains(body, "Failed to proxy request");
  }
  // Only the builds' own form of a transport failure: a client's, passed
  // on as it came, is final.
  if (is_http_failure(error)) return error.http_error()->timeout || error.http_error()->no_connection;
  return false;
}

bool mentions_any(std::string_view text, std::initializer_list<std::string_view> lower_words) {
  // Only the text is lowered, so the words passed in must already be lower case.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto word : lower_words)
    if (contains(lower, word)) return true;
  return false;
}

// E.g. "ENOSPC" and "No space left on device" both match.
bool is_out_of_disk_message(std::string_view text) { return mentions_any(text, {"enospc", "no space"}); }

std::string normalize_sandbox_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The <= lets the segment after the last '/' be read; a trailing '/' yields one empty segment,
  // which is dropped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // ".." removes the last kept segment and is ignored at the root: "a/./b/../c" gives "/a/c" and
    // "../x" gives "/x".
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = end + 1;
  }
  // Every result is absolute; an empty path, or one made only of '/' and '.', becomes "/".
  if (kept.empty()) return "/";
  std::string out;
  for (auto part : kept) {
    out += '/';
    out += part;
  }
  return out;
}

asio::awaitable<SdkResult<void>> ensure_parent_dir_in_builder(const sandboxes::SandboxProxyClient& proxy,
                                                              std::string_view path, const BuilderTimings& timings) {
  const std::string normalized = normalize_sandbox_path(path);
  const std::size_t slash = normalized.rfind('/');
  // "/tmp/a/b" makes "/tmp/a"; a path directly under the root, like "/f", has its slash at 0 and
  // makes "/".
  std::vector<std::string> args{"-p", slash == 0 ? std::string("/") : normalized.substr(0, slash)};
  const BuilderCommand mkdir = silent_command("mkdir", std::move(args));
  co_return co_await run_in_builder_sandbox(proxy, mkdir, Emit(), timings);
}

asio::awaitable<SdkResult<void>> create_builder_work_dir(const sandboxes::SandboxProxyClient& proxy,
                                                         const BuilderTimings& timings) {
  const std::string dir(kBuilderWorkDir);
  std::vector<std::string> mkdir_args{"-p", dir};
  std::vector<std::string> chmod_args{"0777", dir};
  const BuilderCommand mkdir = silent_command("mkdir", std::move(mkdir_args), true);
  const BuilderCommand chmod = silent_command("chmod", std::move(chmod_args), true);
  // chmod runs only once mkdir has succeeded; both run as root and emit no events.
  CVT_CO_TRY(co_await run_in_builder_sandbox(proxy, mkdir, Emit(), timings));
  co_return co_await run_in_builder_sandbox(proxy, chmod, Emit(), timings);
}

asio::awaitable<SdkResult<void>> extract_build_context_in_builder(const sandboxes::SandboxProxyClient& proxy,
                                                                  const Emit& emit, const BuilderTimings& timings) {
  // The parent of a path inside the context dir is that dir itself, so this step creates
  // kBuilderContextDir.
  const std::string keep = normalize_sandbox_path(kBuilderContextDir) + "/.keep";
  CVT_CO_TRY(co_await ensure_parent_dir_in_builder(proxy, keep, timings));
  emit_event(emit, ImageBuildEvent::status("Untarring build context archive in builder sandbox..."));
  std::vector<std::string> args{"-xzf", std::string(kBuilderContextArchive), "-C", std::string(kBuilderContextDir)};
  const BuilderCommand untar = silent_command("tar", std::move(args));
  CVT_CO_TRY(co_await run_in_builder_sandbox(proxy, untar, emit, timings));
  // The archive is deleted only after tar succeeds; a failed delete fails the whole step even
  // though the context is already unpacked.
  auto deleted = co_await proxy.delete_file(std::string(kBuilderContextArchive));
  if (!deleted) co_return fail(std::move(deleted).error());
  emit_event(emit, ImageBuildEvent::status("Build context extracted; removed remote archive"));
  co_return SdkResult<void>();
}

std::string resolve_rootfs_builder_program(std::string_view program) {
  // Only this exact bare name is mapped to an absolute path; any other program is passed on
  // unchanged.
  if (program == "vq-rootfs-build") return "/usr/local/bin/vq-rootfs-build";
  return std::string(program);
}

std::map<std::string, std::string> default_builder_path() {
  return {{"PATH", "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
}

SdkResult<BuilderCommand> rootfs_builder_command(std::string_view command_text) {
  // A command text that cannot be split, or that has no words, fails before anything runs.
  auto words = split_shell_words(command_text);
  if (!words)
    return fail(SdkError::failed(
        fmt::format("invalid rootfs builder command returned by platform API: {}", command_text)));
  if (words->empty()) return fail(SdkError::failed("empty rootfs builder command returned by platform API"));
  BuilderCommand command;
  command.command = resolve_rootfs_builder_program(words->front());
  command.args.assign(words->begin() + 1, words->end());
  // The spec and metadata paths are appended after the platform's own args.
  for (std::string_view extra : {std::string_view("--spec"), kBuilderSpecPath, std::string_view("--metadata-out"),
                                 kBuilderMetadataPath})
    command.args.emplace_back(extra);
  // The env holds only PATH, and the process runs as root in the work dir.
  command.env = default_builder_path();
  command.working_dir = std::string(kBuilderWorkDir);
  command.as_root = true;
  return command;
}

asio::awaitable<SdkResult<void>> run_rootfs_builder(const sandboxes::SandboxProxyClient& proxy,
                                                    std::string_view command_text, const Emit& emit,
                                                    BuilderFailureSignals& signals, const BuilderTimings& timings) {
  CVT_CO_TRY_ASSIGN(BuilderCommand command, rootfs_builder_command(command_text));
  // Each output line is checked for out-of-disk wording. The flag in signals is set whatever the
  // command's exit, and the run's own result is returned unchanged.
  co_return co_await run_in_builder_sandbox(proxy, command, emit, timings, [&](const std::string& line) {
    if (is_out_of_disk_message(line)) signals.disk_full_output = true;
  });
}

}  // namespace corvinthal::images
