#pragma once
// The credential of artifact storage requests: a token and the git user
// name that goes with it, sent as HTTP Basic credentials. It comes from the
// environment (CORVINTHAL_GIT_TOKEN, never cached), from the client's cache
// while it stays fresh, or is minted on the platform API.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/record.hpp"
#include "sdk/core/json/types.hpp"

namespace corvinthal::artifact_storage {

// Members in mixed case, as the platform writes them; all six required.
struct GitCredential {
  json::SecretString token;
  std::string token_type;   // "tokenType"
  std::string expires_at;   // "expiresAt", RFC 3339; empty from the environment
  std::string git_username; // "gitUsername"
  std::string repo_pattern; // "repoPattern"; "*" covers every repository
  std::vector<std::string> scopes;

  static const json::RecordInfo& json_record();
};

inline constexpr std::string_view kGitTokenEnv = "CORVINTHAL_GIT_TOKEN";
inline constexpr std::string_view kGitUsernameEnv = "CORVINTHAL_GIT_USERNAME";

// The credential of the environment, read anew at each call: the token as
// it is (an empty one included), the user name of CORVINTHAL_GIT_USERNAME or
// "q", pattern "*", no expiry. Nothing when the token is unset or not UTF-8.
std::optional<GitCredential> git_credential_from_env();

// Milliseconds since the Unix epoch of an RFC 3339 date-time ("T", "t" or a
// space between date and time; a leap second; any fraction; "Z", "z" or a
// signed hh:mm offset). Nothing when the text is not one.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// More than 30 s left before `expires_at`, measured at `now_ms`; a text
// that does not parse is never fresh.
bool credential_is_fresh(std::string_view expires_at, std::int64_t now_ms);
bool credential_is_fresh(std::string_view expires_at);

// The project a token was issued for: the "iss" of its payload (the second
// "."-separated part, base64url without padding) as written, refused when
// blank in the Unicode sense. The signature is not checked: the project only keys the cache and fills paths, and the
// service checks every token it receives.
SdkResult<std::string> project_id_from_token(std::string_view token);

}  // namespace corvinthal::artifact_storage
