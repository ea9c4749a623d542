/*
 * Defines the JSON tables for sandbox log queries and answers, reads a logs request from caller
 * JSON, and turns that request into the query pairs of the logs call. A LogLevel has a wire name
 * from json_enum in JSON, but it is sent as a number in a query. The request record uses
 * snake_case keys, while the answer records mostly use the service's camelCase.
 */
#include "sdk/sandboxes/log_records.hpp"

#include "sdk/core/json/json.hpp"
#include "sdk/sandboxes/record_io.hpp"

namespace corvinthal::sandboxes {

const json::UnionInfo& json_enum(LogLevel) {
  // The names pair with the enum members by position, so a new level must be added at the same
  // place in both lists.
  static const json::UnionInfo& info = json::enumeration<LogLevel>(
      "LogLevel", {"trace", "debug", "info", "warn", "error", "fatal"});
  return info;
}

// Looks the name up in the table above, for example "warn" for LogLevel::Warn.
std::string_view log_level_name(LogLevel level) { return json::wire_name(level); }

const json::RecordInfo& GetSandboxLogsRequest::json_record() {
  using G = GetSandboxLogsRequest;
  // These keys belong to the caller's request JSON read by parse_logs_request, not to the
  // service's query names built by logs_query_pairs.
  static const json::RecordInfo& info = json::record<G>("struct GetSandboxLogsRequest")
                                           .field<&G::sandbox_id>("sandbox_id")
                                           .field<&G::levels>("levels")
                                           .field<&G::process_ids>("process_ids")
                                           .field<&G::next_token>("next_token")
                                           .field<&G::head>("head")
                                           .field<&G::tail>("tail")
                                           .field<&G::body>("body")
                                           .build();
  return info;
}

const json::RecordInfo& SandboxLogSignal::json_record() {
  using S = SandboxLogSignal;
  // Keys marked defaulted may be missing from a log record, and the member then keeps its default
  // (an empty vector or no value). timestamp, uuid, namespace, application, body and logAttributes
  // carry no such mark.
  static const json::RecordInfo& info =
      json::record<S>("struct SandboxLogSignal")
          .field<&S::timestamp>("timestamp")
          .field<&S::uuid>("uuid")
          .field<&S::namespace_>("namespace")
          .field<&S::application>("application")
          .field<&S::sandbox_id>("sandboxId").defaulted()
          .field<&S::resource_attributes>("resourceAttributes").defaulted()
          .field<&S::body>("body")
          .field<&S::log_attributes>("logAttributes")
          .field<&S::allocations>("allocations").defaulted()
          .field<&S::function_runs>("functionRuns").defaulted()
          .field<&S::level>("level").defaulted()
          .field<&S::retention>("retention").defaulted()
          .build();
  return info;
}

const json::RecordInfo& SandboxLogsResponse::json_record() {
  // When there is no token, encoding leaves "nextToken" out instead of writing null.
  static const json::RecordInfo& info =
      json::record<SandboxLogsResponse>("struct SandboxLogsResponse")
          .field<&SandboxLogsResponse::logs>("logs")
          .field<&SandboxLogsResponse::next_token>("nextToken").skip_if_none()
          .build();
  return info;
}

const json::RecordInfo& SandboxProcessLogFilter::json_record() {
  using P = SandboxProcessLogFilter;
  static const json::RecordInfo& info =
      json::record<P>("struct SandboxProcessLogFilter")
          .field<&P::process_id>("processId")
          .field<&P::process_pid>("processPid")
          .field<&P::process_command>("processCommand")
          .field<&P::process_managed_id>("processManagedId")
          .field<&P::process_managed_name>("processManagedName")
          .field<&P::first_seen>("firstSeen")
          .field<&P::last_seen>("lastSeen")
          .field<&P::log_count>("logCount")
          .build();
  return info;
}

const json::RecordInfo& SandboxProcessLogFiltersResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<SandboxProcessLogFiltersResponse>("struct SandboxProcessLogFiltersResponse")
          .field<&SandboxProcessLogFiltersResponse::processes>("processes")
          .build();
  return info;
}

SdkResult<GetSandboxLogsRequest> parse_logs_request(std::string_view request_json) {
  return detail::read_request_json<GetSandboxLogsRequest>(request_json);
}

url::QueryPairs logs_query_pairs(const GetSandboxLogsRequest& request) {
  url::QueryPairs pairs;
  for (LogLevel level : request.levels)
    pairs.emplace_back("level", std::to_string(static_cast<int>(level) + 1));
  // Each process id becomes its own repeated "processId" pair, in the request's order; an empty
  // list adds none.
  for (const auto& id : request.process_ids) pairs.emplace_back("processId", id);
  // The optional parameters follow only when set, and head and tail go out as decimal text.
  if (request.next_token) pairs.emplace_back("nextToken", *request.next_token);
  if (request.head) pairs.emplace_back("head", std::to_string(*request.head));
  if (request.tail) pairs.emplace_back("tail", std::to_string(*request.tail));
  if (request.body) pairs.emplace_back("body", *request.body);
  return pairs;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)GetSandboxLogsRequest::json_record();
  (void)SandboxLogSignal::json_record();
  (void)SandboxLogsResponse::json_record();
  (void)SandboxProcessLogFilter::json_record();
  (void)SandboxProcessLogFiltersResponse::json_record();
});

}  // namespace corvinthal::sandboxes
