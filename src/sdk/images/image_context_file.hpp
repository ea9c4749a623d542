#pragma once
// Turns an image definition assembled on the Python side (base image, SDK
// version, build operations) into a Docker build context: a tar.gz holding a
// generated Dockerfile and the local files its COPY and ADD operations name.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/json/codec.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::images {

// The wire names are the instruction words, matched exactly.
enum class ImageBuildOperationKind : unsigned char { Copy, Run, Add, Env };
const json::UnionInfo& json_enum(ImageBuildOperationKind);

std::string_view operation_kind_text(ImageBuildOperationKind kind) noexcept;

// One element of `operations_json`: an object, or the array [op, args,
// options] with the options optional.
struct ImageBuildOperation {
  ImageBuildOperationKind op = ImageBuildOperationKind::Run;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;  // rendered --name=value in byte order
  static const json::RecordInfo& json_record();
  bool operator==(const ImageBuildOperation&) const = default;
};

// Failures are usage errors (the Python function's ValueError) and I/O
// errors (its OSError), each with the message Python shows as its display
// text.

// Reads `operations_json`, a JSON array of operations; a failure is a
// usage error carrying the reader's message.
SdkResult<std::vector<ImageBuildOperation>> parse_image_build_operations(
    std::string_view operations_json);

// The generated Dockerfile, lines joined with "\n" and no final newline.
// A line break in any text that goes into it is refused (a usage error),
// since it would start an instruction of its own.
SdkResult<std::string> render_image_dockerfile(
    std::string_view base_image, std::string_view sdk_version,
    const std::vector<ImageBuildOperation>& operations);

// Writes the archive to a temporary file beside `file_path` and renames it
// into place once complete, so a failure leaves no partial archive behind.
SdkResult<void> create_image_context_file(
    std::string_view base_image, std::string_view sdk_version,
    const std::vector<ImageBuildOperation>& operations, const std::string& file_path);

}  // namespace corvinthal::images
