#pragma once
// The agent's identifiers come from the SDK core's entropy helpers.

#include "sdk/core/random_ids.hpp"

namespace corvinthal::function_agent {

using ::corvinthal::random_uuid_v4;

}  // namespace corvinthal::function_agent
