/*
 * Runs one rootfs build inside a builder sandbox through the sandbox proxy.
 * build_rootfs_in_builder fixes the order of steps. First, when the prepared build names a
 * snapshot path, it signs the snapshot upload, the parent download and the extra image downloads
 * into the build spec. It then creates the work directory and ships the context unless an image is
 * imported. Next it writes the completed spec, with registry credentials, as a root-only file and
 * runs the builder under a health task. Finally it removes the spec and registers the builder's
 * metadata with the platform as a completion.
 */
#include "sdk/images/rootfs_build.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "sdk/core/json/writer.hpp"
#include "sdk/core/wipe.hpp"
#include "sdk/images/builder_readiness.hpp"
#include "sdk/images/context_archive.hpp"
#include "sdk/images/context_progress.hpp"
#include "sdk/images/registry_credentials.hpp"
#include "sdk/images/rootfs_metadata.hpp"

namespace corvinthal::images {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kNotAnObjectSpec = "prepared spec is not a JSON object";

// A signing request for a plain download of the blob at uri.
sandboxes::BlobSignRequest blob_download_request(std::string uri) {
  return sandboxes::BlobSignRequest{sandboxes::BlobTarget{std::move(uri)}, sandboxes::GetBlob{}};
}

// Unwraps the proxy's answer to its value and passes a failure on unchanged.
asio::awaitable<SdkResult<json::Value>> sign(const sandboxes::SandboxProxyClient& proxy,
                                             sandboxes::BlobSignRequest request) {
  auto signed_answer = co_await proxy.sign_blob_url(request);
  if (!signed_answer) co_return fail(std::move(signed_answer).error());
  co_return std::move(signed_answer->value);
}

// Loops until receive returns an empty result, feeding each sent count to the progress tracker.
asio::awaitable<void> report_upload_progress(sandboxes::ProgressReceiver receiver, UploadProgress& progress) {
  while (auto sent = co_await receiver.receive()) progress.on_sent(*sent);
}

// Uploads the archive while this task reports its progress, so that the
// progress events come in order with the build's other events.
asio::awaitable<SdkResult<void>> upload_context_archive(const sandboxes::SandboxProxyClient& proxy,
                                                        const ContextArchive& archive, const Emit& emit) {
  UploadProgress progress(emit, archive.compressed_bytes());
  progress.start();
  auto [sender, receiver] = sandboxes::ProgressChannel::make();
  auto upload =
      proxy.upload_file_with_progress(std::string(kBuilderContextArchive), archive.path(), std::move(sender));
  auto report = report_upload_progress(std::move(receiver), progress);
  // The && operator runs upload and report concurrently and yields the upload's result, since
  // report returns nothing. progress.succeeded is reached only after both finish.
  auto uploaded = co_await (std::move(upload) && std::move(report));
  if (!uploaded) co_return fail(std::move(uploaded).error());
  progress.succeeded();
  co_return SdkResult<void>();
}

// The context travels as one compressed archive, unpacked in the sandbox.
asio::awaitable<SdkResult<void>> ship_build_context(const sandboxes::SandboxProxyClient& proxy,
                                                    const RootfsBuildInput& build, const Emit& emit,
                                                    const BuilderTimings& timings) {
  emit_event(emit, ImageBuildEvent::status("Uploading build context..."));
  BuildContext context{build.input.context_dir.string(), build.in_memory_files};
  // The archive is written locally first, so its compressed size is known before upload progress
  // starts.
  CVT_CO_TRY_ASSIGN(ContextArchive archive, write_context_archive(context, emit));
  CVT_CO_TRY(co_await ensure_parent_dir_in_builder(proxy, kBuilderContextArchive, timings));

  CVT_CO_TRY(co_await upload_context_archive(proxy, archive, emit));
  co_return co_await extract_build_context_in_builder(proxy, emit, timings);
}

// spec.json carries the registry credentials: readable by root alone, and
// gone once the builder has read it.
asio::awaitable<SdkResult<void>> write_build_spec(const sandboxes::SandboxProxyClient& proxy, std::string text,
                                                  const BuilderTimings& timings) {
  CVT_CO_TRY(co_await ensure_parent_dir_in_builder(proxy, kBuilderSpecPath, timings));
  // The text is this function's own copy, wiped right after the write whether it succeeded or not.
  auto written = co_await proxy.write_file(std::string(kBuilderSpecPath), text);
  wipe_string(text);
  if (!written) co_return fail(std::move(written).error());
  std::vector<std::string> args{"0600", std::string(kBuilderSpecPath)};
  // Run with a default-constructed Emit rather than the build's.
  const BuilderCommand restrict{"chmod", std::move(args), std::nullopt, std::nullopt, true};
  co_return co_await run_in_builder_sandbox(proxy, restrict, Emit(), timings);
}

// Only a string dockerConfigJson member is cleared; the rest of the spec stays as it was.
void wipe_credentials(json::Value& spec) {
  if (!spec.is_object()) return;
  auto& members = spec.as_object();
  if (auto it = members.find("dockerConfigJson"); it != members.end() && it->second.is_string())
    wipe_string(it->second.as_string());
}

// Falls back to "-" when the platform's answer lacks a string id, so the final status line always
// has a value.
std::string registered_image_id(const json::Value& answer) {
  const json::Value* id = answer.find("id");
  return id != nullptr && id->is_string() ? id->as_string() : "-";
}

}  // namespace

// Counts parts in 64 MiB steps, rounded up and capped at kMaxSnapshotParts. For example, 1000 MiB
// gives (1000 + 63) / 64 = 16 parts, and 0 MiB still asks for one part.
SdkResult<std::uint32_t> snapshot_upload_parts(std::uint64_t target_rootfs_bytes) {
  CVT_TRY_ASSIGN(std::uint64_t mib, rootfs_bytes_to_mib(target_rootfs_bytes));
  if (mib == 0) return std::uint32_t{1};
  const std::uint64_t parts = (mib + 63) / 64;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(parts, kMaxSnapshotParts));
}

sandboxes::BlobSignRequest snapshot_upload_request(const std::string& rel_path, std::uint32_t max_parts) {
  return sandboxes::BlobSignRequest{
      sandboxes::ArtifactTarget{rel_path},
      sandboxes::PutArtifact{sandboxes::MultipartHint{max_parts, kSnapshotPartBytes}}};
}

// The answer is checked before the spec, so a missing uri is reported even for a non-object spec.
// On success both snapshotUri and the whole signed answer are stored in the spec.
SdkResult<std::string> read_signed_upload_uri(json::Value& build_spec, const json::Value& signed_answer) {
  const json::Value* uri = signed_answer.find("uri");
  if (uri == nullptr || !uri->is_string())
    return fail(SdkError::failed("dataplane signed upload response is missing uri"));
  if (!build_spec.is_object()) return fail(SdkError::failed(std::string(kNotAnObjectSpec)));
  std::string text = uri->as_string();
  build_spec.set("snapshotUri", text);
  build_spec.set("upload", signed_answer);
  return text;
}

std::vector<std::pair<std::size_t, std::string>> collect_local_image_downloads(const json::Array& images) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const json::Value& entry = images[i];
    if (!entry.is_object() || entry.find("download") != nullptr) continue;
    const json::Value* uri = entry.find("snapshotUri");
    if (uri == nullptr || !uri->is_string() || uri->as_string().starts_with("file://")) continue;
    out.emplace_back(i, uri->as_string());
  }
  return out;
}

asio::awaitable<SdkResult<void>> sign_prepared_parent(const sandboxes::SandboxProxyClient& proxy,
                                                      const std::optional<PreparedRootfsParent>& parent,
                                                      json::Value& build_spec) {
  if (!parent) co_return SdkResult<void>();
  CVT_CO_TRY_ASSIGN(json::Value download, co_await sign(proxy, blob_download_request(parent->parentManifestUri)));
  if (!build_spec.is_object()) co_return fail(SdkError::failed(std::string(kNotAnObjectSpec)));
  auto& members = build_spec.as_object();
  auto it = members.find("parent");
  if (it == members.end() || !it->second.is_object())
    co_return fail(SdkError::failed("prepared parent is not a JSON object"));
  it->second.set("download", std::move(download));
  co_return SdkResult<void>();
}

asio::awaitable<SdkResult<void>> sign_additional_local_images(const sandboxes::SandboxProxyClient& proxy,
                                                              json::Value& build_spec) {
  const json::Value* images = build_spec.find("additionalLocalImages");
  if (images == nullptr || !images->is_array()) co_return SdkResult<void>();
  for (auto& [position, uri] : collect_local_image_downloads(images->as_array())) {
    CVT_CO_TRY_ASSIGN(json::Value download, co_await sign(proxy, blob_download_request(uri)));
    // Looked up again: the build spec is the caller's and is only borrowed here.
    json::Value* entry = nullptr;
    // The index from the earlier scan must still be in range and name an object; otherwise the
    // build fails instead of writing to another entry.
    if (build_spec.is_object())
      if (auto it = build_spec.as_object().find("additionalLocalImages");
          it != build_spec.as_object().end() && it->second.is_array() && position < it->second.as_array().size())
        entry = &it->second.as_array()[position];
    if (entry == nullptr || !entry->is_object())
      co_return fail(SdkError::failed("prepared additionalLocalImages entry is not a JSON object"));
    entry->set("download", std::move(download));
  }
  co_return SdkResult<void>();
}

SdkResult<json::Value> complete_rootfs_build_spec(const json::Value& build_spec,
                                                  const std::optional<PreparedRootfsParent>& parent,
                                                  const ParsedDockerfile& input,
                                                  const std::optional<std::uint64_t>& disk_mb,
                                                  const std::optional<std::string>& registry_credentials,
                                                  bool docker_compat) {
  if (!build_spec.is_object())
    return fail(SdkError::failed("platform API returned a non-object rootfs build spec"));
  // Works on a copy, so the caller's spec is unchanged and the credentials, when given, appear
  // only in this copy.
  json::Value spec = build_spec;
  spec.set("dockerfile", input.dockerfile_text);
  spec.set("contextDir", kBuilderContextDir);
  spec.set("baseImage", input.base_image);
  if (input.import_image_reference) spec.set("importImageReference", *input.import_image_reference);
  // The disk size comes from the requested megabytes or the parent, and a failure here stops the
  // completion.
  CVT_TRY_ASSIGN(std::uint64_t disk_bytes, target_rootfs_disk_bytes(disk_mb, parent));
  spec.set("rootfsDiskBytes", disk_bytes);
  if (registry_credentials) spec.set("dockerConfigJson", *registry_credentials);
  if (docker_compat) spec.set("dockerCompat", true);
  return spec;
}

asio::awaitable<SdkResult<json::Value>> read_rootfs_builder_metadata(const sandboxes::SandboxProxyClient& proxy) {
  auto read = co_await proxy.read_file(std::string(kBuilderMetadataPath));
  if (!read) co_return fail(std::move(read).error());
  // A read failure passes on the proxy's error; otherwise the text is handed to
  // parse_rootfs_builder_metadata.
  co_return parse_rootfs_builder_metadata(read->value);
}

asio::awaitable<SdkResult<json::Value>> build_rootfs_in_builder(RootfsBuildInput build,
                                                                const sandboxes::SandboxProxyClient& proxy,
                                                                const Emit& emit, BuilderFailureSignals& signals,
                                                                const BuilderTimings& timings) {
  const PreparedSandboxTemplateBuild& prepared = build.prepared.prepared;
  json::Value& build_spec = build.prepared.build_spec;

  std::optional<std::string> signed_upload_uri;
  // Signing happens only when the prepared build has a snapshot path. Without one, no upload URI
  // is recorded and the completion gets none.
  if (prepared.snapshotRelPath) {
    CVT_CO_TRY_ASSIGN(std::uint32_t parts, snapshot_upload_parts(build.target_rootfs_bytes));
    CVT_CO_TRY_ASSIGN(json::Value upload, co_await sign(proxy, snapshot_upload_request(*prepared.snapshotRelPath, parts)));
    CVT_CO_TRY_ASSIGN(signed_upload_uri, read_signed_upload_uri(build_spec, upload));
    CVT_CO_TRY(co_await sign_prepared_parent(proxy, prepared.parent, build_spec));
    CVT_CO_TRY(co_await sign_additional_local_images(proxy, build_spec));
  }

  CVT_CO_TRY(co_await create_builder_work_dir(proxy, timings));
  // An imported image needs no context, so nothing is uploaded.
  if (!build.input.import_image_reference) CVT_CO_TRY(co_await ship_build_context(proxy, build, emit, timings));

  CVT_CO_TRY_ASSIGN(std::optional<std::string> credentials, co_await collect_registry_credentials());
  auto spec = complete_rootfs_build_spec(build_spec, prepared.parent, build.input, build.options.disk_mb, credentials,
                                         build.options.docker_compat);
  // The credentials are wiped as soon as they are copied into the completed spec, whether or not
  // completion succeeded.
  wipe_string(credentials);
  if (!spec) co_return fail(std::move(spec).error());
  std::string spec_text = json::write_indented(*spec);
  // After serialising, the parsed spec's credential string is wiped, leaving spec_text as the copy
  // moved into the write.
  wipe_credentials(*spec);
  CVT_CO_TRY(co_await write_build_spec(proxy, std::move(spec_text), timings));

  emit_event(emit, ImageBuildEvent::status("Running offline rootfs builder..."));
  SdkResult<void> ran;
  {
    // Its scope covers only the builder run, which ends before the spec is removed.
    BuilderHealthTask health(proxy, timings.health_period);
    ran = co_await run_rootfs_builder(proxy, prepared.builder.command, emit, signals, timings);
  }
  // The builder has read its spec; the credentials in it need not wait for
  // the sandbox's deletion. The sandbox goes next anyway, so a failed
  // removal changes nothing.
  (void)co_await proxy.delete_file(std::string(kBuilderSpecPath));
  // The builder's failure is returned only after the removal attempt, so a failed run still
  // removes the spec.
  if (!ran) co_return fail(std::move(ran).error());

  // Read only after a successful run. The signed upload URI recorded earlier, or none, goes into
  // the completion.
  CVT_CO_TRY_ASSIGN(json::Value metadata, co_await read_rootfs_builder_metadata(proxy));
  CVT_CO_TRY_ASSIGN(TemplateBuildCompletion completion,
                    rootfs_completion_from_metadata(prepared, metadata, signed_upload_uri, build.target_rootfs_bytes));
  emit_event(emit, ImageBuildEvent::status("Completing image registration..."));
  CVT_CO_TRY_ASSIGN(json::Value answer, co_await complete_sandbox_template_build(build.platform, build.settings,
                                                                                  prepared.buildId, completion));
  emit_event(emit, ImageBuildEvent::status(
                       fmt::format("Image '{}' registered ({})", build.input.registered_name, registered_image_id(answer))));
  co_return answer;
}

}  // namespace corvinthal::images
