#pragma once
// Reads a Dockerfile just far enough to plan a build: the context directory
// and image name, the final base image, the other images it pulls in, the
// references that cannot be resolved while planning, and instructions that
// have no effect on sandboxes. It interprets nothing else: the builder does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.hpp"

namespace corvinthal::images {

enum class ImageReferenceIssue : unsigned char {
  BuildArgExpansion,  // holds "$"
  DigestPin,          // holds "@" and no "$"
};

struct ImageReferenceWarning {
  std::string reference;
  std::uint64_t line = 0;
  ImageReferenceIssue kind = ImageReferenceIssue::BuildArgExpansion;
  bool operator==(const ImageReferenceWarning&) const = default;
};

struct IneffectiveInstruction {
  std::uint64_t line = 0;
  std::string keyword;  // upper case
  bool operator==(const IneffectiveInstruction&) const = default;
};

struct ParsedDockerfile {
  std::filesystem::path context_dir;  // absolute
  std::string registered_name;
  std::string dockerfile_text;
  std::string base_image;
  bool base_is_stage = false;
  std::vector<std::string> referenced_images;
  std::vector<ImageReferenceWarning> reference_warnings;
  std::vector<IneffectiveInstruction> ineffective_instructions;
  // Never set by a parse; an import fills it when it makes the record itself.
  std::optional<std::string> import_image_reference;
};

// `dockerfile_path` is needed also when the text was given directly: it
// decides the default context directory and the default name.
SdkResult<ParsedDockerfile> parse_dockerfile(const std::string& dockerfile_path,
                                             const std::optional<std::string>& context_dir,
                                             std::string dockerfile_text,
                                             const std::optional<std::string>& registered_name);

// Files one reference found in a COPY or RUN instruction: dropped (scratch,
// a declared stage), warned about (build-argument expansion, digest pin) or
// added to `referenced_images` once.
void classify_image_reference(std::uint64_t line, const std::string& reference,
                              const std::vector<std::string>& stage_names,
                              std::vector<std::string>& referenced_images,
                              std::set<std::string>& seen,
                              std::vector<ImageReferenceWarning>& reference_warnings);

}  // namespace corvinthal::images
