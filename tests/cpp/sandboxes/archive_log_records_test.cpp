/*
 * Checks how archived sandbox records, their list pages and query pairs, the logs request, and the
 * log and process-filter answers are read from JSON and written back. read_answer decodes an
 * answer body; failure and usage turn a failed read into its message, which starts with the field
 * path when there is one. Requests parsed by parse_logs_request report the payload and a line and
 * column. Each record is re-encoded after reading to pin its field order, the defaults written for
 * absent fields, and the dropping of unknown keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandboxes/record_test_support.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/sandboxes/archive_records.hpp"
#include "sdk/sandboxes/log_records.hpp"

namespace corvinthal::sandboxes {
namespace {

using test::failure;
using test::read_answer;
using test::usage;

// The fields of a terminated sandbox, spliced into each test object so that only the archive
// fields vary.
const std::string kSandbox =
    R"("sandbox_id":"sb-1","namespace":"default","status":"terminated","resources":{"cpus":1,"memory_mb":2,"disk_mb":3})";

TEST(ArchivedSandboxRecord, ArchivedAtComesLastAndReadsBack) {
  // archived_at is read at the u64 maximum, and an unknown key is ignored even though it comes
  // first.
  auto item = read_answer<ArchivedSandboxInfo>("{\"archived_at\":18446744073709551615,\"unknown\":[1]," + kSandbox + "}");
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(item->archived_at, 18446744073709551615u);
  std::string text = json::encode(*item);
  EXPECT_TRUE(text.starts_with(R"({"sandbox_id":"sb-1",)")) << text;
  // Encoding writes the sandbox fields first, with file_systems defaulting to an empty list, and
  // archived_at last.
  EXPECT_TRUE(text.ends_with(R"(,"file_systems":[],"archived_at":18446744073709551615})")) << text;
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  // Reading the encoded text back gives an equal record.
  auto again = read_answer<ArchivedSandboxInfo>(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *item);

  // Each of these fails: a missing or repeated archived_at, a negative or fractional value, a
  // missing required sandbox field, and a top level that is not an object.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{" + kSandbox + "}", "missing field `archived_at`"},
      {"{\"archived_at\":1,\"archived_at\":2," + kSandbox + "}", "duplicate field `archived_at`"},
      {"{\"archived_at\":-1," + kSandbox + "}", "archived_at: invalid value: integer `-1`, expected u64"},
      {"{\"archived_at\":1.5," + kSandbox + "}", "archived_at: invalid type: floating point `1.5`, expected u64"},
      {R"({"archived_at":1,"sandbox_id":"sb"})", "missing field `namespace`"},
      {R"([1])", "invalid type: sequence, expected struct ArchivedSandboxInfo"},
  };
  for (const auto& [body, error] : refusals) EXPECT_EQ(failure(read_answer<ArchivedSandboxInfo>(body)), error) << body;
}

TEST(ArchivedSandboxRecord, PagesAndQueries) {
  auto page = read_answer<ListArchivedSandboxesResponse>(R"({"sandboxes":[],"next_cursor":null})");
  ASSERT_TRUE(page);
  // A page read without prev_cursor writes it as null.
  EXPECT_EQ(json::encode(*page), R"({"sandboxes":[],"prev_cursor":null,"next_cursor":null})");
  // A page may also arrive as an array in field order; here two of its three fields are given and
  // next_cursor defaults to null.
  page = read_answer<ListArchivedSandboxesResponse>("[[{\"archived_at\":7," + kSandbox + "}],\"p\"]");
  ASSERT_TRUE(page) << page.error().display();
  std::string text = json::encode(*page);
  EXPECT_TRUE(text.ends_with(R"("archived_at":7}],"prev_cursor":"p","next_cursor":null})")) << text;
  EXPECT_EQ(failure(read_answer<ListArchivedSandboxesResponse>(R"({"prev_cursor":null})")), "missing field `sandboxes`");
  EXPECT_EQ(failure(read_answer<ListArchivedSandboxesResponse>(R"({"sandboxes":[],"prev_cursor":"a","prev_cursor":"b"})")),
            "duplicate field `prev_cursor`");

  // Only the options that are set are emitted, in limit, cursor, direction order. A zero limit and
  // an empty cursor still appear, and the cursor is form-encoded, with '+' for a space.
  EXPECT_EQ(url::encode_query(archived_query_pairs({})), "");
  EXPECT_EQ(url::encode_query(archived_query_pairs({10, "a b&c", ArchiveDirection::Backward})),
            "limit=10&cursor=a+b%26c&direction=backward");
  EXPECT_EQ(url::encode_query(archived_query_pairs({std::nullopt, std::nullopt, ArchiveDirection::Forward})),
            "direction=forward");
  EXPECT_EQ(url::encode_query(archived_query_pairs({0, "", std::nullopt})), "limit=0&cursor=");
  EXPECT_EQ(url::encode_query(archived_query_pairs({18446744073709551615u, std::nullopt, std::nullopt})),
            "limit=18446744073709551615");
}

TEST(LogsRequestRecord, ReadsAndBecomesAQuery) {
  // Levels become numeric codes in input order with repeats kept, here warn as 4 and trace as 1.
  auto request = parse_logs_request(
      R"({"sandbox_id":"sb-1","levels":["warn","trace","warn"],"process_ids":["p 1"],"head":5})");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(url::encode_query(logs_query_pairs(*request)), "level=4&level=1&level=4&processId=p+1&head=5");

  // Query order is fixed by the record, not by the input key order: levels, process ids,
  // nextToken, head, tail, then body. A zero head and tail are still sent.
  request = parse_logs_request(
      R"({"body":"a=b&c","tail":0,"head":0,"next_token":"t/1","process_ids":["x","y"],"levels":["fatal"],"sandbox_id":"s"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(url::encode_query(logs_query_pairs(*request)),
            "level=6&processId=x&processId=y&nextToken=t%2F1&head=0&tail=0&body=a%3Db%26c");

  // Empty lists and a null head add nothing to the query.
  request = parse_logs_request(R"({"sandbox_id":"s","levels":[],"process_ids":[],"head":null})");
  ASSERT_TRUE(request);
  EXPECT_EQ(url::encode_query(logs_query_pairs(*request)), "");

  // levels and process_ids are required and may not be null. Level names match in lowercase only,
  // head must be unsigned, and the array form needs all seven elements.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"sandbox_id":"s","levels":["Warn"],"process_ids":[]})",
       "invalid JSON payload: unknown variant `Warn`, expected one of `trace`, `debug`, `info`, `warn`, `error`, `fatal` at line 1 column 34"},
      {R"({"sandbox_id":"s","process_ids":[]})", "invalid JSON payload: missing field `levels` at line 1 column 35"},
      {R"({"sandbox_id":"s","levels":[]})", "invalid JSON payload: missing field `process_ids` at line 1 column 30"},
      {R"({"sandbox_id":"s","levels":null,"process_ids":[]})",
       "invalid JSON payload: invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"sandbox_id":"s","levels":[],"process_ids":[],"head":-1})",
       "invalid JSON payload: invalid value: integer `-1`, expected u64 at line 1 column 56"},
      {R"(["s",[],[]])",
       "invalid JSON payload: invalid length 3, expected struct GetSandboxLogsRequest with 7 elements at line 1 column 11"},
  };
  for (const auto& [text, message] : refusals) EXPECT_EQ(usage(parse_logs_request(text)), message) << text;
}

TEST(LogRecords, ReadAndWrite) {
  // The uuid is read in upper case and written in lower case, and level is read at the i8 minimum.
  auto logs = read_answer<SandboxLogsResponse>(
      R"({"logs":[{"timestamp":1,"uuid":"67E55044-10B1-426F-9247-BB680E5FE0C8","namespace":"n",)"
      R"("application":"a","body":"hello","logAttributes":"{\"k\":1}","level":-128,"retention":127,)"
      R"("resourceAttributes":[["host","h1"]]}],"nextToken":null})");
  ASSERT_TRUE(logs) << logs.error().display();
  // A missing sandboxId is written as null, and missing allocations and functionRuns as empty
  // lists. A null nextToken is left out of the output.
  EXPECT_EQ(json::encode(*logs),
            R"({"logs":[{"timestamp":1,"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","namespace":"n",)"
            R"("application":"a","sandboxId":null,"resourceAttributes":[["host","h1"]],"body":"hello",)"
            R"("logAttributes":"{\"k\":1}","allocations":[],"functionRuns":[],"level":-128,"retention":127}]})");
  logs = read_answer<SandboxLogsResponse>(R"({"logs":[],"nextToken":"n2"})");
  ASSERT_TRUE(logs);
  EXPECT_EQ(json::encode(*logs), R"({"logs":[],"nextToken":"n2"})");

  // A log entry carrying every required field, so each refusal below varies one more field.
  const std::string head =
      R"({"logs":[{"timestamp":1,"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","namespace":"n","application":"a","body":"b","logAttributes":"")";
  // A level outside i8, a null list, a one-element attribute pair, and a malformed or non-string
  // uuid each fail with the full path down to the entry.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{}", "missing field `logs`"},
      {head + R"(,"level":200}]})", "logs[0].level: invalid value: integer `200`, expected i8"},
      {head + R"(,"allocations":null}]})", "logs[0].allocations: invalid type: null, expected a sequence"},
      {head + R"(,"resourceAttributes":[["a"]]}]})",
       "logs[0].resourceAttributes[0]: invalid length 1, expected a tuple of size 2"},
      {R"({"logs":[{"timestamp":1,"uuid":"nope","namespace":"n","application":"a","body":"b","logAttributes":""}]})",
       "logs[0].uuid: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `n` at 1"},
      {R"({"logs":[{"timestamp":1,"uuid":5}]})", "logs[0].uuid: invalid type: integer `5`, expected a formatted UUID string"},
  };
  for (const auto& [body, error] : refusals) EXPECT_EQ(failure(read_answer<SandboxLogsResponse>(body)), error) << body;

  auto processes = read_answer<SandboxProcessLogFiltersResponse>(
      R"({"processes":[{"processId":"p","processPid":"12","processCommand":"c","processManagedId":"m",)"
      R"("processManagedName":"w","firstSeen":-5,"lastSeen":9,"logCount":18446744073709551615}]})");
  ASSERT_TRUE(processes) << processes.error().display();
  EXPECT_EQ(json::encode(*processes),
            R"({"processes":[{"processId":"p","processPid":"12","processCommand":"c","processManagedId":"m",)"
            R"("processManagedName":"w","firstSeen":-5,"lastSeen":9,"logCount":18446744073709551615}]})");
  // A default-built answer writes an empty processes list.
  EXPECT_EQ(json::encode(SandboxProcessLogFiltersResponse{}), R"({"processes":[]})");
  EXPECT_EQ(failure(read_answer<SandboxProcessLogFiltersResponse>(
                R"({"processes":[{"processId":"p","processPid":12}]})")),
            "processes[0].processPid: invalid type: integer `12`, expected a string");
  EXPECT_EQ(failure(read_answer<SandboxProcessLogFiltersResponse>(
                R"({"processes":[{"processId":"p","processPid":"1","processCommand":"c","processManagedId":"m","processManagedName":"w","firstSeen":1,"lastSeen":1,"logCount":-1}]})")),
            "processes[0].logCount: invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace corvinthal::sandboxes
