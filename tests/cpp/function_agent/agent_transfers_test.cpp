// The agent's transfer rules that need no Function Service: file URLs, part
// ranges, slot counts, the heartbeat body's event selection, the resolve
// signature and the matching of resolved secrets.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/evp.h>

#include "function_agent/agent/credentials.hpp"
#include "function_agent/agent/heartbeat.hpp"
#include "function_agent/agent/openssl_algorithms.hpp"
#include "function_agent/agent/output_upload.hpp"
#include "function_agent/agent/start.hpp"
#include "function_agent/agent/transfers.hpp"
#include "function_agent/agent/workload_signer.hpp"
#include "record_outcome.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "support/processes.hpp"

namespace corvinthal::function_agent::testing {
namespace {

namespace asio = boost::asio;

// Awaits the given coroutine and hands its result to the promise, which lives in on_strand's
// frame.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::promise<T>& done) {
  done.set_value(co_await std::move(aw));
}

// Runs the coroutine on a new strand of the shared runtime and blocks the calling thread until it
// yields a value. If the coroutine never completes, result.get() never returns.
template <class T>
T on_strand(asio::awaitable<T> aw) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(asio::make_strand(runtime::Runtime::get().io()), store(std::move(aw), done), asio::detached);
  return result.get();
}

// Expected is either the resulting path or the error's full text. The IPv6 row shows that
// full_text puts the given context, a colon, and then the parser's message.
TEST(LocalFilePath, NamesOnlyThePathItSpellsOut) {
  // Only an empty host or "localhost" is accepted, and %20 is decoded. An encoded dot-dot, slash
  // or NUL, a trailing slash, and the bare root are all refused.
  const Row rows[] = {
      {"file:///tmp/out/value.bin", "/tmp/out/value.bin"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"file://host/x", "not a path"},
      {"file:///tmp/%2E%2E/etc/passwd", "not a path"},
      {"file:///tmp/a%2Fb", "not a path"},
      {"file:///tmp/a%00b", "not a path"},
      {"file:///tmp/dir/", "not a path"},
      {"file:///", "not a path"},
      {"file://[::1", "parse: invalid IPv6 address"},
      // What the parser reads otherwise than it is written: a backslash is a
      // separator, tabs and line breaks vanish, trailing blanks are cut.
      {"file:///d/a/%2E%2E\\secret.bin", "not a path"},
      {"file:///d/a/..\\secret.bin", "not a path"},
      {"file:///d/a\\b", "not a path"},
      {"file:///d/a/.\t./secret.bin", "not a path"},
      {"file:///d/a/.\n./secret.bin", "not a path"},
      {"file:///d/a/.\r./secret.bin", "not a path"},
      {"file:///d/a/..", "not a path"},
      {"file:///d/a/.. ", "not a path"},
      {"file:///d/x\t", "not a path"},
      {"file://localhost\\d\\x", "not a path"},
  };
  for (const Row& row : rows) {
    // The second argument labels parse failures; the third is the message for a URL that parses
    // but is not accepted as a file path.
    auto path = local_file_path(row.input, "parse", "not a path");
    EXPECT_EQ(path.ok() ? *path : path.error().full_text(), row.expected) << row.input;
  }
}

// The reads themselves: with a file beside the directory that each URL
// seems to stay inside, none of them reaches it.
TEST(LocalInput, UrlsThatLeaveTheirDirectoryAreNotRead) {
  cvt_test::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/d/a");
  cvt_test::write_file(dir.path() + "/d/secret.bin", "secret");
  cvt_test::write_file(dir.path() + "/d/a/ok.bin", "ok");
  const auto client = AgentHttpClient::create(Millis(10'000));
  auto read = [&](const std::string& tail, std::string_view content) {
    // The reference carries the size and lowercase-hex SHA-256 of the content each read is
    // expected to return.
    const BlobReference blob{"blob://x", content.size(), digest::hex_lower(digest::Sha256::of(content))};
    auto bytes = on_strand(agent::download_function_input(client, blob, AgentReadPlan{.url = "file://" + dir.path() + tail, .method = "GET", .headers = {}}));
    return bytes.ok() ? *bytes : bytes.error().full_text();
  };
  EXPECT_EQ(read("/d/a/ok.bin", "ok"), "ok");
  // Each tail would reach d/secret.bin if read as a plain path. Its reference carries the digest
  // of "secret", so only the URL refusal can make these reads fail.
  for (const char* tail : {"/d/a/%2E%2E\\secret.bin", "/d/a/..\\secret.bin", "/d/a/.\t./secret.bin",
                           "/d/a/.\n./secret.bin"})
    EXPECT_EQ(read(tail, "secret"), "local function input URL is not a file path") << tail;
}

// The second write replaces the first. A path beneath value.bin fails while creating directories,
// because value.bin is a file.
TEST(LocalOutput, IsWrittenThroughARenameIntoFreshDirectories) {
  cvt_test::TempDir dir;
  const std::string path = dir.path() + "/a/b/value.bin";
  auto bytes = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
  ASSERT_TRUE(on_strand(write_local_output(path, bytes("first"))).ok());
  ASSERT_TRUE(on_strand(write_local_output(path, bytes("2nd"))).ok());
  EXPECT_EQ(cvt_test::read_file(path), "2nd");
  auto refused = on_strand(write_local_output(dir.path() + "/a/b/value.bin/x", bytes("y")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "create local function output directory");
}

TEST(Multipart, PartsAreWholeButTheLast) {
  // The count is ceil(size / part) with a minimum of one: 10 bytes in parts of 4 give 3, 8 give 2,
  // and 0 bytes still give one empty part.
  EXPECT_EQ(agent::multipart_count(10, 4), 3u);
  EXPECT_EQ(agent::multipart_count(0, 4), 1u);
  EXPECT_EQ(agent::multipart_count(8, 4), 2u);
  // Every part is full except the last, which holds the remainder: 4, 4 and then 2, starting at
  // offset 8.
  const std::uint64_t sizes[] = {agent::multipart_range(10, 4, 0).size, agent::multipart_range(10, 4, 1).size,
                                 agent::multipart_range(10, 4, 2).size};
  EXPECT_EQ(std::vector<std::uint64_t>(std::begin(sizes), std::end(sizes)), (std::vector<std::uint64_t>{4, 4, 2}));
  EXPECT_EQ(agent::multipart_range(10, 4, 2).offset, 8u);
  // An offset past what 64 bits hold counts as the end.
  auto far = agent::multipart_range(10, std::uint64_t{1} << 63, 4);
  EXPECT_EQ(far.offset, 10u);
  EXPECT_EQ(far.size, 0u);
}

// The results match min(first − second, third − fourth − fifth), with each difference saturating
// at zero. For 10, 2, 300, 40, 256 that is min(8, 4) = 4, and an active count of 12 over a
// capacity of 10 gives 0.
TEST(Heartbeat, AvailableSlots) {
  EXPECT_EQ(agent::available_slots(4, 4, 4096, 0, 256), 0u);   // three active, one preparing
  EXPECT_EQ(agent::available_slots(10, 0, 300, 100, 256), 0u); // 300 - 100 - 256 saturates
  EXPECT_EQ(agent::available_slots(10, 2, 4096, 0, 256), 8u);
  EXPECT_EQ(agent::available_slots(10, 2, 300, 40, 256), 4u);
  EXPECT_EQ(agent::available_slots(10, 12, 4096, 0, 256), 0u);
}

// Loopback port 9. The tests below only build heartbeat bodies and sign locally, so nothing is
// sent to this address.
FunctionAgentConfig config() {
  FunctionAgentConfig c;
  c.function_service_url = whatwg_url::parse("http://127.0.0.1:9").value();
  c.registration_token = json::SecretString("token");
  c.agent_id = "agent-1";
  c.incarnation = "inc-1";
  return c;
}

// Queues one progress event whose payload is exactly `bytes` characters.
void push_progress(AgentState& s, std::size_t bytes) {
  s.outbox.push(EventProgress{"a", 1, std::string(bytes, 'x')});
}

TEST(Heartbeat, BodyTakesTheOldestEventsThatFit) {
  auto started = start_function_agent(config());
  ASSERT_TRUE(started.ok());
  AgentState& s = started->state;
  // Events get sequences 100, 101 and 102. Two 1 MB payloads fit under the 2097152-byte limit, but
  // a third does not.
  s.outbox.set_next_sequence(100);
  for (int i = 0; i < 3; ++i) push_progress(s, 1'000'000);
  auto body = agent::build_heartbeat_body(s);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->events, 2u);
  EXPECT_LE(body->text.size(), agent::kHeartbeatBodyLimit);
  // Acknowledging 101 removes both 100 and 101, leaving 102 at the front.
  s.outbox.acknowledge(101);
  EXPECT_EQ(s.outbox.events().front().sequence, 102u);

  // An event no body can carry leaves the outbox; the next one goes.
  s.outbox.acknowledge(200);
  // Sequence 103 carries a payload equal to the whole limit, so with its envelope it can never
  // fit. It is dropped and 104 is sent alone.
  push_progress(s, agent::kHeartbeatBodyLimit);
  push_progress(s, 10);
  body = agent::build_heartbeat_body(s);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->events, 1u);
  EXPECT_EQ(s.outbox.events().front().sequence, 104u);

  // One that would fit beside fewer active attempts waits for them.
  s.outbox.acknowledge(200);
  // 3000 keys of about 104 characters make the non-event part of the body large. An event sized to
  // fill exactly what remains then overflows by its own envelope.
  for (int i = 0; i < 3000; ++i) s.preparing_attempts.emplace(std::string(100, 'p') + std::to_string(i), 1);
  const std::size_t metadata = agent::build_heartbeat_body(s)->text.size();
  push_progress(s, agent::kHeartbeatBodyLimit - metadata);
  body = agent::build_heartbeat_body(s);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), "oldest function-agent event cannot fit in the 2097152-byte heartbeat body limit");
  // Such an event is kept rather than dropped, since it would fit once fewer attempts are listed;
  // the body fails instead.
  EXPECT_EQ(s.outbox.size(), 1u);
}

// Reads exactly 64 hex digits, two per byte. Base 16 in stoi accepts either letter case.
std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(Credentials, SignaturesFollowRfc6979) {
  // RFC 6979 appendix A.2.5: P-256, SHA-256.
  const auto key = bytes32("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"sample",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const auto& [message, expected] : cases) {
    // Deterministic nonces make the output fixed: the 64-byte signature is shown as 128 hex
    // digits.
    const auto signature = credentials::sign_p256_sha256(key, message);
    EXPECT_EQ(digest::hex_lower(signature), expected) << message;
  }
  const std::string header = credentials::sign_resolve_request(key, 1700000000000, "attempt", "token");
  // 86 is the unpadded base64url length of a 64-byte signature, ceil(64 * 4 / 3). Equal inputs
  // give the same header, while a timestamp one millisecond later gives a different one.
  EXPECT_EQ(header.size(), 86u);
  EXPECT_EQ(header, credentials::sign_resolve_request(key, 1700000000000, "attempt", "token"));
  EXPECT_NE(header, credentials::sign_resolve_request(key, 1700000000001, "attempt", "token"));
  EXPECT_EQ(credentials::kProofLabel.size(), 28u);
}

TEST(Credentials, PrimedKeysAndProofsFetchNothing) {
  // A fetch from OpenSSL's providers takes libcrypto's global locks outside
  // the fork gate, so once primed, making a key and signing must fetch
  // nothing. With the default properties naming no provider every fetch
  // fails: both working on a thread that never fetched shows it.
  ossl::prime_algorithms();
  const auto key = bytes32("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  const std::string expected = credentials::sign_resolve_request(key, 1700000000000, "attempt", "token");

  ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=none-such"), 1);
  // Resets the default properties when the test leaves, even after a failed ASSERT, so later tests
  // can still fetch algorithms.
  struct Restore {
    ~Restore() { EVP_set_default_properties(nullptr, ""); }
  } restore;
  // This fetch only checks that blocking took effect; a null result means every later fetch would
  // fail too.
  EVP_MD* blocked = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_EQ(blocked, nullptr) << "fetches still succeed, so nothing below is shown";
  EVP_MD_free(blocked);

  std::thread([&] {
    std::string header;
    EXPECT_NO_THROW(header = credentials::sign_resolve_request(key, 1700000000000, "attempt", "token"));
    EXPECT_EQ(header, expected);
    auto signer = WorkloadSigner::generate();
    EXPECT_TRUE(signer.ok()) << (signer.ok() ? "" : signer.error().message());
  }).join();
}

// A parse failure is recorded, but the default-constructed Uuid is still returned.
json::Uuid uuid(std::string_view text) {
  json::Uuid u;
  std::string error;
  EXPECT_TRUE(json::Uuid::parse(text, u, error)) << error;
  return u;
}

TEST(Credentials, ResolvedValuesMustMatchTheirReferences) {
  const json::Uuid grant = uuid("5f0e6b1c-8a2d-4c3e-9f4a-1b2c3d4e5f60");
  const std::string version = "0b9f7d4e-2c1a-4e8b-a6d3-9c8b7a6f5e4d";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  // Defaults give a value that matches a reference to s1 with the default policy; each argument
  // changes one field.
  auto value = [](const std::string& target, const std::string& version_id = "0b9f7d4e-2c1a-4e8b-a6d3-9c8b7a6f5e4d",
                  const std::string& purpose = "env", const std::string& secret = "s1") {
    return R"({"secret_id":")" + secret + R"(","version_id":")" + version_id + R"(","purpose":")" + purpose +
           R"(","target":")" + target + R"(","value":"v"})";
  };
  auto refs = [](std::vector<std::string> targets, std::string policy = R"("active")") {
    std::vector<FunctionSecretReference> out;
    for (auto& t : targets)
      out.push_back(read_ok<FunctionSecretReference>(R"({"secret_id":"s1","target":")" + t +
                                                     R"(","version_policy":)" + policy + "}"));
    return out;
  };
  struct Case {
    std::vector<FunctionSecretReference> references;
    std::string values;
    std::string expected;
  };
  const std::string pinned = R"({"pinned":{"version_id":")" + version + R"("}})";
  // The result is either the matched targets joined by commas, or the last word of the error:
  // "reference" for a value refused against its reference, "batch" when values are missing. A
  // differing pinned version, the nil version, purpose "file", another secret id, another target,
  // a duplicate target, "PYTHONPATH", a "CORVINTHAL_" prefix and a leading digit are all refused,
  // while "PYTHONPATH2" is accepted.
  const Case cases[] = {
      {refs({"API_TOKEN", "PYTHONPATH2"}), value("API_TOKEN") + "," + value("PYTHONPATH2"), "API_TOKEN,PYTHONPATH2"},
      {refs({"A"}, pinned), value("A"), "A"},
      {refs({"A"}, pinned), value("A", "1b9f7d4e-2c1a-4e8b-a6d3-9c8b7a6f5e4d"), "reference"},
      {refs({"A"}), value("A", nil), "reference"},
      {refs({"A"}), value("A", version, "file"), "reference"},
      {refs({"A"}), value("A", version, "env", "s2"), "reference"},
      {refs({"A"}), value("B"), "reference"},
      {refs({"A", "A"}), value("A") + "," + value("A"), "reference"},
      {refs({"PYTHONPATH"}), value("PYTHONPATH"), "reference"},
      {refs({"CORVINTHAL_X"}), value("CORVINTHAL_X"), "reference"},
      {refs({"1A"}), value("1A"), "reference"},
      {refs({"A", "B"}), value("A"), "batch"},
  };
  for (const Case& c : cases) {
    auto response = read_ok<ResolveResponse>(R"({"grant_id":"5f0e6b1c-8a2d-4c3e-9f4a-1b2c3d4e5f60","values":[)" +
                                             c.values + "]}");
    auto matched = credentials::match_resolved_values(c.references, grant, std::move(response));
    std::string got;
    if (matched.ok())
      for (const auto& v : *matched) got += (got.empty() ? "" : ",") + v.target;
    else
      got = matched.error().message.substr(matched.error().message.rfind(' ') + 1);
    EXPECT_EQ(got, c.expected) << c.values;
  }
  // A value holding NUL, and another grant's batch.
  auto nul = read_ok<ResolveResponse>(R"({"grant_id":"5f0e6b1c-8a2d-4c3e-9f4a-1b2c3d4e5f60","values":[)" +
                                      value("A").replace(value("A").find("\"v\""), 3, "\"v\\u0000\"") + "]}");
  EXPECT_FALSE(credentials::match_resolved_values(refs({"A"}), grant, std::move(nul)).ok());
  // The grant id differs only in its first digit.
  auto other = read_ok<ResolveResponse>(R"({"grant_id":"6f0e6b1c-8a2d-4c3e-9f4a-1b2c3d4e5f60","values":[)" +
                                        value("A") + "]}");
  auto refused = credentials::match_resolved_values(refs({"A"}), grant, std::move(other));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Secret Service returned a mismatched credential batch");
  EXPECT_EQ(refused.error().reason, FailureReason::credential_rejected);
}

TEST(Credentials, RefusedSecretValuesAreZeroedAsTheyGo) {
  const json::Uuid grant = uuid("5f0e6b1c-8a2d-4c3e-9f4a-1b2c3d4e5f60");
  const std::string secret = "a-secret-value-of-41-bytes-long-xxxxxxxxx";
  auto response = read_ok<ResolveResponse>(
      R"({"grant_id":"5f0e6b1c-8a2d-4c3e-9f4a-1b2c3d4e5f60","values":[{"secret_id":"s1",)"
      R"("version_id":"0b9f7d4e-2c1a-4e8b-a6d3-9c8b7a6f5e4d","purpose":"env","target":"LD_PRELOAD","value":")" +
      secret + R"("}]})");
  std::vector<FunctionSecretReference> refs{
      read_ok<FunctionSecretReference>(R"({"secret_id":"s1","target":"LD_PRELOAD"})")};
  // The watch is created before the call; afterwards the checks ask whether secret.size() bytes
  // were released and whether all of them were zeroed.
  ReleaseWatch watch;
  EXPECT_FALSE(credentials::match_resolved_values(refs, grant, std::move(response)).ok());
  EXPECT_TRUE(ReleaseWatch::released(secret.size()));
  EXPECT_TRUE(ReleaseWatch::all_zeroed());
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
