/*
 * Builds the JSON field tables for the application build records, which the json library uses to
 * read and write them. Each table is created on the first call of its json_record and held in a
 * function-local static, so later calls return the same table. The primer at the end makes that
 * first call happen while the module loads. Every wire key equals its member's name.
 */
#include "sdk/platform/application_build_records.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::platform {

// Per-image request record; context_tar_part_name is what application_builds.cpp matches against
// the caller's context parts, and encoding writes these keys in the listed order.
const json::RecordInfo& CreateApplicationBuildImageRequest::json_record() {
  using R = CreateApplicationBuildImageRequest;
  static const json::RecordInfo& info =
      json::record<R>("struct CreateApplicationBuildImageRequest")
          .field<&R::key>("key")
          .field<&R::name>("name")
          .field<&R::context_tar_part_name>("context_tar_part_name")
          .field<&R::context_sha256>("context_sha256")
          .field<&R::function_names>("function_names")
          .build();
  return info;
}

// Top-level create request; images holds CreateApplicationBuildImageRequest values, so its
// elements take the keys of the table above.
const json::RecordInfo& CreateApplicationBuildRequest::json_record() {
  using R = CreateApplicationBuildRequest;
  static const json::RecordInfo& info = json::record<R>("struct CreateApplicationBuildRequest")
                                           .field<&R::name>("name")
                                           .field<&R::version>("version")
                                           .field<&R::images>("images")
                                           .build();
  return info;
}

// Per-image answer: only id and status map to plain strings, and every other key maps to an
// optional member.
const json::RecordInfo& ApplicationBuildImageResponse::json_record() {
  using R = ApplicationBuildImageResponse;
  static const json::RecordInfo& info = json::record<R>("struct ApplicationBuildImageResponse")
                                           .field<&R::id>("id")
                                           .field<&R::app_version_id>("app_version_id")
                                           .field<&R::key>("key")
                                           .field<&R::name>("name")
                                           .field<&R::description>("description")
                                           .field<&R::status>("status")
                                           .field<&R::error_message>("error_message")
                                           .field<&R::created_at>("created_at")
                                           .field<&R::updated_at>("updated_at")
                                           .field<&R::finished_at>("finished_at")
                                           .field<&R::function_names>("function_names")
                                           .build();
  return info;
}

// The build answer; send_for_build decodes into this record and encodes it again, so the text
// callers get has this key set and order.
const json::RecordInfo& ApplicationBuildResponse::json_record() {
  using R = ApplicationBuildResponse;
  static const json::RecordInfo& info = json::record<R>("struct ApplicationBuildResponse")
                                           .field<&R::id>("id")
                                           .field<&R::organization_id>("organization_id")
                                           .field<&R::project_id>("project_id")
                                           .field<&R::name>("name")
                                           .field<&R::version>("version")
                                           .field<&R::status>("status")
                                           .field<&R::image_builds>("image_builds")
                                           .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)CreateApplicationBuildImageRequest::json_record();
  (void)CreateApplicationBuildRequest::json_record();
  (void)ApplicationBuildImageResponse::json_record();
  (void)ApplicationBuildResponse::json_record();
});

}  // namespace corvinthal::platform
