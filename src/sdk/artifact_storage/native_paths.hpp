#pragma once
// The rules every native file-system operation shares: the path of a file or
// directory inside the file system, the version selector (the current head,
// or a snapshot named by 64 hexadecimal digits), and the checks that bind the
// bytes of a read to the identities a read plan announces. Pure; they send
// nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage {

// Relative, "/"-separated, no empty, "." or ".." segment, no ":" in a
// segment, no backslash or NUL anywhere; the root has no path (callers pass
// the empty text and skip this check). SdkError::Client "invalid native
// filesystem path {quoted}" otherwise.
SdkResult<void> validate_native_path(std::string_view path);

// A valid native path as a URL path: each segment encoded alone, the "/"
// between them kept.
std::string encode_native_path(std::string_view path);

// Nothing for the head ("", "main", "refs/heads/main"), the id itself (its
// letters' case kept) for exactly 64 hexadecimal digits; SdkError::Client
// "native filesystems support the current head or a 64-character snapshot
// id, not {quoted}" for anything else.
SdkResult<std::optional<std::string_view>> parse_native_version(std::string_view version);

// The main head of a native file system: "", "main" or "refs/heads/main",
// byte for byte. Writes and head reads accept no other branch.
bool is_main_head_ref(std::string_view ref) noexcept;

// -- read responses ---------------------------------------------------------------

// The hash algorithms of content ids. The recipe root is the service's own
// digest over a file's parts: never computed here, so it may name a whole
// file but never the bytes of a part or of an inline file.
inline constexpr std::string_view kBlake3Algorithm = "blake3";
inline constexpr std::string_view kSha256Algorithm = "sha256";
inline constexpr std::string_view kRecipeRootAlgorithm = "native-merkle-v1";

// A BLAKE3 content id hashes this 30-byte prefix (its last byte is NUL)
// before the file bytes, so that file ids never collide with ids of other
// kinds of objects.
inline constexpr std::string_view kBlake3ContentPrefix{"corvinthal.fs.file-content.v1\0", 30};

// SdkError::Client "invalid native filesystem read response: {message}": what
// every answer that cannot be trusted earns.
SdkError read_response_error(std::string_view message);

// A signed blob URL must parse as an absolute URL and be http or https with
// a host. The caller sends its request to the text unchanged. The text never
// enters the error: its query is the signature.
SdkResult<void> validate_signed_blob_url(std::string_view url);

// `content` is `expected_len` bytes whose id under `hash_algorithm` is
// `content_id` (compared byte for byte: upper-case hex never matches). The
// recipe root passes on the length alone. Large contents are hashed on the
// data-parallel pool too; call it off the runtime's worker threads.
SdkResult<void> verify_logical_content(std::string_view content, std::uint64_t expected_len,
                                       std::string_view content_id, std::string_view hash_algorithm);

// verify_logical_content for an entry whose identity may be incomplete: an
// absent id or algorithm, or the recipe root, is refused first.
SdkResult<void> check_read_plan_entry(std::string_view content, std::uint64_t expected_len,
                                      const std::optional<std::string>& content_id,
                                      const std::optional<std::string>& hash_algorithm);

}  // namespace corvinthal::artifact_storage
