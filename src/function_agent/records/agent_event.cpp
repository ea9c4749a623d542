/*
 * Describes the JSON shape of agent events and heartbeat requests, and provides accessors that
 * read common fields from any event. Each record or union type builds its description once, in a
 * function-local static, from member pointers and key names. Unions name a tag key and one tag
 * value per alternative, and records either nest those unions under a key or flatten them into
 * their own level. AgentEvent and HeartbeatRequest serialize through these descriptions with
 * to_json.
 */
#include "function_agent/records/agent_event.hpp"

#include <type_traits>

namespace corvinthal::function_agent {

// An inline result carries its output and metadata as base64 text, together with a content type.
const json::RecordInfo& ResultInlineValue::json_record() {
  using R = ResultInlineValue;
  // The reference binds to a table built on the first call; C++ makes that one-time initialization
  // thread-safe, so concurrent first calls still build it only once.
  static const json::RecordInfo& info = json::record<R>("struct variant AgentResultValue::Value")
                                           .field<&R::output_base64>("output_base64")
                                           .field<&R::metadata_base64>("metadata_base64")
                                           .field<&R::content_type>("content_type")
                                           .build();
  return info;
}

// An uploaded result names its bytes by write_id instead of carrying them, and keeps the same
// metadata and content type keys as the inline form.
const json::RecordInfo& ResultUploadedValue::json_record() {
  using R = ResultUploadedValue;
  static const json::RecordInfo& info =
      json::record<R>("struct variant AgentResultValue::UploadedValue")
          .field<&R::write_id>("write_id")
          .field<&R::metadata_base64>("metadata_base64")
          .field<&R::content_type>("content_type")
          .build();
  return info;
}

// A call-graph result carries only its updates list.
const json::RecordInfo& ResultCallGraph::json_record() {
  static const json::RecordInfo& info =
      json::record<ResultCallGraph>("struct variant AgentResultValue::CallGraph")
          .field<&ResultCallGraph::updates>("updates")
          .build();
  return info;
}

// The three result forms are told apart by the value under the "type" key: "value",
// "uploaded_value" or "call_graph"; renaming a tag changes the JSON that readers receive.
const json::UnionInfo& AgentResultValue::json_union() {
  static const json::UnionInfo& info = json::tagged_union<AgentResultValue>("AgentResultValue", "type")
                                          .variant<ResultInlineValue>("value")
                                          .variant<ResultUploadedValue>("uploaded_value")
                                          .variant<ResultCallGraph>("call_graph")
                                          .build();
  return info;
}

// Success and failure both carry attempt_id and fence_token, which lets of_attempt below read them
// without knowing which outcome it has.
const json::RecordInfo& AttemptSuccess::json_record() {
  using R = AttemptSuccess;
  static const json::RecordInfo& info = json::record<R>("struct variant AgentAttemptResult::Success")
                                           .field<&R::attempt_id>("attempt_id")
                                           .field<&R::fence_token>("fence_token")
                                           .field<&R::result>("result")
                                           .build();
  return info;
}

// A failure carries reason and message where a success carries its result.
const json::RecordInfo& AttemptFailure::json_record() {
  using R = AttemptFailure;
  static const json::RecordInfo& info = json::record<R>("struct variant AgentAttemptResult::Failure")
                                           .field<&R::attempt_id>("attempt_id")
                                           .field<&R::fence_token>("fence_token")
                                           .field<&R::reason>("reason")
                                           .field<&R::message>("message")
                                           .build();
  return info;
}

// Attempt results are tagged under "outcome" with the values "success" and "failure".
const json::UnionInfo& AgentAttemptResult::json_union() {
  static const json::UnionInfo& info =
      json::tagged_union<AgentAttemptResult>("AgentAttemptResult", "outcome")
          .variant<AttemptSuccess>("success")
          .variant<AttemptFailure>("failure")
          .build();
  return info;
}

// Every event kind except Result carries attempt_id and fence_token at its top level; Result keeps
// them inside its outcome.
const json::RecordInfo& EventProgress::json_record() {
  using R = EventProgress;
  static const json::RecordInfo& info = json::record<R>("struct variant AgentEvent::Progress")
                                           .field<&R::attempt_id>("attempt_id")
                                           .field<&R::fence_token>("fence_token")
                                           .field<&R::message>("message")
                                           .build();
  return info;
}

const json::RecordInfo& EventResult::json_record() {
  static const json::RecordInfo& info = json::record<EventResult>("struct variant AgentEvent::Result")
                                           .field<&EventResult::result>("result")
                                           .build();
  return info;
}

// watcher_id is also the key of FunctionCallResultAck, and watcher_id() below reads it from either
// kind.
const json::RecordInfo& EventFunctionCall::json_record() {
  using R = EventFunctionCall;
  static const json::RecordInfo& info = json::record<R>("struct variant AgentEvent::FunctionCall")
                                           .field<&R::attempt_id>("attempt_id")
                                           .field<&R::fence_token>("fence_token")
                                           .field<&R::history_sequence>("history_sequence")
                                           .field<&R::watcher_id>("watcher_id")
                                           .field<&R::updates>("updates")
                                           .field<&R::timeout_ms>("timeout_ms")
                                           .build();
  return info;
}

const json::RecordInfo& EventFunctionCallResultAck::json_record() {
  using R = EventFunctionCallResultAck;
  static const json::RecordInfo& info =
      json::record<R>("struct variant AgentEvent::FunctionCallResultAck")
          .field<&R::attempt_id>("attempt_id")
          .field<&R::fence_token>("fence_token")
          .field<&R::watcher_id>("watcher_id")
          .build();
  return info;
}

// flatten places the operation's own fields beside operation_id instead of under a key of their
// own.
const json::RecordInfo& EventRequestState::json_record() {
  using R = EventRequestState;
  static const json::RecordInfo& info = json::record<R>("struct variant AgentEvent::RequestState")
                                           .field<&R::attempt_id>("attempt_id")
                                           .field<&R::fence_token>("fence_token")
                                           .field<&R::history_sequence>("history_sequence")
                                           .field<&R::operation_id>("operation_id")
                                           .flatten<&R::operation>()
                                           .build();
  return info;
}

// Carries the same operation_id key as RequestState, so operation_id() can read it from either
// kind.
const json::RecordInfo& EventRequestStateResultAck::json_record() {
  using R = EventRequestStateResultAck;
  static const json::RecordInfo& info =
      json::record<R>("struct variant AgentEvent::RequestStateResultAck")
          .field<&R::attempt_id>("attempt_id")
          .field<&R::fence_token>("fence_token")
          .field<&R::operation_id>("operation_id")
          .build();
  return info;
}

// Six event kinds, each named by its tag value under "type"; a new kind needs an alternative here,
// its own json_record, a call in the primer, and attempt_id and fence_token fields so that
// of_attempt still compiles.
const json::UnionInfo& AgentEventKind::json_union() {
  static const json::UnionInfo& info = json::tagged_union<AgentEventKind>("AgentEvent", "type")
                                          .variant<EventProgress>("progress")
                                          .variant<EventResult>("result")
                                          .variant<EventFunctionCall>("function_call")
                                          .variant<EventFunctionCallResultAck>("function_call_result_ack")
                                          .variant<EventRequestState>("request_state")
                                          .variant<EventRequestStateResultAck>("request_state_result_ack")
                                          .build();
  return info;
}

// An event is its sequence number plus the flattened kind, so the type tag and the kind's fields
// sit at the same level as sequence.
const json::RecordInfo& AgentEvent::json_record() {
  static const json::RecordInfo& info = json::record<AgentEvent>("struct AgentEvent")
                                           .field<&AgentEvent::sequence>("sequence")
                                           .flatten<&AgentEvent::kind>()
                                           .build();
  return info;
}

namespace {


// The attempt a result event reports on sits in its outcome.
template <class Get>
decltype(auto) of_attempt(const AgentEventKind& kind, Get get) {
  // Two-level visit: a Result event holds an AgentAttemptResult, so the getter runs on the success
  // or failure inside it, while every other kind goes to the getter directly. The casts to the
  // nested variant type are what std::visit operates on.
  return std::visit(
      [&](const auto& e) -> decltype(auto) {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, EventResult>)
          return std::visit([&](const auto& outcome) -> decltype(auto) { return get(outcome); },
                            static_cast<const AgentAttemptResult::variant&>(e.result));
        else
          return get(e);
      },
      static_cast<const AgentEventKind::variant&>(kind));
}

}  // namespace

// The lambda's explicit reference return type matters: without it the lambda would return a copy,
// and this function would hand back a reference to a temporary. The returned reference stays valid
// only while the event lives.
const std::string& AgentEvent::attempt_id() const noexcept {
  return of_attempt(kind, [](const auto& e) -> const std::string& { return e.attempt_id; });
}

// The token is returned by value, so no explicit return type is needed here.
std::uint64_t AgentEvent::fence_token() const noexcept {
  return of_attempt(kind, [](const auto& e) { return e.fence_token; });
}

// Null for every kind except FunctionCall and its acknowledgment, the only two that carry a
// watcher.
const std::string* AgentEvent::watcher_id() const noexcept {
  if (const auto* e = std::get_if<EventFunctionCall>(&kind)) return &e->watcher_id;
  if (const auto* e = std::get_if<EventFunctionCallResultAck>(&kind)) return &e->watcher_id;
  return nullptr;
}

// Null for every kind except RequestState and its acknowledgment.
const std::string* AgentEvent::operation_id() const noexcept {
  if (const auto* e = std::get_if<EventRequestState>(&kind)) return &e->operation_id;
  if (const auto* e = std::get_if<EventRequestStateResultAck>(&kind)) return &e->operation_id;
  return nullptr;
}

// Goes through the registered record: sequence first, then the kind's tag and fields.
std::string AgentEvent::serialize() const { return to_json(*this); }

const json::RecordInfo& AgentActiveAttempt::json_record() {
  static const json::RecordInfo& info = json::record<AgentActiveAttempt>("struct AgentActiveAttempt")
                                           .field<&AgentActiveAttempt::attempt_id>("attempt_id")
                                           .field<&AgentActiveAttempt::fence_token>("fence_token")
                                           .build();
  return info;
}

// A heartbeat serializes four keys: incarnation, available_slots, active_attempts and events.
const json::RecordInfo& HeartbeatRequest::json_record() {
  using R = HeartbeatRequest;
  static const json::RecordInfo& info = json::record<R>("struct HeartbeatRequest")
                                           .field<&R::incarnation>("incarnation")
                                           .field<&R::available_slots>("available_slots")
                                           .field<&R::active_attempts>("active_attempts")
                                           .field<&R::events>("events")
                                           .build();
  return info;
}

// Takes the same to_json path as AgentEvent::serialize, over the HeartbeatRequest record.
std::string HeartbeatRequest::serialize() const { return to_json(*this); }

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)ResultInlineValue::json_record();
  (void)ResultUploadedValue::json_record();
  (void)ResultCallGraph::json_record();
  (void)AttemptSuccess::json_record();
  (void)AttemptFailure::json_record();
  (void)EventProgress::json_record();
  (void)EventResult::json_record();
  (void)EventFunctionCall::json_record();
  (void)EventFunctionCallResultAck::json_record();
  (void)EventRequestState::json_record();
  (void)EventRequestStateResultAck::json_record();
  (void)AgentEvent::json_record();
  (void)AgentActiveAttempt::json_record();
  (void)HeartbeatRequest::json_record();
});

}  // namespace corvinthal::function_agent
