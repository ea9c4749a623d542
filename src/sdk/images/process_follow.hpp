#pragma once
// Following one process in a sandbox to its exit through the sandbox proxy,
// over a path that may break: the output stream is attached again whenever
// it ends or breaks while the process still runs, and since every attach
// replays the output from its start, events already handed on are skipped
// by their place in the stream, so each line is handed on once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sdk/images/process_exit_status.hpp"
#include "sdk/core/error.hpp"
#include "sdk/sandboxes/output_events.hpp"
#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::images {

struct ProcessFollowHooks {
  // Each output event, once. Empty: nothing is handed on.
  std::function<void(const sandboxes::OutputEvent&)> on_output;
  // The reattach notices. Empty: none.
  std::function<void(std::string)> on_status;
};

struct FollowOutcome {
  ProcessExitStatus status;
  // The follower was asked to stop (cancelled) before the process ended.
  bool stopped = false;
};

// A normal end of the stream resets the failure budget; a break adds to it,
// and so does every failed status read. Beyond kProcessReadFailureLimit a
// break fails with the stream's error while the process still runs.
boost::asio::awaitable<SdkResult<FollowOutcome>> follow_process_to_exit(
    const sandboxes::SandboxProxyClient& proxy, std::int64_t pid, const ProcessFollowHooks& hooks,
    std::chrono::milliseconds pause);

// A runtime timer wait; never blocks a thread.
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds length);

// Whether the calling coroutine was asked to stop.
boost::asio::awaitable<bool> aborted();

}  // namespace corvinthal::images
