#pragma once
// Turning the sources of a native publication into its content-addressed
// plan before anything is sent: every written content cut into 64 MiB parts,
// each part named by its SHA-256, one source kept per distinct part, and the
// changes listed writes first, then deletions, moves and copies. Blocking:
// the publication runs it on the runtime's blocking pool.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/union.hpp"
#include "sdk/core/shared_bytes.hpp"

namespace corvinthal::artifact_storage {

// 64 MiB: the size of every part but a content's last.
inline constexpr std::uint64_t kNativePartSize = std::uint64_t{1} << 26;
// Distinct non-empty parts one publication may carry.
inline constexpr std::size_t kMaxNativeParts = 4096;

struct NativeWrite {
  std::string path;      // in the file system
  SharedBytes content;
};
struct NativeFileWrite {
  std::string path;        // in the file system
  std::string local_path;  // on this machine
};
struct NativePathPair {
  std::string from;
  std::string to;
};

struct NativePublicationSources {
  std::vector<NativeWrite> writes;
  std::vector<NativeFileWrite> file_writes;
  std::vector<std::string> deletes;
  std::vector<NativePathPair> moves;
  std::vector<NativePathPair> copies;

  bool writes_content() const noexcept { return !writes.empty() || !file_writes.empty(); }
};

// A blob: one distinct part, named by its SHA-256; also the form in which
// a write lists its parts (in content order) and in which requests name
// blobs: {"blob_id","logical_len"}.
struct NativeDirectBlob {
  std::string blob_id;  // SHA-256, 64 lower-case hex digits
  std::uint64_t logical_len = 0;

  bool operator==(const NativeDirectBlob&) const = default;
  static const json::RecordInfo& json_record();
};
using NativePartRef = NativeDirectBlob;

// Where the bytes of a part of a local file are read again for its upload.
// `file_size` is the size the file had when it was hashed: an upload that
// finds another size refuses to send (the content changed under us).
struct NativeFilePart {
  std::shared_ptr<const std::string> path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t file_size = 0;
};
// An in-memory part is a slice of the caller's buffer, never a copy.
using NativePartSource = std::variant<SharedBytes, NativeFilePart>;
std::uint64_t part_length(const NativePartSource& source) noexcept;

// The changes, each written as the mutation that carries it: {"type":"put",
// "path","blobs"}, {"type":"delete","path"}, {"type":"move"|"copy","from","to"}.
struct NativeWriteChange {
  std::string path;
  std::vector<NativePartRef> parts;  // one part of size 0 for an empty file

  static const json::RecordInfo& json_record();
};
struct NativeDeleteChange {
  std::string path;

  static const json::RecordInfo& json_record();
};
struct NativeMoveChange {
  std::string from;
  std::string to;

  static const json::RecordInfo& json_record();
};
struct NativeCopyChange {
  std::string from;
  std::string to;

  static const json::RecordInfo& json_record();
};
struct PreparedNativeChange
    : std::variant<NativeWriteChange, NativeDeleteChange, NativeMoveChange, NativeCopyChange> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct PreparedNativePublication {
  std::vector<PreparedNativeChange> changes;
  // Distinct non-empty parts by SHA-256, in ascending order of the digest
  // text; the source is that of the digest's first occurrence.
  std::map<std::string, NativePartSource> parts;
};

// SdkError::Client "opening native publication source {path}: {os error}",
// "reading native publication source metadata ...", "reading native
// publication source ..." (also for a file that changes size while it is
// read), or "native publication contains {n} unique non-empty parts; the
// maximum is 4096". Paths are not checked here.
SdkResult<PreparedNativePublication> prepare_native_publication(NativePublicationSources sources);

// The SHA-256 (lower-case hex) of every slice, in input order, hashed on the
// data-parallel pool with the calling thread helping.
std::vector<std::pair<std::string, SharedBytes>> hash_parts_parallel(std::vector<SharedBytes> slices);

}  // namespace corvinthal::artifact_storage
