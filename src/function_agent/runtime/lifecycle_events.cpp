/*
 * Writes one-line JSON event records: lifecycle events for an attempt go to standard output, and
 * request-context records go to standard error. Each emit function draws a fresh v4 UUID as the
 * record id, wraps its data in an Envelope stamped with the current UTC time, encodes it with
 * json::encode_sorted_to plus a trailing newline, and writes it. A failed id draw or a failed
 * write is logged as a warning and the record is dropped; nothing is returned to the caller. The
 * *_line functions take the id and the time as arguments, so their output depends only on what
 * they are given.
 */
#include "function_agent/runtime/lifecycle_events.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include "function_agent/common/json_logger.hpp"
#include "function_agent/common/random_ids.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/std_streams.hpp"

namespace corvinthal::function_agent {

namespace {

// namespace_ has a trailing underscore because namespace is a C++ keyword; its record maps it back
// to the key "namespace".
struct Allocation {
  std::string allocation_id;
  std::string application;
  std::string application_version;
  std::string function;
  std::string function_call_id;
  std::string namespace_;
  std::string request_id;

  static const json::RecordInfo& json_record() {
    using R = Allocation;
    static const json::RecordInfo& info = json::record<R>("struct Allocation")
                                             .field<&R::allocation_id>("allocation_id")
                                             .field<&R::application>("application")
                                             .field<&R::application_version>("application_version")
                                             .field<&R::function>("function")
                                             .field<&R::function_call_id>("function_call_id")
                                             .field<&R::namespace_>("namespace")
                                             .field<&R::request_id>("request_id")
                                             .build();
    return info;
  }
};

// allocations is a list, though lifecycle_event_line fills it with exactly one entry built from
// the attempt.
struct LifecycleData {
  std::vector<Allocation> allocations;
  std::string event;
  std::string message;

  static const json::RecordInfo& json_record() {
    using R = LifecycleData;
    static const json::RecordInfo& info = json::record<R>("struct LifecycleEvent")
                                             .field<&R::allocations>("allocations")
                                             .field<&R::event>("event")
                                             .field<&R::message>("message")
                                             .build();
    return info;
  }
};

struct RequestContextData {
  std::string event;
  std::string message;
  std::string request_id;

  static const json::RecordInfo& json_record() {
    using R = RequestContextData;
    static const json::RecordInfo& info = json::record<R>("struct RequestContextRecord")
                                             .field<&R::event>("event")
                                             .field<&R::message>("message")
                                             .field<&R::request_id>("request_id")
                                             .build();
    return info;
  }
};

// Envelope<LifecycleData> and Envelope<RequestContextData> each get their own static table in
// json_record, so each is built and primed separately.
template <class Data>
struct Envelope {
  Data data;
  json::Uuid id;
  std::string source;
  std::string specversion;
  std::string timestamp;
  std::string type;

  static const json::RecordInfo& json_record() {
    using R = Envelope;
    // .template is required because R depends on Data, which makes field a member template of a
    // dependent type.
    static const json::RecordInfo& info = json::record<R>("struct Envelope")
                                             .template field<&R::data>("data")
                                             .template field<&R::id>("id")
                                             .template field<&R::source>("source")
                                             .template field<&R::specversion>("specversion")
                                             .template field<&R::timestamp>("timestamp")
                                             .template field<&R::type>("type")
                                             .build();
    return info;
  }
};

constexpr std::string_view kLifecycleSource = "/corvinthal/function_agent/events";
constexpr std::string_view kRequestContextSource = "/corvinthal/function_executor/logger";

template <class Data>
std::string envelope_line(Data data, std::string_view source, const json::Uuid& id,
                          std::chrono::system_clock::time_point at) {
  // specversion is fixed at "1.0" and type at kAgentEventType for every record; only data, id,
  // source and timestamp vary.
  Envelope<Data> e{std::move(data), id, std::string(source), "1.0", logging::utc_timestamp(at),
                   std::string(kAgentEventType)};
  std::string out;
  out.reserve(128);
  // The trailing '\n' makes each event exactly one line on the stream.
  json::encode_sorted_to(out, e);
  out += '\n';
  return out;
}

// 0 when written (or when the stream is closed, which loses the record by
// design), else the errno of the failure.
int write_line(int fd, std::string_view line) {
  // Any fd other than 1 goes to standard error; the callers in this file pass only 1 or 2.
  const int err = fd == 1 ? std_streams::write_stdout(line) : std_streams::write_stderr(line);
  return err == EBADF ? 0 : err;
}

}  // namespace

std::string lifecycle_event_line(const AttemptIdentity& attempt, std::string_view event,
                                 std::string_view message, const json::Uuid& id,
                                 std::chrono::system_clock::time_point at) {
  // The attempt's attempt_id fills allocation_id and its function_run_id fills function_call_id;
  // the other five fields copy across by name.
  LifecycleData data{{Allocation{attempt.attempt_id, attempt.application, attempt.application_version,
                                 attempt.function, attempt.function_run_id, attempt.namespace_,
                                 attempt.request_id}},
                     std::string(event),
                     std::string(message)};
  return envelope_line(std::move(data), kLifecycleSource, id, at);
}

std::string request_context_line(std::string_view request_id, const json::Uuid& id,
                                 std::chrono::system_clock::time_point at) {
  // The event and message are fixed, so only request_id varies between request-context records.
  RequestContextData data{"request_context", "Function Agent request context", std::string(request_id)};
  return envelope_line(std::move(data), kRequestContextSource, id, at);
}

void emit_lifecycle_event(const AttemptIdentity& attempt, std::string_view event, std::string_view message) {
  constexpr std::string_view kFailed = "failed to emit Function Agent lifecycle event";
  const std::optional<json::Uuid> id = random_uuid_v4();
  // Without an id there is no record: only a warning naming the event is logged, and nothing is
  // written.
  if (!id) {
    logging::warn(logging::kRuntimeTarget, kFailed,
                  {{"error", "the entropy source failed to give a record id"}, {"event", event}});
    return;
  }
  const std::string line = lifecycle_event_line(attempt, event, message, *id, std::chrono::system_clock::now());
  // write_line returns 0 both on success and on a closed stream, so only other errno values reach
  // this warning. The record is not retried.
  if (const int err = write_line(1, line))
    logging::warn(logging::kRuntimeTarget, kFailed, {{"error", IoError::from_errno(err).text}, {"event", event}});
}

void emit_request_context(std::string_view request_id) {
  constexpr std::string_view kFailed = "failed to emit Function Agent request context";
  const std::optional<json::Uuid> id = random_uuid_v4();
  if (!id) {
    logging::warn(logging::kRuntimeTarget, kFailed, {{"error", "the entropy source failed to give a record id"}});
    return;
  }
  const std::string line = request_context_line(request_id, *id, std::chrono::system_clock::now());
  // Request context goes to standard error (fd 2), unlike lifecycle events, which go to standard
  // output.
  if (const int err = write_line(2, line))
    logging::warn(logging::kRuntimeTarget, kFailed, {{"error", IoError::from_errno(err).text}});
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)Allocation::json_record();
  (void)LifecycleData::json_record();
  (void)RequestContextData::json_record();
  (void)Envelope<LifecycleData>::json_record();
  (void)Envelope<RequestContextData>::json_record();
});

}  // namespace corvinthal::function_agent
