#include "python/binding/notice.hpp"

#include "sdk/core/std_streams.hpp"

namespace corvinthal::py {

// One lock for every whole-line writer of standard error (retry notices,
// printed build logs, the agent's log), so their lines never interleave.
void write_stderr_locked(std::string_view text) {
  (void)std_streams::write_stderr(text);  // nowhere left to report a failure to
}

void WriteRetryNotice::operator()(const retry::RetryEvent& event) const {
  write_stderr_locked(retry::retry_notice(event.label, event.delay, event.retry_count, event.error));
}

}  // namespace corvinthal::py
