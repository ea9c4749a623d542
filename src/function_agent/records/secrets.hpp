#pragma once
// The secrets an assignment asks for, the Secret Service's answer, and the
// environment variables the runtime receives. Secret values live in
// json::SecretString: zeroed when released, also when a read fails half
// way, and never shown in an error text.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "function_agent/records/json_io.hpp"

namespace corvinthal::function_agent {

using json::SecretString;
using json::Uuid;

struct VersionActive {
  bool operator==(const VersionActive&) const = default;
};

struct VersionPinned {
  Uuid version_id;

  bool operator==(const VersionPinned&) const = default;
  static const json::RecordInfo& json_record();
};

// Named by key: "active", or {"pinned":{"version_id":...}}.
struct SecretVersionPolicy : std::variant<VersionActive, VersionPinned> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct FunctionSecretReference {
  std::string secret_id;
  std::string target;  // the environment variable that receives the value
  SecretVersionPolicy version_policy;

  bool operator==(const FunctionSecretReference&) const = default;
  static const json::RecordInfo& json_record();
};

struct ResolvedEnvironmentVariable {
  std::string target;
  SecretString value;

  bool operator==(const ResolvedEnvironmentVariable&) const = default;
  static const json::RecordInfo& json_record();
};

struct ResolvedValue {
  std::string secret_id;
  Uuid version_id;
  std::string purpose;  // "env" for an environment variable
  std::string target;
  SecretString value;

  bool operator==(const ResolvedValue&) const = default;
  static const json::RecordInfo& json_record();
};

// The Secret Service's answer: one value per reference, in their order.
struct ResolveResponse {
  Uuid grant_id;
  std::vector<ResolvedValue> values;

  static Result<ResolveResponse, JsonError> deserialize(std::string_view text);
  bool operator==(const ResolveResponse&) const = default;
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::function_agent
