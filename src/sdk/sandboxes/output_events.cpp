/*
 * Builds the JSON record tables for output events and process-run events, and reads a single
 * output event. RunProcessEvent is untagged, so decoding tries Started, then OutputEvent, then
 * Exited. Each table is built once in a function-local static and is also primed when the module
 * loads.
 */
#include "sdk/sandboxes/output_events.hpp"

namespace corvinthal::sandboxes {

const json::RecordInfo& OutputEvent::json_record() {
  using R = OutputEvent;
  static const json::RecordInfo& info = json::record<R>("struct OutputEvent")
                                           .field<&R::line>("line")
                                           .field<&R::timestamp>("timestamp")
                                           .field<&R::stream>("stream").defaulted()
                                           .build();
  return info;
}

const json::RecordInfo& RunProcessStarted::json_record() {
  using R = RunProcessStarted;
  static const json::RecordInfo& info = json::record<R>("struct variant RunProcessEvent::Started")
                                           .field<&R::pid>("pid")
                                           .field<&R::started_at>("started_at")
                                           .build();
  return info;
}

const json::RecordInfo& RunProcessExited::json_record() {
  using R = RunProcessExited;
  // All three exit fields are defaulted, so an object with none of them still reads as an exit;
  // run_process_stream drops such an exit unless exit_code or signal is set.
  static const json::RecordInfo& info = json::record<R>("struct variant RunProcessEvent::Exited")
                                           .field<&R::exit_code>("exit_code").defaulted()
                                           .field<&R::signal>("signal").defaulted()
                                           .field<&R::oom_killed>("oom_killed").defaulted()
                                           .build();
  return info;
}

const json::UnionInfo& RunProcessEvent::json_union() {
  // The order matters. Started needs pid and started_at, and OutputEvent needs line and timestamp.
  // Exited accepts any object, so it must stay last or it would swallow the others.
  static const json::UnionInfo& info = json::untagged_union<RunProcessEvent>("RunProcessEvent")
                                          .variant<RunProcessStarted>()
                                          .variant<OutputEvent>()
                                          .variant<RunProcessExited>()
                                          .build();
  return info;
}

Result<OutputEvent, JsonError> read_output_event(std::string_view data) {
  auto event = json::decode<OutputEvent>(data, json::Mode::Strict);
  // A failed decode wraps a JsonError in its .error member; only that inner error is returned.
  if (!event) return fail(std::move(event).error().error);
  return std::move(event).value();
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)OutputEvent::json_record();
  (void)RunProcessStarted::json_record();
  (void)RunProcessExited::json_record();
});

}  // namespace corvinthal::sandboxes
