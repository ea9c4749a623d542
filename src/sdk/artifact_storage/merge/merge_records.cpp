/*
 * Defines the JSON tables for the merge records and writes a MergeRequest through a private wire
 * struct. Each json_record builds its table once, on first call, into a function-local static. The
 * order of the fields in each table is the order of the keys written. MergeRequest::to_json maps
 * its boolean switches onto optional wire members, so switches that are off produce no key. A
 * primer registered at load builds all nine tables before any other use.
 */
#include "sdk/artifact_storage/merge/merge_records.hpp"

namespace corvinthal::artifact_storage::merge {

namespace {

// The request's wire form: its switches become optional members so that
// one table writes them, each left out when absent.
struct MergeRequestWire {
  // Copies the request's strings and optionals; to_json fills the three switch members separately.
  std::string ours;
  std::string theirs;
  std::optional<std::string> base;
  // Either true or absent, never false, because to_json sets it only when deep is set.
  std::optional<bool> deep;
  // Either "commit" or absent.
  std::optional<std::string> mode;
  // Either "materialize" or absent.
  std::optional<std::string> policy;
  std::optional<std::string> message;
  std::optional<MergeAuthor> author;

  static const json::RecordInfo& json_record() {
    // The table's field order is the written key order; skip_if_none marks the members left out
    // when they are nullopt.
    static const json::RecordInfo& info =
        json::record<MergeRequestWire>("struct MergeRequest")
            .field<&MergeRequestWire::ours>("ours")
            .field<&MergeRequestWire::theirs>("theirs")
            .field<&MergeRequestWire::base>("base").skip_if_none()
            .field<&MergeRequestWire::deep>("deep").skip_if_none()
            .field<&MergeRequestWire::mode>("mode").skip_if_none()
            .field<&MergeRequestWire::policy>("policy").skip_if_none()
            .field<&MergeRequestWire::message>("message").skip_if_none()
            .field<&MergeRequestWire::author>("author").skip_if_none()
            .build();
    return info;
  }
};

}  // namespace

std::string MergeRequest::to_json() const {
  // Aggregate initialisation follows MergeRequestWire's member order, so the three nullopt slots
  // are deep, mode and policy; reordering the struct's members shifts these values onto other
  // members.
  MergeRequestWire wire{ours, theirs, base, std::nullopt, std::nullopt, std::nullopt, message, author};
  if (deep) wire.deep = true;
  // A request without preflight asks for a commit; e.g. a default request with ours a and theirs b
  // writes {"ours":"a","theirs":"b","mode":"commit"}, and preflight true drops mode.
  if (!preflight) wire.mode = "commit";
  if (materialize) wire.policy = "materialize";
  return json::encode(wire);
}

const json::RecordInfo& MergeAuthor::json_record() {
  // The local static is built on the first call under the language's guarded initialisation; the
  // primer below runs that first call at load.
  static const json::RecordInfo& info = json::record<MergeAuthor>("struct MergeAuthor")
                                           .field<&MergeAuthor::name>("name")
                                           .field<&MergeAuthor::email>("email")
                                           .build();
  return info;
}

const json::RecordInfo& MergeEntry::json_record() {
  static const json::RecordInfo& info = json::record<MergeEntry>("struct MergeEntry")
                                           .field<&MergeEntry::mode>("mode")
                                           .field<&MergeEntry::oid>("oid")
                                           .build();
  return info;
}

const json::RecordInfo& MergeConflict::json_record() {
  // potential is the only member in this table marked defaulted; its initialiser is false.
  static const json::RecordInfo& info = json::record<MergeConflict>("struct MergeConflict")
                                           .field<&MergeConflict::path>("path")
                                           .field<&MergeConflict::kind>("kind")
                                           .field<&MergeConflict::potential>("potential").defaulted()
                                           .field<&MergeConflict::ours>("ours")
                                           .field<&MergeConflict::base>("base")
                                           .field<&MergeConflict::theirs>("theirs")
                                           .build();
  return info;
}

const json::RecordInfo& MergeStats::json_record() {
  static const json::RecordInfo& info = json::record<MergeStats>("struct MergeStats")
                                           .field<&MergeStats::trees_read>("trees_read")
                                           .field<&MergeStats::entries_compared>("entries_compared")
                                           .field<&MergeStats::blobs_merged>("blobs_merged")
                                           .field<&MergeStats::wall_ms>("wall_ms")
                                           .build();
  return info;
}

const json::RecordInfo& MergeReport::json_record() {
  // fast_forwarded, the last field, is marked defaulted with initialiser false; merge_base and
  // commit are optional members.
  static const json::RecordInfo& info = json::record<MergeReport>("struct MergeReport")
                                           .field<&MergeReport::ours>("ours")
                                           .field<&MergeReport::theirs>("theirs")
                                           .field<&MergeReport::merge_base>("merge_base")
                                           .field<&MergeReport::clean>("clean")
                                           .field<&MergeReport::fast_forward>("fast_forward")
                                           .field<&MergeReport::already_merged>("already_merged")
                                           .field<&MergeReport::changed_paths>("changed_paths")
                                           .field<&MergeReport::conflicts>("conflicts")
                                           .field<&MergeReport::stats>("stats")
                                           .field<&MergeReport::commit>("commit")
                                           .field<&MergeReport::fast_forwarded>("fast_forwarded")
                                           .defaulted()
                                           .build();
  return info;
}

const json::RecordInfo& ConflictTerm::json_record() {
  static const json::RecordInfo& info = json::record<ConflictTerm>("struct ConflictTerm")
                                           .field<&ConflictTerm::mode>("mode")
                                           .field<&ConflictTerm::oid>("oid")
                                           .build();
  return info;
}

const json::RecordInfo& ConflictPath::json_record() {
  static const json::RecordInfo& info = json::record<ConflictPath>("struct ConflictPath")
                                           .field<&ConflictPath::path>("path")
                                           .field<&ConflictPath::kind>("kind")
                                           .field<&ConflictPath::terms>("terms")
                                           .build();
  return info;
}

const json::RecordInfo& MergeConflictRecord::json_record() {
  // truncated_paths is marked defaulted with initialiser 0; base_commit is an optional member.
  static const json::RecordInfo& info =
      json::record<MergeConflictRecord>("struct MergeConflictRecord")
          .field<&MergeConflictRecord::version>("version")
          .field<&MergeConflictRecord::ours_commit>("ours_commit")
          .field<&MergeConflictRecord::theirs_commit>("theirs_commit")
          .field<&MergeConflictRecord::base_commit>("base_commit")
          .field<&MergeConflictRecord::paths>("paths")
          .field<&MergeConflictRecord::truncated_paths>("truncated_paths").defaulted()
          .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)MergeRequestWire::json_record();
  (void)MergeAuthor::json_record();
  (void)MergeEntry::json_record();
  (void)MergeConflict::json_record();
  (void)MergeStats::json_record();
  (void)MergeReport::json_record();
  (void)ConflictTerm::json_record();
  (void)ConflictPath::json_record();
  (void)MergeConflictRecord::json_record();
});

}  // namespace corvinthal::artifact_storage::merge
