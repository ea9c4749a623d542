#pragma once
// Application builds: the request a caller hands in (one build context per
// image) and the build service's answer. Statuses and time stamps are the
// service's opaque texts.

#include <optional>
#include <string>
#include <vector>

#include "sdk/core/json/record.hpp"

namespace corvinthal::platform {

struct CreateApplicationBuildImageRequest {
  std::string key;
  std::string name;
  std::string context_tar_part_name;  // the multipart part with its context
  std::string context_sha256;         // the caller's word, forwarded as is
  std::vector<std::string> function_names;

  static const json::RecordInfo& json_record();
};

struct CreateApplicationBuildRequest {
  std::string name;
  std::string version;
  std::vector<CreateApplicationBuildImageRequest> images;

  static const json::RecordInfo& json_record();
};

struct ApplicationBuildImageResponse {
  std::string id;
  std::optional<std::string> app_version_id;
  std::optional<std::string> key;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> finished_at;
  std::optional<std::vector<std::string>> function_names;

  static const json::RecordInfo& json_record();
};

// Written with every key, null for none.
struct ApplicationBuildResponse {
  std::string id;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::string name;
  std::string version;
  std::optional<std::string> status;
  std::vector<ApplicationBuildImageResponse> image_builds;

  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::platform
