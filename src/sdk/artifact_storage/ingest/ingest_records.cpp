/*
 * Defines the JSON field tables of the ingest wire records and two checks on the session answer.
 * Each json_record builds its table on first call into a function-local static and returns a
 * reference to it, so every later call shares one table. A primer registered while the module
 * loads calls all eight of them at once, so that no table is built for the first time while other
 * threads are running. The three trailing session fields and deduplicated are marked defaulted();
 * every other field is not.
 */
#include "sdk/artifact_storage/ingest/ingest_records.hpp"

#include <algorithm>

namespace corvinthal::artifact_storage::ingest {

// Exact, case-sensitive match against the listed names; an empty list gives false for every name,
// and a name listed twice changes nothing.
bool IngestSessionWire::has_feature(std::string_view name) const {
  return std::find(features.begin(), features.end(), name) != features.end();
}

// All three conditions must hold: "batch_files" offered with max_batch_files at 0 gives false, and
// push then sends those small files as chunk bodies instead.
bool IngestSessionWire::batching() const {
  return has_feature("batch_files") && small_file_max_bytes != 0 && max_batch_files != 0;
}

const json::RecordInfo& IngestSessionWire::json_record() {
  // A function-local static is initialised once even when threads race to it, so the chain of
  // field calls runs a single time and every caller gets the same table back.
  static const json::RecordInfo& info =
      json::record<IngestSessionWire>("struct IngestSessionWire")
          .field<&IngestSessionWire::session_id>("session_id")
          .field<&IngestSessionWire::cdc_min_bytes>("cdc_min_bytes")
          .field<&IngestSessionWire::cdc_avg_bytes>("cdc_avg_bytes")
          .field<&IngestSessionWire::cdc_max_bytes>("cdc_max_bytes")
          .field<&IngestSessionWire::max_hashes_per_query>("max_hashes_per_query")
          .field<&IngestSessionWire::max_chunk_bytes>("max_chunk_bytes")
          .field<&IngestSessionWire::features>("features").defaulted()
          .field<&IngestSessionWire::small_file_max_bytes>("small_file_max_bytes").defaulted()
          .field<&IngestSessionWire::max_batch_files>("max_batch_files").defaulted()
          .build();
  return info;
}

const json::RecordInfo& MissingQuery::json_record() {
  static const json::RecordInfo& info =
      json::record<MissingQuery>("struct MissingQuery").field<&MissingQuery::hashes>("hashes").build();
  return info;
}

const json::RecordInfo& MissingRespWire::json_record() {
  static const json::RecordInfo& info = json::record<MissingRespWire>("struct MissingRespWire")
                                           .field<&MissingRespWire::missing>("missing")
                                           .build();
  return info;
}

const json::RecordInfo& IngestStagingWire::json_record() {
  static const json::RecordInfo& info = json::record<IngestStagingWire>("struct IngestStagingWire")
                                           .field<&IngestStagingWire::pack_id>("pack_id")
                                           .field<&IngestStagingWire::url>("url")
                                           .build();
  return info;
}

const json::RecordInfo& PackEntry::json_record() {
  // The entries of a PackManifest are decoded and encoded through this table, one object per
  // entry.
  static const json::RecordInfo& info = json::record<PackEntry>("struct PackEntry")
                                           .field<&PackEntry::hash>("hash")
                                           .field<&PackEntry::offset>("offset")
                                           .field<&PackEntry::length>("length")
                                           .field<&PackEntry::size>("size")
                                           .build();
  return info;
}

const json::RecordInfo& PackManifest::json_record() {
  // entries is a list of PackEntry objects, so this table relies on PackEntry's own table for each
  // element.
  static const json::RecordInfo& info = json::record<PackManifest>("struct PackManifest")
                                           .field<&PackManifest::pack_id>("pack_id")
                                           .field<&PackManifest::entries>("entries")
                                           .build();
  return info;
}

const json::RecordInfo& BatchFileRespWire::json_record() {
  // deduplicated is the only field of this record marked defaulted(); token and oid are not.
  static const json::RecordInfo& info = json::record<BatchFileRespWire>("struct BatchFileRespWire")
                                           .field<&BatchFileRespWire::token>("token")
                                           .field<&BatchFileRespWire::oid>("oid")
                                           .field<&BatchFileRespWire::deduplicated>("deduplicated")
                                           .defaulted()
                                           .build();
  return info;
}

const json::RecordInfo& BatchUploadRespWire::json_record() {
  static const json::RecordInfo& info = json::record<BatchUploadRespWire>("struct BatchUploadRespWire")
                                           .field<&BatchUploadRespWire::files>("files")
                                           .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)IngestSessionWire::json_record();
  (void)MissingQuery::json_record();
  (void)MissingRespWire::json_record();
  (void)IngestStagingWire::json_record();
  (void)PackEntry::json_record();
  (void)PackManifest::json_record();
  (void)BatchFileRespWire::json_record();
  (void)BatchUploadRespWire::json_record();
});

}  // namespace corvinthal::artifact_storage::ingest
