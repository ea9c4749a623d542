/*
 * Drives a sandbox image build or a registry import. build_sandbox_image either reads a Dockerfile
 * from disk or takes it as text, then parses it; import_sandbox_image instead makes a one-line
 * FROM Dockerfile. Both send CAS builds to the image service and otherwise meet in
 * run_rootfs_road. run_rootfs_road gets a plan from the platform, sizes and creates the builder
 * sandbox, and runs build_in_sandbox. Deleting the sandbox happens after build_in_sandbox in every
 * case, including cancellation, which is held back until the delete has been tried and then
 * rethrown.
 */
#include "sdk/images/sandbox_image_build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/fs/file_read.hpp"
#include "sdk/images/builder_proxy.hpp"
#include "sdk/images/builder_readiness.hpp"
#include "sdk/images/cleanup.hpp"
#include "sdk/images/context_progress.hpp"
#include "sdk/images/dockerfile.hpp"
#include "sdk/images/image_errors.hpp"
#include "sdk/images/rootfs_build.hpp"
#include "sdk/images/template_builds.hpp"
#include "sdk/sandboxes/proxy_url_defaults.hpp"
#include "sdk/sandboxes/sandbox_client.hpp"

namespace corvinthal::images {

namespace {

// A getcwd failure, for example a working directory longer than PATH_MAX, becomes an I/O failure
// carrying errno.
SdkResult<std::string> current_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr)
    return fail(io_failure(IoError::from_errno(errno)));
  // getcwd writes a NUL-terminated path into the PATH_MAX buffer. Cutting at the C-string length
  // removes the NUL padding, so the path can be joined with "/".
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// path is always absolute, and it is the path parse_dockerfile receives.
struct LoadedDockerfile {
  std::string path;  // as the parse sees it
  std::string text;
};

SdkResult<LoadedDockerfile> load_dockerfile(const std::string& dockerfile_path) {
  std::string path = dockerfile_path;
  // A relative path is joined to the working directory, so "docker/Dockerfile" run from /work
  // becomes "/work/docker/Dockerfile". An empty path becomes the directory itself, which then
  // fails the regular-file check.
  if (path.empty() || path.front() != '/') {
    CVT_TRY_ASSIGN(std::string cwd, current_directory());
    path = path.empty() ? cwd : cwd + "/" + path;
  }
  struct stat st {};
  // A missing path and a path that is not a regular file both give the same "not found" error. The
  // error shows the path as the caller gave it.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(SdkError::failed(fmt::format("Dockerfile not found: {}", dockerfile_path)));
  auto text = read_whole_file(path);
  if (!text) return fail(io_failure(std::move(text).error()));
  // Text that is not valid UTF-8 is reported as an I/O failure, not as a parse error.
  if (!utf8::is_valid(*text))
    return fail(io_failure(IoError{"stream did not contain valid UTF-8", {}, 0}));
  return LoadedDockerfile{std::move(path), std::move(text).value()};
}

std::string_view reference_issue_reason(ImageReferenceIssue issue) {
  // Any issue other than a build-arg expansion gets the digest-pinning explanation.
  return issue == ImageReferenceIssue::BuildArgExpansion
             ? "contains a build-arg expansion that the SDK does not resolve at planning time"
             : "is pinned to a content digest, which cannot be matched by a locally-loaded image";
}

// Gives one warning per ineffective instruction and one per reference warning, plus one when
// Docker compatibility mode is on. None of these stops the build.
void emit_plan_warnings(const ParsedDockerfile& input, bool docker_compat, const Emit& emit) {
  for (const auto& instruction : input.ineffective_instructions)
    emit_event(emit, ImageBuildEvent::warning(fmt::format(
                         "Dockerfile instruction '{}' is applied during the image build but has no effect when "
                         "running sandboxes from this image.",
                         instruction.keyword)));
  for (const auto& w : input.reference_warnings)
    emit_event(emit, ImageBuildEvent::warning(fmt::format(
                         "line {}: image reference '{}' {}. The build will pull this image from the configured "
                         "registry instead of using a Corvinthal template. If '{}' was meant to resolve to a "
                         "Corvinthal template, the resulting build image will be larger than a diff against that "
                         "template.",
                         w.line, w.reference, reference_issue_reason(w.kind), w.reference)));
  if (docker_compat)
    emit_event(emit, ImageBuildEvent::warning(
                         "Docker compatibility mode is enabled. This uses Docker/BuildKit export for rootfs "
                         "materialization, which can be slower and may require a larger builder sandbox disk."));
}

struct BuilderResources {
  double cpus = 0;
  std::int64_t memory_mb = 0;
  std::uint64_t disk_mb = 0;
};

// Explicit options override the platform's builder defaults, and the disk is never smaller than
// the target rootfs. For example, a default diskMb of 8192 with target_mib 20480 gives 20480.
BuilderResources builder_resources(const SandboxImageBuildOptions& options, const PreparedRootfsBuilder& builder,
                                   std::uint64_t target_mib) {
  BuilderResources r;
  r.cpus = options.cpus.value_or(builder.cpus);
  r.memory_mb = options.memory_mb.value_or(builder.memoryMb);
  r.disk_mb = std::max(options.builder_disk_mb.value_or(builder.diskMb), target_mib);
  return r;
}

// Steps 22 to 26 of a rootfs build: everything that needs the builder
// sandbox, which the caller deletes afterwards whatever happens here.
asio::awaitable<SdkResult<json::Value>> build_in_sandbox(const sandboxes::SandboxClient& sandboxes_client,
                                                         const ApiClient& proxy_api,
                                                         const sandboxes::CreateSandboxResponse& created,
                                                         RootfsBuildInput build, const Emit& emit,
                                                         const BuilderTimings& timings) {
  // The running sandbox's info is needed below as a fallback for the URL and routing hint.
  CVT_CO_TRY_ASSIGN(sandboxes::SandboxInfo running,
                    co_await wait_for_sandbox_status(sandboxes_client, created.sandbox_id, "running",
                                                     timings.sandbox_wait, timings.pause));
  emit_event(emit, ImageBuildEvent::status(fmt::format("Rootfs builder sandbox {} is running", created.sandbox_id)));
  // Each value from the create response is used when present; the running sandbox's info fills in
  // only what the create response lacked.
  CVT_CO_TRY_ASSIGN(sandboxes::SandboxProxyClient proxy,
                    connect_sandbox_proxy(proxy_api, created.sandbox_id,
                                                     created.sandbox_url ? created.sandbox_url : running.sandbox_url,
                                                     created.routing_hint ? created.routing_hint : running.routing_hint));
  // The builder's process API must answer before any build step is sent.
  CVT_CO_TRY(co_await probe_builder_process_api(proxy, timings));
  // build_rootfs_in_builder fills these signals, and diagnose_builder_failure reads them to
  // explain a failure.
  BuilderFailureSignals signals;
  auto built = co_await build_rootfs_in_builder(std::move(build), proxy, emit, signals, timings);
  if (built) co_return built;
  co_return fail(co_await diagnose_builder_failure(proxy, std::move(built).error(), signals));
}

// From the choice of a rootfs build on: the import joins here.
asio::awaitable<SdkResult<json::Value>> run_rootfs_road(SandboxImageBuildOptions options, ParsedDockerfile input,
                                                        std::vector<InMemoryContextFile> in_memory_files,
                                                        const Emit& emit, const BuilderTimings& timings) {
  emit_event(emit, ImageBuildEvent::status(fmt::format("Selected image name: {}", input.registered_name)));
  emit_plan_warnings(input, options.docker_compat, emit);
  CVT_CO_TRY_ASSIGN(ImageBuildClientSettings settings, options.client_config());
  emit_event(emit, ImageBuildEvent::status("Preparing rootfs build..."));
  auto platform = ApiClient::create(ClientConfig::create(settings.api_url, settings.token, settings.use_scope_headers,
                                                         settings.organization_id, settings.project_id,
                                                         settings.user_agent));
  if (!platform) co_return fail(std::move(platform).error());
  // The plan chooses the builder image, its default resources, the node kind and a possible
  // parent, and everything after this depends on them.
  CVT_CO_TRY_ASSIGN(PreparedBuild prepared, co_await prepare_sandbox_template_build(*platform, settings, options, input));
  const PreparedSandboxTemplateBuild& plan = prepared.prepared;
  // Any node kind other than "diff" is reported as RootfsBase.
  emit_event(emit, ImageBuildEvent::status(
                       fmt::format("Build mode: Rootfs{}", plan.rootfsNodeKind == "diff" ? "Diff" : "Base")));

  CVT_CO_TRY_ASSIGN(ApiClient proxy_api, default_proxy_api_client(settings));
  const sandboxes::SandboxClient sandboxes_client(proxy_api, proxy_api, settings.namespace_,
                                                  sandboxes::is_local_api_host(settings.api_url));

  // The target size comes from the requested disk size and the parent. It is converted to MiB only
  // to size the builder disk, while the byte value goes into the build.
  CVT_CO_TRY_ASSIGN(std::uint64_t target_bytes, target_rootfs_disk_bytes(options.disk_mb, plan.parent));
  CVT_CO_TRY_ASSIGN(std::uint64_t target_mib, rootfs_bytes_to_mib(target_bytes));
  const BuilderResources resources = builder_resources(options, plan.builder, target_mib);
  emit_event(emit, ImageBuildEvent::status(fmt::format(
                       "Builder resources: {:.2f} CPU, {}, {} disk", resources.cpus,
                       format_byte_size(static_cast<std::uint64_t>(std::max<std::int64_t>(resources.memory_mb, 0)) * kMiB),
                       format_byte_size(resources.disk_mb * kMiB))));
  emit_event(emit, ImageBuildEvent::status(fmt::format("Target rootfs size: {}", format_byte_size(target_bytes))));
  emit_event(emit, ImageBuildEvent::status(
                       fmt::format("Creating rootfs builder sandbox from {}...", plan.builder.image)));

  sandboxes::CreateSandboxRequest create;
  create.image = plan.builder.image;
  create.resources.cpus = resources.cpus;
  create.resources.memory_mb = resources.memory_mb;
  create.resources.disk_mb = resources.disk_mb;
  create.timeout_secs = kBuilderSandboxTimeoutSecs;
  auto created = co_await sandboxes_client.create_sandbox(std::move(create));
  if (!created) co_return fail(std::move(created).error());
  // The sandbox response and the build id are kept outside build, which is moved away, because
  // cleanup and error wrapping still need them.
  const sandboxes::CreateSandboxResponse builder_sandbox = std::move(created->value);
  const std::string build_id = plan.buildId;

  RootfsBuildInput build{*platform,           settings,    std::move(prepared),          std::move(input),
                         std::move(options),  target_bytes, std::move(in_memory_files)};
  // outcome stays empty only when build_in_sandbox throws, and in that case cancelled is set and
  // rethrown before outcome is read.
  std::optional<SdkResult<json::Value>> outcome;
  std::exception_ptr cancelled;
  try {
    outcome.emplace(co_await build_in_sandbox(sandboxes_client, proxy_api, builder_sandbox, std::move(build), emit,
                                              timings));
  } catch (...) {
    // A cancelled build ends by an exception at its next await: the
    // sandbox, with the registry credentials in its spec.json, goes all
    // the same.
    cancelled = std::current_exception();
  }

  // Whatever happened in it, the builder sandbox goes; a failed deletion
  // only warns, the build's own outcome stands.
  co_await shield_from_cancellation();
  // The outer result is empty when cleanup_limit passes with no answer. The inner result holds the
  // delete's own error.
  auto deleted = co_await within(timings.cleanup_limit, sandboxes_client.delete_sandbox(builder_sandbox.sandbox_id));
  if (!deleted || !*deleted) {
    const std::string why = deleted ? deleted->error().display()
                                    : fmt::format("no answer within {}s", std::chrono::duration_cast<std::chrono::seconds>(
                                                                                timings.cleanup_limit).count());
    emit_event(emit, ImageBuildEvent::warning(fmt::format("Failed to terminate rootfs builder sandbox {} during cleanup: {}",
                                                          builder_sandbox.sandbox_id, why)));
  }
  // The cancellation is rethrown only after the delete has been tried, so the sandbox never
  // outlives a cancelled build.
  if (cancelled) std::rethrow_exception(cancelled);
  // Errors are tagged with the sandbox id and build id, which stay useful after the sandbox is
  // gone.
  if (!*outcome)
    co_return fail(in_builder_sandbox(std::move(*outcome).error(), builder_sandbox.sandbox_id, build_id));
  co_return std::move(*outcome);
}

}  // namespace

std::string derive_import_image_name(const std::optional<std::string>& registered_name,
                                     std::string_view trimmed_reference) {
  if (registered_name) return *registered_name;
  // For example, "repo/app:1.2@digest" loses the part from "@", then everything up to the last
  // "/", then ":1.2", leaving "app". A trailing ":" with nothing after it is kept, so "app:" stays
  // "app:".
  std::string_view name = trimmed_reference.substr(0, trimmed_reference.find('@'));
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto colon = name.rfind(':'); colon != std::string_view::npos && colon + 1 < name.size())
    name = name.substr(0, colon);
  return name.empty() ? "imported-image" : std::string(name);
}

asio::awaitable<SdkResult<json::Value>> build_sandbox_image(SandboxImageBuildInput request, Emit emit,
                                                            SandboxImageBuildTimings timings) {
  emit_event(emit, ImageBuildEvent::status("Loading Dockerfile..."));
  std::string parse_path;
  std::string text;
  std::optional<std::string> context_dir;
  // With text given, dockerfile_path is only the name the parse uses and is never read.
  // context_dir is taken only in this case, and stays empty for a Dockerfile loaded from disk.
  const bool given_as_text = request.dockerfile_text.has_value();
  if (given_as_text) {
    parse_path = request.dockerfile_path;
    text = std::move(*request.dockerfile_text);
    context_dir = request.context_dir;
  } else {
    CVT_CO_TRY_ASSIGN(LoadedDockerfile loaded, load_dockerfile(request.dockerfile_path));
    parse_path = std::move(loaded.path);
    text = std::move(loaded.text);
  }
  CVT_CO_TRY_ASSIGN(ParsedDockerfile input, parse_dockerfile(parse_path, context_dir, std::move(text),
                                                             request.options.registered_name));
  if (request.options.cas) {
    // Given as text, the Dockerfile that was planned is the text, not the
    // file its path may name: the service gets it injected, never the file.
    std::optional<std::string> read_from;
    // A file-based build gives the service its original, unresolved path to read.
    if (!given_as_text) read_from = std::move(request.dockerfile_path);
    service::ImageServiceBuild build{std::move(request.options), std::move(input),
                                     std::move(request.in_memory_context_files), std::move(request.build_args),
                                     std::move(read_from)};
    co_return co_await service::run_image_service_build(std::move(build), std::move(emit), timings.service);
  }
  // Build args are checked only after the CAS route has been ruled out, so CAS builds keep them
  // and the rootfs builder refuses them before any platform call.
  if (!request.build_args.empty())
    co_return fail(SdkError::usage(
        "build args are only supported for CAS image builds; the platform rootfs builder has no build-arg channel"));
  co_return co_await run_rootfs_road(std::move(request.options), std::move(input),
                                     std::move(request.in_memory_context_files), emit, timings.builder);
}

asio::awaitable<SdkResult<json::Value>> import_sandbox_image(SandboxImageBuildOptions options,
                                                             std::string image_reference, Emit emit,
                                                             SandboxImageBuildTimings timings) {
  emit_event(emit, ImageBuildEvent::status(fmt::format("Importing registry image {}...", image_reference)));
  // An import is planned like a build of a one-line Dockerfile whose base is the trimmed
  // reference; the reference also marks the build as an import.
  const std::string reference(utf8::trim(image_reference));
  if (reference.empty())
    co_return fail(SdkError::usage("image reference to import must not be empty"));
  ParsedDockerfile input;
  input.dockerfile_text = fmt::format("FROM {}\n", reference);
  input.base_image = reference;
  input.import_image_reference = reference;
  input.registered_name = derive_import_image_name(options.registered_name, reference);
  if (options.cas) {
    // An import has no context files, no build args and no Dockerfile on disk for the service to
    // read.
    service::ImageServiceBuild build{std::move(options), std::move(input), {}, {}, std::nullopt};
    co_return co_await service::run_image_service_build(std::move(build), std::move(emit), timings.service);
  }
  std::vector<InMemoryContextFile> no_files;
  co_return co_await run_rootfs_road(std::move(options), std::move(input), std::move(no_files), emit, timings.builder);
}

}  // namespace corvinthal::images
