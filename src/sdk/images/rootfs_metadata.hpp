#pragma once
// The metadata the rootfs builder program leaves in the builder sandbox,
// checked against what the build signed and prepared and turned into the
// record that completes the template build.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/json/value.hpp"
#include "sdk/core/error.hpp"
#include "sdk/images/template_build_records.hpp"

namespace corvinthal::images {

// metadata.json's bytes as one JSON value; a reader failure is the Json
// form of the error.
SdkResult<json::Value> parse_rootfs_builder_metadata(std::string_view bytes);

// A text field: the snake_case key's value when that key is present (a
// value that is not a string then counts as missing), else the mixed-case
// key's.
std::optional<std::string> metadata_text_field(const json::Value& metadata, std::string_view snake,
                                               std::string_view camel);

// An unsigned 64-bit field: a non-negative JSON integer or a string of
// decimal digits with an optional leading "+". Missing or unreadable fails
// with "rootfs builder metadata is missing numeric {snake}".
SdkResult<std::uint64_t> metadata_numeric_field(const json::Value& metadata, std::string_view snake,
                                                std::string_view camel);

// The snapshot URI to register: the signed upload URI when there is one (a
// metadata URI that differs from it is refused), else the metadata's, else
// the prepared one.
SdkResult<std::string> check_metadata_snapshot_uri(const PreparedSandboxTemplateBuild& prepared,
                                                   const json::Value& metadata,
                                                   const std::optional<std::string>& signed_upload_uri);

SdkResult<TemplateBuildCompletion> rootfs_completion_from_metadata(
    const PreparedSandboxTemplateBuild& prepared, const json::Value& metadata,
    const std::optional<std::string>& signed_upload_uri, std::uint64_t target_rootfs_bytes);

}  // namespace corvinthal::images
