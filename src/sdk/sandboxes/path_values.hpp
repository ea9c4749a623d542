#pragma once
// The sandbox services place namespaces, sandbox, pool and snapshot ids and
// process names into paths by the client core's rule.

#include "sdk/core/http/path_values.hpp"

namespace corvinthal::sandboxes {

using url::check_path_value;
using url::path_value;

}  // namespace corvinthal::sandboxes
