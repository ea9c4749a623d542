// Agent start: the checks of the settings in order, the Secret Service's
// resolve URL, the P-256 key (checked by the openssl CLI), and the line
// formats of the logger and the lifecycle records.

#include <gtest/gtest.h>

#include <fstream>

#include "function_agent/agent/start.hpp"
#include "function_agent/common/json_logger.hpp"
#include "function_agent/runtime/lifecycle_events.hpp"
#include "support/process.hpp"

namespace corvinthal::function_agent::testing {
namespace {

// Starting point that validate_config accepts, as the "defaults" case shows; every case below
// copies it and then applies only its own change.
FunctionAgentConfig base() {
  FunctionAgentConfig c;
  // Userinfo and a port are allowed in the function-service URL; only the scheme and a path, query
  // or fragment are checked.
  c.function_service_url = whatwg_url::parse("https://user:pw@fs.example:8443").value();
  c.registration_token = json::SecretString("t");
  // g++ 12 false positive (GCC bug 105329): -Wrestrict in char_traits::copy for a short literal into a string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  c.agent_id = "a";
  c.incarnation = "i";
#pragma GCC diagnostic pop
  return c;
}

// Messages are compared as exact text, so rewording any validation message breaks this table.
TEST(AgentStart, SettingsAreCheckedInOrder) {
  struct Case {
    std::string name;
    std::function<void(FunctionAgentConfig&)> change;
    std::string expected;
  };
  // Captures the const char* itself, which is safe here only because every argument is a string
  // literal.
  auto url = [](const char* u) { return [u](FunctionAgentConfig& c) { c.function_service_url = whatwg_url::parse(u).value(); }; };
  auto secret = [](const char* u, std::uint64_t ms) {
    return [u, ms](FunctionAgentConfig& c) { c.secret_service = SecretServiceSetting{whatwg_url::parse(u).value(), Millis(ms)}; };
  };
  // "bad url before identity" clears agent_id and also sets an ftp URL, yet expects the URL
  // message, so the URL check runs before the identity check. A bare "?" or "#" fails just as a
  // non-empty query would. Under the default outbox bound a batch of 4096 fails and 4095 passes,
  // so the outbox must be strictly larger than one batch.
  const Case cases[] = {
      {"defaults", [](auto&) {}, "ok"},
      {"https with user and port", url("https://u:p@h:8443/"), "ok"},
      {"file url", url("file:///x"), "function-service URL must be an absolute HTTP origin"},
      {"path", url("http://h/x"), "function-service URL must not contain a path, query, or fragment"},
      {"empty query", url("http://h/?"), "function-service URL must not contain a path, query, or fragment"},
      {"empty fragment", url("http://h#"), "function-service URL must not contain a path, query, or fragment"},
      {"empty incarnation", [](auto& c) { c.incarnation.clear(); }, "agent identity and registration token must not be empty"},
      {"bad url before identity", [](auto& c) { c.agent_id.clear(); c.function_service_url = whatwg_url::parse("ftp://h").value(); },
       "function-service URL must be an absolute HTTP origin"},
      {"zero heartbeat", [](auto& c) { c.heartbeat_interval_ms = Millis(0); }, "function-agent intervals and work bounds must be non-zero"},
      {"batch equals outbox", [](auto& c) { c.max_events_per_heartbeat = 4096; }, "function-agent outbox must exceed one heartbeat event batch"},
      {"batch one below", [](auto& c) { c.max_events_per_heartbeat = 4095; }, "ok"},
      {"http secret service", secret("http://s", 1), "Secret Service workload resolution requires HTTPS and a bounded timeout"},
      {"unbounded secret service", secret("https://s", 0), "Secret Service workload resolution requires HTTPS and a bounded timeout"},
      {"secret service", secret("https://s/a/b", 1), "ok"},
  };
  for (const auto& c : cases) {
    FunctionAgentConfig config = base();
    c.change(config);
    auto r = validate_config(config);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.expected) << c.name;
  }
}

TEST(AgentStart, SecretServiceResolveUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://s/a/b", "https://s/a/workload/v1/resolve"},
      {"https://s/a/b/", "https://s/a/b/workload/v1/resolve"},
      {"https://s", "https://s/workload/v1/resolve"},
      {"https://s/a/b?q=1#f", "https://s/a/workload/v1/resolve"},
  };
  for (const auto& [base_url, expected] : cases)
    EXPECT_EQ(secret_service_resolve_url(whatwg_url::parse(base_url).value()), expected);
}

TEST(AgentStart, KeysAreFreshP256PointsInUnpaddedBase64Url) {
  auto a = WorkloadSigner::generate();
  auto b = WorkloadSigner::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->public_key(), (*b)->public_key());
  // Unpadded base64url of a 65-byte point takes ceil(65 * 4 / 3) = 87 characters.
  EXPECT_EQ((*a)->public_key().size(), 87U);
  // The 20-character "function-agent-p256:" prefix plus the 87-character key gives 107.
  EXPECT_EQ((*a)->key_id().size(), 107U);
  EXPECT_TRUE((*a)->key_id().starts_with("function-agent-p256:"));

  // The point, wrapped as a SubjectPublicKeyInfo, passes openssl's own check.
  auto point = parse_public_key_text((*a)->public_key());
  ASSERT_TRUE(point.ok());
  // The explicit length 26 is needed because the literal contains a NUL byte, which would end a
  // plain C-string constructor early.
  std::string der("\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00",
                  26);
  der.append(reinterpret_cast<const char*>(point->data()), point->size());
  cvt_test::TempDir dir;
  std::ofstream(dir / "pub.der", std::ios::binary) << der;
  // -pubcheck makes openssl verify the point on its curve, and a failure shows in the exit code,
  // with stderr attached to the failure message.
  auto checked = cvt_test::run_process({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", dir / "pub.der", "-pubcheck", "-noout"});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;

  // "+" is outside the base64url alphabet, so decoding fails. 87 'A's decode to 65 zero bytes, and
  // a first byte of 0 is not the SEC1 uncompressed marker. "BA" makes the first byte 0x04, which
  // is the uncompressed marker, but the all-zero coordinates are not a curve point.
  const std::pair<std::string, std::string> bad[] = {
      {"A+B", "decode Function Agent credential public key"},
      {std::string(87, 'A'), "Function Agent credential public key must use uncompressed P-256 SEC1 encoding"},
      {"BA" + std::string(85, 'A'), "Function Agent credential public key is invalid"},
  };
  for (const auto& [text, expected] : bad) {
    auto r = parse_public_key_text(text);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), expected) << text;
  }
}

TEST(AgentLogs, LineFormats) {
  using namespace std::chrono;
  // The 999 ns added below are dropped from ".000678Z": timestamps are cut to microseconds, not
  // rounded.
  const auto at = sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + microseconds(678);
  std::string line;
  logging::format_line(line, at + nanoseconds(999), logging::Level::Info, logging::kAgentTarget,
                       "accepted assignment into function runtime", {{"attempt_id", "a1"}, {"function", "f"}, {"count", std::uint64_t{2}}});
  // The key order is timestamp, level and message, then the fields in the order given, then target
  // last. An integer field is written unquoted.
  EXPECT_EQ(line,
            R"({"timestamp":"2026-01-02T03:04:05.000678Z","level":"INFO","message":"accepted assignment into function runtime",)"
            R"("attempt_id":"a1","function":"f","count":2,"target":"corvinthal_function_agent_core::agent"})" "\n");
  // A time before the epoch still gives the correct calendar fields and the positive microsecond
  // 000001.
  EXPECT_EQ(logging::utc_timestamp(sys_days(year(1969) / 12 / 31) + hours(23) + microseconds(1)),
            "1969-12-31T23:00:00.000001Z");
  EXPECT_FALSE(logging::enabled(logging::Level::Debug));

  // The output below shows where each field lands: "a1" becomes allocation_id, "f1"
  // function_call_id, "r1" request_id, "ns" namespace, "app" application, "v1" application_version
  // and "fn" function. The 1 does not appear.
  AttemptIdentity attempt{"a1", 1, "f1", "r1", "ns", "app", "v1", "fn"};
  json::Uuid id;
  // Setting only the last byte to 1 gives the UUID text ending in ...0001.
  id.bytes[15] = 1;
  // Keys are written in sorted order, both inside data and at the top level.
  EXPECT_EQ(lifecycle_event_line(attempt, kAllocationsStarted, kStartingAllocations, id, at),
            R"({"data":{"allocations":[{"allocation_id":"a1","application":"app","application_version":"v1",)"
            R"("function":"fn","function_call_id":"f1","namespace":"ns","request_id":"r1"}],)"
            R"("event":"allocations_started","message":"Starting allocations"},"id":"00000000-0000-0000-0000-000000000001",)"
            R"("source":"/corvinthal/function_agent/events","specversion":"1.0","timestamp":"2026-01-02T03:04:05.000678Z",)"
            R"("type":"io.corvinthal.agent"})" "\n");
  // The quote in the request id comes out JSON-escaped. The source differs from the one used by
  // lifecycle records.
  EXPECT_EQ(request_context_line("r\"1", id, at),
            R"({"data":{"event":"request_context","message":"Function Agent request context","request_id":"r\"1"},)"
            R"("id":"00000000-0000-0000-0000-000000000001","source":"/corvinthal/function_executor/logger",)"
            R"("specversion":"1.0","timestamp":"2026-01-02T03:04:05.000678Z","type":"io.corvinthal.agent"})" "\n");
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
