/*
 * Builds the JSON tables for blob references, read plans and output writes, each built once in a
 * function-local static whose reference later calls return. An output write uses four of them: the
 * agent sends a PrepareWriteRequest, reads a PrepareWriteResponse whose plan says how to upload,
 * then sends a CommitWriteRequest, and the answer to the commit is read as a BlobReference. None
 * of these records calls deny_unknown_fields.
 */
#include "function_agent/records/value_transfer.hpp"

namespace corvinthal::function_agent {

const json::RecordInfo& BlobReference::json_record() {
  static const json::RecordInfo& info = json::record<BlobReference>("struct BlobReference")
                                           .field<&BlobReference::uri>("uri")
                                           .field<&BlobReference::size_bytes>("size_bytes")
                                           .field<&BlobReference::sha256>("sha256")
                                           .build();
  return info;
}

// Reads the whole text as one BlobReference. None of its fields is marked defaulted, both for a
// stored value's reference and for a commit's answer.
Result<BlobReference, JsonError> BlobReference::deserialize(std::string_view text) {
  return from_json<BlobReference>(text);
}

const json::RecordInfo& AgentReadPlan::json_record() {
  static const json::RecordInfo& info =
      json::record<AgentReadPlan>("struct AgentReadPlan")
          .field<&AgentReadPlan::url>("url")
          .field<&AgentReadPlan::method>("method")
          .field<&AgentReadPlan::headers>("headers").defaulted().skip_if_empty()
          .field<&AgentReadPlan::expires_at_ms>("expires_at_ms")
          .build();
  return info;
}

const json::RecordInfo& AgentUploadPart::json_record() {
  static const json::RecordInfo& info = json::record<AgentUploadPart>("struct AgentUploadPart")
                                           .field<&AgentUploadPart::part_number>("part_number")
                                           .field<&AgentUploadPart::url>("url")
                                           .build();
  return info;
}

const json::RecordInfo& UploadSinglePut::json_record() {
  static const json::RecordInfo& info =
      json::record<UploadSinglePut>("struct variant AgentUploadPlan::SinglePut")
          .field<&UploadSinglePut::url>("url")
          .field<&UploadSinglePut::method>("method")
          .field<&UploadSinglePut::headers>("headers").defaulted()
          .field<&UploadSinglePut::expires_at_ms>("expires_at_ms")
          .build();
  return info;
}

const json::RecordInfo& UploadMultipart::json_record() {
  static const json::RecordInfo& info =
      json::record<UploadMultipart>("struct variant AgentUploadPlan::Multipart")
          .field<&UploadMultipart::part_size_bytes>("part_size_bytes")
          .field<&UploadMultipart::parts>("parts")
          .field<&UploadMultipart::expires_at_ms>("expires_at_ms")
          .build();
  return info;
}

const json::UnionInfo& AgentUploadPlan::json_union() {
  // The "kind" key picks the alternative. "committed" reads as UploadCommitted, which has no
  // fields, while "single_put" and "multipart" read their fields with the records above.
  static const json::UnionInfo& info = json::tagged_union<AgentUploadPlan>("AgentUploadPlan", "kind")
                                          .unit<UploadCommitted>("committed")
                                          .variant<UploadSinglePut>("single_put")
                                          .variant<UploadMultipart>("multipart")
                                          .build();
  return info;
}

const json::RecordInfo& PrepareWriteRequest::json_record() {
  static const json::RecordInfo& info = json::record<PrepareWriteRequest>("struct PrepareWriteRequest")
                                           .field<&PrepareWriteRequest::incarnation>("incarnation")
                                           .field<&PrepareWriteRequest::fence_token>("fence_token")
                                           .field<&PrepareWriteRequest::size_bytes>("size_bytes")
                                           .field<&PrepareWriteRequest::sha256>("sha256")
                                           .build();
  return info;
}

const json::RecordInfo& CommitWriteRequest::json_record() {
  static const json::RecordInfo& info = json::record<CommitWriteRequest>("struct CommitWriteRequest")
                                           .field<&CommitWriteRequest::incarnation>("incarnation")
                                           .field<&CommitWriteRequest::fence_token>("fence_token")
                                           .field<&CommitWriteRequest::part_etags>("part_etags")
                                           .build();
  return info;
}

const json::RecordInfo& PrepareWriteResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<PrepareWriteResponse>("struct PrepareWriteResponse")
          .field<&PrepareWriteResponse::write_id>("write_id")
          .field<&PrepareWriteResponse::blob>("blob")
          .field<&PrepareWriteResponse::upload>("upload")
          .build();
  return info;
}

Result<PrepareWriteResponse, JsonError> PrepareWriteResponse::deserialize(std::string_view text) {
  return from_json<PrepareWriteResponse>(text);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)BlobReference::json_record();
  (void)AgentReadPlan::json_record();
  (void)AgentUploadPart::json_record();
  (void)UploadSinglePut::json_record();
  (void)UploadMultipart::json_record();
  (void)PrepareWriteRequest::json_record();
  (void)CommitWriteRequest::json_record();
  (void)PrepareWriteResponse::json_record();
});

}  // namespace corvinthal::function_agent
