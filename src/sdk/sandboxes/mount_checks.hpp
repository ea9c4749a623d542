#pragma once
// Checks run over file-system mounts before they are sent (create, claim
// with claim-time mounts, attach). The readers accept any well-formed mount;
// these refuse a writable snapshot-pinned mount and an owner of the wrong
// form, naming the first offending mount.

#include <span>
#include <string>
#include <string_view>

#include "sdk/core/error.hpp"
#include "sdk/sandboxes/mount_records.hpp"

namespace corvinthal::sandboxes {

// The text between double quotes with quote, backslash and control
// characters escaped, as the messages of this subsystem show values.
std::string quoted(std::string_view text);

// SdkError::Client for the first mount that has a snapshot_id but is not
// read-only.
Result<void, SdkError> check_snapshot_mounts(std::span<const FileSystemMount> mounts);

// SdkError::Client for the first owner that is not NAME, UID, NAME:GROUP or
// UID:GID made of printable ASCII, with numeric ids that fit 32 bits.
Result<void, SdkError> validate_mount_owners(std::span<const FileSystemMount> mounts);

// Both checks in the order the operations run them.
Result<void, SdkError> check_mounts(std::span<const FileSystemMount> mounts);

// The reason an owner text is refused, or empty when it is acceptable.
std::string_view owner_problem(std::string_view owner);

}  // namespace corvinthal::sandboxes
