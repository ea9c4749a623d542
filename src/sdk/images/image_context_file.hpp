#pragma once
// Turns an image definition assembled on the Python side (base image, SDK
// version, build operations) into a Docker build context: a tar.gz holding a
// generated Dockerfile and the local files its COPY and ADD operations name.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/json/codec.hpp"
#include "sdk/core/result.hpp"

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

// What the Python function raises: ValueError or the I/O error type.
struct ImageContextFileError {
  enum class Kind : unsigned char { Value, Io };
  Kind kind = Kind::Value;
  std::string message;
  bool operator==(const ImageContextFileError&) const = default;
};

// Reads `operations_json`, a JSON array of operations; a failure is a
// ValueError carrying the reader's message.
Result<std::vector<ImageBuildOperation>, ImageContextFileError> parse_image_build_operations(
    std::string_view operations_json);

// The generated Dockerfile, lines joined with "\n" and no final newline.
// A line break in any text that goes into it is refused (ValueError), since
// it would start an instruction of its own.
Result<std::string, ImageContextFileError> render_image_dockerfile(
    std::string_view base_image, std::string_view sdk_version,
    const std::vector<ImageBuildOperation>& operations);

// Writes the archive to a temporary file beside `file_path` and renames it
// into place once complete, so a failure leaves no partial archive behind.
Result<void, ImageContextFileError> create_image_context_file(
    std::string_view base_image, std::string_view sdk_version,
    const std::vector<ImageBuildOperation>& operations, const std::string& file_path);

}  // namespace corvinthal::images
