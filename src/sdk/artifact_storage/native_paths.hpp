#pragma once
// The two rules every native file-system operation shares: the path of a
// file or directory inside the file system, and the version selector (the
// current head, or a snapshot named by 64 hexadecimal digits). Pure; they
// send nothing.

#include <optional>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage {

// Relative, "/"-separated, no empty, "." or ".." segment, no ":" in a
// segment, no backslash or NUL anywhere; the root has no path (callers pass
// the empty text and skip this check). SdkError::Client "invalid native
// filesystem path {quoted}" otherwise.
SdkResult<void> validate_native_path(std::string_view path);

// Nothing for the head ("", "main", "refs/heads/main"), the id itself (its
// letters' case kept) for exactly 64 hexadecimal digits; SdkError::Client
// "native filesystems support the current head or a 64-character snapshot
// id, not {quoted}" for anything else.
SdkResult<std::optional<std::string_view>> parse_native_version(std::string_view version);

// The main head of a native file system: "", "main" or "refs/heads/main",
// byte for byte. Writes and head reads accept no other branch.
bool is_main_head_ref(std::string_view ref) noexcept;

}  // namespace corvinthal::artifact_storage
