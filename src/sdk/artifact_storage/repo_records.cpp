/*
 * Builds the JSON record tables that tie each repository struct to its wire keys, and the writers
 * of the texts made from them. Each json_record builds its table on the first call, keeps it in a
 * function-local static and returns that same reference on every later call. Repo and RepoMetaInfo
 * share one key layout through repo_table. A primer registered while the module loads calls every
 * json_record once, so all tables exist before any request runs. write_refs and write_branches
 * append one member to an object the caller has opened, sharing a `first` flag that decides the
 * comma.
 */
#include "sdk/artifact_storage/repo_records.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage {

namespace {

// Repo and RepoMetaInfo get the same five keys. Only "kind" is marked defaulted, so an input
// without it keeps the member's initial "repository". `expecting` is only the label given to
// json::record.
template <class R>
const json::RecordInfo& repo_table(std::string_view expecting) {
  // The key order of the fields here is the order in which encoding writes them.
  return json::record<R>(expecting)
      .template field<&R::name>("name")
      .template field<&R::full_name>("full_name")
      .template field<&R::default_branch>("default_branch")
      .template field<&R::status>("status")
      .template field<&R::kind>("kind").defaulted()
      .build();
}

// Appends `"key":[...]` to an object already opened in `out`. Example: with `first` false and key
// "refs", it writes `,"refs":[...]`.
template <class T>
void write_member(std::string& out, std::string_view key, const std::vector<T>& items, bool& first) {
  // A comma goes only between members, never before the first.
  if (!first) out += ',';
  // Clearing `first` makes every later member, from any writer sharing the flag, open with a
  // comma.
  first = false;
  // The key goes through write_string, so it is escaped like any JSON string.
  json::write_string(out, key);
  out += ':';
  // Each element is encoded through its type's record table, in list order.
  json::encode_to(out, items);
}

}  // namespace

// A function-local static is initialised once even when several threads call at the same time; the
// primer below makes that first call happen at load.
const json::RecordInfo& Repo::json_record() {
  static const json::RecordInfo& info = repo_table<Repo>("struct Repo");
  return info;
}

// Same keys as Repo, but a separate table with its own label.
const json::RecordInfo& RepoMetaInfo::json_record() {
  static const json::RecordInfo& info = repo_table<RepoMetaInfo>("struct RepoMetaInfo");
  return info;
}

const json::RecordInfo& ListReposResponse::json_record() {
  using L = ListReposResponse;
  // next_after is optional: a page that carries no cursor is the last one.
  static const json::RecordInfo& info = json::record<L>("struct ListReposResponse")
                                           .field<&L::project>("project")
                                           .field<&L::repos>("repos")
                                           .field<&L::next_after>("next_after")
                                           .build();
  return info;
}

const json::RecordInfo& GitRef::json_record() {
  static const json::RecordInfo& info = json::record<GitRef>("struct GitRef")
                                           .field<&GitRef::name>("name")
                                           .field<&GitRef::oid>("oid")
                                           .build();
  return info;
}

const json::RecordInfo& Branch::json_record() {
  static const json::RecordInfo& info = json::record<Branch>("struct Branch")
                                           .field<&Branch::name>("name")
                                           .field<&Branch::ref_name>("ref_name")
                                           .field<&Branch::oid>("oid")
                                           .build();
  return info;
}

const json::RecordInfo& ListRefsResponse::json_record() {
  static const json::RecordInfo& info = json::record<ListRefsResponse>("struct ListRefsResponse")
                                           .field<&ListRefsResponse::repo>("repo")
                                           .field<&ListRefsResponse::refs>("refs")
                                           .build();
  return info;
}

const json::RecordInfo& ListBranchesResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<ListBranchesResponse>("struct ListBranchesResponse")
          .field<&ListBranchesResponse::repo>("repo")
          .field<&ListBranchesResponse::branches>("branches")
          .build();
  return info;
}

const json::RecordInfo& OperationRef::json_record() {
  // The member is new_ because `new` is a C++ keyword; the wire key is still "new".
  static const json::RecordInfo& info = json::record<OperationRef>("struct OperationRef")
                                           .field<&OperationRef::name>("name")
                                           .field<&OperationRef::old>("old")
                                           .field<&OperationRef::new_>("new")
                                           .build();
  return info;
}

const json::RecordInfo& Operation::json_record() {
  using O = Operation;
  // conflicted is the only field in this table marked defaulted, so a log entry without it keeps
  // false.
  static const json::RecordInfo& info = json::record<O>("struct Operation")
                                           .field<&O::op_id>("op_id")
                                           .field<&O::repo>("repo")
                                           .field<&O::network>("network")
                                           .field<&O::parent_op_id>("parent_op_id")
                                           .field<&O::actor>("actor")
                                           .field<&O::at_secs>("at_secs")
                                           .field<&O::kind>("kind")
                                           .field<&O::result>("result")
                                           .field<&O::refs>("refs")
                                           .field<&O::pack_ids>("pack_ids")
                                           .field<&O::old_pack_ids>("old_pack_ids")
                                           .field<&O::related_repo>("related_repo")
                                           .field<&O::status>("status")
                                           .field<&O::old_pack_count>("old_pack_count")
                                           .field<&O::object_count>("object_count")
                                           .field<&O::pack_bytes>("pack_bytes")
                                           .field<&O::conflicted>("conflicted").defaulted()
                                           .field<&O::native_snapshot>("native_snapshot")
                                           .build();
  return info;
}

const json::RecordInfo& ListOperationsResponse::json_record() {
  using L = ListOperationsResponse;
  static const json::RecordInfo& info = json::record<L>("struct ListOperationsResponse")
                                           .field<&L::repo>("repo")
                                           .field<&L::operations>("operations")
                                           .field<&L::next_after>("next_after")
                                           .build();
  return info;
}

// Encoding goes through the ListReposResponse table, which gives the shape declared in the header.
std::string write_repo_listing(const ListReposResponse& listing) { return json::encode(listing); }

void write_refs(std::string& out, const std::vector<GitRef>& refs, bool& first) {
  // Uses the same comma rule as the other writers, so calls can be chained in any order on one
  // `first` flag.
  write_member(out, "refs", refs, first);
}

void write_branches(std::string& out, const std::vector<Branch>& branches, bool& first) {
  write_member(out, "branches", branches, first);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)Repo::json_record();
  (void)RepoMetaInfo::json_record();
  (void)ListReposResponse::json_record();
  (void)GitRef::json_record();
  (void)Branch::json_record();
  (void)ListRefsResponse::json_record();
  (void)ListBranchesResponse::json_record();
  (void)OperationRef::json_record();
  (void)Operation::json_record();
  (void)ListOperationsResponse::json_record();
});

}  // namespace corvinthal::artifact_storage
