#pragma once
// The durable history of one function call: each command the function
// issued, in order, with its result once there is one. The agent core hands
// it to the runtime with the assignment and replays against it, comparing
// the commands issued again with the recorded ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "function_agent/records/call_graph.hpp"

namespace corvinthal::function_agent {

struct HistoryFunctionCall {
  GraphUpdates updates;
  std::optional<std::uint64_t> timeout_ms;  // written as null when none

  bool operator==(const HistoryFunctionCall&) const = default;
  static const json::RecordInfo& json_record();
};

struct HistoryRequestState {
  RequestStateOperation operation;

  bool operator==(const HistoryRequestState&) const = default;
  static const json::RecordInfo& json_record();
};

// Tag "type": function_call, request_state.
struct ExecutionHistoryCommand : std::variant<HistoryFunctionCall, HistoryRequestState> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct HistoryFunctionCallResult {
  FunctionCallResult result;

  bool operator==(const HistoryFunctionCallResult&) const = default;
  static const json::RecordInfo& json_record();
};

struct HistoryRequestStateResult {
  RequestStateOperationResult result;

  bool operator==(const HistoryRequestStateResult&) const = default;
  static const json::RecordInfo& json_record();
};

// Tag "type": function_call, request_state; the result inside has a tag of
// its own.
struct ExecutionHistoryResult : std::variant<HistoryFunctionCallResult, HistoryRequestStateResult> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct ExecutionHistoryEntry {
  std::uint64_t sequence = 0;  // 1 for the first command
  ExecutionHistoryCommand command;
  std::optional<ExecutionHistoryResult> result;  // written only when present
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;

  bool operator==(const ExecutionHistoryEntry&) const = default;
  static const json::RecordInfo& json_record();
};

// A deterministic replay that went another way than its history.
class ReplayEventHistoryMismatch {
 public:
  explicit ReplayEventHistoryMismatch(std::string message) : message_(std::move(message)) {}
  // The message naming the history entry and both commands, on one line.
  static ReplayEventHistoryMismatch at(std::uint64_t sequence,
                                       const ExecutionHistoryCommand& expected,
                                       const ExecutionHistoryCommand& observed);

  const std::string& text() const noexcept { return message_; }
  // ReplayEventHistoryMismatch("...")
  std::string render() const;
  bool operator==(const ReplayEventHistoryMismatch&) const = default;

 private:
  std::string message_;
};

}  // namespace corvinthal::function_agent
