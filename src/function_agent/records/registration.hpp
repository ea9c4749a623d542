#pragma once
// Registration with the Function Service: the body the agent sends and the
// answer it reads.

#include <cstdint>
#include <string>
#include <string_view>

#include "function_agent/records/json_io.hpp"

namespace corvinthal::function_agent {

struct RegisterAgentRequest {
  std::string agent_id;
  std::string incarnation;
  json::SecretString registration_token;
  std::string credential_public_key;

  // The compact JSON body; no buffer that held the token is let go unwiped
  // on the way.
  std::string serialize() const;
  static const json::RecordInfo& json_record();
};

struct RegisterAgentResponse {
  std::uint32_t protocol_version = 0;  // 3 for this protocol
  std::string agent_id;
  std::uint64_t lease_expires_at_ms = 0;
  std::uint64_t next_event_sequence = 0;
  std::string sandbox_id;
  std::string application;
  std::string application_version;
  std::string function;
  std::string namespace_;  // "namespace"
  std::uint32_t max_concurrency = 0;

  static Result<RegisterAgentResponse, JsonError> deserialize(std::string_view text);
  bool operator==(const RegisterAgentResponse&) const = default;
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::function_agent
