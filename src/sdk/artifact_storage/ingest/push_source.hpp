#pragma once
// One file given to a push: its repository path, where its content comes
// from, its git file mode, or its removal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/artifact_storage/ingest/chunk.hpp"

namespace corvinthal::artifact_storage::ingest {

// Git file modes.
inline constexpr std::uint32_t MODE_FILE = 0100644;
inline constexpr std::uint32_t MODE_EXECUTABLE = 0100755;
inline constexpr std::uint32_t MODE_SYMLINK = 0120000;

// Content kinds of a source.
namespace source {
// A local file, read when it is chunked.
struct Path {
  std::filesystem::path path;
};
// Inline bytes (symbolic-link targets, for one).
struct Bytes {
  std::vector<std::uint8_t> bytes;
};
// No bytes: an object the service already holds, named by its blob id.
struct KnownOid {
  std::string oid;
};
// A local file whose leading chunks are known; chunking resumes after them.
struct PathWithChunks {
  std::filesystem::path path;
  std::vector<Chunk> chunks;
};
}  // namespace source

using SourceKind = std::variant<source::Path, source::Bytes, source::KnownOid, source::PathWithChunks>;

struct PushSource {
  std::string path;  // repository path, "/"-separated
  SourceKind kind;
  std::optional<std::uint32_t> mode;
  bool delete_ = false;  // the file is removed; `kind` is not read
};

}  // namespace corvinthal::artifact_storage::ingest
