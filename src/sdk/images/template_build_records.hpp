#pragma once
// Records of a sandbox template build: the typed view of the platform's
// preparation answer, and the body that completes the build. Field names
// are the wire's own.

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/core/json/record.hpp"

namespace corvinthal::images {

struct PreparedRootfsBuilder {
  std::string image;
  std::string command;
  double cpus = 0;
  std::int64_t memoryMb = 0;
  std::uint64_t diskMb = 0;
  static const json::RecordInfo& json_record();
};

struct PreparedRootfsParent {
  std::string parentManifestUri;
  std::optional<std::uint64_t> rootfsDiskBytes;
  static const json::RecordInfo& json_record();
};

struct PreparedSandboxTemplateBuild {
  std::string buildId;
  std::string snapshotId;
  std::optional<std::string> snapshotUri;
  std::string rootfsNodeKind;  // "diff" marks a diff build
  std::optional<std::string> rootfsFormat;
  PreparedRootfsBuilder builder;
  std::optional<PreparedRootfsParent> parent;
  std::optional<std::string> snapshotRelPath;
  static const json::RecordInfo& json_record();
};

// Written with its keys in declaration order; the two optional ones only
// when present.
struct TemplateBuildCompletion {
  std::string snapshotId;
  std::string snapshotUri;
  std::string snapshotFormatVersion;
  std::uint64_t snapshotSizeBytes = 0;
  std::uint64_t rootfsDiskBytes = 0;
  std::string rootfsNodeKind;
  std::optional<std::string> parentManifestUri;
  std::optional<std::string> rootfsFormat;
  bool operator==(const TemplateBuildCompletion&) const = default;
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::images
