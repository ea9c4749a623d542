#pragma once
// Blobs of the object store and the capabilities to move them: the durable
// reference of a stored value, a time-limited read plan, and the Function
// Service's answer to an output write request with its upload plan.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "function_agent/records/json_io.hpp"

namespace corvinthal::function_agent {

using HeaderMap = std::map<std::string, std::string>;

struct BlobReference {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hex digits; not checked here

  // Also the answer to the commit of an output write.
  static Result<BlobReference, JsonError> deserialize(std::string_view text);
  bool operator==(const BlobReference&) const = default;
  static const json::RecordInfo& json_record();
};

struct AgentReadPlan {
  std::string url;
  std::string method;
  HeaderMap headers;  // written only when not empty
  std::uint64_t expires_at_ms = 0;

  bool operator==(const AgentReadPlan&) const = default;
  static const json::RecordInfo& json_record();
};

struct AgentUploadPart {
  std::uint32_t part_number = 0;  // 1-based
  std::string url;

  bool operator==(const AgentUploadPart&) const = default;
  static const json::RecordInfo& json_record();
};

// Nothing to upload: the write is committed straight away.
struct UploadCommitted {
  bool operator==(const UploadCommitted&) const = default;
};

struct UploadSinglePut {
  std::string url;
  std::string method;
  HeaderMap headers;
  std::uint64_t expires_at_ms = 0;

  bool operator==(const UploadSinglePut&) const = default;
  static const json::RecordInfo& json_record();
};

struct UploadMultipart {
  std::uint64_t part_size_bytes = 0;
  std::vector<AgentUploadPart> parts;
  std::uint64_t expires_at_ms = 0;

  bool operator==(const UploadMultipart&) const = default;
  static const json::RecordInfo& json_record();
};

// Tag "kind": committed, single_put, multipart.
struct AgentUploadPlan : std::variant<UploadCommitted, UploadSinglePut, UploadMultipart> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

// The agent's request for an output write of `size_bytes` bytes with that
// digest.
struct PrepareWriteRequest {
  std::string incarnation;
  std::uint64_t fence_token = 0;
  std::uint64_t size_bytes = 0;
  std::string sha256;

  static const json::RecordInfo& json_record();
};

// The commit of a write, with the parts' ETags in part order (empty unless
// the upload was multipart).
struct CommitWriteRequest {
  std::string incarnation;
  std::uint64_t fence_token = 0;
  std::vector<std::string> part_etags;

  static const json::RecordInfo& json_record();
};

struct PrepareWriteResponse {
  std::string write_id;
  BlobReference blob;  // what the committed write must answer
  AgentUploadPlan upload;

  static Result<PrepareWriteResponse, JsonError> deserialize(std::string_view text);
  bool operator==(const PrepareWriteResponse&) const = default;
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::function_agent
