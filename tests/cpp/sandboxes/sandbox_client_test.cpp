// SandboxClient against the fake platform: paths, queries, bodies and
// headers on the wire, accepted statuses, the refused claim and the pool
// update's read-then-write.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sdk/core/async/runtime.hpp"
#include "sdk/sandboxes/sandbox_client.hpp"
#include "support/fake_platform.hpp"

namespace corvinthal::sandboxes {
namespace {

using runtime::block_on;

// Returns the one shared fake platform. Every test reaches it through here, and the fixture resets
// it before each test so that scripted answers and recorded requests do not carry over from one
// test to the next.
cvt_test::FakePlatform& fake() { return cvt_test::FakePlatform::shared(); }

// Builds an ApiClient for a base URL and unwraps the result with value(), so these helpers assume
// the configuration is accepted and return the client itself rather than a result.
ApiClient api(std::string base) { return ApiClient::create(ClientConfig(std::move(base))).value(); }

// Log requests go to the platform client, which sits under "/platform" here
// so that the two clients can be told apart on the wire.
SandboxClient client(bool namespaced, std::string ns = "default") {
  // The first client carries management calls from the fake's root. The namespace and the
  // namespaced flag decide whether those paths get the "/v1/namespaces/<ns>/" prefix.
  return SandboxClient(api(fake().url()), api(fake().url() + "/platform"), std::move(ns), namespaced);
}

// Smallest sandbox record the client decodes: id, namespace, status and the three resource
// numbers. It answers every operation that returns one sandbox.
constexpr std::string_view kInfo =
    R"({"sandbox_id":"sb-1","namespace":"default","status":"running","resources":{"cpus":1,"memory_mb":2,"disk_mb":3}})";
// Smallest creation answer: an id and a status.
constexpr std::string_view kCreated = R"({"sandbox_id":"sb-1","status":"pending"})";
// Smallest pool record. The update-pool test splices a network_policy in before its closing brace.
constexpr std::string_view kPool =
    R"({"pool_id":"p1","namespace":"default","image":"py","resources":{"cpus":1,"memory_mb":2,"disk_mb":3}})";
// Smallest snapshot record, answering get_snapshot.
constexpr std::string_view kSnapshot =
    R"({"snapshot_id":"snap-1","namespace":"default","sandbox_id":"sb-1","status":"ready"})";

// Queues one scripted response on the fake. Status and body are always present, while method and
// path are added only when given, so a test can give a GET and a PUT, or a POST and a DELETE,
// different answers. Body and path go through json::write, so quotes in them are escaped. The
// method is pasted in raw and must hold no quote. For example, answer(204, "", "DELETE") queues
// {"status":204,"body":"","method":"DELETE"}.
void answer(int status, std::string_view body, std::string_view method = {}, std::string_view path = {}) {
  std::string script = "{\"status\":" + std::to_string(status) + ",\"body\":" + json::write(json::Value(body));
  if (!method.empty()) script += ",\"method\":\"" + std::string(method) + "\"";
  if (!path.empty()) script += ",\"path\":" + json::write(json::Value(path));
  script += "}";
  fake().script(script);
}

// Turns a result into "ok" or the error's display text, so one EXPECT_EQ checks both success and
// the exact failure wording.
template <class T>
std::string outcome(const SdkResult<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// Resets the shared fake before each test; tests that make several calls reset it again between
// stages.
class SandboxClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
};

// One row of the operation table. answer is a 200 body that decodes for that operation, run makes
// the call and reports success, and method and relative are what the fake must record.
struct PathCase {
  std::string name;
  std::string answer;
  std::function<bool(const SandboxClient&)> run;
  std::string method;
  std::string relative;  // after the namespace prefix
};

// Each operation runs against a flat client and then a namespaced one. The expected path is "/" or
// "/v1/namespaces/default/" followed by relative, so get expects "/sandboxes/sb-1" and then
// "/v1/namespaces/default/sandboxes/sb-1".
TEST_F(SandboxClientTest, EveryOperationUsesItsMethodAndPathInBothForms) {
  // Generic lambda, so one check serves every result type in the table.
  auto ok = [](const auto& r) { return r.ok(); };
  // The claim goes to the pool's sandboxes collection, and detach is a DELETE on the collection
  // path, with no mount path in the URL. The archived answer is kInfo with its opening brace
  // replaced by an archived_at member.
  const std::vector<PathCase> cases = {
      {"get", std::string(kInfo), [&](auto& c) { return ok(block_on(c.get_sandbox("sb-1"))); }, "GET", "sandboxes/sb-1"},
      {"list", R"({"sandboxes":[]})", [&](auto& c) { return ok(block_on(c.list_sandboxes())); }, "GET", "sandboxes"},
      {"create", std::string(kCreated), [&](auto& c) { return ok(block_on(c.create_sandbox({}))); }, "POST", "sandboxes"},
      {"update", std::string(kInfo), [&](auto& c) { return ok(block_on(c.update_sandbox("sb-1", {}))); }, "PATCH", "sandboxes/sb-1"},
      {"delete", "", [&](auto& c) { return ok(block_on(c.delete_sandbox("sb-1"))); }, "DELETE", "sandboxes/sb-1"},
      {"suspend", "", [&](auto& c) { return ok(block_on(c.suspend_sandbox("sb-1"))); }, "POST", "sandboxes/sb-1/suspend"},
      {"resume", "", [&](auto& c) { return ok(block_on(c.resume_sandbox("sb-1"))); }, "POST", "sandboxes/sb-1/resume"},
      {"copy", R"({"source_sandbox_id":"sb-1","sandboxes":[]})", [&](auto& c) { return ok(block_on(c.copy_sandbox("sb-1", 3))); }, "POST", "sandboxes/sb-1/copy"},
      {"claim", std::string(kCreated), [&](auto& c) { return ok(block_on(c.claim_sandbox("p1"))); }, "POST", "sandbox-pools/p1/sandboxes"},
      {"attach", std::string(kInfo), [&](auto& c) { return ok(block_on(c.attach_file_system("sb-1", "fs", "/d", false, false, {}, {}))); }, "POST", "sandboxes/sb-1/file_systems"},
      {"detach", std::string(kInfo), [&](auto& c) { return ok(block_on(c.detach_file_system("sb-1", "/d"))); }, "DELETE", "sandboxes/sb-1/file_systems"},
      {"snapshot", R"({"snapshot_id":"snap-1","status":"pending"})", [&](auto& c) { return ok(block_on(c.create_snapshot("sb-1", {}))); }, "POST", "sandboxes/sb-1/snapshot"},
      {"get snapshot", std::string(kSnapshot), [&](auto& c) { return ok(block_on(c.get_snapshot("snap-1"))); }, "GET", "snapshots/snap-1"},
      {"list snapshots", R"({"snapshots":[]})", [&](auto& c) { return ok(block_on(c.list_snapshots())); }, "GET", "snapshots"},
      {"delete snapshot", "", [&](auto& c) { return ok(block_on(c.delete_snapshot("snap-1"))); }, "DELETE", "snapshots/snap-1"},
      {"list pools", R"({"pools":[]})", [&](auto& c) { return ok(block_on(c.list_pools())); }, "GET", "sandbox-pools"},
      {"create pool", R"({"pool_id":"p1","namespace":"default"})", [&](auto& c) { return ok(block_on(c.create_pool({}))); }, "POST", "sandbox-pools"},
      {"get pool", std::string(kPool), [&](auto& c) { return ok(block_on(c.get_pool("p1"))); }, "GET", "sandbox-pools/p1"},
      {"delete pool", "", [&](auto& c) { return ok(block_on(c.delete_pool("p1"))); }, "DELETE", "sandbox-pools/p1"},
      {"get archived", R"({"archived_at":1,)" + std::string(kInfo).substr(1), [&](auto& c) { return ok(block_on(c.get_archived_sandbox("sb-1"))); }, "GET", "archived-sandboxes/sb-1"},
      {"list archived", R"({"sandboxes":[]})", [&](auto& c) { return ok(block_on(c.list_archived_sandboxes({}))); }, "GET", "archived-sandboxes"},
  };
  for (bool namespaced : {false, true}) {
    auto c = client(namespaced);
    for (const auto& k : cases) {
      // Reset before each case so that the request count is exactly this operation's, and the
      // answer queued just after is the only one.
      fake().reset();
      answer(200, k.answer);
      EXPECT_TRUE(k.run(c)) << k.name;
      // ASSERT rather than EXPECT, so method and path are never read from a request that was not
      // made.
      ASSERT_EQ(fake().request_count(), 1) << k.name;
      EXPECT_EQ(fake().method(), k.method) << k.name;
      EXPECT_EQ(fake().path(), (namespaced ? "/v1/namespaces/default/" : "/") + k.relative) << k.name;
    }
  }
}

// Every path value is percent-encoded as one segment. "/" becomes %2F and a space becomes %20,
// while "~" is kept. The namespace "team/a" is encoded the same way.
TEST_F(SandboxClientTest, PathValuesAreOneSegmentAndNeverEmptyOrDots) {
  auto c = client(true, "team/a");
  answer(200, kInfo);
  ASSERT_TRUE(block_on(c.get_sandbox("a/b c~")));
  EXPECT_EQ(fake().path(), "/v1/namespaces/team%2Fa/sandboxes/a%2Fb%20c~");

  // Clears the request above, so the count checked at the end covers only what follows.
  fake().reset();
  // Each of the three values is refused for every id kind, and for the namespace when paths are
  // namespaced. No request is made, and the message names the field.
  for (std::string bad : {"", ".", ".."}) {
    auto r = block_on(client(false).delete_sandbox(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sandbox_id must not be empty, \".\" or \"..\"");
    EXPECT_EQ(outcome(block_on(client(false).get_pool(bad))),
              "pool_id must not be empty, \".\" or \"..\"");
    EXPECT_EQ(outcome(block_on(client(false).get_snapshot(bad))),
              "snapshot_id must not be empty, \".\" or \"..\"");
    EXPECT_EQ(outcome(block_on(client(true, bad).list_sandboxes())),
              "namespace must not be empty, \".\" or \"..\"");
  }
  // Without namespaced paths the namespace is not part of the path.
  answer(200, R"({"sandboxes":[]})");
  // An empty namespace is fine on a flat client because it never enters the path. A count of
  // exactly 1 also shows that none of the twelve refused calls in the loop reached the fake.
  EXPECT_TRUE(block_on(client(false, "").list_sandboxes()));
  EXPECT_EQ(fake().request_count(), 1);
}

// create derives both base URLs from api_url. In the first case the management URL swaps the
// "api." host prefix for "sandbox." and keeps the path. An unrecognised host gets a fixed
// management URL. The platform client keeps api_url in both cases. The fake's own URL serves both
// clients and turns namespaced paths on.
TEST_F(SandboxClientTest, CreateDerivesBothClientsFromTheApiUrl) {
  struct Case {
    std::string api_url, management, platform;
    bool namespaced;
  } cases[] = {
      {"https://api.example.com/v2", "https://sandbox.example.com/v2", "https://api.example.com/v2",
       false},
      {"https://other.example.com", "https://sandbox.corvinthal.ai", "https://other.example.com",
       false},
      {fake().url(), fake().url(), fake().url(), true},
  };
  for (const auto& c : cases) {
    SandboxClientOptions options;
    options.api_url = c.api_url;
    options.credentials.api_key = "key-1";
    options.credentials.organization_id = "org-1";  // without a project: no scope headers
    auto made = SandboxClient::create(std::move(options));
    ASSERT_TRUE(made.ok()) << c.api_url;
    EXPECT_EQ(made->management_client().base_url(), c.management);
    EXPECT_EQ(made->platform_client().base_url(), c.platform);
    EXPECT_EQ(made->use_namespaced_paths(), c.namespaced);
    EXPECT_EQ(made->namespace_name(), "default");
    // The API key becomes a Bearer Authorization default header, and the namespace defaults to
    // "default".
    EXPECT_EQ(made->management_client().default_headers().get("Authorization"), "Bearer key-1");
    EXPECT_FALSE(made->platform_client().default_headers().contains(std::string(kOrganizationHeader)));
  }
  SandboxClientOptions bad;
  bad.api_url = fake().url();
  // A newline cannot appear in a header value, so creation itself fails with InvalidHeaderValue
  // before any request.
  bad.credentials.api_key = "key\n";
  EXPECT_EQ(SandboxClient::create(std::move(bad)).error().variant(),
            SdkError::Variant::InvalidHeaderValue);
}

TEST_F(SandboxClientTest, BodiesAndLengthsOnTheWire) {
  auto c = client(false);
  answer(200, kCreated);
  ASSERT_TRUE(block_on(c.create_sandbox({})));
  // An empty creation request is sent as "{}" with a JSON content type.
  EXPECT_EQ(fake().body(), "{}");
  EXPECT_EQ(fake().header("Content-Type"), "application/json");

  UpdateSandboxRequest update;
  // An explicit Tristate null is written as "network":null, while fields left unset are omitted
  // entirely.
  update.network = json::Tristate<NetworkConfig>::null();
  answer(200, kInfo);
  ASSERT_TRUE(block_on(c.update_sandbox("sb-1", update)));
  EXPECT_EQ(fake().body(), R"({"network":null})");

  // Unary plus turns each captureless lambda into a plain function pointer, so the braced list has
  // a single element type to loop over.
  for (auto run : {+[](const SandboxClient& c) { return block_on(c.suspend_sandbox("sb-1")).ok(); },
                   +[](const SandboxClient& c) { return block_on(c.resume_sandbox("sb-1")).ok(); }}) {
    // Suspend and resume send no body and a Content-Length of 0, and they succeed whatever the
    // response body holds.
    answer(200, "ignored body");
    ASSERT_TRUE(run(c));
    EXPECT_EQ(fake().header("Content-Length"), "0");
    EXPECT_EQ(fake().body(), "");
  }

  // Delete succeeds on a 204 with an empty body; its returned value has size 32. Unlike suspend
  // and resume, it sends no Content-Length header.
  answer(204, "");
  auto deleted = block_on(c.delete_sandbox("sb-1"));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->size(), 32u);
  EXPECT_EQ(fake().header("Content-Length"), std::nullopt);

  answer(200, R"({"source_sandbox_id":"sb-1","sandboxes":[{"sandbox_id":"c1","status":"ok"}]})");
  auto copied = block_on(c.copy_sandbox("sb-1", 3));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->value.sandboxes.size(), 1u);
  // The copy count travels in the query, with an empty body of declared length 0.
  EXPECT_EQ(fake().query(), "times=3");
  EXPECT_EQ(fake().header("Content-Length"), "0");

  answer(200, R"({"snapshot_id":"s","status":"pending"})");
  // Without a snapshot type there is no body and no content type. With a type, a JSON body names
  // it.
  ASSERT_TRUE(block_on(c.create_snapshot("sb-1", std::nullopt)));
  EXPECT_EQ(fake().header("Content-Length"), "0");
  EXPECT_EQ(fake().header("Content-Type"), std::nullopt);
  answer(200, R"({"snapshot_id":"s","status":"pending"})");
  ASSERT_TRUE(block_on(c.create_snapshot("sb-1", SnapshotType::Filesystem)));
  EXPECT_EQ(fake().body(), R"({"snapshot_type":"filesystem"})");
  EXPECT_EQ(fake().header("Content-Type"), "application/json");

  answer(200, kInfo);
  // read_only true and snapshot_id appear in the body, while prefetch false and the absent owner
  // do not.
  ASSERT_TRUE(block_on(c.attach_file_system("sb-1", "fs", "/d", true, false, "snap", std::nullopt)));
  EXPECT_EQ(fake().body(), R"({"file_system_id":"fs","mount_path":"/d","read_only":true,"snapshot_id":"snap"})");
  answer(200, kInfo);
  // Detach is a DELETE that still carries a JSON body naming the mount path.
  ASSERT_TRUE(block_on(c.detach_file_system("sb-1", "/data")));
  EXPECT_EQ(fake().method(), "DELETE");
  EXPECT_EQ(fake().body(), R"({"mount_path":"/data"})");
  EXPECT_EQ(fake().header("Content-Type"), "application/json");
}

// Mount rules are checked locally for create, attach and claim. Snapshot-pinned mounts must be
// read-only, and owners must be printable non-space ASCII in one of four forms.
TEST_F(SandboxClientTest, MountChecksRefuseBeforeSending) {
  auto c = client(false);
  CreateSandboxRequest create;
  create.file_systems.push_back({"fs-1", "/data", false, false, "snap", std::nullopt});
  EXPECT_EQ(outcome(block_on(c.create_sandbox(create))),
            "Client error: file system mount \"fs-1\" at \"/data\" sets snapshot_id without read_only: "
            "snapshot-pinned mounts are read-only");
  EXPECT_EQ(outcome(block_on(c.attach_file_system("sb", "fs", "/d", false, false, {}, "a b"))),
            "Client error: file system mount \"fs\" at \"/d\" has an invalid owner \"a b\": owner must "
            "contain only non-whitespace printable ASCII characters");
  ClaimSandboxRequest claim;
  // "root:" has an empty group, so it matches none of NAME, UID, NAME:GROUP or UID:GID.
  claim.file_systems.push_back({"fs", "/d", false, false, std::nullopt, "root:"});
  EXPECT_EQ(outcome(block_on(c.claim_sandbox_with_file_systems("p1", claim))),
            "Client error: file system mount \"fs\" at \"/d\" has an invalid owner \"root:\": owner must "
            "be NAME, UID, NAME:GROUP, or UID:GID");
  // None of the three refusals reached the fake.
  EXPECT_EQ(fake().request_count(), 0);
}

// Create, claim and copy treat some non-2xx statuses as success when the body decodes. If the body
// does not decode, the error is Decode rather than an HTTP failure.
TEST_F(SandboxClientTest, AcceptedStatusesDecodeLikeSuccess) {
  auto c = client(false);
  answer(504, kCreated);
  EXPECT_EQ(outcome(block_on(c.create_sandbox({}))), "ok");
  answer(504, "<html>gateway</html>");
  auto r = block_on(c.create_sandbox({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), SdkError::Variant::Decode);
  // 502 is not among create's accepted statuses, so the HTTP status itself is reported.
  answer(502, "bad gateway");
  r = block_on(c.create_sandbox({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().http_status(), 502);

  answer(504, kCreated);
  EXPECT_EQ(outcome(block_on(c.claim_sandbox("p1"))), "ok");

  const std::string copies = R"({"source_sandbox_id":"sb-1","sandboxes":[{"sandbox_id":"c1","status":"ok"}]})";
  answer(422, copies);
  // copy accepts 422 and 504. Counts of 0 and the largest unsigned 64-bit value go into the query
  // unchanged.
  EXPECT_EQ(outcome(block_on(c.copy_sandbox("sb-1", 0))), "ok");
  EXPECT_EQ(fake().query(), "times=0");
  answer(504, copies);
  EXPECT_EQ(outcome(block_on(c.copy_sandbox("sb-1", 18446744073709551615u))), "ok");
  EXPECT_EQ(fake().query(), "times=18446744073709551615");
  // A 422 whose body lacks the copy fields fails decoding, while a 409 stays an HTTP error.
  answer(422, R"({"error":"quota"})");
  auto copy = block_on(c.copy_sandbox("sb-1", 1));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().variant(), SdkError::Variant::Decode);
  answer(409, "conflict");
  copy = block_on(c.copy_sandbox("sb-1", 1));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().http_status(), 409);
  answer(200, R"({"source_sandbox_id":"sb-1"})");
  // Even on 200, a body without "sandboxes" fails, and the message ends with the reader's line and
  // column.
  EXPECT_EQ(outcome(block_on(c.copy_sandbox("sb-1", 1))), "missing field `sandboxes` at line 1 column 28");

  // Other operations accept no status outside 2xx.
  answer(504, kInfo);
  // get_sandbox has no accepted statuses, so 504 fails even though the body is a valid sandbox.
  EXPECT_EQ(block_on(c.get_sandbox("sb-1")).error().http_status(), 504);
}

// A claim with file systems needs claim_configuration_applied to be true. An empty request is
// still sent as "{}" in a single POST.
TEST_F(SandboxClientTest, ClaimWithMountsMustBeAcknowledged) {
  auto c = client(true);
  answer(200, R"({"sandbox_id":"sb-9","status":"running","claim_configuration_applied":true})");
  auto claimed = block_on(c.claim_sandbox_with_file_systems("p1", {}));
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_EQ(claimed->value.sandbox_id, "sb-9");
  EXPECT_EQ(fake().body(), "{}");
  EXPECT_EQ(fake().request_count(), 1);

  // false, null and a missing flag all count as unacknowledged. The client then DELETEs the
  // claimed sandbox and fails. The pool id is quoted with its quote escaped, and the sandbox id's
  // space is percent-encoded in the DELETE path.
  for (std::string flag : {R"(,"claim_configuration_applied":false)", R"(,"claim_configuration_applied":null)", ""}) {
    fake().reset();
    answer(200, R"({"sandbox_id":"sb 9","status":"running")" + flag + "}", "POST");
    answer(204, "", "DELETE");
    auto r = block_on(c.claim_sandbox_with_file_systems("p\"1", {}));
    ASSERT_FALSE(r) << flag;
    EXPECT_EQ(r.error().message(),
              "server did not acknowledge sandbox pool claim configuration for pool \"p\\\"1\"; upgrade the "
              "compute-engine server before requesting claim-time file systems; termination was "
              "requested for sandbox \"sb 9\"");
    ASSERT_EQ(fake().request_count(), 2);
    EXPECT_EQ(fake().method(1), "DELETE");
    EXPECT_EQ(fake().path(1), "/v1/namespaces/default/sandboxes/sb%209");
  }

  fake().reset();
  answer(200, R"({"sandbox_id":"sb-9","status":"running"})", "POST");
  // If the cleanup DELETE fails, its error is appended to the same message instead of hiding the
  // refusal.
  answer(404, "gone", "DELETE");
  auto r = block_on(c.claim_sandbox_with_file_systems("p1", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "server did not acknowledge sandbox pool claim configuration for pool \"p1\"; upgrade the "
            "compute-engine server before requesting claim-time file systems; cleanup of sandbox "
            "\"sb-9\" also failed: Server error: 404 Not Found - gone");
}

// When the update does not mention the network, update_pool first GETs the pool and then PUTs. An
// existing network_policy is copied into the body as "network" with defaults filled in. cpus 2 is
// written as 2.0, and timeout_secs 0 is always added.
TEST_F(SandboxClientTest, UpdatePoolKeepsTheCurrentNetworkWhenNotMentioned) {
  auto c = client(false);
  auto request = parse_update_pool_request(R"({"resources":{"cpus":2}})").value();

  answer(200, std::string(kPool).substr(0, kPool.size() - 1) + R"(,"network_policy":{"allow_out":["a"]}})", "GET");
  answer(200, kPool, "PUT");
  auto updated = block_on(c.update_pool("p1", request));
  ASSERT_TRUE(updated) << updated.error().display();
  ASSERT_EQ(fake().request_count(), 2);
  EXPECT_EQ(fake().method(0), "GET");
  EXPECT_EQ(fake().path(0), "/sandbox-pools/p1");
  EXPECT_EQ(fake().method(1), "PUT");
  EXPECT_EQ(fake().body(1),
            R"({"resources":{"cpus":2.0},"timeout_secs":0,"network":{"allow_internet_access":true,"allow_out":["a"],"deny_out":[]}})");

  fake().reset();
  // When the current pool has no policy, the PUT carries no network.
  answer(200, kPool, "GET");
  answer(200, kPool, "PUT");
  ASSERT_TRUE(block_on(c.update_pool("p1", request)));
  EXPECT_EQ(fake().body(1), R"({"resources":{"cpus":2.0},"timeout_secs":0})");

  fake().reset();
  // An explicit null network needs no read, so there is one PUT and the null is sent.
  answer(200, kPool, "PUT");
  ASSERT_TRUE(block_on(c.update_pool("p1", parse_update_pool_request(R"({"resources":{},"network":null})").value())));
  ASSERT_EQ(fake().request_count(), 1);
  EXPECT_EQ(fake().body(), R"({"resources":{},"timeout_secs":0,"network":null})");

  fake().reset();
  // A failed read stops the update before any PUT and surfaces the read's status.
  answer(404, "no such pool", "GET");
  auto missing = block_on(c.update_pool("p1", request));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().http_status(), 404);
  EXPECT_EQ(fake().request_count(), 1);

  // A creation never sends a network it was not given.
  fake().reset();
  answer(200, R"({"pool_id":"p1","namespace":"default"})");
  ASSERT_TRUE(block_on(c.create_pool(parse_create_pool_request(R"({"resources":{},"network":null})").value())));
  EXPECT_EQ(fake().body(), R"({"resources":{},"timeout_secs":0})");
}

// Cursor values are form-encoded, with a space as "+" and "&" as %26. The direction is written in
// lowercase, and empty options give an empty query.
TEST_F(SandboxClientTest, ArchivedListingAndLogQueries) {
  auto c = client(false);
  answer(200, R"({"sandboxes":[]})");
  ASSERT_TRUE(block_on(c.list_archived_sandboxes({10, "a b&c", ArchiveDirection::Backward})));
  EXPECT_EQ(fake().query(), "limit=10&cursor=a+b%26c&direction=backward");
  answer(200, R"({"sandboxes":[]})");
  ASSERT_TRUE(block_on(c.list_archived_sandboxes({})));
  EXPECT_EQ(fake().query(), "");

  // Logs always take the namespaced path, on the platform client.
  auto request = parse_logs_request(
      R"({"sandbox_id":"sb-1","levels":["warn","trace","warn"],"process_ids":["p 1"],"head":5})").value();
  // Logs use the platform client's namespaced path even on a flat client. Each level becomes a
  // number, warn as 4 and trace as 1, with order and duplicates kept. processId is form-encoded
  // and head is passed through.
  answer(200, R"({"logs":[]})");
  auto logs = block_on(c.get_logs(request));
  ASSERT_TRUE(logs) << logs.error().display();
  EXPECT_EQ(fake().path(), "/platform/v1/namespaces/default/sandboxes/sb-1/logs");
  EXPECT_EQ(fake().query(), "level=4&level=1&level=4&processId=p+1&head=5");

  answer(200, R"({"processes":[]})");
  // The sandbox id is percent-encoded in the processes path.
  ASSERT_TRUE(block_on(c.list_log_processes("sb 1")));
  EXPECT_EQ(fake().path(), "/platform/v1/namespaces/default/sandboxes/sb%201/processes");
  EXPECT_EQ(fake().query(), "");
  // processPid must be a string, so an integer fails with the field's path and position.
  answer(200, R"({"processes":[{"processId":"p","processPid":1}]})");
  EXPECT_EQ(outcome(block_on(c.list_log_processes("sb-1"))),
            "processes[0].processPid: invalid type: integer `1`, expected a string at line 1 column 45");
}

// With nothing scripted, the fake keeps state between calls. A created sandbox can then be read
// back with its mount, listed, claimed from a pool, deleted and found again as an archive.
TEST_F(SandboxClientTest, StatefulServiceRoundTrip) {
  auto c = client(true);
  CreateSandboxRequest create;
  create.image = "python:3.12";
  create.file_systems.push_back({"fs-1", "/data", true, false, "snap", "1000:1000"});
  auto created = block_on(c.create_sandbox(create));
  ASSERT_TRUE(created) << created.error().display();
  const std::string id = created->value.sandbox_id;

  auto got = block_on(c.get_sandbox(id));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->value.image, "python:3.12");
  ASSERT_EQ(got->value.file_systems.size(), 1u);
  EXPECT_EQ(got->value.file_systems[0], create.file_systems[0]);

  auto listed = block_on(c.list_sandboxes());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->value.sandboxes.size(), 1u);

  auto pool = block_on(c.create_pool(parse_create_pool_request(
      R"({"image":"py","resources":{},"network":{"deny_out":["x"]}})").value()));
  ASSERT_TRUE(pool) << pool.error().display();
  // The update mentions only cpus, so the read-then-write keeps the deny_out given at pool
  // creation.
  auto updated = block_on(c.update_pool(pool->value.pool_id,
                                        parse_update_pool_request(R"({"resources":{"cpus":4}})").value()));
  ASSERT_TRUE(updated) << updated.error().display();
  ASSERT_TRUE(updated->value.network_policy);
  EXPECT_EQ(updated->value.network_policy->deny_out, std::vector<std::string>{"x"});

  ClaimSandboxRequest claim;
  claim.file_systems.push_back({"fs-2", "/cache", false, true, std::nullopt, std::nullopt});
  auto claimed = block_on(c.claim_sandbox_with_file_systems(pool->value.pool_id, claim));
  ASSERT_TRUE(claimed) << claimed.error().display();

  ASSERT_TRUE(block_on(c.delete_sandbox(id)));
  auto archived = block_on(c.get_archived_sandbox(id));
  ASSERT_TRUE(archived) << archived.error().display();
  EXPECT_EQ(archived->value.sandbox.status, "terminated");
  auto page = block_on(c.list_archived_sandboxes({1, std::nullopt, ArchiveDirection::Forward}));
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->value.sandboxes.size(), 1u);
}

}  // namespace
}  // namespace corvinthal::sandboxes
