// Repository, ref, operation-log and native file-system operations against
// the fake storage service: requests on the wire, paging with the cursor
// guards, the texts handed on, and the snapshot deletion's precondition.

#include "artifact_storage/storage_fixture.hpp"

namespace corvinthal::artifact_storage::testing {
namespace {

constexpr std::string_view kProject = "fake-project";
// Sixty-four 'a' characters: the length the client takes as a snapshot id rather than a branch
// name, so list_tree and delete_snapshot treat it as one.
const std::string kSnap = std::string(64, 'a');

// Adds only a project-credential helper. The client, fake(), answer, seed, storage_control and
// sleeps all come from StorageTest.
class StorageOperationsTest : public StorageTest {
 protected:
  // Takes value() at once, so every test that uses it depends on the fake granting a project
  // credential.
  GitCredential project_credential() { return block_on(client.project_credential(std::string(kProject))).value(); }
};

// Builds one operation record as JSON, with op_id "op-<i>" and the fields the parser demands.
// `extra` is spliced in just before the closing brace, so it must start with a comma. For example,
// operation(2, ",\"conflicted\":true") ends in ...\"pack_bytes\":0,\"conflicted\":true}.
std::string operation(int i, std::string extra = "") {
  return "{\"op_id\":\"op-" + std::to_string(i) +
         "\",\"repo\":\"x\",\"actor\":\"a\",\"at_secs\":1,\"kind\":\"push\",\"result\":\"ok\",\"refs\":[],"
         "\"pack_ids\":[],\"old_pack_ids\":[],\"old_pack_count\":0,\"object_count\":0,\"pack_bytes\":0" +
         extra + "}";
}

TEST_F(StorageOperationsTest, RepositoryAdministration) {
  auto cred = project_credential();
  // With neither branch nor kind given, the body carries only default_branch "main" and has no
  // kind key at all.
  ASSERT_TRUE(block_on(client.create_repo(std::string(kProject), "r1", std::nullopt, std::nullopt, cred)));
  EXPECT_EQ(fake().method(), "POST");
  EXPECT_EQ(fake().path(), "/project/fake-project/repos/r1");
  EXPECT_EQ(fake().body(), R"({"default_branch":"main"})");
  EXPECT_EQ(fake().header("Content-Type").value(), "application/json");
  // Given both, the body writes default_branch before kind.
  ASSERT_TRUE(block_on(client.create_repo(std::string(kProject), "fs1", "trunk", "filesystem", cred)));
  EXPECT_EQ(fake().body(), R"({"default_branch":"trunk","kind":"filesystem"})");

  auto meta = block_on(client.repo_meta(std::string(kProject), "fs1", cred));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, "filesystem");
  EXPECT_EQ(meta->full_name, "fake-project/fs1");

  // This call passes no credential. The status travels in the query, and the space is written %20
  // rather than '+'.
  ASSERT_TRUE(block_on(client.set_repo_status(std::string(kProject), "r1", "read only")));
  EXPECT_EQ(fake().method(), "PUT");
  EXPECT_EQ(fake().query(), "status=read%20only");
  EXPECT_EQ(block_on(client.repo_meta(std::string(kProject), "r1", cred))->status, "read only");

  ASSERT_TRUE(block_on(client.delete_repo(std::string(kProject), "r1", cred)));
  // After deletion, the service's 404 comes back as a server error that carries its message text.
  EXPECT_EQ(outcome(block_on(client.repo_meta(std::string(kProject), "r1", cred))),
            "Server error: 404 Not Found - repository fake-project/r1 not found");
  // A creation retried after a 503 reaches the service once more.
  answer(503, "", "POST");
  // The fake answers the first POST with 503 and the client retries. The single recorded wait of
  // 50 ms is the first back-off step, attempt 0 with no Retry-After.
  ASSERT_TRUE(block_on(client.create_repo(std::string(kProject), "r2", std::nullopt, std::nullopt, cred)));
  EXPECT_EQ(sleeps->take(), std::vector<long>{50});
}

TEST_F(StorageOperationsTest, RepositoryListingPagesWithItsQueries) {
  // A page size of 2 splits the four seeded repositories into pages (a, b) and (c, f). The client
  // still asks for limit=1000; the fake caps the page.
  storage_control("config", R"({"page_size":2})");
  for (std::string name : {"a", "b", "c"}) seed(R"({"project":"fake-project","name":")" + name + R"("})");
  seed(R"({"project":"fake-project","name":"f","kind":"filesystem"})");
  auto all = block_on(client.list_repos(std::string(kProject), std::nullopt));
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->repos.size(), 4u);
  // query(-2) is the request before last. The first page has no cursor, and the second resumes
  // after "b", the last name on page one.
  EXPECT_EQ(fake().query(-2), "limit=1000");
  EXPECT_EQ(fake().query(), "after=b&limit=1000");
  auto repo = [](std::string name, std::string kind) {
    return R"({"name":")" + name + R"(","full_name":"fake-project/)" + name +
           R"(","default_branch":"main","status":"active","kind":")" + kind + R"("})";
  };
  // Repositories seeded without a kind list as "repository". Once the pages are merged, next_after
  // is null.
  EXPECT_EQ(write_repo_listing(*all), R"({"project":"fake-project","repos":[)" + repo("a", "repository") + "," +
                                          repo("b", "repository") + "," + repo("c", "repository") + "," +
                                          repo("f", "filesystem") + R"(],"next_after":null})");

  // Only the exact lowercase "filesystem" adds fresh=true. The capitalised form below passes kind
  // through without it.
  auto fs = block_on(client.list_repos(std::string(kProject), "filesystem"));
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->repos.size(), 1u);
  EXPECT_EQ(fake().query(), "kind=filesystem&fresh=true&limit=1000");
  ASSERT_TRUE(block_on(client.list_repos(std::string(kProject), "Filesystem")));
  EXPECT_EQ(fake().query(), "kind=Filesystem&limit=1000");
}

TEST_F(StorageOperationsTest, ListingsStopOnEmptyOrRepeatedCursors) {
  auto cred = project_credential();
  const std::string repos_path = "/project/fake-project/repos";
  // A page that names a different project and holds no repositories. Each case appends its own
  // cursor and closing brace.
  const std::string page = R"({"project":"other","repos":[],"next_after":)";
  struct Case {
    std::vector<std::string> pages;
    std::string result;
  };
  const std::string guard = "Client error: repository listing returned an empty or repeated pagination cursor";
  // Case one queues a single page with cursor "c/1 +"; the second request gets the fake's own
  // final page, so the listing succeeds. Case two has an empty cursor, and case three repeats "k"
  // on consecutive pages; both hit the guard.
  const std::vector<Case> cases = {
      {{page + R"("c/1 +"})"}, "ok"},  // the second page is the service's own, the last
      {{page + R"(""})"}, guard},
      {{page + R"("k"})", page + R"("k"})"}, guard},
  };
  for (const auto& c : cases) {
    fake().reset();
    client = make_client(fake().url());  // the reset forgot the tokens it had minted
    // Queued answers are used in order, one per matching GET, before the fake serves its own.
    for (const auto& p : c.pages) answer(200, p, "GET", repos_path);
    auto listed = block_on(client.list_repos(std::string(kProject), std::nullopt));
    EXPECT_EQ(outcome(listed), c.result);
    if (listed) {
      // The result names the requested project, not the "other" written in the pages.
      EXPECT_EQ(listed->project, "fake-project");
      // Repository listings form-encode the cursor: '/' becomes %2F, the space '+', and '+'
      // becomes %2B.
      EXPECT_EQ(fake().query(), "after=c%2F1+%2B&limit=1000");
    }
  }

  // The operation log: its own label, and cursors encoded as segments.
  seed(R"({"project":"fake-project","name":"g"})");
  const std::string ops_path = "/project/fake-project/repos/g/admin/operations";
  fake().reset();
  // Three pages. The cursors are "a/b c" and a JSON-escaped non-ASCII string, and the third page
  // has no next_after, which ends the walk.
  answer(200, R"({"repo":"x","operations":[)" + operation(1) + R"(],"next_after":"a/b c"})", "GET", ops_path);
  answer(200, R"({"repo":"x","operations":[],"next_after":"n\u00e9"})", "GET", ops_path);
  answer(200, R"({"repo":"x","operations":[)" + operation(2, R"(,"conflicted":true,"network":"n")") + R"(]})", "GET", ops_path);
  auto log = block_on(client.list_operations(std::string(kProject), "g", cred));
  ASSERT_TRUE(log) << log.error().display();
  // The operation log puts limit before after and encodes cursors as path segments. A space
  // becomes %20, and the escaped character becomes its two UTF-8 bytes, unlike the form encoding
  // of repository listings.
  EXPECT_EQ(fake().query(0), "limit=1000");
  EXPECT_EQ(fake().query(1), "limit=1000&after=a%2Fb%20c");
  EXPECT_EQ(fake().query(2), "limit=1000&after=n%C3%A9");
  // Encoding fills absent optional fields with null and absent conflicted with false. The
  // top-level repo becomes the full name "fake-project/g", not the page's "x".
  EXPECT_EQ(json::encode(*log),
            R"({"repo":"fake-project/g","operations":[{"op_id":"op-1","repo":"x","network":null,"parent_op_id":null,"actor":"a","at_secs":1,"kind":"push","result":"ok","refs":[],"pack_ids":[],"old_pack_ids":[],"related_repo":null,"status":null,"old_pack_count":0,"object_count":0,"pack_bytes":0,"conflicted":false,"native_snapshot":null},)"
            R"({"op_id":"op-2","repo":"x","network":"n","parent_op_id":null,"actor":"a","at_secs":1,"kind":"push","result":"ok","refs":[],"pack_ids":[],"old_pack_ids":[],"related_repo":null,"status":null,"old_pack_count":0,"object_count":0,"pack_bytes":0,"conflicted":true,"native_snapshot":null}],"next_after":null})");

  fake().reset();
  // The same cursor on two consecutive pages stops the walk with the operation log's own label.
  answer(200, R"({"repo":"x","operations":[],"next_after":"k"})", "GET", ops_path);
  answer(200, R"({"repo":"x","operations":[],"next_after":"k"})", "GET", ops_path);
  EXPECT_EQ(outcome(block_on(client.list_operations(std::string(kProject), "g", cred))),
            "Client error: operation listing returned an empty or repeated pagination cursor");
  std::string too_wide = operation(3);
  // The 18 characters replaced are exactly "\"old_pack_count\":0". The new value is 2^32, one past
  // the largest 32-bit unsigned number, and the parser rejects it under the field's path.
  too_wide.replace(too_wide.find("\"old_pack_count\":0"), 18, "\"old_pack_count\":4294967296");
  answer(200, R"({"repo":"x","operations":[)" + too_wide + "]}", "GET", ops_path);
  auto overflow = outcome(block_on(client.list_operations(std::string(kProject), "g", cred)));
  EXPECT_TRUE(overflow.starts_with("operations[0].old_pack_count: ")) << overflow;
}

TEST_F(StorageOperationsTest, RefsBranchesAndRepoInfo) {
  seed(R"({"project":"fake-project","name":"g","refs":{"refs/heads/main":"a1","refs/tags/v\"1":"b2"}})");
  // No credential is passed here. The text built from the answer lists only refs/heads/ refs as
  // branches, with the prefix stripped, lists every ref under refs, and keeps the quote in the tag
  // name escaped.
  auto info = block_on(client.git_repo_info(std::string(kProject), "g"));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, "{\"repo\":\"g\",\"url\":\"" + fake().url() +
                       "/fake-project/g\",\"branches\":[{\"name\":\"main\",\"ref_name\":\"refs/heads/main\",\"oid\":\"a1\"}],"
                       "\"refs\":[{\"name\":\"refs/heads/main\",\"oid\":\"a1\"},{\"name\":\"refs/tags/v\\\"1\",\"oid\":\"b2\"}]}");
  auto cred = block_on(client.repo_credential(std::string(kProject), "g")).value();
  auto refs = block_on(client.list_refs(std::string(kProject), "g", cred));
  ASSERT_TRUE(refs);
  // list_refs wraps its value with a trace id of 32 characters, and reports the repo by its full
  // name.
  EXPECT_EQ(refs->value.repo, "fake-project/g");
  EXPECT_EQ(refs->trace_id.size(), 32u);

  // Malformed bodies fail with the field path and then the parser's message: a missing oid, a null
  // in place of the sequence, and a key given twice.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"repo":"x","refs":[{"name":"n"}]})", "refs[0]: missing field `oid`"},
      {R"({"repo":"x","refs":null})", "refs: invalid type: null, expected a sequence"},
      {R"({"repo":"x","refs":[],"refs":[]})", "duplicate field `refs`"},
  };
  for (const auto& [body, text] : bad) {
    answer(200, body, "GET", "/project/fake-project/repos/g/refs");
    EXPECT_TRUE(outcome(block_on(client.list_refs(std::string(kProject), "g", cred))).starts_with(text)) << body;
  }

  // A refused refs request fails the whole call even though branches came back.
  answer(403, "refs are private", "GET", "/project/fake-project/repos/g/refs");
  // git_repo_info also asks for refs. A 403 there turns into "Authorization failed: <body>" and
  // fails the whole call.
  EXPECT_EQ(outcome(block_on(client.git_repo_info(std::string(kProject), "g"))), "Authorization failed: refs are private");
}

TEST_F(StorageOperationsTest, HeadStatusTexts) {
  seed(R"({"project":"fake-project","name":"fs","kind":"filesystem"})");
  const std::string head = "/project/fake-project/repos/fs/fs/head";
  // snapshot_id is rendered as resolved_commit. When it is null or absent that is null, and an
  // empty string stays "". Unknown fields are ignored and the full unsigned 64-bit maximum is
  // kept. A missing, negative or fractional generation, or text after the object, is rejected.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"generation":5})", R"({"generation":5,"resolved_commit":null})"},
      {R"({"generation":5,"snapshot_id":null,"other":[1]})", R"({"generation":5,"resolved_commit":null})"},
      {R"({"snapshot_id":"","generation":18446744073709551615})", R"({"generation":18446744073709551615,"resolved_commit":""})"},
      {R"({"snapshot_id":"s"})", "missing field `generation`"},
      {R"({"generation":-1})", "generation: invalid value"},
      {R"({"generation":1.5})", "generation: invalid type"},
      {R"({"generation":1} trailing)", "trailing characters"},
      {R"({"generation":1}{"generation":2})", "trailing characters"},
  };
  for (const auto& [body, text] : cases) {
    answer(200, body, "GET", head);
    auto head_answer = block_on(client.head_status(std::string(kProject), "fs"));
    // The check only looks for `text` inside either the rendered value or the error display.
    auto status = head_answer ? *head_answer : head_answer.error().display();
    EXPECT_NE(status.find(text), std::string::npos) << body << " gave " << status;
  }
  // A 404 fails even though its body would parse as a head, and the body appears in the error.
  answer(404, "{\"generation\":1}", "GET", head);
  EXPECT_EQ(outcome(block_on(client.head_status(std::string(kProject), "fs"))),
            "Server error: 404 Not Found - {\"generation\":1}");
  // With nothing queued, the fake serves the seeded repository's own head: generation 0 and no
  // snapshot.
  EXPECT_EQ(block_on(client.head_status(std::string(kProject), "fs")).value(), R"({"generation":0,"resolved_commit":null})");
}

TEST_F(StorageOperationsTest, DirectoryListingPagesWithItsQuery) {
  storage_control("config", R"({"page_size":2})");
  // The directory "d x&y" holds entries out of order: a has mode 16384 and no size, and b has size
  // 0. The single snapshot's root directory is empty.
  seed(R"({"project":"fake-project","name":"fs","kind":"filesystem","entries":{"d x&y":[)"
       R"({"name":"c","oid":"o3","mode":33188,"size":3},{"name":"a","oid":"o1","mode":16384},{"name":"b","oid":"o2","mode":33188,"size":0}]},)"
       R"("snapshots":[{"snapshot_id":")" + kSnap + R"(","created_at_ms":1,"message":"m","snapshot_class":"permanent_snapshot","entries":{"":[]}}]})");
  auto listed = block_on(client.list_tree(std::string(kProject), "fs", "d x&y", "main"));
  ASSERT_TRUE(listed) << listed.error().display();
  // With page size 2, the fake returns a and b, then c. Each name is written as path, keys are in
  // alphabetical order, a missing size becomes null, and a size of 0 stays 0.
  EXPECT_EQ(*listed, R"({"entries":[{"mode":16384,"oid":"o1","path":"a","size":null},{"mode":33188,"oid":"o2","path":"b","size":0},{"mode":33188,"oid":"o3","path":"c","size":3}]})");
  // The path is form-encoded (space to '+', '&' to %26), and the resume cursor goes between path
  // and limit.
  EXPECT_EQ(fake().query(-2), "path=d+x%26y&limit=1000");
  EXPECT_EQ(fake().query(), "path=d+x%26y&after=b&limit=1000");
  // A 64-character version is sent as snapshot= ahead of an empty path=.
  EXPECT_EQ(block_on(client.list_tree(std::string(kProject), "fs", "", kSnap)).value(), R"({"entries":[]})");
  EXPECT_EQ(fake().query(), "snapshot=" + kSnap + "&path=&limit=1000");

  // Both refused calls below fail before sending, so the request count stays unchanged.
  const int before = fake().request_count();
  EXPECT_EQ(outcome(block_on(client.list_tree(std::string(kProject), "fs", "d/", ""))),
            "Client error: invalid native filesystem path \"d/\"");
  // "dev" is neither the current head nor a snapshot id.
  EXPECT_FALSE(block_on(client.list_tree(std::string(kProject), "fs", "", "dev")));
  EXPECT_EQ(fake().request_count(), before);

  const std::string entries = "/project/fake-project/repos/fs/fs/entries";
  const std::string truncated = "Client error: directory listing truncated without a fresh pagination cursor";
  // A truncated page must carry a non-empty cursor. Whether it is absent, null or "", the listing
  // fails.
  for (std::string tail : {"", R"(,"next_after":null)", R"(,"next_after":"")"}) {
    answer(200, R"({"entries":[{"name":"a","oid":"o","mode":1}],"truncated":true)" + tail + "}", "GET", entries);
    EXPECT_EQ(outcome(block_on(client.list_tree(std::string(kProject), "fs", "", ""))), truncated) << tail;
  }
  answer(200, R"({"entries":[],"truncated":true,"next_after":"k"})", "GET", entries);
  // The same cursor on two truncated pages fails with the same text.
  answer(200, R"({"entries":[],"truncated":true,"next_after":"k"})", "GET", entries);
  EXPECT_EQ(outcome(block_on(client.list_tree(std::string(kProject), "fs", "", ""))), truncated);
  // truncated false ends the walk, and the cursor beside it is ignored.
  answer(200, R"({"entries":[],"truncated":false,"next_after":"k"})", "GET", entries);
  EXPECT_EQ(block_on(client.list_tree(std::string(kProject), "fs", "", "")).value(), R"({"entries":[]})");
  answer(200, R"({"entries":[{"name":"a","mode":1}],"truncated":false})", "GET", entries);
  EXPECT_TRUE(outcome(block_on(client.list_tree(std::string(kProject), "fs", "", ""))).starts_with("entries[0]: missing field `oid`"));
}

TEST_F(StorageOperationsTest, SnapshotsListRetainAndDeleteWithTheEpoch) {
  seed(R"({"project":"fake-project","name":"fs","kind":"filesystem"})");
  // An empty message is still sent, next to the request id.
  auto retained = block_on(client.retain_snapshot(std::string(kProject), "fs", "", "req-1"));
  ASSERT_TRUE(retained) << retained.error().display();
  EXPECT_EQ(fake().body(), R"({"message":"","request_id":"req-1"})");
  EXPECT_TRUE(retained->ends_with(R"(","snapshot_class":"permanent_snapshot","message":""})")) << *retained;
  // The message in the result comes from the service's answer, which has none, so it is null even
  // though "m" was sent.
  answer(200, R"({"snapshot_id":"s","snapshot_class":"c"})", "POST", "/project/fake-project/repos/fs/fs/snapshots");
  EXPECT_EQ(block_on(client.retain_snapshot(std::string(kProject), "fs", "m", "r")).value(),
            R"({"snapshot_id":"s","snapshot_class":"c","message":null})");

  const std::string snapshots = "/project/fake-project/repos/fs/fs/snapshots";
  const std::string permanent = R"({"snapshot_id":"p1","created_at_ms":7,"message":"m","snapshot_class":"permanent_snapshot"})";
  // This snapshot's class differs from "permanent_snapshot" only in case. It is left out of the
  // result even though it came on the first page.
  const std::string other = R"({"snapshot_id":"t1","created_at_ms":8,"message":"m","snapshot_class":"Permanent_snapshot","permanence_epoch":3})";
  answer(200, R"({"snapshots":[)" + other + R"(],"next_after":"a/b c"})", "GET", snapshots);
  answer(200, R"({"snapshots":[)" + permanent + "]}", "GET", snapshots);
  // Only the exact "permanent_snapshot" class is listed. A missing permanence_epoch reads as 0,
  // and keys come out in alphabetical order.
  EXPECT_EQ(block_on(client.list_snapshots(std::string(kProject), "fs")).value(),
            R"({"snapshots":[{"created_at_ms":7,"message":"m","permanence_epoch":0,"snapshot_class":"permanent_snapshot","snapshot_id":"p1"}]})");
  EXPECT_EQ(fake().query(-2), "limit=1000");
  // Snapshot cursors are encoded as path segments, with the space written %20.
  EXPECT_EQ(fake().query(), "limit=1000&after=a%2Fb%20c");
  const std::string cursor_error = "Client error: native snapshot history returned a repeated or empty cursor";
  // An empty cursor, and below it the same cursor twice, both fail with the snapshot history's own
  // wording.
  answer(200, R"({"snapshots":[],"next_after":""})", "GET", snapshots);
  EXPECT_EQ(outcome(block_on(client.list_snapshots(std::string(kProject), "fs"))), cursor_error);
  answer(200, R"({"snapshots":[],"next_after":"k"})", "GET", snapshots);
  answer(200, R"({"snapshots":[],"next_after":"k"})", "GET", snapshots);
  EXPECT_EQ(outcome(block_on(client.list_snapshots(std::string(kProject), "fs"))), cursor_error);

  // Deletion: refused forms send nothing; the epoch read is sent back.
  fake().reset();
  // "main" is refused for deletion even though listings accept it, and 63 characters is refused
  // too. Neither sends a request.
  EXPECT_EQ(outcome(block_on(client.delete_snapshot(std::string(kProject), "fs", "main"))),
            "Client error: filesystem snapshot must be a 64-character snapshot id");
  EXPECT_FALSE(block_on(client.delete_snapshot(std::string(kProject), "fs", std::string(63, 'a'))));
  EXPECT_EQ(fake().request_count(), 0);
  seed(R"({"project":"fake-project","name":"fs2","kind":"filesystem","snapshots":[{"snapshot_id":")" + kSnap +
       R"(","created_at_ms":1,"message":"m","snapshot_class":"permanent_snapshot","permanence_epoch":4}]})");
  // Deletion first GETs the snapshot to read its permanence epoch (4), then sends that epoch back
  // as expected_permanence_epoch on the DELETE.
  ASSERT_TRUE(block_on(client.delete_snapshot(std::string(kProject), "fs2", kSnap)));
  EXPECT_EQ(fake().method(-2), "GET");
  EXPECT_EQ(fake().path(-2), "/project/fake-project/repos/fs2/fs/snapshots/" + kSnap);
  EXPECT_EQ(fake().method(), "DELETE");
  EXPECT_EQ(fake().query(), "expected_permanence_epoch=4");
  EXPECT_EQ(block_on(client.list_snapshots(std::string(kProject), "fs2")).value(), R"({"snapshots":[]})");
  // A read that fails sends no deletion.
  const int before = fake().request_count();
  // The snapshot is already gone. The GET answers 404, and the deletion stops there, so only one
  // request is added.
  EXPECT_EQ(outcome(block_on(client.delete_snapshot(std::string(kProject), "fs2", kSnap))),
            "Server error: 404 Not Found - no such snapshot");
  EXPECT_EQ(fake().request_count(), before + 1);
}

}  // namespace
}  // namespace corvinthal::artifact_storage::testing
