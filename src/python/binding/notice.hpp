#pragma once
// Retry notices: the one thing the module writes to standard error on its
// own. The SDK's retry loop reports each retry to its hook; the blocking
// driver's hook writes it here.

#include <string_view>

#include "sdk/core/http/retry.hpp"

namespace corvinthal::py {

// Writes `text` to file descriptor 2 in one write under a process-wide lock
// (restarted on EINTR and short writes), so lines of concurrent calls never
// interleave.
void write_stderr_locked(std::string_view text);

// The hook of the blocking driver: "Retrying {label} after {delay:.2f}
// seconds. Retry count: {n}. Retryable exception: {display}\n".
struct WriteRetryNotice {
  void operator()(const retry::RetryEvent& event) const;
};

}  // namespace corvinthal::py
