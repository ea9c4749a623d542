/*
 * Prepares and completes sandbox template builds on the platform API. Preparation builds the scope
 * path first, then resolves the Dockerfile's base image and each referenced image to registered
 * templates, refuses any content-addressed one, and posts the request. The answer is kept twice:
 * as the strictly decoded typed record and as the parsed JSON value. Completion posts a
 * TemplateBuildCompletion under the build's id. The disk helpers turn a requested size, or the
 * parent's size, into bytes and turn bytes into whole MiB, refusing values whose arithmetic would
 * overflow 64 bits.
 */
#include "sdk/images/template_builds.hpp"

#include <fmt/format.h>

#include "sdk/core/http/url.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/json/reader.hpp"
#include "sdk/images/service/service_http.hpp"
#include "sdk/platform/templates.hpp"

namespace corvinthal::images {

namespace {

using service::is_success;
using service::refusal;
using service::send_once;

// Gives a lookup scope only when both ids are set; a single id gives no scope here, but
// prepare_sandbox_template_build has already refused that case through template_builds_path.
std::optional<platform::TemplateScope> scope_of(const ImageBuildClientSettings& settings) {
  if (settings.organization_id && settings.project_id)
    return platform::TemplateScope{*settings.organization_id, *settings.project_id};
  return std::nullopt;
}

// The first failure among the lookups that a content-addressed template
// would break: the rootfs builder cannot read such snapshots.
const TemplateReference* content_addressed_source(const std::optional<TemplateReference>& parent,
                                                  const std::vector<TemplateReference>& additional) {
  // The parent is checked before the additional images, so when both qualify the error names the
  // base image's reference.
  if (parent && parent->snapshot_format_version == kCasSnapshotFormat) return &*parent;
  for (const auto& image : additional)
    if (image.snapshot_format_version == kCasSnapshotFormat) return &image;
  return nullptr;
}

// Looks up the base image only when it is neither an imported reference nor an earlier stage, and
// contains no '$' or '@'; otherwise there is no parent and the build is a base build.
bool wants_parent_lookup(const ParsedDockerfile& input) {
  return !input.import_image_reference && !input.base_is_stage &&
         input.base_image.find_first_of("$@") == std::string::npos;
}

}  // namespace

// The table has no key for snapshot_format_version, so that member is never written into request
// bodies; it is built once and reused.
const json::RecordInfo& TemplateReference::json_record() {
  static const json::RecordInfo& info = json::record<TemplateReference>("struct TemplateReference")
                                           .field<&TemplateReference::template_id>("templateId")
                                           .field<&TemplateReference::name>("name")
                                           .field<&TemplateReference::snapshot_id>("snapshotId")
                                           .field<&TemplateReference::is_public>("public")
                                           .field<&TemplateReference::reference>("reference")
                                           .build();
  return info;
}

SdkResult<std::string> template_builds_path(const ImageBuildClientSettings& settings) {
  if (settings.organization_id.has_value() != settings.project_id.has_value())
    return fail(SdkError::usage("Sandbox image build scope is incomplete"));
  if (!settings.organization_id) return std::string("/platform/v1/sandbox-template-builds");
  // Each id passes through url::path_segment so it lands as a single segment; an id it rejects
  // fails the whole path.
  CVT_TRY_ASSIGN(std::string org, url::path_segment(*settings.organization_id));
  CVT_TRY_ASSIGN(std::string project, url::path_segment(*settings.project_id));
  return fmt::format("/platform/v1/organizations/{}/projects/{}/sandbox-template-builds", org, project);
}

asio::awaitable<SdkResult<std::optional<TemplateReference>>> resolve_parent_template(
    const ApiClient& platform, const ImageBuildClientSettings& settings, std::string reference) {
  platform::SandboxTemplatesClient templates{platform, scope_of(settings)};
  auto found = co_await platform::find_sandbox_template_by_name(std::move(templates), reference);
  // A lookup error aborts, but finding no matching template is not an error: the reference simply
  // has no template.
  if (!found) co_return fail(std::move(found).error());
  if (!*found) co_return std::optional<TemplateReference>();
  const platform::SandboxTemplate& t = **found;
  const auto missing = [&](std::string_view what) {
    return fail(SdkError::failed(
        fmt::format("platform returned a template lookup for '{}' without {}", reference, what)));
  };
  if (!t.id) co_return missing("an id");
  if (!t.name) co_return missing("a name");
  if (!t.snapshotId) co_return missing("a snapshot id");
  // A missing public flag counts as false; reference keeps the text as asked, which the CAS
  // refusal quotes.
  co_return TemplateReference{*t.id, *t.name, *t.snapshotId, t.public_.value_or(false), reference,
                              t.snapshotFormatVersion};
}

json::Value template_build_request(const ParsedDockerfile& input, bool is_public,
                                   const std::optional<TemplateReference>& parent,
                                   const std::vector<TemplateReference>& additional) {
  // rootfsNodeKind follows from the parent alone: a resolved parent makes this a diff build, no
  // parent a base build.
  return json::Value::object({{"additionalLocalImages", json::to_value(additional)},
                              {"baseImage", input.base_image},
                              {"dockerfile", input.dockerfile_text},
                              {"name", input.registered_name},
                              {"parentTemplate", json::to_value(parent)},
                              {"public", is_public},
                              {"rootfsNodeKind", parent ? "diff" : "base"}});
}

asio::awaitable<SdkResult<PreparedBuild>> prepare_sandbox_template_build(
    const ApiClient& platform, const ImageBuildClientSettings& settings,
    const SandboxImageBuildOptions& options, const ParsedDockerfile& input) {
  // The path is built first, so a half-set scope fails before any lookup is sent.
  CVT_CO_TRY_ASSIGN(std::string path, template_builds_path(settings));

  std::optional<TemplateReference> parent;
  if (wants_parent_lookup(input)) {
    CVT_CO_TRY_ASSIGN(parent, co_await resolve_parent_template(platform, settings, input.base_image));
  }
  std::vector<TemplateReference> additional;
  // Referenced images are looked up in order; the first failing lookup aborts, and images with no
  // registered template are left out of the additional list.
  for (const auto& reference : input.referenced_images) {
    CVT_CO_TRY_ASSIGN(auto found, co_await resolve_parent_template(platform, settings, reference));
    if (found) additional.push_back(std::move(*found));
  }
  // Checked before the preparation POST, so a CAS source never registers a build.
  if (const TemplateReference* cas = content_addressed_source(parent, additional))
    co_return fail(SdkError::usage(fmt::format(
        "'{}' resolves to a CAS (content-addressed streaming) image, which the platform rootfs builder "
        "cannot use as a build source; build with the CAS option enabled to run this build through the "
        "Image Service",
        cas->reference)));

  RequestBuilder request = platform.request(Method::Post, path);
  request.json_body(json::write(template_build_request(input, options.is_public, parent, additional)));
  CVT_CO_TRY_ASSIGN(Response answer, co_await send_once(platform, std::move(request)));
  // Any non-success status stops here, before the body is read.
  if (!is_success(answer)) co_return fail(co_await refusal(answer, "failed to prepare sandbox image build"));
  CVT_CO_TRY_ASSIGN(std::string body, co_await service::read_body(answer));
  // Invalid JSON fails here, before the typed decode below.
  CVT_CO_TRY_ASSIGN(json::Value spec, service::parse_json_body(body));
  // Read from the text rather than the value, so that the error names the
  // line and column of the field it refuses.
  auto prepared = json::decode<PreparedSandboxTemplateBuild>(body, json::Mode::Strict);
  if (!prepared) co_return fail(SdkError::json(std::move(prepared).error().error));
  co_return PreparedBuild{std::move(prepared).value(), std::move(spec)};
}

SdkError disk_mb_too_large_error() {
  return SdkError::usage("--disk_mb is too large to convert to bytes");
}

SdkError rootfs_disk_mb_overflow_error() {
  return SdkError::usage("rootfsDiskBytes is too large to convert to megabytes");
}

SdkResult<std::uint64_t> target_rootfs_disk_bytes(const std::optional<std::uint64_t>& disk_mb,
                                                  const std::optional<PreparedRootfsParent>& parent) {
  // An explicit disk_mb wins even for a diff build. It must be below 2^44, because 2^44 MiB is
  // 2^64 bytes; for example, 2048 gives 2147483648 bytes.
  if (disk_mb) {
    if (*disk_mb >= kMaxDiskMb) return fail(disk_mb_too_large_error());
    return *disk_mb * kMiB;
  }
  if (parent) {
    // A diff build with no explicit size needs the parent's size from the platform; if that size
    // is absent, this is an error rather than a fall back to the default.
    if (!parent->rootfsDiskBytes)
      return fail(SdkError::failed(
          "platform API did not return parent rootfsDiskBytes for diff build; pass --disk_mb explicitly or "
          "update Platform API"));
    return *parent->rootfsDiskBytes;
  }
  return kDefaultRootfsDiskBytes;
}

SdkResult<std::uint64_t> rootfs_bytes_to_mib(std::uint64_t bytes) {
  // The limit keeps bytes + kMiB - 1 within 64 bits. Rounding up, 1 byte gives 1, 1048576 gives 1
  // and 1048577 gives 2.
  if (bytes > kMaxRootfsBytesForMib) return fail(rootfs_disk_mb_overflow_error());
  return (bytes + (kMiB - 1)) / kMiB;
}

asio::awaitable<SdkResult<json::Value>> complete_sandbox_template_build(
    const ApiClient& platform, const ImageBuildClientSettings& settings, const std::string& build_id,
    const TemplateBuildCompletion& completion) {
  CVT_CO_TRY_ASSIGN(std::string base, template_builds_path(settings));
  CVT_CO_TRY_ASSIGN(std::string id, url::path_segment(build_id));
  // The build id is encoded as one segment, giving {base}/{id}/complete.
  RequestBuilder request = platform.request(Method::Post, fmt::format("{}/{}/complete", base, id));
  request.json_body(json::encode(completion));
  CVT_CO_TRY_ASSIGN(Response answer, co_await send_once(platform, std::move(request)));
  if (!is_success(answer)) co_return fail(co_await refusal(answer, "failed to complete sandbox image build"));
  co_return co_await service::read_json_body(answer);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)TemplateReference::json_record();
});

}  // namespace corvinthal::images
