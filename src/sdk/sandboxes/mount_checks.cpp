/*
 * Validates file-system mounts before they are sent. check_mounts runs the snapshot-pin check
 * first and the owner check second, and stops at the first mount that fails. The owner check
 * relies on owner_problem, which tests length, then characters, then the NAME[:GROUP] shape, then
 * whether each all-digit part fits a 32-bit id. owner_problem returns one of the fixed reason
 * texts, or an empty view when the owner is acceptable. Error messages show ids, paths and owners
 * through quoted.
 */
#include "sdk/sandboxes/mount_checks.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "sdk/core/json/text.hpp"

namespace corvinthal::sandboxes {

namespace {

constexpr std::string_view kLength = "owner must contain 1 to 256 bytes";
constexpr std::string_view kCharacters =
    "owner must contain only non-whitespace printable ASCII characters";
constexpr std::string_view kShape = "owner must be NAME, UID, NAME:GROUP, or UID:GID";
constexpr std::string_view kNumeric = "a numeric owner id must fit a 32-bit uid/gid";

bool all_digits(std::string_view part) {
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return true;
}

// Leading zeros do not count: 00004294967295 is the largest id too.
bool fits_u32(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // The bound is checked after each digit, so a long run of digits stops as soon as it passes
    // 4294967295 and the 64-bit accumulator never overflows.
    if (v > 0xFFFFFFFFu) return false;
  }
  return true;
}

}  // namespace

std::string quoted(std::string_view text) { return json::debug_quote(text); }

std::string_view owner_problem(std::string_view owner) {
  if (owner.empty() || owner.size() > 256) return kLength;
  // Space, control bytes, DEL, bytes above 0x7E and both quote characters are refused.
  for (unsigned char c : owner)
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\'') return kCharacters;
  // Every part's shape is judged before any part's number.
  std::string_view parts[2];
  std::size_t count = 0;
  std::string_view rest = owner;
  while (true) {
    auto colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    // An empty part ("a:", ":b") or a third part ("a:b:c") breaks the shape.
    if (part.empty() || count == 2) return kShape;
    parts[count++] = part;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // Only all-digit parts are range-checked, so "4294967296" is refused while "user4294967296"
  // passes as a name.
  for (std::size_t i = 0; i < count; ++i)
    if (all_digits(parts[i]) && !fits_u32(parts[i])) return kNumeric;
  return {};
}

Result<void, SdkError> check_snapshot_mounts(std::span<const FileSystemMount> mounts) {
  for (const auto& m : mounts) {
    if (m.snapshot_id && !m.read_only)
      return fail(SdkError::client(fmt::format(
          "file system mount {} at {} sets snapshot_id without read_only: snapshot-pinned mounts "
          "are read-only",
          quoted(m.file_system_id), quoted(m.mount_path))));
  }
  return {};
}

Result<void, SdkError> validate_mount_owners(std::span<const FileSystemMount> mounts) {
  for (const auto& m : mounts) {
    if (!m.owner) continue;
    auto problem = owner_problem(*m.owner);
    if (!problem.empty())
      return fail(SdkError::client(
          fmt::format("file system mount {} at {} has an invalid owner {}: {}",
                      quoted(m.file_system_id), quoted(m.mount_path), quoted(*m.owner), problem)));
  }
  return {};
}

Result<void, SdkError> check_mounts(std::span<const FileSystemMount> mounts) {
  auto pinned = check_snapshot_mounts(mounts);
  if (!pinned) return pinned;
  return validate_mount_owners(mounts);
}

}  // namespace corvinthal::sandboxes
