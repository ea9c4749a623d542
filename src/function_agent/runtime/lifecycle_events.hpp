#pragma once
// The structured records the runner protocol writes while it applies a
// message, each one JSON line in an event envelope (keys in byte order at
// every level):
//
// - lifecycle events on standard output: "allocations_started" when an
//   attempt is accepted, "allocations_finished" when it leaves;
// - request-context records on standard error, naming the request an
//   accepted attempt serves.
//
// A record that cannot be written is logged at WARN and otherwise
// forgotten; a closed stream (EBADF) loses it silently. Neither ever
// changes what the protocol does.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/json/types.hpp"

namespace corvinthal::function_agent {

// The fields of an assignment that outlive its delivery to the runtime.
struct AttemptIdentity {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string function_run_id;
  std::string request_id;
  std::string namespace_;
  std::string application;
  std::string application_version;
  std::string function;
};

inline constexpr std::string_view kAllocationsStarted = "allocations_started";
inline constexpr std::string_view kStartingAllocations = "Starting allocations";
inline constexpr std::string_view kAllocationsFinished = "allocations_finished";
inline constexpr std::string_view kAllocationsCompleted = "Allocations completed";

// The reverse-domain event type of both records.
inline constexpr std::string_view kAgentEventType = "io.corvinthal.agent";

void emit_lifecycle_event(const AttemptIdentity& attempt, std::string_view event, std::string_view message);
void emit_request_context(std::string_view request_id);

// The lines themselves (line feed included), for a given id and instant.
std::string lifecycle_event_line(const AttemptIdentity& attempt, std::string_view event,
                                 std::string_view message, const json::Uuid& id,
                                 std::chrono::system_clock::time_point at);
std::string request_context_line(std::string_view request_id, const json::Uuid& id,
                                 std::chrono::system_clock::time_point at);

}  // namespace corvinthal::function_agent
