// The merge request as sent, and the merge report and conflict record as
// read and written back.

#include <string>

#include <gtest/gtest.h>

#include "sdk/artifact_storage/ingest/commit_job_records.hpp"
#include "sdk/artifact_storage/merge/merge_records.hpp"

namespace corvinthal::artifact_storage::merge {
namespace {

TEST(MergeRequest, MembersAreSentOrLeftOut) {
  // Each case starts from ours main and theirs feature, changes only what fill sets, and compares
  // the exact to_json text, key order included.
  auto req = [](auto fill) {
    MergeRequest r;
    r.ours = "main";
    r.theirs = "feature";
    fill(r);
    return r.to_json();
  };
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  } cases[] = {
      {"smallest", req([](MergeRequest&) {}), R"({"ours":"main","theirs":"feature","mode":"commit"})"},
      {"preflight", req([](MergeRequest& r) { r.preflight = true; }), R"({"ours":"main","theirs":"feature"})"},
      {"deep between base and mode",
       req([](MergeRequest& r) {
         r.base = "b4";
         r.deep = true;
       }),
       R"({"ours":"main","theirs":"feature","base":"b4","deep":true,"mode":"commit"})"},
      {"preflight and materialize",
       req([](MergeRequest& r) {
         r.preflight = true;
         r.materialize = true;
       }),
       R"({"ours":"main","theirs":"feature","policy":"materialize"})"},
      {"everything",
       req([](MergeRequest& r) {
         r.base = "b";
         r.deep = true;
         r.materialize = true;
         r.message = "say \"hi\"";
         r.author = MergeAuthor{"A", "a@x"};
       }),
       R"({"ours":"main","theirs":"feature","base":"b","deep":true,"mode":"commit","policy":"materialize","message":"say \"hi\"","author":{"name":"A","email":"a@x"}})"},
  };
  // mode "commit" is sent unless preflight is set, deep appears only when true, and policy
  // "materialize" appears only with materialize. Keys keep the order ours, theirs, base, deep,
  // mode, policy, message, author.
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}

TEST(MergeReport, WrittenBackWithEveryKeyInOrder) {
  const std::string answer = R"({"theirs":"t","ours":"o","clean":false,"fast_forward":false,
    "already_merged":false,"changed_paths":2,"extra":{"x":1},
    "conflicts":[{"path":"a.txt","kind":"content","theirs":{"oid":"b2","mode":33188},"unknown":1,
                  "base":null}],
    "stats":{"trees_read":1,"entries_compared":2,"blobs_merged":3,"wall_ms":5}})";
  // Decoding accepts keys in any order and drops unknown ones (extra, unknown). Encoding writes
  // every member in a fixed order: null for absent optionals, false for unsent flags such as
  // potential and fast_forwarded, wall_ms as a float, and entry keys as mode then oid.
  auto report = json::decode_sdk<MergeReport>(answer);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(json::encode(*report),
            R"({"ours":"o","theirs":"t","merge_base":null,"clean":false,"fast_forward":false,)"
            R"("already_merged":false,"changed_paths":2,"conflicts":[{"path":"a.txt","kind":"content",)"
            R"("potential":false,"ours":null,"base":null,"theirs":{"mode":33188,"oid":"b2"}}],)"
            R"("stats":{"trees_read":1,"entries_compared":2,"blobs_merged":3,"wall_ms":5.0},)"
            R"("commit":null,"fast_forwarded":false})");
}

TEST(MergeReport, UndecodableBodies) {
  const std::string stats = R"("stats":{"trees_read":1,"entries_compared":2,"blobs_merged":3,"wall_ms":1.5})";
  const std::string head = R"({"ours":"o","theirs":"t","clean":true,"fast_forward":false,"already_merged":false,"conflicts":[],)";
  // This baseline decodes, so each bad body below fails because of its one change alone.
  EXPECT_TRUE(json::decode_sdk<MergeReport>(head + R"("changed_paths":0,)" + stats + "}").ok());
  for (const std::string& bad : {
           head + R"("changed_paths":0})",                                   // no stats
           head + R"("changed_paths":-1,)" + stats + "}",                   // negative count
           head + R"("changed_paths":1.5,)" + stats + "}",                  // fractional count
           head + R"("changed_paths":0,"changed_paths":0,)" + stats + "}",  // key twice
           head + R"("changed_paths":0,)" + stats + "} x",                  // trailing text
           std::string(""),
       })
    EXPECT_FALSE(json::decode_sdk<MergeReport>(bad).ok()) << bad;
  // Entry mode accepts 4294967295 and rejects 4294967296, so it must fit in 32 unsigned bits.
  auto mode = [](const std::string& m) {
    return json::decode_sdk<MergeEntry>(R"({"mode":)" + m + R"(,"oid":"x"})").ok();
  };
  EXPECT_TRUE(mode("4294967295"));
  EXPECT_FALSE(mode("4294967296"));
}

TEST(ConflictRecord, DefaultsAndNullTermsWrittenBack) {
  // Unknown keys (note, x) are dropped and a null term stays null in its place; base_commit and
  // truncated_paths are written as null and 0 when absent.
  auto rec = json::decode_sdk<MergeConflictRecord>(
      R"({"version":1,"ours_commit":"o","theirs_commit":"t","paths":[
         {"path":"p","kind":"content","terms":[null,{"mode":33188,"oid":"a","x":0}],"note":"dropped"}]})");
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_EQ(json::encode(*rec),
            R"({"version":1,"ours_commit":"o","theirs_commit":"t","base_commit":null,)"
            R"("paths":[{"path":"p","kind":"content","terms":[null,{"mode":33188,"oid":"a"}]}],)"
            R"("truncated_paths":0})");
  // version and paths are required, and truncated_paths may not be negative.
  for (const char* bad : {
           R"({"ours_commit":"o","theirs_commit":"t","paths":[]})",
           R"({"version":1,"ours_commit":"o","theirs_commit":"t"})",
           R"({"version":1,"ours_commit":"o","theirs_commit":"t","paths":[],"truncated_paths":-1})",
       })
    EXPECT_FALSE(json::decode_sdk<MergeConflictRecord>(bad).ok()) << bad;
}

TEST(CommitJobRecord, OptionalMembersAndUndecodableReadBack) {
  using ingest::CommitJobStatus;
  // Only job_id and state are required; a queued job is not finished, and every optional member
  // stays empty.
  auto bare = json::decode_sdk<CommitJobStatus>(R"({"job_id":"j","state":"queued"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->finished());
  EXPECT_FALSE(bare->generation || bare->phase || bare->commit || bare->error || bare->created);

  // An empty error object decodes with empty kind and message and retryable false.
  auto failed = json::decode_sdk<CommitJobStatus>(R"({"job_id":"j","state":"failed","error":{}})");
  ASSERT_TRUE(failed.ok());
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->kind, "");
  EXPECT_EQ(failed->error->message, "");
  EXPECT_FALSE(failed->error->retryable);

  // A read_back holding only done is rejected, as is a body with a negative generation and an
  // unlisted state.
  EXPECT_FALSE(
      json::decode_sdk<CommitJobStatus>(R"({"job_id":"j","state":"running","read_back":{"done":1}})").ok());
  EXPECT_FALSE(json::decode_sdk<CommitJobStatus>(R"({"job_id":"j","state":"x","generation":-1})").ok());
}

}  // namespace
}  // namespace corvinthal::artifact_storage::merge
