#pragma once
// The rule a managed-process name must meet. An all-digit text always
// addresses a process id, so a name may not be digits alone; the rule lives
// here once and serves the in-sandbox client and the Python check alike.

#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::sandboxes {

// Succeeds for a usable name; otherwise a Client error naming the first rule
// the name breaks (empty, holds "/", all ASCII digits).
Result<void, SdkError> validate_managed_name(std::string_view name);

}  // namespace corvinthal::sandboxes
