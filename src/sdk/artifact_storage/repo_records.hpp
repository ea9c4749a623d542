#pragma once
// What the artifact storage service reports about repositories: their
// description and listing, refs and branches, and the operation log; with
// the writers of the texts handed to Python.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/json/record.hpp"

namespace corvinthal::artifact_storage {

// One repository; also the answer of the metadata request. "kind" is
// "filesystem" for native file systems, "repository" when absent.
struct Repo {
  std::string name;
  std::string full_name;
  std::string default_branch;
  std::string status;
  std::string kind = "repository";

  static const json::RecordInfo& json_record();
};

struct RepoMetaInfo : Repo {
  static const json::RecordInfo& json_record();
};

// One page of a listing, and the merged listing ("next_after" null).
struct ListReposResponse {
  std::string project;
  std::vector<Repo> repos;
  std::optional<std::string> next_after;

  static const json::RecordInfo& json_record();
};

struct GitRef {
  std::string name;
  std::string oid;

  static const json::RecordInfo& json_record();
};

struct Branch {
  std::string name;
  std::string ref_name;
  std::string oid;

  static const json::RecordInfo& json_record();
};

struct ListRefsResponse {
  std::string repo;
  std::vector<GitRef> refs;

  static const json::RecordInfo& json_record();
};

struct ListBranchesResponse {
  std::string repo;
  std::vector<Branch> branches;

  static const json::RecordInfo& json_record();
};

struct OperationRef {
  std::string name;
  std::optional<std::string> old;
  std::optional<std::string> new_;  // "new"

  static const json::RecordInfo& json_record();
};

// One entry of a repository's operation log; texts pass through unread.
struct Operation {
  std::string op_id;
  std::string repo;
  std::optional<std::string> network;
  std::optional<std::string> parent_op_id;
  std::string actor;
  std::uint64_t at_secs = 0;
  std::string kind;
  std::string result;
  std::vector<OperationRef> refs;
  std::vector<std::string> pack_ids;
  std::vector<std::string> old_pack_ids;
  std::optional<std::string> related_repo;
  std::optional<std::string> status;
  std::uint32_t old_pack_count = 0;
  std::uint32_t object_count = 0;
  std::uint64_t pack_bytes = 0;
  bool conflicted = false;
  std::optional<std::string> native_snapshot;

  static const json::RecordInfo& json_record();
};

struct ListOperationsResponse {
  std::string repo;
  std::vector<Operation> operations;
  std::optional<std::string> next_after;

  static const json::RecordInfo& json_record();
};

// {"project","repos":[{"name","full_name","default_branch","status","kind"}],"next_after"}
std::string write_repo_listing(const ListReposResponse& listing);

// The member "refs" / "branches" of an object the caller has opened (a
// comma first unless `first`), items in list order and declared key order.
void write_refs(std::string& out, const std::vector<GitRef>& refs, bool& first);
void write_branches(std::string& out, const std::vector<Branch>& branches, bool& first);

}  // namespace corvinthal::artifact_storage
