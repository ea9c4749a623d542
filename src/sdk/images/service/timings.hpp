#pragma once
// The clock of an image service build. Builds use the defaults; tests pass
// shorter values instead of waiting out the real ones.

#include <chrono>

namespace corvinthal::images::service {

struct ImageServiceTimings {
  // Pause between two status polls.
  std::chrono::milliseconds poll_interval = std::chrono::seconds(3);
  // The longest wait for a build to end.
  std::chrono::milliseconds build_deadline = std::chrono::seconds(1800);
  // How long builder logs are still forwarded after a terminal status;
  // shorter than a poll pause.
  std::chrono::milliseconds drain_window = std::chrono::seconds(2);
  // Between process listings, before a reattach and between failed
  // process-state reads of a log follower.
  std::chrono::milliseconds retry_pause = std::chrono::seconds(1);
};

}  // namespace corvinthal::images::service
