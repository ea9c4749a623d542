// The storage road against the fake storage service: what a request carries,
// the retry timeline, status mapping, exact-length bodies, credentials and
// their cache, the project id, and no secret in any error text.

#include <atomic>
#include <thread>

#include "artifact_storage/storage_fixture.hpp"
#include "sdk/core/encoding/base64.hpp"

namespace corvinthal::artifact_storage::testing {
namespace {

GitCredential credential(std::string user, std::string token) {
  GitCredential c;
  c.git_username = std::move(user);
  c.token.assign(token);
  c.repo_pattern = "*";
  return c;
}

TEST_F(StorageTest, RepoRequestCarriesBasicTraceAndOwnUserAgentOnly) {
  answer(200, "");
  // The project "team a/b" is expected as "team%20a%2Fb", so the slash is encoded and the project
  // stays one path segment. The UTF-8 bytes C3 A9 each become a %XX escape. Text after the '?'
  // goes out as the query with its %20 left as it is.
  auto prepared = client.repo_request(Method::Put, "team a/b", "r\xC3\xA9po", "status?status=read%20only",
                                      "user", "");
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(block_on(client.send_once(std::move(prepared->builder))));
  EXPECT_EQ(fake().path(), "/project/team%20a%2Fb/repos/r%C3%A9po/status");
  EXPECT_EQ(fake().query(), "status=read%20only");
  // An empty token still sends the user name and the colon.
  EXPECT_EQ(fake().header("Authorization").value(), "Basic " + base64::encode("user:"));
  // The expected layout is "00-", a 32-character trace id, "-", a 16-character span, then "-01".
  // That gives 3 + 32 + 1 + 16 + 3 = 55 characters, which the size check below relies on.
  const std::string traceparent = fake().header("traceparent").value();
  EXPECT_EQ(prepared->trace_id.size(), 32u);
  EXPECT_TRUE(traceparent.starts_with("00-" + prepared->trace_id + "-")) << traceparent;
  EXPECT_TRUE(traceparent.ends_with("-01") && traceparent.size() == 55) << traceparent;
  EXPECT_TRUE(fake().header("User-Agent")->starts_with("corvinthal-cloud-sdk/"));
  // The storage road adds no timeout header of its own.
  EXPECT_FALSE(fake().header("X-Corvinthal-Request-Timeout-Ms"));
  // The remote URL has the endpoint followed directly by the encoded project and repository. "p/1"
  // becomes "p%2F1" and "r 2" becomes "r%202", with no "/project/" prefix.
  EXPECT_EQ(client.git_remote_url("p/1", "r 2"), fake().url() + "/p%2F1/r%202");
}

TEST_F(StorageTest, PathValuesAreRefusedBeforeSending) {
  // Each case must fail inside repo_request itself, so the request count stays at zero. Only the
  // separator case carries the "Client error:" prefix in its text.
  for (auto [project, repo, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "r", "project id must not be empty, \".\" or \"..\""},
           {"..", "r", "project id must not be empty, \".\" or \"..\""},
           {"p", ".", "repository name must not be empty, \".\" or \"..\""},
           {"p", "a b", "Client error: repository name \"a b\" contains a path separator, whitespace, or control character"}})
    EXPECT_EQ(outcome(client.repo_request(Method::Get, project, repo, std::nullopt, "u", "t")), text);
  EXPECT_EQ(fake().request_count(), 0);
}

TEST_F(StorageTest, RetriesFollowTheTimelineAndReturnTheLastAnswer) {
  struct Case {
    std::string name;
    // Scripts are comma-joined JSON answer objects that the fake plays back one per request.
    std::string scripts;  // answers in order
    int requests;
    std::vector<long> waits;
    std::string result;
  };
  // Builds an answer with the given status and the body "busy <status>". The extra text can add a
  // headers object.
  auto status = [](int s, std::string extra = "") {
    return "{\"status\":" + std::to_string(s) + ",\"body\":\"busy " + std::to_string(s) + "\"" + extra + "}";
  };
  const std::string after1 = ",\"headers\":{\"Retry-After\":\"1\"}";
  const std::string after30 = ",\"headers\":{\"Retry-After\":\"30\"}";
  const std::string date = ",\"headers\":{\"Retry-After\":\"Wed, 21 Oct 2015 07:28:00 GMT\"}";
  // The back-off starts at 50 ms and doubles, so five attempts give four waits: 50, 100, 200 and
  // 400. "Retry-After: 1" is honoured as 1000 ms, while 30 s is held to 2000 ms. An HTTP date is
  // not used, and the plain back-off follows. A 404 is returned at once with no retry.
  const std::vector<Case> cases = {
      {"five 503s", status(503) + "," + status(503) + "," + status(503) + "," + status(503) + "," + status(503),
       5, {50, 100, 200, 400}, "Server error: 503 Service Unavailable - busy 503"},
      {"429 asks 1 s", status(429, after1) + "," + status(200), 2, {1000}, "ok"},
      {"429 asks 30 s", status(429, after30) + "," + status(200), 2, {2000}, "ok"},
      {"a date waits the back-off", status(500, date) + "," + status(502) + "," + status(200), 3, {50, 100}, "ok"},
      {"404 is final", status(404) + "," + status(200), 1, {}, "Server error: 404 Not Found - busy 404"},
  };
  for (const auto& c : cases) {
    fake().reset();
    // Drains waits left by the previous case, so each case compares only its own.
    sleeps->take();
    fake().script("{\"answers\":[" + c.scripts + "]}");
    auto prepared = client.storage_request(Method::Get, fake().url() + "/x", "u", "t");
    auto sent = block_on(client.send_with_retries(std::move(prepared.builder)));
    // send_with_retries succeeds even when the final answer is an error status. Mapping that
    // answer to an error is check_storage_response's job.
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().display();
    auto checked = block_on(check_storage_response(std::move(sent).value()));
    EXPECT_EQ(outcome(checked), c.result) << c.name;
    EXPECT_EQ(fake().request_count(), c.requests) << c.name;
    EXPECT_EQ(sleeps->take(), c.waits) << c.name;
  }

  fake().reset();
  sleeps->take();
  // curl itself may send once more on a reused connection that died, so
  // only the storage loop's own waits are counted.
  fake().script(R"({"answers":[{"drop":true,"repeat":-1}]})");
  auto prepared = client.storage_request(Method::Post, fake().url() + "/x", "u", "t");
  prepared.builder.body("payload");
  auto sent = block_on(client.send_with_retries(std::move(prepared.builder)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().variant(), SdkError::Variant::Http);
  // The same four waits appear as for five 503 answers, so a dropped connection follows the status
  // back-off.
  EXPECT_EQ(sleeps->take(), (std::vector<long>{50, 100, 200, 400}));
  EXPECT_GE(fake().request_count(), 5);
  // The first and the last recorded requests both carry the full body, so the body is sent again
  // on every attempt.
  EXPECT_EQ(fake().body(0), "payload");
  EXPECT_EQ(fake().body(-1), "payload");
}

TEST_F(StorageTest, RequestsThatCannotBeRepeatedAreRefusedBeforeSending) {
  auto streamed = client.storage_request(Method::Put, fake().url() + "/x", "u", "t");
  // A streamed body cannot be sent twice, and a header value holding a newline is refused too.
  // Both cases get the same message and nothing is sent.
  streamed.builder.stream_body(BodyStream{1, []() -> asio::awaitable<SdkResult<std::string>> { co_return std::string(); }});
  auto broken = client.storage_request(Method::Put, fake().url() + "/x", "u", "t");
  broken.builder.header("X-Bad", "a\nb");
  for (auto* p : {&streamed, &broken})
    EXPECT_EQ(outcome(block_on(client.send_with_retries(std::move(p->builder)))),
              "Client error: direct upload request body cannot be retried");
  EXPECT_EQ(fake().request_count(), 0);
}

TEST_F(StorageTest, StatusMappingKeepsTheBodyAsItCame) {
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {401, "", "Authentication failed: "},
      {403, "nope", "Authorization failed: nope"},
      {500, "", "Server error: 500 Internal Server Error - "},
      {409, "exists \xFF", "Server error: 409 Conflict - exists \xEF\xBF\xBD"},
  };
  for (const auto& [status, body, text] : cases) {
    fake().reset();
    // The body goes through base64 so raw non-UTF-8 bytes survive the JSON script.
    fake().script("{\"status\":" + std::to_string(status) + ",\"body_b64\":\"" + base64::encode(body) + "\"}");
    auto prepared = client.storage_request(Method::Get, fake().url() + "/x", "u", "t");
    auto sent = block_on(client.send_once(std::move(prepared.builder)));
    EXPECT_EQ(outcome(block_on(expect_success(std::move(sent).value(), prepared.trace_id))), text);
  }
}

TEST_F(StorageTest, ReadBodyBytesWantsExactlyTheExpectedLength) {
  auto read = [&](std::string script, std::uint64_t expected) {
    fake().reset();
    fake().script(script);
    auto prepared = client.storage_request(Method::Get, fake().url() + "/x", "u", "t");
    auto sent = block_on(client.send_once(std::move(prepared.builder)));
    return block_on(read_body_bytes(std::move(sent).value(), expected));
  };
  EXPECT_EQ(read(R"({"body":"0123456789"})", 10), std::optional<std::string>("0123456789"));
  // Nine bytes and eleven bytes both fail for an expected 10. Too short and too long are each
  // rejected.
  EXPECT_EQ(read(R"({"body":"012345678"})", 10), std::nullopt);
  EXPECT_EQ(read(R"({"body":"0123456789a"})", 10), std::nullopt);
  // Chunked bodies declare no length: the frames themselves are counted.
  EXPECT_EQ(read(R"({"chunks":[{"data":"01234"},{"data":"56789"}]})", 10), std::optional<std::string>("0123456789"));
  // 5 + 6 = 11 bytes across the chunks, one more than expected.
  EXPECT_EQ(read(R"({"chunks":[{"data":"01234"},{"data":"567890"}]})", 10), std::nullopt);
  // An empty body with the expected length 0 yields an empty string, not nullopt.
  EXPECT_EQ(read(R"({"body":"","headers":{"Content-Length":"0"}})", 0), std::optional<std::string>(""));
}

// -- credentials ---------------------------------------------------------------------------

TEST_F(StorageTest, EnvironmentCredentialWinsAndIsNeverCached) {
  ::setenv("CORVINTHAL_GIT_TOKEN", "", 1);
  // With the token set (even to empty) and the user name unset, the environment credential uses
  // the user name "q" and the pattern "*".
  auto c = block_on(client.repo_credential("p", "r"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->token.view(), "");
  EXPECT_EQ(c->git_username, "q");
  EXPECT_EQ(c->repo_pattern, "*");
  ::setenv("CORVINTHAL_GIT_USERNAME", "", 1);
  ::setenv("CORVINTHAL_GIT_TOKEN", "tok", 1);
  auto p = block_on(client.project_credential("p"));
  // An explicitly empty user name is kept as empty rather than replaced.
  EXPECT_EQ(p->git_username, "");
  EXPECT_EQ(p->token.view(), "tok");
  // Neither call reached the network or minted a token.
  EXPECT_EQ(minted(), 0);
  EXPECT_EQ(fake().request_count(), 0);
}

TEST_F(StorageTest, MintedCredentialsAreCachedAndProjectWideOnesServeEveryRepository) {
  auto project = block_on(client.project_credential("fake-project"));
  ASSERT_TRUE(project) << project.error().display();
  EXPECT_EQ(project->repo_pattern, "*");
  // Minting is a POST to the token path. A project-wide request sends the empty object,
  // authenticates with the platform key as Bearer, and forwards the caller's user agent.
  EXPECT_EQ(fake().method(), "POST");
  EXPECT_EQ(fake().path(), "/artifact-storage/v1/token");
  EXPECT_EQ(fake().body(), "{}");
  EXPECT_EQ(fake().header("Authorization").value(), "Bearer platform-key");
  EXPECT_EQ(fake().header("User-Agent").value(), "caller-agent/1");
  // The "*" entry serves any repository and the project itself again.
  ASSERT_TRUE(block_on(client.repo_credential("fake-project", "r1")));
  ASSERT_TRUE(block_on(client.project_credential("fake-project")));
  // One mint served all three calls.
  EXPECT_EQ(minted(), 1);

  // A repository credential is minted for a project without a "*" entry,
  // then reused; project_credential never takes a repository entry.
  auto other = block_on(client.repo_credential("other", "r1"));
  ASSERT_TRUE(other);
  // A repository mint names the repository in its body, and the credential's pattern is that
  // repository.
  EXPECT_EQ(fake().body(), "{\"repo\":\"r1\"}");
  EXPECT_EQ(other->repo_pattern, "r1");
  ASSERT_TRUE(block_on(client.repo_credential("other", "r1")));
  EXPECT_EQ(minted(), 2);
  ASSERT_TRUE(block_on(client.project_credential("other")));
  // The cached "r1" entry does not satisfy project_credential, so it mints a third time.
  EXPECT_EQ(minted(), 3);
}

TEST_F(StorageTest, ProjectEntryWithoutStarPatternDoesNotServeRepositories) {
  // The expiry is far off, so expiry is not what forces the second mint. Only the "**" pattern,
  // which is not exactly "*", keeps this entry from serving "r".
  answer(200, R"({"token":"t1","tokenType":"bearer","expiresAt":"2999-01-01T00:00:00Z","gitUsername":"u","repoPattern":"**","scopes":[]})",
         "POST", "/artifact-storage/v1/token");
  ASSERT_TRUE(block_on(client.project_credential("p")));
  ASSERT_TRUE(block_on(client.repo_credential("p", "r")));
  EXPECT_EQ(minted(), 1);  // the scripted answer, then one real mint
}

TEST_F(StorageTest, CredentialsNearTheirExpiryServeTheirCallOnly) {
  // With a 20-second lifetime the minted token falls inside the window the client treats as near
  // expiry. Each call therefore mints again instead of using the cache.
  storage_control("config", R"({"token_ttl_secs":20})");
  ASSERT_TRUE(block_on(client.repo_credential("fake-project", "r")));
  ASSERT_TRUE(block_on(client.repo_credential("fake-project", "r")));
  EXPECT_EQ(minted(), 2);
}

TEST_F(StorageTest, MintingFailuresAndTheMissingPlatformClient) {
  // A client created without a platform client cannot mint at all.
  auto bare = ArtifactStorageClient::create(fake().url(), std::nullopt).value();
  EXPECT_EQ(outcome(block_on(bare.project_credential("p"))),
            "Authentication failed: token minting requires a Platform API client; the system-storage proxy owns credentials");
  answer(401, "", "POST", "/artifact-storage/v1/token");
  // A 401 from the token endpoint shows as the reason phrase "Unauthorized", not the empty body.
  EXPECT_EQ(outcome(block_on(client.project_credential("p"))), "Authentication failed: Unauthorized");
  answer(200, R"({"token":"t","tokenType":"bearer","expiresAt":"","gitUsername":"u","repoPattern":"*"})",
         "POST", "/artifact-storage/v1/token");
  // An answer without "scopes" fails to parse. Only the first 23 characters of the parse message
  // are compared.
  EXPECT_EQ(outcome(block_on(client.project_credential("p"))).substr(0, 23), "missing field `scopes` ");
}

TEST_F(StorageTest, ProjectIdIsFoundOnceAndFailuresLeaveTheCellEmpty) {
  answer(500, "down", "POST", "/artifact-storage/v1/token");
  // The project id comes from a token mint, so a failing mint surfaces here as a server error.
  // Nothing is stored, and the next call tries again.
  EXPECT_EQ(outcome(block_on(client.artifact_storage_project_id())), "Server error: 500 Internal Server Error - down");

  storage_control("config", R"({"project":"proj-9"})");
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  std::vector<std::string> seen(4);
  // Four threads ask at once, each running its own block_on. They must all see "proj-9" while only
  // one token is minted.
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      seen[i] = block_on(client.artifact_storage_project_id()).value();
      ++done;
    });
  for (auto& t : callers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "proj-9");
  EXPECT_EQ(minted(), 1);
  // The minted credential is cached under the project it names.
  ASSERT_TRUE(block_on(client.repo_credential("proj-9", "any")));
  EXPECT_EQ(minted(), 1);
  // Fixed for the life of the client, whatever the environment says later.
  ::setenv("CORVINTHAL_GIT_TOKEN", "not-a-jwt", 1);
  EXPECT_EQ(block_on(client.artifact_storage_project_id()).value(), "proj-9");
  // A fresh client, with the environment token set, reports an invalid credential rather than
  // minting.
  EXPECT_EQ(outcome(block_on(make_client(fake().url()).artifact_storage_project_id())),
            "Client error: Artifact Storage returned an invalid credential");
}

TEST_F(StorageTest, NoSecretReachesAnErrorText) {
  const std::string token = "CANARY-TOKEN-7f3a", user = "CANARY-USER";
  const std::string basic = base64::encode(user + ":" + token);
  // A text passes only if it contains none of the token, the user name, their base64 Basic form,
  // or the cursor.
  auto clean = [&](const std::string& text) {
    for (const std::string& secret : {token, user, basic, std::string("CANARY-CURSOR")})
      if (text.find(secret) != std::string::npos) return false;
    return true;
  };
  const auto c = credential(user, token);
  std::vector<std::string> texts;
  answer(401, "bad credentials");
  texts.push_back(outcome(block_on(client.list_refs("p", "r", c))));
  // A 500 with "Retry-After: 0" takes the retry path before the error is reported.
  answer(500, "{}", {}, {}, R"({"Retry-After":"0"})");
  texts.push_back(outcome(block_on(client.list_operations_page("p", "r", "CANARY-CURSOR", c))));
  answer(200, "{\"refs\":[]}");
  texts.push_back(outcome(block_on(client.list_refs("p", "r", c))));
  // A dead endpoint with credentials in its authority, and a cursor in the query.
  auto dead = make_client("http://" + user + ":" + token + "@127.0.0.1:1");
  texts.push_back(outcome(block_on(dead.list_operations_page("p", "r", "CANARY-CURSOR", c))));
  auto retried = make_client("http://127.0.0.1:1");
  texts.push_back(outcome(block_on(retried.head_status("p", "r"))));
  ::setenv("CORVINTHAL_GIT_TOKEN", token.c_str(), 1);
  ::setenv("CORVINTHAL_GIT_USERNAME", user.c_str(), 1);
  // The same call now takes its credential from the environment variables.
  texts.push_back(outcome(block_on(retried.head_status("p", "r"))));
  texts.push_back(outcome(block_on(client.artifact_storage_project_id())));
  for (const auto& t : texts) {
    // Every call is meant to fail, so each entry is an error text to check.
    EXPECT_NE(t, "ok");
    EXPECT_TRUE(clean(t)) << t;
  }
}

}  // namespace
}  // namespace corvinthal::artifact_storage::testing
