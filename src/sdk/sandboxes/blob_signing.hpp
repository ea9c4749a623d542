#pragma once
// A request to the sandbox's signing service: read a blob by its URI, or
// write an artifact at a relative path (optionally as a multipart upload).
// The answer is the service's own JSON, passed through.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes {

struct BlobTarget {
  std::string uri;
  static const json::RecordInfo& json_record();
};
struct ArtifactTarget {
  std::string rel_path;
  static const json::RecordInfo& json_record();
};
// {"kind":"blob","uri":...} or {"kind":"artifact","rel_path":...}
struct BlobSignTarget : std::variant<BlobTarget, ArtifactTarget> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct MultipartHint {
  std::uint32_t max_parts = 0;
  std::uint64_t part_size_bytes = 0;
  static const json::RecordInfo& json_record();
};
struct GetBlob {};
struct PutArtifact {
  std::optional<MultipartHint> multipart_hint;  // left out when absent
  static const json::RecordInfo& json_record();
};
// {"kind":"get_blob"} or {"kind":"put_artifact"[,"multipart_hint":{...}]}
struct BlobSignOperation : std::variant<GetBlob, PutArtifact> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct BlobSignRequest {
  BlobSignTarget target;
  BlobSignOperation op;
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::sandboxes
