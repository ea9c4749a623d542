/*
 * Describes a blob signing request to the JSON codec as two tagged unions, each written with a
 * "kind" key naming its alternative beside that alternative's own fields. sign_blob_url encodes
 * the request and POSTs it to "/api/v1/blob/sign". The reply is decoded only as a generic
 * json::Value and returned with its trace id.
 */
#include "sdk/sandboxes/blob_signing.hpp"

#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::sandboxes {

const json::RecordInfo& BlobTarget::json_record() {
  static const json::RecordInfo& info = json::record<BlobTarget>("struct variant BlobSignTarget::Blob")
                                           .field<&BlobTarget::uri>("uri")
                                           .build();
  return info;
}

const json::RecordInfo& ArtifactTarget::json_record() {
  static const json::RecordInfo& info =
      json::record<ArtifactTarget>("struct variant BlobSignTarget::Artifact")
          .field<&ArtifactTarget::rel_path>("rel_path")
          .build();
  return info;
}

const json::UnionInfo& BlobSignTarget::json_union() {
  // Each variant call pairs a tag value with a std::variant alternative type; decoding picks the
  // record to read from the "kind" value.
  static const json::UnionInfo& info = json::tagged_union<BlobSignTarget>("BlobSignTarget", "kind")
                                          .variant<BlobTarget>("blob")
                                          .variant<ArtifactTarget>("artifact")
                                          .build();
  return info;
}

const json::RecordInfo& MultipartHint::json_record() {
  static const json::RecordInfo& info = json::record<MultipartHint>("struct MultipartHint")
                                           .field<&MultipartHint::max_parts>("max_parts")
                                           .field<&MultipartHint::part_size_bytes>("part_size_bytes")
                                           .build();
  return info;
}

const json::RecordInfo& PutArtifact::json_record() {
  // skip_if_none leaves the key out entirely when the optional is empty, where a plain optional
  // field would be written as null.
  static const json::RecordInfo& info =
      json::record<PutArtifact>("struct variant BlobSignOperation::PutArtifact")
          .field<&PutArtifact::multipart_hint>("multipart_hint").skip_if_none()
          .build();
  return info;
}

const json::UnionInfo& BlobSignOperation::json_union() {
  // GetBlob is registered with unit, so it carries no fields, encodes as its tag alone and needs
  // no json_record of its own.
  static const json::UnionInfo& info =
      json::tagged_union<BlobSignOperation>("BlobSignOperation", "kind")
          .unit<GetBlob>("get_blob")
          .variant<PutArtifact>("put_artifact")
          .build();
  return info;
}

const json::RecordInfo& BlobSignRequest::json_record() {
  // Both members are unions, encoded through their own json_union tables, and target is written
  // before op.
  static const json::RecordInfo& info = json::record<BlobSignRequest>("struct BlobSignRequest")
                                           .field<&BlobSignRequest::target>("target")
                                           .field<&BlobSignRequest::op>("op")
                                           .build();
  return info;
}

asio::awaitable<SdkResult<Traced<json::Value>>> SandboxProxyClient::sign_blob_url(
    const BlobSignRequest& request) const {
  // this-> is needed because the parameter named request hides the member function request. The
  // built request carries the encoded BlobSignRequest as its body.
  co_return co_await api_client_.call<json::Value>(
      this->request(Method::Post, "/api/v1/blob/sign").json_body(json::encode(request)));
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)BlobTarget::json_record();
  (void)ArtifactTarget::json_record();
  (void)MultipartHint::json_record();
  (void)PutArtifact::json_record();
  (void)BlobSignRequest::json_record();
});

}  // namespace corvinthal::sandboxes
