#include "sdk/sandboxes/archive_records.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes {

// The sandbox's members sit beside "archived_at", which is written last.
const json::RecordInfo& ArchivedSandboxInfo::json_record() {
  static const json::RecordInfo& info =
      json::record<ArchivedSandboxInfo>("struct ArchivedSandboxInfo")
          .flatten<&ArchivedSandboxInfo::sandbox>()
          .field<&ArchivedSandboxInfo::archived_at>("archived_at")
          .build();
  return info;
}

const json::RecordInfo& ListArchivedSandboxesResponse::json_record() {
  using L = ListArchivedSandboxesResponse;
  static const json::RecordInfo& info = json::record<L>("struct ListArchivedSandboxesResponse")
                                           .field<&L::sandboxes>("sandboxes")
                                           .field<&L::prev_cursor>("prev_cursor").defaulted()
                                           .field<&L::next_cursor>("next_cursor").defaulted()
                                           .build();
  return info;
}

std::string_view archive_direction_name(ArchiveDirection d) {
  return d == ArchiveDirection::Forward ? "forward" : "backward";
}

url::QueryPairs archived_query_pairs(const ListArchivedSandboxesQuery& query) {
  url::QueryPairs pairs;
  if (query.limit) pairs.emplace_back("limit", std::to_string(*query.limit));
  if (query.cursor) pairs.emplace_back("cursor", *query.cursor);
  if (query.direction)
    pairs.emplace_back("direction", std::string(archive_direction_name(*query.direction)));
  return pairs;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)ArchivedSandboxInfo::json_record();
  (void)ListArchivedSandboxesResponse::json_record();
});

}  // namespace corvinthal::sandboxes
