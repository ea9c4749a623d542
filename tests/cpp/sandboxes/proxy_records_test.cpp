// The in-sandbox records as the daemon sends them and as Python gets them.

#include <gtest/gtest.h>

#include <string>

#include "sdk/core/json/json.hpp"
#include "sdk/sandboxes/blob_signing.hpp"
#include "sdk/sandboxes/output_events.hpp"
#include "sdk/sandboxes/process_records.hpp"
#include "sdk/sandboxes/proxy_records.hpp"

namespace corvinthal::sandboxes {
namespace {

// "" when it decodes, else "{field path}: {message}" (the path may be empty).
template <class T>
std::string decode_error(std::string_view text) {
  // In the error, the field path is formatted like "managed.restart.initial_backoff_ms" or
  // "processes[1].pid", and it is empty at the top level.
  auto r = json::decode<T>(text, json::Mode::Lenient);
  if (r) return "";
  return format_field_path(r.error().path) + ": " + r.error().error.message;
}

// Reads `text` and writes the record back.
template <class T>
std::string round_trip(std::string_view text) {
  auto r = json::decode<T>(text, json::Mode::Lenient);
  EXPECT_TRUE(r.ok()) << text << ": " << (r ? "" : r.error().error.text());
  // Encoding writes every known key in declaration order and drops unknown keys, so the result
  // shows both the filled-in defaults and the skipped input.
  return r ? json::encode(*r) : "";
}

// Holds only pid, status, command and started_at, the keys whose absence the cases below reject.
constexpr const char* kMinimal = R"({"pid":1,"status":"running","command":"sh","started_at":null})";

TEST(ProcessRecords, MinimalProcessWrittenWithEveryKey) {
  // Missing keys are written as null, false or []. Nested defaults fill in too: an empty restart
  // object becomes policy on_failure with backoffs of 500 and 30000 ms. Object keys inside a raw
  // JSON value such as started_at are written sorted.
  EXPECT_EQ(round_trip<ProcessInfo>(kMinimal),
            R"({"handle":null,"pid":1,"status":"running","exit_code":null,"signal":null,)"
            R"("oom_killed":false,"stdin_writable":false,"command":"sh","args":[],)"
            R"("started_at":null,"ended_at":null,"managed":null})");
  // Unknown keys at any depth are skipped and not written back; JSON values
  // pass through as held.
  EXPECT_EQ(
      round_trip<ProcessInfo>(
          R"({"x":{"y":[1]},"pid":-4,"status":"exited","command":"c","args":["a"],)"
          R"("started_at":{"t":1,"a":2.5},"ended_at":"later","exit_code":3,"managed":{"id":"m",)"
          R"("status":"backing_off","restart_count":2,"restart":{},"health_status":"healthy",)"
          R"("consecutive_health_failures":0,"extra":true,"health_check":{"type":"tcp","port":8080},)"
          R"("last_exit":{"ended_at":7}}})"),
      R"({"handle":null,"pid":-4,"status":"exited","exit_code":3,"signal":null,"oom_killed":false,)"
      R"("stdin_writable":false,"command":"c","args":["a"],"started_at":{"a":2.5,"t":1},)"
      R"("ended_at":"later","managed":{"id":"m","name":null,"status":"backing_off",)"
      R"("restart_count":2,"restart":{"policy":"on_failure","max_restarts":null,)"
      R"("initial_backoff_ms":500,"max_backoff_ms":30000},"health_check":{"type":"tcp",)"
      R"("port":8080,"path":null,"initial_delay_ms":5000,"interval_ms":1000,"timeout_ms":500,)"
      R"("failure_threshold":3},"health_status":"healthy","consecutive_health_failures":0,)"
      R"("last_exit":{"exit_code":null,"signal":null,"oom_killed":false,"ended_at":7},)"
      R"("last_error":null,"next_restart_at":null}})");
}

TEST(ProcessRecords, RefusedValues) {
  // Builds a process whose managed object has id, status, restart_count, health_status and
  // consecutive_health_failures, followed by the keys each case passes in `inner`.
  auto managed = [](std::string_view inner) {
    return std::string(R"({"pid":1,"status":"s","command":"c","started_at":0,"managed":{"id":"m",)"
                       R"("status":"running","restart_count":0,"health_status":"disabled",)"
                       R"("consecutive_health_failures":0,)") +
           std::string(inner) + "}}";
  };
  struct Case {
    std::string text;
    const char* error;
  };
  // 9223372036854775808 is one above the i64 maximum. The replace call finds the position in
  // managed("") because the text before `inner` is the same. It swaps the 18 characters of
  // "status":"running" for a health status that is no valid process status.
  const Case cases[] = {
      {R"({"pid":1,"status":"s","command":"c"})", ": missing field `started_at`"},
      {R"({"pid":1.5,"status":"s","command":"c","started_at":0})",
       "pid: invalid type: floating point `1.5`, expected i64"},
      {R"({"pid":9223372036854775808,"status":"s","command":"c","started_at":0})",
       "pid: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"pid":1,"pid":2,"status":"s","command":"c","started_at":0})", ": duplicate field `pid`"},
      {R"({"pid":1,"status":"s","command":"c","started_at":0,"args":null})",
       "args: invalid type: null, expected a sequence"},
      // Defaulted elements may be missing; the first required one may not.
      {R"([null,1,"s"])", ": invalid length 7, expected struct ProcessInfo with 12 elements"},
      {R"("text")", ": invalid type: string \"text\", expected struct ProcessInfo"},
      {managed(R"("restart":{})").replace(managed("").find("\"status\":\"running\""), 18,
                                          "\"status\":\"disabled\""),
       "managed.status: unknown variant `disabled`, expected one of `starting`, `running`, "
       "`backing_off`, `stopped`"},
      {managed(R"("restart":null)"), "managed.restart: invalid type: null, expected struct RestartPolicyConfig"},
      {managed(R"("restart":{"initial_backoff_ms":null})"),
       "managed.restart.initial_backoff_ms: invalid type: null, expected u64"},
      {managed(R"("restart":{},"health_check":{"type":"tcp","port":65536})"),
       "managed.health_check.port: invalid value: integer `65536`, expected u16"},
      {managed(R"("restart":{},"health_check":{"type":"HTTP","port":1})"),
       "managed.health_check.type: unknown variant `HTTP`, expected `http` or `tcp`"},
      {managed(R"("restart":{},"last_exit":{"exit_code":1})"),
       "managed.last_exit: missing field `ended_at`"},
  };
  // Each case must fail with exactly this path and message.
  for (const auto& c : cases) EXPECT_EQ(decode_error<ProcessInfo>(c.text), c.error) << c.text;
  // What is accepted in the same places.
  EXPECT_EQ(decode_error<ProcessInfo>(managed(R"("restart":{"max_restarts":null},"last_exit":null)")), "");
}

TEST(ProcessRecords, ListingPathsAndSortedValues) {
  const std::string two = std::string(R"({"processes":[)") + kMinimal + "," + kMinimal + "]}";
  auto list = json::decode<ListProcessesResponse>(two, json::Mode::Lenient);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->processes.size(), 2u);
  // Going through to_value and write puts keys in alphabetical order, unlike encode, which keeps
  // declaration order.
  const std::string sorted =
      R"({"args":[],"command":"sh","ended_at":null,"exit_code":null,"handle":null,)"
      R"("managed":null,"oom_killed":false,"pid":1,"signal":null,"started_at":null,)"
      R"("status":"running","stdin_writable":false})";
  EXPECT_EQ(json::write(json::to_value(list->processes)), "[" + sorted + "," + sorted + "]");
  EXPECT_EQ(json::write(json::to_value(std::vector<ProcessInfo>{})), "[]");

  // An error inside a list names the element index in its path.
  EXPECT_EQ(decode_error<ListProcessesResponse>(R"({"processes":[)" + std::string(kMinimal) +
                                                R"(,{"pid":"x"}]})"),
            "processes[1].pid: invalid type: string \"x\", expected i64");
  EXPECT_EQ(decode_error<ListProcessesResponse>(R"({"processes":null})"),
            "processes: invalid type: null, expected a sequence");
  EXPECT_EQ(decode_error<ListProcessesResponse>(R"({"processes":[]})"), "");
}

TEST(ProxyRecords, SmallAnswers) {
  // The unknown "x" is dropped, keys come back in declaration order whatever the input order, and
  // a negative pid is accepted.
  EXPECT_EQ(round_trip<OutputResponse>(R"({"line_count":9,"x":1,"lines":[],"pid":-2})"),
            R"({"pid":-2,"lines":[],"line_count":9})");
  EXPECT_EQ(decode_error<OutputResponse>(R"({"pid":1,"lines":["a"]})"), ": missing field `line_count`");
  EXPECT_EQ(decode_error<OutputResponse>(R"({"pid":1.0,"lines":[],"line_count":0})"),
            "pid: invalid type: floating point `1.0`, expected i64");
  // Records also decode from an array in field order, so [false] fills success.
  EXPECT_EQ(round_trip<SendSignalResponse>(R"([false])"), R"({"success":false})");
  EXPECT_EQ(decode_error<SendSignalResponse>("[]"),
            ": invalid length 0, expected struct SendSignalResponse with 1 element");
  EXPECT_EQ(round_trip<HealthResponse>(R"({"healthy":false})"), R"({"healthy":false})");
  EXPECT_EQ(decode_error<HealthResponse>("{}"), ": missing field `healthy`");
  EXPECT_EQ(decode_error<HealthResponse>(R"({"healthy":1})"),
            "healthy: invalid type: integer `1`, expected a boolean");
  // uptime_secs is signed, so -1 round-trips; the unknown "extra" is dropped.
  EXPECT_EQ(round_trip<DaemonInfo>(R"({"version":"v","uptime_secs":-1,"running_processes":2,)"
                                   R"("total_processes":3,"extra":[]})"),
            R"({"version":"v","uptime_secs":-1,"running_processes":2,"total_processes":3})");
  EXPECT_EQ(decode_error<DaemonInfo>(R"({"version":"v","uptime_secs":1,"total_processes":3})"),
            ": missing field `running_processes`");
  // Entries without size and modified_at get null, and modified_at passes any JSON value through.
  EXPECT_EQ(round_trip<ListDirectoryResponse>(
                R"({"path":"/d","entries":[{"name":"a","is_dir":true,"other":1},)"
                R"({"name":"b","is_dir":false,"size":3,"modified_at":{"s":1}}]})"),
            R"({"path":"/d","entries":[{"name":"a","is_dir":true,"size":null,"modified_at":null},)"
            R"({"name":"b","is_dir":false,"size":3,"modified_at":{"s":1}}]})");
  EXPECT_EQ(round_trip<ListDirectoryResponse>(R"({"path":"","entries":[]})"), R"({"path":"","entries":[]})");
  EXPECT_EQ(decode_error<ListDirectoryResponse>(R"({"path":"/d"})"), ": missing field `entries`");
  EXPECT_EQ(decode_error<ListDirectoryResponse>(R"(["/d"])"),
            ": invalid length 1, expected struct ListDirectoryResponse with 2 elements");
}

TEST(OutputEvents, LinesAndRunEvents) {
  // Surrounding whitespace is allowed, but timestamp is required and trailing text is refused.
  auto line = read_output_event(R"( {"line":"hi","timestamp":null} )");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(json::encode(*line), R"({"line":"hi","timestamp":null,"stream":null})");
  EXPECT_FALSE(read_output_event(R"({"line":"hi"})").ok());
  EXPECT_FALSE(read_output_event(R"({"line":"hi","timestamp":1} x)").ok());

  struct Case {
    const char* data;
    int form;  // 0 started, 1 output, 2 exited, -1 refused
    const char* written;
  };
  // As these cases show, the form chosen is the first that fits, in the order started, output,
  // exited, and keys that do not belong to it are dropped. Exited needs no keys, so {} and even []
  // decode as exited.
  const Case cases[] = {
      {R"({"pid":7,"started_at":"t","line":"x","timestamp":1,"exit_code":0})", 0,
       R"({"pid":7,"started_at":"t"})"},
      {R"({"line":"x","timestamp":1,"stream":"stderr","exit_code":4})", 1,
       R"({"line":"x","timestamp":1,"stream":"stderr"})"},
      {R"({"exit_code":0})", 2, R"({"exit_code":0,"signal":null,"oom_killed":false})"},
      {R"({"signal":9,"oom_killed":true})", 2, R"({"exit_code":null,"signal":9,"oom_killed":true})"},
      {"{}", 2, R"({"exit_code":null,"signal":null,"oom_killed":false})"},
      {R"({"exit_code":"x"})", -1, nullptr},
      {"[]", 2, R"({"exit_code":null,"signal":null,"oom_killed":false})"},
      {R"({"exit_code":0} {})", -1, nullptr},
  };
  for (const auto& c : cases) {
    auto e = json::decode<RunProcessEvent>(c.data, json::Mode::Strict);
    if (c.form < 0) {
      EXPECT_FALSE(e.ok()) << c.data;
      continue;
    }
    ASSERT_TRUE(e.ok()) << c.data << ": " << e.error().error.text();
    EXPECT_EQ(static_cast<int>(e->index()), c.form) << c.data;
    EXPECT_EQ(json::encode(*e), c.written);
  }
  // When no form fits, the error names the enum instead of a field.
  auto bad = json::decode<RunProcessEvent>(R"({"exit_code":"x"})", json::Mode::Strict);
  EXPECT_EQ(bad.error().error.message, "data did not match any variant of untagged enum RunProcessEvent");
}

TEST(BlobSigning, RequestBodies) {
  // Quotes, backslashes and newlines in the URI are escaped in the JSON output.
  EXPECT_EQ(json::encode(BlobSignRequest{BlobTarget{"s3://b/k\"\\\n"}, GetBlob{}}),
            R"({"target":{"kind":"blob","uri":"s3://b/k\"\\\n"},"op":{"kind":"get_blob"}})");
  EXPECT_EQ(json::encode(BlobSignRequest{ArtifactTarget{"out/a.tar"}, PutArtifact{}}),
            R"({"target":{"kind":"artifact","rel_path":"out/a.tar"},"op":{"kind":"put_artifact"}})");
  // The hint's fields are written at their full u32 and u64 maxima without loss.
  EXPECT_EQ(json::encode(BlobSignRequest{
                ArtifactTarget{"x"},
                PutArtifact{MultipartHint{4294967295u, 18446744073709551615ull}}}),
            R"({"target":{"kind":"artifact","rel_path":"x"},"op":{"kind":"put_artifact",)"
            R"("multipart_hint":{"max_parts":4294967295,"part_size_bytes":18446744073709551615}}})");
}

}  // namespace
}  // namespace corvinthal::sandboxes
