// Pushes of real worktrees against the fake storage service, which checks
// every upload, reassembles the files and commits them: what lands must be
// byte-exact (`git hash-object` of the sources), sent once, and committed
// once. The pure decisions (entry forms, option checks, the job wait's
// sleeps, the final job texts) are tables beside them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <fmt/format.h>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "artifact_storage/storage_fixture.hpp"
#include "sdk/artifact_storage/ingest/commit_request.hpp"
#include "sdk/artifact_storage/ingest/push.hpp"
#include "sdk/artifact_storage/ingest/push_plan.hpp"
#include "sdk/artifact_storage/ingest/push_worktree.hpp"
#include "sdk/artifact_storage/ingest/worktree_walk.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "support/process.hpp"
#include "support/processes.hpp"

namespace corvinthal::artifact_storage::testing {
namespace {

using namespace ingest;

// Must match the project seeded in SetUp and the project in the fake's storage path that stored()
// reads.
constexpr std::string_view kProject = "fake-project";

// Runs `git hash-object` and keeps the first 40 characters of its output, which drops the newline.
// This is the reference blob id that stored files are checked against.
std::string git_oid(const std::string& file) {
  auto r = cvt_test::run_process({"git", "hash-object", file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 40);
}

// Each test starts with a seeded repository named repo, a credential for it, and retry waits that
// record instead of sleeping. The helpers read the fake service's records back.
class PushTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    seed(R"({"project":"fake-project","name":"repo"})");
    // Sleeps go to the fixture's shared log instead of a timer, so retry and job-poll waits cost
    // no time. Tests compare them through sleeps->take().
    waits.sleep = [log = sleeps](std::chrono::milliseconds d) { return record_wait(log, d); };
    // Zero jitter makes the recorded retry waits exactly 250, 1000 and 4000 ms.
    waits.jitter = [] { return std::uint8_t{0}; };
    // The credential belongs to the fake's current state, so a test that resets the fake fetches
    // it again.
    credential = block_on(client.repo_credential(std::string(kProject), "repo")).value();
  }

  void settings(const std::string& json) { storage_control("ingest", json); }

  // Returns the fake's view of the repository as JSON. Tests read its "tree" map of path to oid
  // and its "commits_taken" count.
  json::Value stored() {
    auto r = cvt_test::plain_request("GET", fake().url() + "/__fake__/storage/ingest/fake-project/repo");
    return json::parse(r.body).value();
  }
  // A missing tree or path yields "(none)", so an absent file fails the comparison instead of
  // dereferencing null.
  std::string stored_oid(const std::string& path) {
    const json::Value all = stored();
    const json::Value* v = all.find("tree");
    const json::Value* oid = v ? v->find(path) : nullptr;
    return oid ? oid->as_string() : "(none)";
  }

  // Every push goes through the fixture's waits, so its retries and commit-job polls sleep on the
  // log.
  SdkResult<PushResult> run(std::vector<PushSource> sources, PushOptions options) {
    return block_on(push(client, std::string(kProject), "repo", credential, std::move(sources),
                         std::move(options), waits));
  }
  // A failed walk is reported, but the push still runs on whatever sources were collected.
  SdkResult<PushResult> run_tree(const cvt_test::TempDir& dir, PushOptions options) {
    std::vector<PushSource> sources;
    EXPECT_TRUE(walk_worktree(dir.path(), sources));
    return run(std::move(sources), std::move(options));
  }

  // Recorded requests from `from` on whose path contains `part`.
  int count(std::string_view part, int from = 0) {
    // Tests pass the request count taken before a push as `from`, so only that push's requests are
    // counted.
    int n = 0;
    for (int i = from, end = fake().request_count(); i < end; ++i)
      if (fake().path(i).find(part) != std::string::npos) ++n;
    return n;
  }

  // The default body limit is 64 << 10 = 65536 bytes. Branch main is why results name
  // refs/heads/main.
  static PushOptions commit_options(std::uint64_t limit = 64 << 10) {
    PushOptions o;
    o.branch = "main";
    o.message = "push";
    o.upload_body_limit = limit;
    return o;
  }

  IngestRetryWaits waits;
  GitCredential credential;
};

// Each case sets the fake's routes. Files up to 2048 bytes go in /files batches of three, and
// larger ones are chunked. Staging decides whether a re-push's missing chunks go in a staged pack
// or as chunk bodies.
TEST_F(PushTest, TreesLandAsTheirGitBlobsAndEachPathTravelsItsRoute) {
  struct Case {
    std::string name;
    std::string settings;
    bool small_files;
    bool large_files;
    // Requests of the second push, after a large file changed in a few
    // chunks: its missing chunks travel in packs or in bodies.
    int staged_after_edit;
    int chunk_bodies_after_edit;
  } cases[] = {
      {"small files in batches", R"({"small_file_max_bytes":2048,"max_batch_files":3,"staging":true})", true, false, 0, 0},
      {"large files, staging", R"({"small_file_max_bytes":0,"max_batch_files":0,"staging":true})", false, true, 1, 0},
      {"large files, no staging", R"({"small_file_max_bytes":0,"max_batch_files":0,"staging":false})", false, true, 0, 1},
      {"both", R"({"small_file_max_bytes":2048,"max_batch_files":3,"staging":true})", true, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the fake drops the repository, so it is seeded again and the client and credential
    // are rebuilt.
    fake().reset();
    seed(R"({"project":"fake-project","name":"repo"})");
    client = make_client(fake().url());
    credential = block_on(client.repo_credential(std::string(kProject), "repo")).value();
    settings(c.settings);
    cvt_test::TempDir dir;
    std::vector<std::string> paths;
    if (c.small_files) {
      // Seven small files, f0 to f6, each hold a 13-byte line plus 0 to 600 bytes of noise, all
      // under the 2048-byte limit.
      for (int i = 0; i < 7; ++i) {
        paths.push_back("src/f" + std::to_string(i) + ".txt");
        dir.write(paths.back(), "small file " + std::to_string(i) + "\n" + noise(100 * i, i));
      }
      dir.write("src/copy.txt", "small file 1\n" + noise(100, 1));  // same content as f1
      paths.push_back("src/copy.txt");
      dir.write("src/empty", "");
      paths.push_back("src/empty");
      dir.write("run.sh", "#!/bin/sh\necho hi\n", 0755);
      paths.push_back("run.sh");
    }
    if (c.large_files) {
      // 400 KiB (409600 bytes) and 150 KiB (153600 bytes) are far over any small-file limit, so
      // both files are chunked.
      dir.write("data/big.bin", noise(400 << 10, 7));
      dir.write("data/other.bin", noise(150 << 10, 9));
      paths.insert(paths.end(), {"data/big.bin", "data/other.bin"});
    }

    auto first = run_tree(dir, commit_options());
    ASSERT_TRUE(first) << outcome(first);
    // files counts every path, the copy and the empty file included.
    EXPECT_EQ(first->files, paths.size());
    EXPECT_EQ(first->ref_name, "refs/heads/main");
    EXPECT_TRUE(first->created);
    // Checks byte-exactness: each reported blob oid equals git's and also the oid the fake stored
    // for that path.
    for (const auto& [path, oid] : first->file_blob_oids) {
      EXPECT_EQ(oid, git_oid(dir.file(path))) << path;
      EXPECT_EQ(stored_oid(path), oid) << path;
    }
    // /files requests appear exactly when there are small files to batch.
    EXPECT_EQ(count("/files") > 0, c.small_files);
    // The copy shares f1's token and is not sent again; the empty file has
    // nothing to send.
    if (c.small_files && !c.large_files) {
      // Ten paths, less the copy and the empty file, leave eight chunks.
      EXPECT_EQ(first->chunks_uploaded, 8u);
    }
    // The copy's 13-byte first line plus 100 bytes of noise make 113 bytes that count in the total
    // but are never uploaded.
    EXPECT_EQ(first->bytes_uploaded, first->bytes_total - (c.small_files ? 13 + 100 : 0))
        << "everything but the copy travels once";

    // Only cases with large files make the second, edited push.
    if (!c.large_files) continue;
    // The first content is rebuilt from the same arguments, then 2000 bytes at offset 200 KiB are
    // replaced, so only the chunks around that span differ.
    std::string edited = noise(400 << 10, 7);
    edited.replace(200 << 10, 2000, noise(2000, 99));
    dir.write("data/big.bin", edited);
    const int before = fake().request_count();
    auto second = run_tree(dir, commit_options());
    ASSERT_TRUE(second) << outcome(second);
    EXPECT_EQ(stored_oid("data/big.bin"), git_oid(dir.file("data/big.bin")));
    EXPECT_GT(second->chunks_uploaded, 0u);
    // The bound is 200 << 10 = 204800 bytes, half the file.
    EXPECT_LT(second->bytes_uploaded, 200u << 10) << "only the edited chunks (and small files) travel";
    // Staged packs and chunk bodies are the two routes for the edited chunks, and each case
    // expects exactly one of them.
    EXPECT_EQ(count("/staged", before) > 0, c.staged_after_edit > 0);
    EXPECT_EQ(count("/chunks", before) > 0, c.chunk_bodies_after_edit > 0);
    EXPECT_EQ(count("?file=", before), 0) << "the large file is not sent whole again";
  }
}

// With small_file_max_bytes 0 every file is chunked. The second push finds nothing missing in a
// single /missing query and goes straight to the commit.
TEST_F(PushTest, ASecondPushOfTheSameTreeOnlyCommits) {
  settings(R"({"small_file_max_bytes":0})");
  cvt_test::TempDir dir;
  dir.write("a.bin", noise(300 << 10, 3));
  dir.write("b/c.txt", "hello\n");
  ASSERT_TRUE(run_tree(dir, commit_options()));
  const int before = fake().request_count();
  std::vector<std::string> events;
  PushOptions options = commit_options();
  // names is indexed by the variant's alternative index, so its order must follow the alternatives
  // of IngestProgress.
  options.progress = std::make_shared<std::function<void(const IngestProgress&)>>([&](const IngestProgress& e) {
    static const char* names[] = {"Chunking", "Chunked", "MissingKnown", "Uploaded",
                                  "Committing", "CommitQueued", "CommitPolled", "Committed"};
    events.push_back(names[e.index()]);
  });
  auto again = run_tree(dir, std::move(options));
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ(again->chunks_uploaded, 0u);
  EXPECT_EQ(again->bytes_uploaded, 0u);
  EXPECT_EQ(count("/chunks", before) + count("/files", before) + count("/staging", before), 0);
  EXPECT_EQ(count("/missing", before), 1);
  // No Chunking or Uploaded event is expected for this push; every event after MissingKnown
  // belongs to the commit.
  EXPECT_EQ(events, (std::vector<std::string>{"Chunked", "MissingKnown", "Committing", "CommitQueued",
                                              "CommitPolled", "Committed"}));
}

// job_steps and job_stall_polls shape the fake's job. Each wait between polls is read back from
// the sleep log.
TEST_F(PushTest, TheJobIsFollowedByGenerationWithItsBackOff) {
  settings(R"({"job_steps":3,"job_stall_polls":4})");
  std::vector<IngestProgress> events;
  PushOptions options = commit_options();
  options.progress = std::make_shared<std::function<void(const IngestProgress&)>>(
      [&](const IngestProgress& e) { events.push_back(e); });
  // Takes and drops earlier entries in the log, so the comparison sees only this push's waits.
  sleeps->take();
  auto r = run({PushSource{"a", source::Bytes{{'x'}}, MODE_FILE}}, std::move(options));
  ASSERT_TRUE(r) << outcome(r);
  // Four polls that find no change back off from 500 ms to 2 s; each
  // advance is followed by 1 s.
  EXPECT_EQ(sleeps->take(), (std::vector<long>{500, 1000, 2000, 2000, 1000, 1000}));
  std::vector<std::string> polls;
  for (int i = 0, n = fake().request_count(); i < n; ++i)
    if (fake().path(i).find("/commits/jobs/") != std::string::npos) polls.push_back(fake().query(i));
  // Seven polls have six sleeps between them. The first five wait on generation 1, because four
  // found no change and the fifth saw generation 2.
  ASSERT_EQ(polls.size(), 7u);
  EXPECT_EQ(polls[0], "wait_generation=1&timeout_ms=25000");
  EXPECT_EQ(polls[5], "wait_generation=2&timeout_ms=25000");
  EXPECT_EQ(polls[6], "wait_generation=3&timeout_ms=25000");
  // There are six CommitPolled events for seven polls; the last poll's status is final and ends in
  // Committed instead.
  std::vector<std::string> phases;
  for (const auto& e : events)
    if (auto* p = std::get_if<progress::CommitPolled>(&e)) phases.push_back(p->phase + "@" + std::to_string(*p->generation));
  EXPECT_EQ(phases, (std::vector<std::string>{"queued@1", "queued@1", "queued@1", "queued@1", "applying@2",
                                              "applying@3"}));
  // A bool adds as 0 or 1, so queued counts the CommitQueued events whose id starts with job-.
  int queued = 0;
  for (const auto& e : events)
    if (auto* q = std::get_if<progress::CommitQueued>(&e)) queued += q->job_id.starts_with("job-");
  EXPECT_EQ(queued, 1);
  // The last event is Committed, and it carries the same commit as the result.
  EXPECT_EQ(std::get<progress::Committed>(events.back()).commit, r->commit);
}

// drop_commit_answers 1 makes the fake lose its answer to the first commit POST. The client posts
// again with the same key, and the fake applies the commit once.
TEST_F(PushTest, ALostCommitAnswerIsRetriedWithTheSameKeyAndCommitsOnce) {
  settings(R"({"drop_commit_answers":1})");
  auto r = run({PushSource{"a.txt", source::Bytes{{'h', 'i'}}, MODE_FILE}}, commit_options());
  ASSERT_TRUE(r) << outcome(r);
  std::vector<std::string> keys;
  for (int i = 0, n = fake().request_count(); i < n; ++i)
    if (fake().method(i) == "POST" && fake().path(i).ends_with("/commits")) {
      keys.push_back(fake().header("idempotency-key", i).value_or("(none)"));
      EXPECT_EQ(fake().header("x-commit-async", i).value_or(""), "1");
      EXPECT_EQ(fake().header("Content-Type", i).value_or(""), "application/json");
    }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(keys[0].size(), 32u);
  // commits_taken counts the commits the fake applied, so the retried POST was not applied a
  // second time.
  EXPECT_EQ(stored().find("commits_taken")->as_u64(), 1u);

  // A key of the caller's is sent as given; a fresh push draws a new one.
  PushOptions own = commit_options();
  own.idempotency_key = "caller-key";
  ASSERT_TRUE(run({PushSource{"b.txt", source::Bytes{{'b'}}, MODE_FILE}}, own));
  int last_commit = -1;
  for (int i = 0, n = fake().request_count(); i < n; ++i)
    if (fake().path(i).ends_with("/commits")) last_commit = i;
  EXPECT_EQ(fake().header("idempotency-key", last_commit).value(), "caller-key");
  // The third push uses a generated key. commits_taken reaching 3 shows that key was not treated
  // as a repeat of an earlier one.
  ASSERT_TRUE(run({PushSource{"c.txt", source::Bytes{{'c'}}, MODE_FILE}}, commit_options()));
  EXPECT_EQ(stored().find("commits_taken")->as_u64(), 3u);
}

// The job goes on at the service whatever becomes of a status answer: one
// that comes empty or cut off is a failed poll, asked again; only when the
// polls run out does the push fail, saying the commit may still land.
TEST_F(PushTest, AnUnreadableJobStatusIsPolledAgain) {
  struct Case {
    const char* name;
    std::string answer;
    int polls;
    std::string outcome;
  } cases[] = {
      {"empty once", R"("status":200,"body":"")", 2, "ok"},
      {"cut off once", R"("status":200,"chunks":[{"data":"{\"job_id\":\"j\",\"sta"}],"abort":true)", 2, "ok"},
      {"undecodable three times", R"("status":200,"body":"{\"job_id\":","repeat":3)", 4, "ok"},
      {"empty every time", R"("status":200,"body":"","repeat":4)", 4,
       "was accepted, but its status could not be read (bad response body: error decoding response body); "
       "the commit may still be applied"},
  };
  // Each case scripts the fake's answer to the job status GET. repeat sets how many polls get that
  // answer, and the chunked body with abort ends the connection part-way through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    // Runs SetUp again after the reset, to reseed the repository and fetch a new credential.
    SetUp();
    // One job step makes the first readable status final, so each unreadable answer costs exactly
    // one more poll. One bad answer gives two polls, and three give four.
    settings(R"({"job_steps":1})");
    fake().script(R"({"method":"GET","path_pattern":".*/commits/jobs/.*",)" + c.answer + "}");
    auto r = run({PushSource{"a", source::Bytes{{'a'}}, MODE_FILE}}, commit_options());
    // Outcomes are compared by suffix because the failure text begins with more context. Four
    // unreadable answers in a row use up the polls and end the push.
    EXPECT_TRUE(outcome(r).ends_with(c.outcome)) << outcome(r);
    EXPECT_EQ(count("/commits/jobs/"), c.polls);
    // However the polls went, the commit was taken once; polling never repeats the POST.
    EXPECT_EQ(stored().find("commits_taken")->as_u64(), 1u);
  }
}

// finish_commit_job turns a final job status into a result or an error text. A failed job names
// its kind and message, and a retryable one adds the note about deduplicated chunks.
TEST_F(PushTest, FinalJobStatusesAndDirectAnswers) {
  auto job = [](std::string_view json_text) { return json::decode<CommitJobStatus>(json_text).value(); };
  struct Case {
    std::string job;
    std::string outcome;
  } cases[] = {
      {R"({"job_id":"j","state":"failed","error":{"kind":"K","message":"M","retryable":true}})",
       "Client error: commit job failed (K): M (safe to retry: uploaded chunks are deduplicated)"},
      {R"({"job_id":"j","state":"failed","error":{"kind":"K","message":"M"}})", "Client error: commit job failed (K): M"},
      {R"({"job_id":"j","state":"failed"})", "Client error: commit job failed (): "},
      {R"({"job_id":"j","state":"committed","tree":"t","ref_name":"r"})", "Client error: committed job missing commit oid"},
      {R"({"job_id":"j","state":"committed","commit":"c","ref_name":"r"})", "Client error: committed job missing tree"},
      {R"({"job_id":"j","state":"committed","commit":"c","tree":"t"})", "Client error: committed job missing ref name"},
      {R"({"job_id":"j","state":"running","commit":"c","tree":"t","ref_name":"r"})", "ok"},
  };
  // A committed job must carry a commit, a tree and a ref name, and each missing one has its own
  // error. A running status with all three is accepted here too.
  for (const Case& c : cases) EXPECT_EQ(outcome(finish_commit_job(job(c.job))), c.outcome) << c.job;

  // A 200 answer is the final status: no poll follows.
  answer(200, R"({"job_id":"j","state":"committed","commit":"c1","tree":"t1","ref_name":"refs/heads/x","created":true})",
         "POST", "/project/fake-project/repos/repo/commits");
  auto r = run({PushSource{"a", source::Bytes{{'a'}}, MODE_FILE}}, commit_options());
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->commit, "c1");
  EXPECT_TRUE(r->created);
  EXPECT_EQ(count("/commits/jobs/"), 0);

  // job_error makes the fake's job fail; because retryable is false, the text lacks the retry
  // note.
  settings(R"({"job_error":{"kind":"conflict","message":"branch moved","retryable":false}})");
  EXPECT_EQ(outcome(run({PushSource{"a", source::Bytes{{'a'}}, MODE_FILE}}, commit_options())),
            "Client error: commit job failed (conflict): branch moved");
}

// The job has a million steps, so it never finishes while the test watches. The push is cancelled
// during the wait between polls.
TEST_F(PushTest, CancellingAPushStopsItsJobWait) {
  settings(R"({"job_steps":1000000})");
  IngestRetryWaits real;  // runtime timers: cancellation must reach them
  // The coroutine runs on a strand, and the signal is emitted by a handler posted to that same
  // strand. An asio cancellation signal must not be emitted concurrently with the operation it
  // cancels.
  auto strand = asio::make_strand(runtime::Runtime::get().executor());
  asio::cancellation_signal signal;
  std::atomic<bool> ended{false};
  auto call = [&]() -> asio::awaitable<void> {
    // Named first: g++ 12 mishandles braced temporaries inside co_await.
    std::vector<PushSource> sources;
    sources.push_back(PushSource{"a", source::Bytes{std::vector<std::uint8_t>{'a'}}, MODE_FILE});
    co_await push(client, std::string(kProject), "repo", credential, std::move(sources), commit_options(), real);
  };
  // The completion handler sets ended whether the call finishes, fails or is cancelled.
  asio::co_spawn(strand, call(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ended = true; }));
  auto polls = [&] { return count("/commits/jobs/"); };
  // Waits up to 200 × 20 ms = 4 s for two polls, which shows the job wait is under way.
  for (int i = 0; i < 200 && polls() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(polls(), 2);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ended);
  const int after = polls();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(polls(), after) << "nothing keeps polling once the call is cancelled";
}

// Each stage ends before the next begins: every query before any upload,
// the hashes of all files asked once, sorted over the whole push; every batch
// before any per-file body; the events in the stages' order, with the counts
// they carry.
TEST_F(PushTest, StagesRunInOrderWithTheirCountsAndEvents) {
  // Files up to 2048 bytes go in batches of three. At most 7 hashes fit in one /missing query, so
  // the queries must be split.
  settings(R"({"small_file_max_bytes":2048,"max_batch_files":3,"max_hashes_per_query":7})");
  cvt_test::TempDir dir;
  // Twenty small files of 100 + 90·i bytes, from 100 to 1810, are all under the limit.
  for (int i = 0; i < 20; ++i) dir.write(fmt::format("s/f{:02}", i), noise(100 + 90 * i, 40 + i));
  dir.write("s/same", noise(100, 40));  // s/f00's content: shares its token
  // Three large files of 200, 250 and 300 KiB.
  for (int i = 0; i < 3; ++i) dir.write(fmt::format("big/b{}", i), noise((200 + 50 * i) << 10, 60 + i));
  dir.write("big/copy", noise(200 << 10, 60));  // big/b0's content
  std::vector<IngestProgress> events;
  PushOptions options = commit_options();
  options.progress = std::make_shared<std::function<void(const IngestProgress&)>>(
      [&](const IngestProgress& e) { events.push_back(e); });
  auto r = run_tree(dir, std::move(options));
  ASSERT_TRUE(r) << outcome(r);
  for (const auto& [path, oid] : r->file_blob_oids) EXPECT_EQ(stored_oid(path), git_oid(dir.file(path))) << path;
  // The skipped bytes are s/same's 100 and big/copy's 200 << 10 = 204800.
  EXPECT_EQ(r->bytes_uploaded, r->bytes_total - 100 - (200 << 10)) << "each content travels once";

  // The events come in the stages' order; Uploaded counts only grow, one
  // event per batch and per file sent whole, the last one the totals.
  std::size_t last_kind = 0, uploaded_events = 0;
  progress::Uploaded last{};
  progress::MissingKnown known{};
  // Events are compared by variant index, so the alternatives of IngestProgress must be declared
  // in stage order.
  for (const IngestProgress& e : events) {
    EXPECT_GE(e.index(), last_kind) << "event " << e.index() << " after " << last_kind;
    last_kind = e.index();
    if (auto* m = std::get_if<progress::MissingKnown>(&e)) known = *m;
    if (auto* u = std::get_if<progress::Uploaded>(&e)) {
      // The check is strictly greater: every Uploaded event adds both chunks and bytes.
      EXPECT_GT(u->bytes, last.bytes);
      EXPECT_GT(u->chunks, last.chunks);
      last = *u;
      ++uploaded_events;
    }
  }
  EXPECT_EQ(last.chunks, r->chunks_uploaded);
  EXPECT_EQ(last.bytes, r->bytes_uploaded);

  // The requests, in the order the service saw them: every query answered
  // before a batch, every batch before a per-file body.
  enum Stage { kSession, kQueries, kBatches, kBodies, kCommit };
  // Stages compare by enum order, so the request stream must never step back to an earlier stage.
  Stage stage = kSession;
  std::set<std::string> tokens;
  std::vector<std::string> asked;  // every hash of every query, in order
  for (int i = 0, n = fake().request_count(); i < n; ++i) {
    // Per-file bodies are recognised by a query starting with file=; the token is the query up to
    // the first &.
    const std::string path = fake().path(i), query = fake().query(i);
    Stage now = stage;
    if (path.ends_with("/missing")) {
      now = kQueries;
      const json::Value body = json::parse(fake().body(i)).value();
      const auto& batch = body.find("hashes")->as_array();
      EXPECT_LE(batch.size(), 7u);
      for (const json::Value& h : batch) asked.push_back(h.as_string());
    } else if (path.ends_with("/files")) {
      now = kBatches;
    } else if (query.starts_with("file=")) {
      now = kBodies;
      tokens.insert(query.substr(0, query.find('&')));
    } else if (path.find("/commits") != std::string::npos) {
      now = kCommit;
    }
    EXPECT_GE(now, stage) << "request " << i << " (" << path << ") after a later stage";
    // Keeps the highest stage seen so far; a request that maps to no stage leaves it unchanged.
    stage = std::max(stage, now);
  }
  // adjacent_find with greater_equal finds the first pair whose left hash is not below its right.
  // Finding none means the hashes rise strictly, so they are sorted and each is asked once.
  EXPECT_TRUE(std::adjacent_find(asked.begin(), asked.end(), std::greater_equal<>()) == asked.end())
      << "the hashes are asked sorted over the whole push, each once";
  // There is one Uploaded event per /files batch plus one per distinct whole-file body.
  EXPECT_EQ(uploaded_events, static_cast<std::size_t>(count("/files")) + tokens.size());
  EXPECT_EQ(tokens.size(), 3u) << "three large contents, each whole once";
  // MissingKnown reports as asked every hash sent across all the queries.
  EXPECT_EQ(known.asked, asked.size());
  EXPECT_EQ(known.missing, asked.size()) << "a fresh repository lacks everything";
  // More than one query is needed because of the 7-hash limit.
  EXPECT_GT(count("/missing"), 1);

  // A known object on a service without "oid_files": nothing is asked or
  // sent, however much else the push carries.
  settings(R"({"features":["batch_files","token_commits"]})");
  // The feature list lacks oid_files, so a known oid must fail the push before any query, batch or
  // chunk.
  std::vector<PushSource> sources;
  ASSERT_TRUE(walk_worktree(dir.path(), sources));
  sources.push_back(PushSource{"known", source::KnownOid{std::string(40, 'a')}, MODE_FILE});
  const int before = fake().request_count();
  EXPECT_EQ(outcome(run(std::move(sources), commit_options())),
            "Client error: this artifact-storage server does not support known-oid file references (`oid_files` "
            "capability missing); re-push the content instead");
  EXPECT_EQ(count("/missing", before) + count("/files", before) + count("/chunks", before), 0);
}

// max_batch_files 1 makes each of the forty 500-byte files its own batch. The script holds every
// PUT /files for 3 s, and repeat -1 applies it to all of them.
TEST_F(PushTest, CancellingAPushWhileItUploadsLeavesNothingRunning) {
  settings(R"({"small_file_max_bytes":4096,"max_batch_files":1})");
  // Every batch is held by the service: the push has uploads in flight and
  // more to start when it is cancelled.
  fake().script(R"({"method":"PUT","path_pattern":".*/files","delay_ms":3000,"repeat":-1,"body":"{\"files\":[]}"})");
  cvt_test::TempDir dir;
  for (int i = 0; i < 40; ++i) dir.write(fmt::format("f{:02}", i), noise(500, 90 + i));
  std::vector<PushSource> sources;
  ASSERT_TRUE(walk_worktree(dir.path(), sources));
  IngestRetryWaits real;
  auto strand = asio::make_strand(runtime::Runtime::get().executor());
  asio::cancellation_signal signal;
  std::atomic<bool> ended{false};
  auto call = [&]() -> asio::awaitable<void> {
    co_await push(client, std::string(kProject), "repo", credential, std::move(sources), commit_options(), real);
  };
  asio::co_spawn(strand, call(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ended = true; }));
  // Cancellation comes once at least one batch has reached the service.
  for (int i = 0; i < 200 && count("/files") < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(count("/files"), 1);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ended);
  // 300 ms lets requests already under way reach the fake before the count is taken as a baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int after = fake().request_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(fake().request_count(), after) << "no batch, body or query starts once the call is cancelled";
  // Fewer than forty batches were started, and no commit was made.
  EXPECT_LT(count("/files"), 40);
  EXPECT_EQ(count("/commits"), 0);
}

// A presigned pack URL has no time limit of its own: a staged upload whose
// connection never completes fails each try once the stall limit passes,
// and the push ends with that stall after its four tries, leaving nothing
// open and no manifest posted.
TEST_F(PushTest, AStagedPackWhoseConnectionNeverCompletesEndsThePush) {
  using namespace std::chrono_literals;
  // With no small files and staging on, the re-push's changed chunks travel in a staged pack.
  settings(R"({"small_file_max_bytes":0,"max_batch_files":0,"staging":true})");
  cvt_test::TempDir dir;
  std::string content = noise(400 << 10, 7);
  dir.write("big.bin", content);
  // The first push goes to the fake normally; only the second push's pack is sent to the listener.
  ASSERT_TRUE(run_tree(dir, commit_options()));
  // A few chunks change: they travel in a staged pack.
  content.replace(200 << 10, 2000, noise(2000, 99));
  dir.write("big.bin", content);
  cvt_test::LoopbackListener unreachable(0);
  unreachable.fill_backlog();
  const std::string origin = "http://127.0.0.1:" + std::to_string(unreachable.port());
  // presigned_base points the fake's presigned pack URLs at this listener's origin.
  settings(R"({"presigned_base":")" + origin + "\"}");
  // Records connections already open to the listener, so the final check counts only those the
  // push left open.
  const std::size_t open_before = cvt_test::open_connections_to(unreachable.port());
  // A 1 s stall limit makes each try fail after a second, and it shows as "for 1s" in the error.
  client = client.with_part_stall_limit(1s);
  sleeps->take();
  const int before = fake().request_count();

  auto pushed = run_tree(dir, commit_options());
  ASSERT_FALSE(pushed);
  // The failure is an HTTP error marked as a timeout, not a status answer.
  ASSERT_NE(pushed.error().http_error(), nullptr) << outcome(pushed);
  EXPECT_TRUE(pushed.error().http_error()->timeout);
  const std::regex stall("upload to " + origin + "/presigned-packs/pack-[0-9]+ stalled: the store took no byte and sent none for 1s");
  EXPECT_TRUE(std::regex_match(pushed.error().display(), stall)) << pushed.error().full_text();
  // The full text carries no sig= part of the presigned URL.
  EXPECT_EQ(pushed.error().full_text().find("sig="), std::string::npos) << pushed.error().full_text();
  // Zero jitter gives retry waits of 250, 1000 and 4000 ms: three waits for four tries.
  EXPECT_EQ(sleeps->take(), (std::vector<long>{250, 1000, 4000}));
  // There is one staging request for all four tries, no /staged request and no commit.
  EXPECT_EQ(count("/staging", before), 1);
  EXPECT_EQ(count("/staged", before), 0);
  EXPECT_EQ(count("/commits", before), 0);
  // Waits up to 100 × 50 ms = 5 s for the push's connections to close.
  for (int i = 0; i < 100 && cvt_test::open_connections_to(unreachable.port()) > open_before; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cvt_test::open_connections_to(unreachable.port()), open_before);
}

TEST_F(PushTest, ChecksBeforeAnythingIsSent) {
  const std::string hex40(40, 'a');
  // with_checkpoint starts from options that pass: a lowercase 40-hex workspace id, checkpoint id
  // cp-1, generation 1 and an upper-case 40-character base. It then applies one change.
  auto with_checkpoint = [&](auto change) {
    PushOptions o = commit_options();
    o.base = std::string(40, 'B');
    o.workspace_checkpoint = WorkspaceCheckpointOptions{hex40, "cp-1", {}, {}, {}, {}, 1};
    change(o);
    return o;
  };
  struct Case {
    PushOptions options;
    std::vector<PushSource> sources;
    std::string error;
  } cases[] = {
      {with_checkpoint([](PushOptions& o) {
         // This case also sets generation 0, yet the error reported is the exclusivity one, so
         // that check comes first.
         o.workspace_snapshot = "w";
         o.workspace_checkpoint->generation = 0;
       }),
       {}, "Client error: workspace_snapshot and workspace_checkpoint are mutually exclusive"},
      {with_checkpoint([](PushOptions& o) { o.workspace_checkpoint->workspace_id = std::string(40, 'A'); }), {},
       "Client error: workspace checkpoint id must be a 40-character lowercase hex id, got \"" + std::string(40, 'A') + "\""},
      {with_checkpoint([](PushOptions& o) { o.workspace_checkpoint->workspace_id = std::string(39, 'a'); }), {},
       "Client error: workspace checkpoint id must be a 40-character lowercase hex id, got \"" + std::string(39, 'a') + "\""},
      {with_checkpoint([](PushOptions& o) { o.workspace_checkpoint->generation = 0; }), {},
       "Client error: workspace checkpoint generation must be greater than zero"},
      {with_checkpoint([](PushOptions& o) { o.workspace_checkpoint->checkpoint_id = ""; }), {},
       "Client error: workspace checkpoint idempotency id must contain 1..128 bytes"},
      {with_checkpoint([](PushOptions& o) { o.workspace_checkpoint->checkpoint_id = std::string(129, 'x'); }), {},
       "Client error: workspace checkpoint idempotency id must contain 1..128 bytes"},
      {with_checkpoint([](PushOptions& o) { o.base.reset(); }), {},
       "Client error: workspace checkpoint requires a 40-hex base commit"},
      {with_checkpoint([](PushOptions& o) { o.base = std::string(39, 'a') + "g"; }), {},
       "Client error: workspace checkpoint requires a 40-hex base commit"},
      {[] {
         PushOptions o = commit_options();
         o.path_prefix = "pre/";
         return o;
       }(),
       {}, "Client error: path prefix must be a canonical repository-relative path, got \"pre/\""},
      {[] {
         PushOptions o = commit_options();
         o.path_prefix = "pre";
         return o;
       }(),
       {PushSource{"a/./b", source::Bytes{}, {}}},
       "Client error: push path must be a canonical repository-relative path, got \"a/./b\""},
      {commit_options(), {PushSource{"k", source::KnownOid{std::string(39, 'A')}, {}}},
       "Client error: known oid for \"k\" is not a 40-hex git oid: \"" + std::string(39, 'a') + "\""},
  };
  // Each case breaks one rule. Upper-case hex is refused in the workspace id but accepted in the
  // base. The 39-character upper-case known oid is quoted lowercased in its error.
  for (Case& c : cases) {
    const int before = fake().request_count();
    EXPECT_EQ(outcome(run(std::move(c.sources), std::move(c.options))), c.error);
    // Only a known oid is judged after the session is open, and still
    // before anything is uploaded.
    const bool session = c.error.starts_with("Client error: known oid");
    EXPECT_EQ(count("/ingest/", before), session ? 1 : 0) << c.error;
  }
  // The checks' bounds that pass: 128 bytes of checkpoint id, an upper-case base.
  PushOptions ok = with_checkpoint([](PushOptions& o) { o.workspace_checkpoint->checkpoint_id = std::string(128, 'x'); });
  // check_workspace_options can be called on its own; 128 bytes is the top of the 1..128 range.
  EXPECT_TRUE(check_workspace_options(ok));
}

// A known oid given in upper case commits the lowercase oid of x.txt under the prefix. A deleted
// source needs no file on disk.
TEST_F(PushTest, KnownObjectsDeletionsAndPrefixes) {
  cvt_test::TempDir dir;
  dir.write("x.txt", "x content\n");
  ASSERT_TRUE(run_tree(dir, commit_options()));
  const std::string x_oid = git_oid(dir.file("x.txt"));
  std::string upper = x_oid;
  // Upper-casing the oid checks that known oids are accepted in either case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  std::vector<PlannedFile> planned;
  PushOptions o = commit_options();
  o.path_prefix = "sub";
  // plan_callback receives the planned files with their prefixed paths.
  o.plan_callback = std::make_shared<std::function<void(const std::vector<PlannedFile>&)>>(
      [&](const std::vector<PlannedFile>& p) { planned = p; });
  auto r = run({PushSource{"y.txt", source::KnownOid{upper}, MODE_FILE},
                PushSource{"gone.txt", source::Path{dir.file("does-not-exist")}, MODE_FILE, true}},
               o);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(stored_oid("sub/y.txt"), x_oid);
  // x.txt from the first push stays, because the commit changes only the listed paths.
  EXPECT_EQ(stored_oid("x.txt"), x_oid);
  ASSERT_EQ(planned.size(), 2u);
  // The plan carries the lowercase oid for the upper-case known source.
  EXPECT_EQ(planned[0].blob_oid, x_oid);
  EXPECT_EQ(planned[1].path, "sub/gone.txt");
  // A deletion has no blob oid.
  EXPECT_FALSE(planned[1].blob_oid);
  EXPECT_TRUE(planned[1].delete_);
  int post = -1;
  for (int i = 0, n = fake().request_count(); i < n; ++i)
    if (fake().path(i).ends_with("/commits")) post = i;
  // The commit body holds the known entry with its oid and file mode, and the deletion with delete
  // true and a mode.
  EXPECT_NE(fake().body(post).find(R"({"path":"sub/y.txt","oid":")" + x_oid + R"(","mode":"100644"})"), std::string::npos);
  EXPECT_NE(fake().body(post).find(R"({"path":"sub/gone.txt","delete":true,"mode":"100644"})"), std::string::npos);

  // Without oid_files in the features, the known oid fails the push.
  settings(R"({"features":["batch_files","token_commits"]})");
  EXPECT_EQ(outcome(run({PushSource{"y", source::KnownOid{x_oid}, {}}}, commit_options())),
            "Client error: this artifact-storage server does not support known-oid file references (`oid_files` "
            "capability missing); re-push the content instead");
}

// build_commit_entries picks an entry form per file. Empty files inline empty content, deletions
// delete, and known oids give the oid alone. With token_commits, small token files give token and
// oid, large ones give chunks and token, and files without a token give chunks only.
TEST_F(PushTest, CommitEntryForms) {
  // Builds a chunk whose hash is one byte repeated, so its hex text is predictable.
  auto chunk = [](char fill, std::uint32_t n) {
    ChunkHash h;
    h.fill(static_cast<std::uint8_t>(fill));
    return Chunk{h, n};
  };
  auto file = [](std::string path, std::vector<Chunk> chunks, std::optional<std::uint32_t> mode) {
    ChunkedSource s;
    s.path = std::move(path);
    s.chunks = std::move(chunks);
    s.blob_oid = std::string(40, 'b');
    s.mode = mode;
    return s;
  };
  std::vector<ChunkedSource> files = {
      file("empty", {}, MODE_FILE),
      file("gone", {}, MODE_FILE),
      file("known", {}, std::nullopt),
      file("small", {chunk(1, 10)}, MODE_EXECUTABLE),
      file("large", {chunk(2, 60), chunk(3, 60)}, MODE_SYMLINK),
      file("plain", {chunk(4, 5)}, std::nullopt),
  };
  // gone is a deletion and known is a known-oid entry; both have empty chunk lists.
  files[1].deleted = true;
  files[2].known_oid = true;
  // Tokens line up with files by index, and only small and large have one.
  const std::vector<std::optional<std::string>> tokens = {std::nullopt, std::nullopt, std::nullopt, "f3-t", "f4-t",
                                                          std::nullopt};
  auto written = [&](bool token_commits) {
    std::vector<std::string> out;
    for (const CommitFileEntry& e : build_commit_entries(files, tokens, {token_commits, 100})) {
      std::string text;
      write_commit_file_entry(text, e);
      out.push_back(text);
    }
    return out;
  };
  // Builds the expected hash as the fill byte's hex repeated 32 times, giving 64 hex digits.
  auto chunk_json = [](std::string_view byte_hex, int size) {
    std::string hash;
    for (int i = 0; i < 32; ++i) hash += byte_hex;
    return R"({"hash":")" + hash + R"(","size":)" + std::to_string(size) + "}";
  };
  const std::string c1 = chunk_json("01", 10), c2 = chunk_json("02", 60), c3 = chunk_json("03", 60),
                    c4 = chunk_json("04", 5);
  const std::string oid = std::string(40, 'b');
  // Modes print as git octal strings (100644, 100755, 120000). The entries with no mode, known and
  // plain, carry no mode key.
  EXPECT_EQ(written(true), (std::vector<std::string>{
                               R"({"path":"empty","content":"","mode":"100644"})",
                               R"({"path":"gone","delete":true,"mode":"100644"})",
                               R"({"path":"known","oid":")" + oid + R"("})",
                               R"({"path":"small","file_token":"f3-t","oid":")" + oid + R"(","mode":"100755"})",
                               R"({"path":"large","chunks":[)" + c2 + "," + c3 + R"(],"file_token":"f4-t","mode":"120000"})",
                               R"({"path":"plain","chunks":[)" + c4 + "]}",
                           }));
  // Without "token_commits" a small file keeps its chunks beside its token.
  EXPECT_EQ(written(false)[3], R"({"path":"small","chunks":[)" + c1 + R"(],"file_token":"f3-t","mode":"100755"})");
}

// A snapshot push posts to the workspace's snapshots path, with the space in "ws 1"
// percent-encoded as %20.
TEST_F(PushTest, WorkspaceSnapshotsAndCheckpoints) {
  PushOptions snap = commit_options();
  snap.workspace_snapshot = "ws 1";
  auto r = run({PushSource{"a", source::Bytes{{'a'}}, MODE_FILE}}, snap);
  ASSERT_TRUE(r) << outcome(r);
  int post = -1;
  for (int i = 0, n = fake().request_count(); i < n; ++i)
    if (fake().method(i) == "POST" && fake().path(i).ends_with("/snapshots")) post = i;
  ASSERT_GE(post, 0);
  EXPECT_EQ(fake().path(post), "/project/fake-project/repos/repo/workspaces/ws%201/snapshots");
  // The snapshot body opens with the commit message and the ingest session id.
  EXPECT_TRUE(fake().body(post).starts_with(R"({"message":"push","session_id":")"));

  const std::string ws(40, 'c');
  PushOptions cp = commit_options();
  // The base is upper case and appears in the checkpoint body as given.
  cp.base = std::string(40, 'D');
  cp.workspace_checkpoint = WorkspaceCheckpointOptions{ws, "cp-1", {}, "target", {}, {}, 5};
  int before = fake().request_count();
  auto done = run({PushSource{"b", source::Bytes{{'b'}}, MODE_FILE}}, cp);
  ASSERT_TRUE(done) << outcome(done);
  EXPECT_EQ(count("/commits", before), 0) << "a checkpoint replaces the commit and its job";
  // The checkpoint PUT is the push's last request.
  const int put = fake().request_count() - 1;
  EXPECT_EQ(fake().method(put), "PUT");
  EXPECT_EQ(fake().path(put), "/project/fake-project/repos/repo/workspaces/" + ws + "/checkpoint");
  EXPECT_TRUE(fake().body(put).starts_with(R"({"format_ver":1,"generation":5,"checkpoint_id":"cp-1","base":")" +
                                           std::string(40, 'D') + R"(","publish_target":"target","session_id":")"));
  ASSERT_TRUE(done->checkpoint);
  // A checkpoint's result takes its commit from the snapshot tip, and its ref is refs/workspaces/
  // followed by the workspace id.
  EXPECT_EQ(done->commit, done->checkpoint->snapshot_tip);
  EXPECT_EQ(done->ref_name, "refs/workspaces/" + ws);
  // The result JSON ends with the checkpoint object. The timestamps are the fake's, and
  // materialized_generation is null.
  const std::string json_text = push_result_json(*done);
  EXPECT_TRUE(json_text.ends_with(R"("checkpoint":{"format_ver":1,"workspace_id":")" + ws + R"(","ref_name":"refs/workspaces/)" +
                                  ws + R"(","generation":5,"checkpoint_id":"cp-1","base":")" + std::string(40, 'D') +
                                  R"(","snapshot_tip":")" + done->commit + R"(","tree":")" + done->tree +
                                  R"(","created_at_ms":1700000000000,"updated_at_ms":1700000000001,"materialized_generation":null}})"))
      << json_text;

  // A 200 answer to the PUT holding only part of a checkpoint cannot be decoded, so the push fails
  // with the decode error.
  answer(200, R"({"format_ver":1,"workspace_id":"w"})", "PUT");
  EXPECT_EQ(outcome(run({PushSource{"b", source::Bytes{{'b'}}, MODE_FILE}}, cp)),
            "Client error: bad response body: error decoding response body");
}

// An ignore rule of * leaves the worktree with no files to push.
TEST_F(PushTest, WorktreeEntryAndItsResult) {
  cvt_test::TempDir empty;
  empty.write(".git/HEAD", "ref: refs/heads/main\n");
  empty.write(".gitignore", "*\n");
  EXPECT_EQ(outcome(block_on(push_git_worktree_body(client, std::string(kProject), "repo", empty.path(), "main", "m",
                                                    std::nullopt, std::nullopt, waits))),
            "Client error: no files found under the Git worktree");
  EXPECT_EQ(count("/project/"), 0) << "only the credential was asked for";

  cvt_test::TempDir dir;
  dir.write("one.txt", "1\n");
  dir.write("two/three.txt", "3\n");
  // Two files of two bytes each make 4 bytes in two chunks, all uploaded.
  auto text = block_on(push_git_worktree_body(client, std::string(kProject), "repo", dir.path(), "dev", "msg",
                                              std::nullopt, std::nullopt, waits));
  ASSERT_TRUE(text) << outcome(text);
  auto v = json::parse(*text).value();
  // The exact text fixes the key order. Commit and tree come from the answer itself, and the blob
  // oids come from git, listed as [path, oid] pairs.
  EXPECT_EQ(*text, fmt::format(R"({{"commit":"{}","tree":"{}","ref_name":"refs/heads/dev","created":true,"files":2,)"
                               R"("bytes_total":4,"chunks_total":2,"chunks_uploaded":2,"bytes_uploaded":4,)"
                               R"("file_blob_oids":[["one.txt","{}"],["two/three.txt","{}"]]}})",
                               v.find("commit")->as_string(), v.find("tree")->as_string(),
                               git_oid(dir.file("one.txt")), git_oid(dir.file("two/three.txt"))));

  // An expected commit reaches the commit body unchanged.
  ASSERT_TRUE(block_on(push_git_worktree_body(client, std::string(kProject), "repo", dir.path(), "dev", "msg",
                                              std::string("abc"), std::nullopt, waits)));
  int last_commit = -1;
  for (int i = 0, n = fake().request_count(); i < n; ++i)
    if (fake().path(i).ends_with("/commits")) last_commit = i;
  // The expected commit lands as expect_oid, the last field of the commit body.
  EXPECT_TRUE(fake().body(last_commit).ends_with(R"(,"expect_oid":"abc"})"));
}

// After generation 7 is seen, each poll's generation decides the next sleep. An advance gives 1000
// ms; after that, no change backs off 500, 1000, 2000 and then stays at 2000.
TEST(CommitJobWaitTest, SleepsBackOffUntilTheJobMoves) {
  CommitJobWait wait(7);
  EXPECT_EQ(wait.wait_generation(), 7u);
  std::vector<long> sleeps;
  // The trace: 8 advances (1000), four more 8s give 500, 1000, 2000, 2000, and no generation
  // counts as no change (2000). Then 9 advances (1000), and the back-off restarts at 500.
  for (std::optional<std::uint64_t> g : {std::optional<std::uint64_t>(8), {8}, {8}, {8}, {8}, {}, {9}, {9}})
    sleeps.push_back(static_cast<long>(wait.after_poll(g).count()));
  EXPECT_EQ(sleeps, (std::vector<long>{1000, 500, 1000, 2000, 2000, 2000, 1000, 500}));
  EXPECT_EQ(wait.wait_generation(), 9u);
  CommitJobWait unseen(std::nullopt);
  EXPECT_EQ(unseen.after_poll(0).count(), 1000) << "any generation is news when none was seen";
}

// plan_whole_files decides which files travel whole, given the missing chunk hashes and a
// small-file limit of 20 bytes.
TEST(PushPlanTest, WholeFileMarkingAndTokens) {
  auto src = [](std::string path, std::string oid, std::vector<std::uint32_t> lengths, char first) {
    ChunkedSource s;
    s.path = std::move(path);
    s.blob_oid = std::move(oid);
    for (std::uint32_t n : lengths) {
      ChunkHash h;
      h.fill(static_cast<std::uint8_t>(first++));
      s.chunks.push_back(Chunk{h, n});
    }
    return s;
  };
  // small and same share an oid and a chunk. half has two 50-byte chunks, little has a 90 and a
  // 10, and empty has none.
  std::vector<ChunkedSource> files = {
      src("small", "o1", {10}, 'a'),
      src("same", "o1", {10}, 'a'),
      src("half", "o2", {50, 50}, 'c'),
      src("little", "o3", {90, 10}, 'e'),
      src("empty", "o4", {}, 'g'),
  };
  // One of half's two chunks and little's 10-byte chunk are missing: half of half's bytes and a
  // tenth of little's.
  ChunkHashSet missing;
  missing.insert(files[2].chunks[0].hash);  // half of "half"
  missing.insert(files[3].chunks[1].hash);  // a tenth of "little"
  auto plan = plan_whole_files(files, missing, 20);
  // small and same fall under the 20-byte limit and are marked. half is marked with half its bytes
  // missing, while little, with a tenth missing, is not; empty is not marked.
  EXPECT_EQ(plan.marked, (std::vector<bool>{true, true, true, false, false}));
  // Owners are the files that send a body. same shares small's token, so the owners are indexes 0
  // and 2.
  EXPECT_EQ(plan.owners, (std::vector<std::size_t>{0, 2}));
  // A token uses the owner's index and its first chunk hash.
  EXPECT_EQ(plan.tokens[0], file_token(0, files[0].chunks[0].hash));
  EXPECT_EQ(plan.tokens[1], plan.tokens[0]);
  // With limit 20, small and same are skipped, so half and little give four hashes. With limit 0,
  // the shared hash of small and same adds one, making five distinct hashes.
  EXPECT_EQ(hashes_to_query(files, 20).size(), 4u) << "small files are never asked about";
  EXPECT_EQ(hashes_to_query(files, 0).size(), 5u) << "distinct hashes only";
  EXPECT_EQ(plan_whole_files(files, {}, 0).owners.size(), 0u) << "nothing missing, no small files: none whole";
}

}  // namespace
}  // namespace corvinthal::artifact_storage::testing
