/*
 * Declares the plain structs and std::variant-derived unions whose tables fixtures.cpp builds.
 * Each record type has a static json_record() and each union type a static json_union(), and the
 * enum Reason has a free json_enum overload. The unions inherit std::variant's constructors, so a
 * test builds one straight from an alternative, as Output(Failure{...}). The member initializers
 * give the values a fresh object carries, and the defaulted and skip marks in fixtures.cpp sit
 * beside them.
 */
#pragma once
// Records and unions declared the way the service layers declare theirs,
// shaped after the wire records that exercise each rule.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/core/json/json.hpp"

namespace corvinthal::json::testing {

struct Gpu {
  std::uint32_t count = 0;
  std::string model;
  // Resources' defaulted == compares gpus, which needs this ==.
  bool operator==(const Gpu&) const = default;
  static const RecordInfo& json_record();
};

// -1 markers, optional members needed in the array form.
struct Resources {
  // debug text prints an untouched Resources as cpus: -1.0, memory_mb: -1.
  double cpus = -1.0;
  std::int64_t memory_mb = -1;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::vector<Gpu>> gpus;
  bool operator==(const Resources&) const = default;
  static const RecordInfo& json_record();
};

struct Network {
  bool allow_internet_access = true;
  std::vector<std::string> allow_out;
  std::vector<std::string> deny_out;
  bool operator==(const Network&) const = default;
  static const RecordInfo& json_record();
};

// A three-state member.
struct UpdateRequest {
  std::optional<std::string> name;
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  Tristate<Network> network;
  static const RecordInfo& json_record();
};

// Aliases, generic values, a nested record, writes every member.
struct Info {
  std::string sandbox_id;
  std::string status;
  Resources resources;
  std::optional<std::int64_t> timeout_secs;
  std::optional<Value> error_details;
  bool allow = false;
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  std::vector<Network> networks;
  static const RecordInfo& json_record();
};

// A flattened record beside a member of its own.
struct Archived {
  std::optional<Value> archived_at;
  Info info;
  static const RecordInfo& json_record();
};

// Refuses unknown keys; a UUID and a secret.
struct Grant {
  Uuid grant_id;
  // debug text shows this member only as <secret>.
  SecretString bearer_token;
  std::int64_t expires_at_ms = 0;
  static const RecordInfo& json_record();
};

struct ReadPlan {
  std::string url;
  std::map<std::string, std::string> headers;
  std::uint64_t expires_at_ms = 0;
  static const RecordInfo& json_record();
};

// --- unions ---------------------------------------------------------------------

enum class Reason { internal_error, function_error, cancelled };
// An enum cannot have a static member, so its table comes from a free function that picks the enum
// by its parameter type.
const UnionInfo& json_enum(Reason);

struct RunOutputArg {
  std::string function_call_id;
  static const RecordInfo& json_record();
};
struct DataArg {
  Bytes data;
  Bytes metadata;
  // This initializer is the value content_type is compared against by skip_if_default in
  // fixtures.cpp.
  std::string content_type = "application/octet-stream";
  static const RecordInfo& json_record();
};
struct Argument : std::variant<RunOutputArg, DataArg> {
  using variant::variant;
  static const UnionInfo& json_union();
};

struct ValueResult {
  std::string output_base64;
  std::string metadata_base64;
  std::string content_type;
  static const RecordInfo& json_record();
};
struct CallGraphResult {
  std::string output_function_call_id;
  static const RecordInfo& json_record();
};
struct SuccessResult : std::variant<ValueResult, CallGraphResult> {
  using variant::variant;
  static const UnionInfo& json_union();
};

// Has no members; the Output table lists it as a unit.
struct Initialized {};
struct Progress {
  std::string attempt_id;
  std::string message;
  static const RecordInfo& json_record();
};
struct Watch {
  std::string attempt_id;
  std::string function_call_id;
  std::optional<std::uint64_t> timeout_ms;
  static const RecordInfo& json_record();
};
struct Success {
  std::string attempt_id;
  SuccessResult result;
  static const RecordInfo& json_record();
};
struct Failure {
  std::string attempt_id;
  // A fresh Failure holds internal_error, the first enumerator.
  Reason reason = Reason::internal_error;
  std::optional<std::string> message;
  static const RecordInfo& json_record();
};
struct Output : std::variant<Initialized, Progress, Watch, Success, Failure> {
  using variant::variant;
  static const UnionInfo& json_union();
};

// A merged record: own members, then a tag-inside union in the same object.
struct PayloadSuccess {
  std::string output_base64;
  std::optional<ReadPlan> read;
  std::string content_type = "application/octet-stream";
  static const RecordInfo& json_record();
};
struct PayloadFailure {
  Reason reason = Reason::internal_error;
  static const RecordInfo& json_record();
};
struct PayloadTimedOut {};
struct Payload : std::variant<PayloadSuccess, PayloadFailure, PayloadTimedOut> {
  using variant::variant;
  static const UnionInfo& json_union();
};
struct CallResult {
  std::string watcher_id;
  std::uint64_t fence_token = 0;
  Payload payload;
  static const RecordInfo& json_record();
};

// Named by key.
struct Active {};
struct Pinned {
  Uuid version_id;
  static const RecordInfo& json_record();
};
// Default-constructs to Active, the first alternative.
struct Policy : std::variant<Active, Pinned> {
  using variant::variant;
  static const UnionInfo& json_union();
};
struct SecretRef {
  std::string secret_id;
  Policy version_policy;
  static const RecordInfo& json_record();
};

// debug text prints the list alternative as a bare array.
struct TextOrList : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
  static const UnionInfo& json_union();
};

}  // namespace corvinthal::json::testing
