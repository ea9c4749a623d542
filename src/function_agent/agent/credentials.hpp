#pragma once
// The agent's side of workload secret resolution: the proof that signs a
// resolve request with the agent's P-256 key (ECDSA with deterministic
// nonces, RFC 6979, HMAC-SHA-256), and the check that the Secret Service
// answered exactly the references the assignment asked for.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "function_agent/records/records.hpp"
#include "function_agent/runtime/messages.hpp"

namespace corvinthal::function_agent::credentials {

// The head of every signed resolve text: scheme and version, 28 bytes.
inline constexpr std::string_view kProofLabel = "corvinthal-workload-proof-v1";
inline constexpr std::string_view kWorkloadKind = "function-agent";
inline constexpr std::string_view kResolvePath = "/workload/v1/resolve";

// The r || s signature (64 bytes) of SHA-256(`message`) under the P-256
// private scalar, its nonce derived from the key and the digest.
std::array<std::uint8_t, 64> sign_p256_sha256(const std::array<std::uint8_t, 32>& scalar, std::string_view message);

// The signature header value (unpadded base64url of r || s) of the signed
// resolve text; the text never outlives the call unwiped.
std::string sign_resolve_request(const std::array<std::uint8_t, 32>& scalar, std::uint64_t timestamp_ms,
                                 std::string_view consumer_id, std::string_view bearer_token);

// The environment the references ask for, in their order, or why the
// answer cannot be trusted.
Result<std::vector<ResolvedEnvironmentVariable>, PreparationFailure> match_resolved_values(
    const std::vector<FunctionSecretReference>& references, const json::Uuid& grant_id, ResolveResponse response);

}  // namespace corvinthal::function_agent::credentials
