#pragma once
// A rootfs build as the platform registers it: a sandbox template build,
// prepared before any builder sandbox exists (the platform names the build,
// the snapshot's place, the builder and whether the image is a diff against
// a registered parent) and completed once the builder has produced the
// snapshot. Also the resolution of the Dockerfile's images to registered
// templates and the size rule of the rootfs disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/images/build_options.hpp"
#include "sdk/images/dockerfile.hpp"
#include "sdk/images/template_build_records.hpp"

namespace corvinthal::images {

namespace asio = boost::asio;

inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::uint64_t kDefaultRootfsDiskBytes = 10737418240;  // 10 GiB
// disk_mb must stay below this for its byte count to fit 64 bits.
inline constexpr std::uint64_t kMaxDiskMb = std::uint64_t{1} << 44;
// The largest byte count whose MiB, rounded up, can be computed.
inline constexpr std::uint64_t kMaxRootfsBytesForMib = UINT64_MAX - kMiB + 1;
inline constexpr std::string_view kCasSnapshotFormat = "content_addressed_streaming_v1";

// The preparation answer, typed, and as received: every key the platform
// sent reaches the builder's spec, also those the typed view ignores.
struct PreparedBuild {
  PreparedSandboxTemplateBuild prepared;
  json::Value build_spec;
};

// A registered template found for one image reference of the Dockerfile.
struct TemplateReference {
  std::string template_id;
  std::string name;
  std::string snapshot_id;
  bool is_public = false;
  std::string reference;  // as written in the Dockerfile
  // Only for the refusal of content-addressed sources; never sent.
  std::optional<std::string> snapshot_format_version;

  static const json::RecordInfo& json_record();
};

// "/platform/v1/sandbox-template-builds", or the scoped form with each id
// as one path segment. Exactly one scope id is a usage error.
SdkResult<std::string> template_builds_path(const ImageBuildClientSettings& settings);

// The template registered under `reference`, or none. A template without
// an id, a name or a snapshot id is refused.
asio::awaitable<SdkResult<std::optional<TemplateReference>>> resolve_parent_template(
    const ApiClient& platform, const ImageBuildClientSettings& settings, std::string reference);

// The preparation body (keys in byte order).
json::Value template_build_request(const ParsedDockerfile& input, bool is_public,
                                   const std::optional<TemplateReference>& parent,
                                   const std::vector<TemplateReference>& additional);

asio::awaitable<SdkResult<PreparedBuild>> prepare_sandbox_template_build(
    const ApiClient& platform, const ImageBuildClientSettings& settings,
    const SandboxImageBuildOptions& options, const ParsedDockerfile& input);

// disk_mb in bytes; else the diff parent's size; else 10 GiB.
SdkResult<std::uint64_t> target_rootfs_disk_bytes(const std::optional<std::uint64_t>& disk_mb,
                                                  const std::optional<PreparedRootfsParent>& parent);
// Whole MiB, rounded up.
SdkResult<std::uint64_t> rootfs_bytes_to_mib(std::uint64_t bytes);
SdkError disk_mb_too_large_error();
SdkError rootfs_disk_mb_overflow_error();

// The completion answer, whatever JSON it is.
asio::awaitable<SdkResult<json::Value>> complete_sandbox_template_build(
    const ApiClient& platform, const ImageBuildClientSettings& settings, const std::string& build_id,
    const TemplateBuildCompletion& completion);

}  // namespace corvinthal::images
