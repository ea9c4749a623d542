#include "function_agent/records/execution_history.hpp"

#include <fmt/format.h>

namespace corvinthal::function_agent {

const json::RecordInfo& HistoryFunctionCall::json_record() {
  static const json::RecordInfo& info =
      json::record<HistoryFunctionCall>("struct variant ExecutionHistoryCommand::FunctionCall")
          .field<&HistoryFunctionCall::updates>("updates")
          .field<&HistoryFunctionCall::timeout_ms>("timeout_ms").defaulted()
          .build();
  return info;
}

const json::RecordInfo& HistoryRequestState::json_record() {
  static const json::RecordInfo& info =
      json::record<HistoryRequestState>("struct variant ExecutionHistoryCommand::RequestState")
          .field<&HistoryRequestState::operation>("operation")
          .build();
  return info;
}

const json::UnionInfo& ExecutionHistoryCommand::json_union() {
  static const json::UnionInfo& info =
      json::tagged_union<ExecutionHistoryCommand>("ExecutionHistoryCommand", "type")
          .variant<HistoryFunctionCall>("function_call")
          .variant<HistoryRequestState>("request_state")
          .build();
  return info;
}

const json::RecordInfo& HistoryFunctionCallResult::json_record() {
  static const json::RecordInfo& info =
      json::record<HistoryFunctionCallResult>("struct variant ExecutionHistoryResult::FunctionCall")
          .field<&HistoryFunctionCallResult::result>("result")
          .build();
  return info;
}

const json::RecordInfo& HistoryRequestStateResult::json_record() {
  static const json::RecordInfo& info =
      json::record<HistoryRequestStateResult>("struct variant ExecutionHistoryResult::RequestState")
          .field<&HistoryRequestStateResult::result>("result")
          .build();
  return info;
}

const json::UnionInfo& ExecutionHistoryResult::json_union() {
  static const json::UnionInfo& info =
      json::tagged_union<ExecutionHistoryResult>("ExecutionHistoryResult", "type")
          .variant<HistoryFunctionCallResult>("function_call")
          .variant<HistoryRequestStateResult>("request_state")
          .build();
  return info;
}

const json::RecordInfo& ExecutionHistoryEntry::json_record() {
  static const json::RecordInfo& info =
      json::record<ExecutionHistoryEntry>("struct ExecutionHistoryEntry")
          .field<&ExecutionHistoryEntry::sequence>("sequence")
          .field<&ExecutionHistoryEntry::command>("command")
          .field<&ExecutionHistoryEntry::result>("result").defaulted().skip_if_none()
          .field<&ExecutionHistoryEntry::created_at_ms>("created_at_ms")
          .field<&ExecutionHistoryEntry::updated_at_ms>("updated_at_ms")
          .build();
  return info;
}

void render_to(std::string& out, const ExecutionHistoryCommand& command) {
  using detail::Named;
  if (const auto* call = std::get_if<HistoryFunctionCall>(&command)) {
    detail::render_struct(out, "FunctionCall", Named{"updates", call->updates},
                          Named{"timeout_ms", call->timeout_ms});
    return;
  }
  detail::render_struct(out, "RequestState",
                        Named{"operation", std::get<HistoryRequestState>(command).operation});
}

ReplayEventHistoryMismatch ReplayEventHistoryMismatch::at(std::uint64_t sequence,
                                                          const ExecutionHistoryCommand& expected,
                                                          const ExecutionHistoryCommand& observed) {
  return ReplayEventHistoryMismatch(fmt::format(
      "deterministic replay mismatch at execution-history sequence {}: expected {}, observed {}",
      sequence, function_agent::render(expected), function_agent::render(observed)));
}

std::string ReplayEventHistoryMismatch::render() const {
  std::string out = "ReplayEventHistoryMismatch(";
  render_to(out, std::string_view(message_));
  out += ')';
  return out;
}

}  // namespace corvinthal::function_agent
