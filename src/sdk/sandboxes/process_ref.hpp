#pragma once
// How a process of a sandbox is addressed: by the PID the daemon gave it or
// by the managed name it was started under. An all-digit text is always a
// PID, which is why managed names may not be digits alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/core/error.hpp"

#include "sdk/core/json/value.hpp"

namespace corvinthal::sandboxes {

class ProcessRef {
 public:
  struct Pid {
    std::uint64_t value;
    bool operator==(const Pid&) const = default;
  };
  struct Name {
    std::string value;
    bool operator==(const Name&) const = default;
  };

  // A non-empty text of ASCII digits whose value fits 64 bits (leading
  // zeros allowed) is a PID; every other text is a name, unchanged.
  static ProcessRef parse(std::string text);
  static ProcessRef pid(std::uint64_t value) { return ProcessRef(Pid{value}); }

  bool is_pid() const noexcept { return std::holds_alternative<Pid>(ref_); }
  const std::variant<Pid, Name>& value() const noexcept { return ref_; }

  // The segment of "/api/v1/processes/{}": a PID in decimal, a name
  // percent-encoded (RFC 3986 unreserved bytes kept). A name that is empty,
  // "." or ".." would address another resource once the path is resolved
  // and is refused with SdkError::Client (the binding checks first with
  // check_path_value("process", text)); a PID never fails.
  SdkResult<std::string> path_segment() const;

  bool operator==(const ProcessRef&) const = default;

 private:
  explicit ProcessRef(std::variant<Pid, Name> ref) : ref_(std::move(ref)) {}
  std::variant<Pid, Name> ref_;
};

// A payload_json argument read as one JSON value (white space around it
// only). A failure is the usage error "invalid JSON payload: {}" with the
// reader's text, to be raised before any request.
SdkResult<json::Value> parse_payload_json(std::string_view text);

// "/api/v1/processes/{segment}{suffix}" for a reference text.
SdkResult<std::string> process_path(std::string_view process, std::string_view suffix = {});

}  // namespace corvinthal::sandboxes
