#pragma once
// The events of the daemon's event streams: one line of output, and the
// started / output / exited events of a process run, which arrive without a
// tag and are told apart by the fields they carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes {

struct OutputEvent {
  std::string line;
  json::Value timestamp;
  // The channel as the daemon names it ("stdout", "stderr"); not interpreted.
  std::optional<std::string> stream;

  static const json::RecordInfo& json_record();
  bool operator==(const OutputEvent&) const = default;
};

struct RunProcessStarted {
  std::int64_t pid = 0;
  json::Value started_at;

  static const json::RecordInfo& json_record();
  bool operator==(const RunProcessStarted&) const = default;
};

struct RunProcessExited {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;

  static const json::RecordInfo& json_record();
  bool operator==(const RunProcessExited&) const = default;
};

// Read by trying started, output and exited in that order. Every exited
// field may be absent, so any other object reads as an exit.
struct RunProcessEvent : std::variant<RunProcessStarted, OutputEvent, RunProcessExited> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

// An event's data text as one OutputEvent (only white space around it).
Result<OutputEvent, JsonError> read_output_event(std::string_view data);

}  // namespace corvinthal::sandboxes
