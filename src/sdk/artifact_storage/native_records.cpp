/*
 * Describes each native storage record to the JSON layer as a named struct with its fields in
 * order, and writes three response bodies by hand. Each json_record builds its table once into a
 * function-local static. The primer at the end calls every json_record while the module loads, so
 * the tables exist before any fork. The two read-plan records refuse the positional array form,
 * and a snapshot's permanence_epoch is marked defaulted.
 */
#include "sdk/artifact_storage/native_records.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage {

// The decoder reads snapshot_id under its own name, while write_head_status writes it under
// another key.
const json::RecordInfo& NativeHeadResponse::json_record() {
  static const json::RecordInfo& info = json::record<NativeHeadResponse>("struct NativeHeadResponse")
                                           .field<&NativeHeadResponse::generation>("generation")
                                           .field<&NativeHeadResponse::snapshot_id>("snapshot_id")
                                           .build();
  return info;
}

const json::RecordInfo& TreeEntry::json_record() {
  static const json::RecordInfo& info = json::record<TreeEntry>("struct TreeEntry")
                                           .field<&TreeEntry::name>("name")
                                           .field<&TreeEntry::oid>("oid")
                                           .field<&TreeEntry::mode>("mode")
                                           .field<&TreeEntry::size>("size")
                                           .build();
  return info;
}

const json::RecordInfo& TreePage::json_record() {
  static const json::RecordInfo& info = json::record<TreePage>("struct TreePage")
                                           .field<&TreePage::entries>("entries")
                                           .field<&TreePage::truncated>("truncated")
                                           .field<&TreePage::next_after>("next_after")
                                           .build();
  return info;
}

const json::RecordInfo& NativeFilesystemSnapshot::json_record() {
  using S = NativeFilesystemSnapshot;
  // Only permanence_epoch is marked defaulted, so a snapshot record may leave it out.
  static const json::RecordInfo& info = json::record<S>("struct NativeFilesystemSnapshot")
                                           .field<&S::snapshot_id>("snapshot_id")
                                           .field<&S::created_at_ms>("created_at_ms")
                                           .field<&S::message>("message")
                                           .field<&S::snapshot_class>("snapshot_class")
                                           .field<&S::permanence_epoch>("permanence_epoch").defaulted()
                                           .build();
  return info;
}

const json::RecordInfo& NativeFilesystemSnapshotPage::json_record() {
  using P = NativeFilesystemSnapshotPage;
  static const json::RecordInfo& info = json::record<P>("struct NativeFilesystemSnapshotPage")
                                           .field<&P::snapshots>("snapshots")
                                           .field<&P::next_after>("next_after")
                                           .build();
  return info;
}

const json::RecordInfo& NativeFilesystemSnapshotRetentionResponse::json_record() {
  using R = NativeFilesystemSnapshotRetentionResponse;
  static const json::RecordInfo& info =
      json::record<R>("struct NativeFilesystemSnapshotRetentionResponse")
          .field<&R::snapshot_id>("snapshot_id")
          .field<&R::snapshot_class>("snapshot_class")
          .field<&R::message>("message")
          .build();
  return info;
}

// Read plans come only as objects: the array form would bind values to
// fields by position, which the service never means.
const json::RecordInfo& NativeReadPart::json_record() {
  using P = NativeReadPart;
  // The url field is optional. finish sends a read to the proxy when a needed part lacks one.
  static const json::RecordInfo& info = json::record<P>("struct NativeReadPart")
                                           .field<&P::offset>("offset")
                                           .field<&P::stored_len>("stored_len")
                                           .field<&P::logical_len>("logical_len")
                                           .field<&P::compression>("compression")
                                           .field<&P::content_id>("content_id")
                                           .field<&P::hash_algorithm>("hash_algorithm")
                                           .field<&P::stored_checksum_sha256>("stored_checksum_sha256")
                                           .field<&P::url>("url")
                                           .no_array_form()
                                           .build();
  return info;
}

const json::RecordInfo& NativeReadPlanPage::json_record() {
  using P = NativeReadPlanPage;
  // inline_base64 and parts are alternatives, and take_page refuses pages that mix them.
  static const json::RecordInfo& info = json::record<P>("struct NativeReadPlanPage")
                                           .field<&P::inline_base64>("inline_base64")
                                           .field<&P::parts>("parts")
                                           .field<&P::logical_len>("logical_len")
                                           .field<&P::content_id>("content_id")
                                           .field<&P::hash_algorithm>("hash_algorithm")
                                           .field<&P::next_offset>("next_offset")
                                           .no_array_form()
                                           .build();
  return info;
}

std::string write_head_status(const NativeHeadResponse& head) {
  // The head is written with snapshot_id under the key "resolved_commit". encode_to writes
  // snapshot_id according to its declared type.
  std::string out = "{\"generation\":";
  json::write_u64(out, head.generation);
  out += ",\"resolved_commit\":";
  json::encode_to(out, head.snapshot_id);
  out += '}';
  return out;
}

std::string write_tree_listing(const std::vector<TreeEntry>& entries) {
  // Each entry's keys are written in alphabetical order, and the entry's name goes out as "path".
  // A comma precedes every entry except the first.
  std::string out = "{\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    if (i) out += ',';
    out += "{\"mode\":";
    json::write_u64(out, e.mode);
    out += ",\"oid\":";
    json::write_string(out, e.oid);
    out += ",\"path\":";
    json::write_string(out, e.name);
    out += ",\"size\":";
    // size goes through encode_to rather than write_u64, so it is written according to its own
    // declared type.
    json::encode_to(out, e.size);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string write_snapshot_listing(const std::vector<NativeFilesystemSnapshot>& snapshots) {
  std::string out = "{\"snapshots\":";
  // encode_sorted_to writes the whole snapshot array, and the object carries only this one key.
  json::encode_sorted_to(out, snapshots);
  out += '}';
  return out;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)NativeHeadResponse::json_record();
  (void)TreeEntry::json_record();
  (void)TreePage::json_record();
  (void)NativeFilesystemSnapshot::json_record();
  (void)NativeFilesystemSnapshotPage::json_record();
  (void)NativeFilesystemSnapshotRetentionResponse::json_record();
  (void)NativeReadPart::json_record();
  (void)NativeReadPlanPage::json_record();
});

}  // namespace corvinthal::artifact_storage
