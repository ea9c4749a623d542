#pragma once
// One attempt at one function call, as the Function Service assigns it and
// as the agent core hands it on to the Python function runtime. The reader
// takes absent keys for every defaulted or optional field; the writer leaves
// out empty and absent values (inputs, and the two texts of each input, are
// always written).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "function_agent/records/execution_history.hpp"
#include "function_agent/records/json_io.hpp"
#include "function_agent/records/secrets.hpp"
#include "function_agent/records/value_transfer.hpp"

namespace corvinthal::function_agent {

// One input: inline (data_base64) or stored (blob with its read plan); the
// record does not check which.
struct AgentInput {
  std::optional<std::string> source_function_call_id;
  std::string data_base64;
  std::optional<BlobReference> blob;
  std::optional<AgentReadPlan> read;
  std::string metadata_base64;
  std::string content_type = std::string(default_content_type);

  bool operator==(const AgentInput&) const = default;
  static const json::RecordInfo& json_record();
};

// The grant the agent presents to the workload secret-resolution service.
struct AgentCredentialGrant {
  Uuid grant_id;
  SecretString bearer_token;
  std::int64_t expires_at_ms = 0;

  bool operator==(const AgentCredentialGrant&) const = default;
  static const json::RecordInfo& json_record();
};

struct RequestHeader {
  std::string name;
  std::string value;

  bool operator==(const RequestHeader&) const = default;
  static const json::RecordInfo& json_record();
};

struct AgentAssignment {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string function_run_id;
  std::string request_id;
  std::string project_id;
  std::string namespace_;  // "namespace"
  std::string application;
  std::string application_version;
  std::string function;
  std::uint64_t timeout_ms = 0;
  std::uint64_t initialization_timeout_ms = 0;
  std::vector<AgentInput> inputs;
  std::vector<RequestHeader> request_headers;
  std::string call_metadata_base64;
  std::string application_code_base64;
  std::optional<BlobReference> application_code_blob;
  std::optional<AgentReadPlan> application_code_read;
  std::string application_code_sha256;
  std::vector<ExecutionHistoryEntry> execution_history;
  std::vector<FunctionSecretReference> secret_references;
  std::string credential_transport_identity;
  std::optional<AgentCredentialGrant> credential_grant;
  // Replaced by the agent core with the values it resolved: the writer
  // carries secret values to the runtime.
  std::vector<ResolvedEnvironmentVariable> resolved_environment;

  static Result<AgentAssignment, JsonError> deserialize(std::string_view text);
  // Appends the compact JSON object. Buffers that held the bearer token or
  // secret values on the way are never let go unwiped; `out` itself, once
  // used, is the caller's to wipe.
  static void serialize(const AgentAssignment& assignment, std::string& out);

  bool operator==(const AgentAssignment&) const = default;
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::function_agent
