/*
 * Builds the JSON record tables for execution-history entries and the commands and results they
 * hold, and turns a replay divergence into a one-line message. Each json_record or json_union
 * builds its table on first call into a function-local static and returns that same reference from
 * then on. The primer at the end calls the record tables while the module loads, so none is built
 * lazily on a thread at fork time. Commands and results are both tagged by "type" with the names
 * function_call and request_state.
 */
#include "function_agent/records/execution_history.hpp"

#include <fmt/format.h>

namespace corvinthal::function_agent {

const json::RecordInfo& HistoryFunctionCall::json_record() {
  // timeout_ms is marked defaulted but not skip_if_none, so an absent timeout is still written, as
  // null, whereas an entry's missing result is left out.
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
  // The tag key is "type": function_call selects HistoryFunctionCall and request_state selects
  // HistoryRequestState. The same two tag names are used again for ExecutionHistoryResult.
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
  // Writers follow this table's order: sequence, command, result, created_at_ms, updated_at_ms.
  // Because result is skip_if_none, an entry still waiting for its result has no result key at
  // all.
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

// Both commands go through json::debug_text, so the message holds the sequence number and the two
// commands' diagnostic texts. For example, a mismatch at entry 7 reads "...at execution-history
// sequence 7: expected <text>, observed <text>".
ReplayEventHistoryMismatch ReplayEventHistoryMismatch::at(std::uint64_t sequence,
                                                          const ExecutionHistoryCommand& expected,
                                                          const ExecutionHistoryCommand& observed) {
  return ReplayEventHistoryMismatch(fmt::format(
      "deterministic replay mismatch at execution-history sequence {}: expected {}, observed {}",
      sequence, json::debug_text(expected), json::debug_text(observed)));
}

// message_ is quoted and escaped by json::debug_quote. Quotes or line breaks inside the message
// therefore cannot split the rendering across lines.
std::string ReplayEventHistoryMismatch::render() const {
  return "ReplayEventHistoryMismatch(" + json::debug_quote(message_) + ")";
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)HistoryFunctionCall::json_record();
  (void)HistoryRequestState::json_record();
  (void)HistoryFunctionCallResult::json_record();
  (void)HistoryRequestStateResult::json_record();
  (void)ExecutionHistoryEntry::json_record();
});

}  // namespace corvinthal::function_agent
