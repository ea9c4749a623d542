#pragma once
// The work of one rootfs build inside a running builder sandbox: the data
// plane signs the snapshot upload and the downloads of the parent and the
// additional local images; the context is packed, uploaded and unpacked;
// the build spec (the platform's preparation answer plus the local inputs)
// is written as spec.json; the platform's rootfs builder program runs with
// health requests beside it; its metadata completes the template build.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/images/builder_commands.hpp"
#include "sdk/images/context_files.hpp"
#include "sdk/images/dockerfile.hpp"
#include "sdk/images/template_builds.hpp"
#include "sdk/sandboxes/blob_signing.hpp"
#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::images {

namespace asio = boost::asio;

inline constexpr std::uint64_t kSnapshotPartBytes = 67108864;  // 64 MiB
inline constexpr std::uint32_t kMaxSnapshotParts = 10000;

struct RootfsBuildInput {
  ApiClient platform;
  ImageBuildClientSettings settings;
  PreparedBuild prepared;
  ParsedDockerfile input;
  SandboxImageBuildOptions options;
  std::uint64_t target_rootfs_bytes = 0;
  std::vector<InMemoryContextFile> in_memory_files;
};

// The parts of the snapshot's multipart upload: one per 64 MiB of the
// target size, at least 1 and at most 10000.
SdkResult<std::uint32_t> snapshot_upload_parts(std::uint64_t target_rootfs_bytes);
sandboxes::BlobSignRequest snapshot_upload_request(const std::string& rel_path, std::uint32_t max_parts);

// The signed answer's "uri"; the build spec gains "snapshotUri" and "upload".
SdkResult<std::string> read_signed_upload_uri(json::Value& build_spec, const json::Value& signed_answer);
// The entries of "additionalLocalImages" that still need a signed download:
// objects without "download" whose "snapshotUri" is a string that is not a
// local file URI, as (position, snapshotUri).
std::vector<std::pair<std::size_t, std::string>> collect_local_image_downloads(const json::Array& images);
asio::awaitable<SdkResult<void>> sign_prepared_parent(const sandboxes::SandboxProxyClient& proxy,
                                                      const std::optional<PreparedRootfsParent>& parent,
                                                      json::Value& build_spec);
asio::awaitable<SdkResult<void>> sign_additional_local_images(const sandboxes::SandboxProxyClient& proxy,
                                                              json::Value& build_spec);

// A copy of the build spec with the local inputs set (dockerfile, contextDir,
// baseImage, importImageReference, rootfsDiskBytes, dockerConfigJson,
// dockerCompat, as present).
SdkResult<json::Value> complete_rootfs_build_spec(const json::Value& build_spec,
                                                  const std::optional<PreparedRootfsParent>& parent,
                                                  const ParsedDockerfile& input,
                                                  const std::optional<std::uint64_t>& disk_mb,
                                                  const std::optional<std::string>& registry_credentials,
                                                  bool docker_compat);

// metadata.json as the builder left it.
asio::awaitable<SdkResult<json::Value>> read_rootfs_builder_metadata(const sandboxes::SandboxProxyClient& proxy);

// The platform's completion answer. Failures are left to the caller's
// diagnosis; the builder sandbox is the caller's to delete.
asio::awaitable<SdkResult<json::Value>> build_rootfs_in_builder(RootfsBuildInput build,
                                                                const sandboxes::SandboxProxyClient& proxy,
                                                                const Emit& emit, BuilderFailureSignals& signals,
                                                                const BuilderTimings& timings);

}  // namespace corvinthal::images
