#pragma once
// The agent's P-256 key pair, made once per start and shared read-only by
// the agent and its preparation tasks. The public key travels as text: the
// uncompressed SEC1 point (65 bytes) in unpadded base64url; the key
// identifier names it for credential grants. The private scalar never
// leaves the process and is wiped when the last holder lets go.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "function_agent/common/agent_error.hpp"
#include "sdk/core/result.hpp"

namespace corvinthal::function_agent {

inline constexpr std::string_view kKeyIdPrefix = "function-agent-p256:";

class WorkloadSigner {
 public:
  // Draws scalars from the entropy source until one lies in 1..n-1.
  static Result<std::shared_ptr<const WorkloadSigner>, AgentError> generate();

  WorkloadSigner(const WorkloadSigner&) = delete;
  WorkloadSigner& operator=(const WorkloadSigner&) = delete;
  ~WorkloadSigner();

  const std::string& public_key() const noexcept { return public_key_; }
  const std::string& key_id() const noexcept { return key_id_; }
  const std::array<std::uint8_t, 32>& private_scalar() const noexcept { return scalar_; }

 private:
  WorkloadSigner() = default;
  std::array<std::uint8_t, 32> scalar_{};
  std::string public_key_;
  std::string key_id_;
};

// The uncompressed SEC1 point of a public key text, or the error a reader
// of such a text reports.
Result<std::array<std::uint8_t, 65>, AgentError> parse_public_key_text(std::string_view text);

// RFC 4648 base64url without padding, both ways; decoding refuses anything
// but the canonical form.
std::string base64url_unpadded(std::string_view bytes);
Result<std::string, std::string> decode_base64url_unpadded(std::string_view text);

}  // namespace corvinthal::function_agent
