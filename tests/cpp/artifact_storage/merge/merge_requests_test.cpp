// Merges and conflict records against the fake storage service.

#include "artifact_storage/storage_fixture.hpp"
#include "sdk/artifact_storage/merge/merge.hpp"

namespace corvinthal::artifact_storage::testing {
namespace {

using namespace merge;

// Fixture that seeds a repository with refs "main" at "aaa" and "feature" at "bbb", and one
// conflict record under commit "c1" whose first term is null. Every test starts from this seed,
// and a test may seed again on top of it.
class MergeTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    seed(R"({"project":"fake-project","name":"repo","refs":{"main":"aaa","feature":"bbb"},
             "conflict_records":{"c1":{"version":2,"ours_commit":"o","theirs_commit":"t",
               "paths":[{"path":"p","kind":"content","terms":[null,{"mode":33188,"oid":"x"}]}]}}})");
  }
  // Runs merge_repo against project "fake-project" and repository "repo" and blocks until it
  // returns. The request is moved in, so callers pass a copy they want to reuse.
  SdkResult<MergeReport> run(MergeRequest r) { return block_on(merge_repo(client, "fake-project", "repo", std::move(r))); }
};

// One plain merge yields exactly one recorded POST: its route, JSON body, headers, and the decoded
// report written back as JSON.
TEST_F(MergeTest, OnePostWithTheRequestAndTheReportWrittenBack) {
  MergeRequest request;
  request.ours = "main";
  request.theirs = "feature";
  auto report = run(request);
  ASSERT_TRUE(report) << outcome(report);
  EXPECT_EQ(fake().method(), "POST");
  EXPECT_EQ(fake().path(), "/project/fake-project/repos/repo/merge");
  // The request set only ours and theirs, yet the body carries "mode":"commit", so commit mode is
  // what a non-preflight request sends.
  EXPECT_EQ(fake().body(), R"({"ours":"main","theirs":"feature","mode":"commit"})");
  EXPECT_EQ(fake().header("Content-Type").value(), "application/json");
  EXPECT_TRUE(fake().header("Authorization").value().starts_with("Basic "));
  // The fake answers with a fast-forward. The merge base is main's "aaa" and the resulting commit
  // is feature's "bbb", which is why clean, fast_forward and fast_forwarded are all true with no
  // changed paths.
  EXPECT_EQ(merge_report_json(*report),
            R"({"ours":"main","theirs":"feature","merge_base":"aaa","clean":true,"fast_forward":true,)"
            R"("already_merged":false,"changed_paths":0,"conflicts":[],)"
            R"("stats":{"trees_read":2,"entries_compared":4,"blobs_merged":0,"wall_ms":3.0},)"
            R"("commit":"bbb","fast_forwarded":true})");
}

// A preflight merge sees a seeded conflict. The table then scripts answers to plain merges and
// checks the error text each one displays.
TEST_F(MergeTest, StatusesAreRead409ThenSuccessThenTheRest) {
  // A conflicted merge answers 409 with its report: a result, not an error.
  seed(R"({"project":"fake-project","name":"repo","merge_conflicts":[
           {"path":"a","kind":"content","ours":{"mode":33188,"oid":"1"},"theirs":null}]})");
  MergeRequest plain;
  plain.ours = "main";
  plain.theirs = "feature";
  // The preflight request is copied from plain so that both share ours and theirs and differ only
  // in the flag.
  MergeRequest preflight = plain;
  preflight.preflight = true;
  auto conflicted = run(preflight);
  ASSERT_TRUE(conflicted) << outcome(conflicted);
  // With preflight set, the body has no mode member at all.
  EXPECT_EQ(fake().body(), R"({"ours":"main","theirs":"feature"})");
  ASSERT_EQ(conflicted->conflicts.size(), 1u);
  // The seeded conflict has "theirs":null, which decodes to an empty optional rather than an
  // error.
  EXPECT_FALSE(conflicted->conflicts[0].theirs);

  // A 409 counts as a report only when its body decodes as one. An empty or plain-text 409
  // displays as a server error with the body appended after " - ". A 200 whose body is empty or
  // lacks required members fails decoding instead.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {409, "", "Server error: 409 Conflict - "},
      {409, "branch moved", "Server error: 409 Conflict - branch moved"},
      {200, "", "Client error: bad response body: error decoding response body"},
      {200, R"({"ours":"o"})", "Client error: bad response body: error decoding response body"},
      {404, "no repo", "Server error: 404 Not Found - no repo"},
      {401, "who", "Server error: 401 Unauthorized - who"},
  };
  for (const auto& c : cases) {
    // Scripts the next POST to the merge route, so each case's answer is consumed by exactly one
    // run.
    answer(c.status, c.body, "POST", "/project/fake-project/repos/repo/merge");
    EXPECT_EQ(outcome(run(plain)), c.error);
  }
  // A repository name containing a space is refused with a client error that names the repository
  // name.
  EXPECT_TRUE(outcome(block_on(merge_repo(client, "fake-project", "bad name", plain)))
                  .starts_with("Client error: repository name"));
}

TEST_F(MergeTest, CommitConflictsWith404AsNoRecord) {
  // Reads the conflict record for one commit of "repo" and blocks. The commit string goes into the
  // path.
  auto read = [&](std::string commit) { return block_on(commit_conflicts(client, "fake-project", "repo", commit)); };
  auto record = read("c1");
  ASSERT_TRUE(record) << outcome(record);
  EXPECT_EQ(fake().path(), "/project/fake-project/repos/repo/commits/c1/conflicts");
  // Members that the seed left out come back filled in: base_commit as null and truncated_paths as
  // 0.
  EXPECT_EQ(commit_conflicts_json(*record),
            R"({"version":2,"ours_commit":"o","theirs_commit":"t","base_commit":null,)"
            R"("paths":[{"path":"p","kind":"content","terms":[null,{"mode":33188,"oid":"x"}]}],"truncated_paths":0})");

  // No record is seeded for this commit. The call still succeeds, with an empty record that
  // commit_conflicts_json writes as the JSON literal null.
  auto none = read("a/b?c");
  ASSERT_TRUE(none);
  EXPECT_EQ(commit_conflicts_json(*none), "null");
  // The commit is percent-encoded as a single path segment, so its '/' and '?' neither split the
  // path nor start a query.
  EXPECT_EQ(fake().path(), "/project/fake-project/repos/repo/commits/a%2Fb%3Fc/conflicts");
  EXPECT_EQ(fake().query(), "");

  // Only a missing record turns into an empty result. A 409 stays an error that carries the body.
  answer(409, "busy", "GET");
  EXPECT_EQ(outcome(read("c1")), "Server error: 409 Conflict - busy");
  // A negative truncated_paths fails to decode, so the record's counts must be non-negative.
  answer(200, R"({"version":1,"ours_commit":"o","theirs_commit":"t","paths":[],"truncated_paths":-1})", "GET");
  EXPECT_EQ(outcome(read("c1")), "Client error: bad response body: error decoding response body");
  // The commit ".." is refused and produces no record.
  EXPECT_FALSE(read(".."));
}

}  // namespace
}  // namespace corvinthal::artifact_storage::testing
