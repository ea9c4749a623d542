// Ingest requests against the fake storage service, which checks what it
// receives (frames hash to their names, file positions line up, packs
// decompress to their entries, batch entries parse) and reassembles files
// as git blobs.

#include <string>
#include <vector>

#include "artifact_storage/storage_fixture.hpp"
#include "sdk/artifact_storage/ingest/commit_job.hpp"
#include "sdk/artifact_storage/ingest/uploads.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "support/process.hpp"

namespace corvinthal::artifact_storage::testing {
namespace {

using namespace ingest;

// This matches the project named in the JSON seeded in SetUp.
constexpr std::string_view kProject = "fake-project";

// The span views the string's own bytes, so it is valid only while that storage lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A source cut into pieces of `piece` bytes, hashed as the push would.
ChunkedSource make_source(std::string path, SourceKind kind, std::string_view content, std::size_t piece) {
  ChunkedSource s;
  s.path = std::move(path);
  s.kind = std::move(kind);
  // The pieces are fixed-size and the last one may be shorter. For example, "0123456789" with a
  // piece of 2 gives five 2-byte chunks.
  for (std::size_t at = 0; at < content.size(); at += piece) {
    auto part = content.substr(at, piece);
    s.chunks.push_back(Chunk{digest::Sha256::of(bytes_of(part)), static_cast<std::uint32_t>(part.size())});
  }
  // The git blob hasher is given the total size before any content, so the oid is computed over
  // the whole content in one pass.
  auto blob = git_blob_hasher(content.size());
  blob.update(bytes_of(content));
  s.blob_oid = digest::hex_lower(blob.finish());
  return s;
}

ChunkedSource inline_source(std::string path, std::string_view content, std::size_t piece) {
  // The content is copied into an in-memory source, so no file on disk is needed.
  return make_source(std::move(path), source::Bytes{std::vector<std::uint8_t>(content.begin(), content.end())},
                     content, piece);
}

std::vector<ChunkHash> hashes_of(const std::vector<ChunkedSource>& sources) {
  // Hashes keep source and chunk order, and duplicates are kept as well.
  std::vector<ChunkHash> out;
  for (const auto& s : sources)
    for (const auto& c : s.chunks) out.push_back(c.hash);
  return out;
}

class IngestTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Seeds the fake service with the project and repo that every test addresses.
    seed(R"({"project":"fake-project","name":"repo"})");
    // Retry waits are recorded into sleeps instead of being slept. Jitter is 0, so the recorded
    // delays are exactly the schedule.
    waits.sleep = [log = sleeps](std::chrono::milliseconds d) { return record_wait(log, d); };
    waits.jitter = [] { return std::uint8_t{0}; };
  }

  // Posts to the fake's ingest control, which changes how the service answers later requests.
  void settings(const std::string& json) { storage_control("ingest", json); }

  // A text the service stored: stored("tokens", token), stored("tree", path).
  std::string stored(std::string_view member, std::string_view key) {
    // Reads the fake's ingest state for the repo. It yields "(none)" when either the member or the
    // key is absent.
    auto r = cvt_test::plain_request("GET", fake().url() + "/__fake__/storage/ingest/fake-project/repo");
    auto v = json::parse(r.body).value();
    const json::Value* m = v.find(member);
    const json::Value* k = m ? m->find(key) : nullptr;
    return k ? k->as_string() : std::string("(none)");
  }

  IngestSession open() {
    // The credential and the opened session's wire data are kept on the fixture, so tests can read
    // limits such as max_hashes_per_query and batching().
    credential = block_on(client.repo_credential(std::string(kProject), "repo")).value();
    auto wire = block_on(open_ingest_session(client, std::string(kProject), "repo", credential, waits));
    EXPECT_TRUE(wire) << outcome(wire);
    session_wire = *wire;
    return IngestSession{client, std::string(kProject), "repo", credential, wire->session_id, waits};
  }

  // The recorded requests whose path ends with `tail`.
  std::vector<int> requests_to(std::string_view tail) {
    std::vector<int> out;
    // Indexes come back in the order the fake recorded the requests.
    for (int i = 0, n = fake().request_count(); i < n; ++i)
      if (fake().path(i).ends_with(tail)) out.push_back(i);
    return out;
  }

  IngestRetryWaits waits;
  GitCredential credential;
  IngestSessionWire session_wire;
};

TEST_F(IngestTest, SessionAndMissingChunkQueries) {
  // With small_file_max_bytes 0 and no features, the session reports no batching, and queries
  // carry at most two hashes.
  settings(R"({"max_hashes_per_query":2,"features":[],"small_file_max_bytes":0})");
  IngestSession session = open();
  EXPECT_EQ(fake().path(), "/project/fake-project/repos/repo/ingest/sessions");
  EXPECT_EQ(fake().body(), "");
  EXPECT_FALSE(session_wire.batching());

  auto sources = std::vector{inline_source("a", "0123456789", 2)};
  auto hashes = hashes_of(sources);
  // A fresh repo holds none of the chunks, so all five hashes come back missing.
  auto missing = block_on(session.find_missing(hashes, session_wire.max_hashes_per_query));
  ASSERT_TRUE(missing) << outcome(missing);
  EXPECT_EQ(missing->size(), 5u);
  auto queries = requests_to("/missing");
  ASSERT_EQ(queries.size(), 3u) << "five hashes in runs of two";
  EXPECT_EQ(fake().header("Content-Type", queries[0]).value(), "application/json");
  // The third query carries only the fifth hash, which is left over after two runs of two.
  EXPECT_EQ(fake().body(queries[2]), R"({"hashes":[")" + digest::hex_lower(hashes[4]) + R"("]})");

  // Hashes the service cannot mean, and answers that do not decode.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"missing":["abc"]})", "Client error: bad hash from server: Odd number of digits"},
      {R"({"missing":[")" + std::string(63, 'a') + "z\"]}",
       "Client error: bad hash from server: Invalid character 'z' at position 63"},
      {R"({"gone":[]})", "Client error: bad response body: error decoding response body"},
  };
  for (const auto& c : cases) {
    // Each canned answer serves the next POST, so every case gets its own reply.
    answer(200, c.body, "POST");
    EXPECT_EQ(outcome(block_on(session.query_missing(hashes))), c.error);
  }
  // open_ingest_session must report a decode error for this answer rather than return a session.
  answer(200, R"({"session_id":"s","cdc_min_bytes":1,"cdc_avg_bytes":2,"cdc_max_bytes":3,"max_hashes_per_query":4})",
         "POST");
  EXPECT_EQ(outcome(block_on(open_ingest_session(client, std::string(kProject), "repo", credential, waits))),
            "Client error: bad response body: error decoding response body");
}

TEST_F(IngestTest, RetriesFollowTheScheduleAndStopOnOtherStatuses) {
  IngestSession session = open();
  // Clears the waits recorded while opening, so only this query's retries are counted.
  sleeps->take();
  answer(503, "busy", "POST");
  answer(503, "busy", "POST");
  answer(429, "slow down", "POST");
  EXPECT_TRUE(block_on(session.query_missing({})));
  // Each retry waits four times as long as the one before: 250, then 1000, then 4000 ms. The third
  // retry succeeds.
  EXPECT_EQ(sleeps->take(), (std::vector<long>{250, 1000, 4000}));

  // Four 503 answers use up three retries. The fourth answer is then returned as the error.
  for (int i = 0; i < 4; ++i) answer(503, "still busy", "POST");
  EXPECT_EQ(outcome(block_on(session.query_missing({}))), "Server error: 503 Service Unavailable - still busy");
  EXPECT_EQ(sleeps->take().size(), 3u);

  answer(404, "gone", "POST");
  // A 404 is returned at once, with no wait and no retry.
  EXPECT_EQ(outcome(block_on(session.query_missing({}))), "Server error: 404 Not Found - gone");
  EXPECT_TRUE(sleeps->take().empty());

  // Ids that would address another resource never reach the wire.
  IngestSession dotted = session;
  dotted.session_id = "..";
  // The query fails without a request being sent for the ".." id.
  EXPECT_FALSE(block_on(dotted.query_missing({})));
}

TEST_F(IngestTest, FilesUploadedWholeAreReassembledAsTheirGitBlobs) {
  cvt_test::TempDir dir;
  // The content is 55 bytes, which cut into pieces of 10 gives six chunks: five of 10 bytes and
  // one of 5.
  const std::string content = "line one\nline two\nline three, and the rest of the file\n";
  dir.write("f.txt", content);
  auto sources = std::make_shared<const std::vector<ChunkedSource>>(std::vector{
      make_source("f.txt", source::Path{dir.file("f.txt")}, content, 10),
      make_source("empty", source::Bytes{}, "", 10)});
  IngestSession session = open();
  const std::string token = file_token(3, (*sources)[0].chunks[0].hash);

  // A limit of 100 with frames of 46 bytes: three frames per body.
  auto counts = block_on(upload_file_chunks(session, sources, 0, token, 100));
  ASSERT_TRUE(counts) << outcome(counts);
  EXPECT_EQ(*counts, (UploadCounts{6, content.size()}));
  auto puts = requests_to("/chunks");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(fake().query(puts[0]), "file=" + token + "&file_total=55&file_offset=0");
  // The second body starts at byte 30 because the first carried three 10-byte chunks.
  EXPECT_EQ(fake().query(puts[1]), "file=" + token + "&file_total=55&file_offset=30");
  EXPECT_EQ(fake().body(puts[0]).size(), 3 * 46u);
  // Chunk bodies are sent without a Content-Type header.
  EXPECT_FALSE(fake().header("Content-Type", puts[0]));

  // The fake reassembles the file from the chunk bodies, and its blob oid must match both git's
  // own hash and the one make_source computed.
  auto git = cvt_test::run_process({"git", "hash-object", dir.file("f.txt")});
  ASSERT_EQ(git.exit_code, 0);
  EXPECT_EQ(stored("tokens", token), git.out.substr(0, 40));
  EXPECT_EQ((*sources)[0].blob_oid, git.out.substr(0, 40));

  // The empty source has no chunks, so the upload returns zero counts.
  EXPECT_EQ(*block_on(upload_file_chunks(session, sources, 1, "f1-00", 100)), UploadCounts{});
  EXPECT_EQ(requests_to("/chunks").size(), 2u) << "a file without chunks sends nothing";

  // A file shortened since it was chunked.
  dir.write("f.txt", "short");
  // The source still lists six chunks of 55 bytes, so reading the first 10 bytes from a 5-byte
  // file fails.
  EXPECT_EQ(outcome(block_on(upload_file_chunks(session, sources, 0, token, 100))), "failed to fill whole buffer");
}

TEST_F(IngestTest, MissingChunksTravelOnceInBodiesCutAtTheLimit) {
  // The five-byte pieces are aaaaa, bbbbb, aaaaa, ccccc, bbbbb and ddddd, of which four are
  // distinct, so four chunks are missing.
  auto sources = std::make_shared<const std::vector<ChunkedSource>>(std::vector{
      inline_source("a", "aaaaabbbbbaaaaaccccc", 5),  // "aaaaa" twice
      inline_source("b", "bbbbbddddd", 5)});
  IngestSession session = open();
  auto missing = block_on(session.find_missing(hashes_of(*sources), 1000)).value();
  ASSERT_EQ(missing.size(), 4u);
  UploadCounts uploaded;
  std::vector<progress::Uploaded> events;
  ProgressCallback progress = std::make_shared<std::function<void(const IngestProgress&)>>(
      [&](const IngestProgress& e) { events.push_back(std::get<progress::Uploaded>(e)); });
  // The missing list is consumed as chunks are sent, and uploaded and progress are updated for
  // each body.
  ASSERT_TRUE(block_on(upload_missing_chunk_bodies(session, sources, {missing, uploaded, progress, 80})));
  EXPECT_TRUE(missing.empty());
  // Four distinct chunks of 5 bytes each, so the repeated ones are not sent twice.
  EXPECT_EQ(uploaded, (UploadCounts{4, 20}));
  auto bodies = requests_to("/chunks");
  // Each body closes once it passes the limit, so each carries two of the four chunks.
  ASSERT_EQ(bodies.size(), 2u) << "two frames of 41 bytes pass a limit of 80";
  // Chunk bodies for missing chunks carry no file parameters in the query.
  EXPECT_EQ(fake().query(bodies[0]), "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].chunks, 2u);
  // Progress counts are running totals, not per-body counts.
  EXPECT_EQ(events[1].chunks, 4u);
  EXPECT_TRUE(block_on(session.find_missing(hashes_of(*sources), 1000))->empty());
}

TEST_F(IngestTest, StagedPacksGoToThePresignedUrlWithoutCredentials) {
  std::string big;
  // Builds a long text of numbers that the 1000-byte pieces split into many chunks.
  for (int i = 0; i < 3000; ++i) big += std::to_string(i * 7919 % 10007);
  auto sources = std::make_shared<const std::vector<ChunkedSource>>(
      std::vector{inline_source("big", big, 1000), inline_source("small", "tiny", 1000)});
  IngestSession session = open();
  auto missing = block_on(session.find_missing(hashes_of(*sources), 1000)).value();
  const std::size_t chunks = missing.size();
  UploadCounts uploaded;
  // A pack limit of 1500 bytes is smaller than the content, so more than one staged pack is
  // needed.
  auto staged = block_on(upload_missing_staged_packs(session, sources, {missing, uploaded, nullptr, 1500}));
  ASSERT_TRUE(staged) << outcome(staged);
  EXPECT_TRUE(*staged);
  EXPECT_EQ(uploaded.chunks, chunks);
  // The byte count covers the big text plus the four bytes of "tiny".
  EXPECT_EQ(uploaded.bytes, big.size() + 4);

  auto slots = requests_to("/staging");
  // A presigned PUT is recognised by its signed query or by its presigned-packs path.
  auto puts = requests_to("?sig=fake");
  for (int i = 0, n = fake().request_count(); i < n; ++i)
    if (fake().path(i).starts_with("/presigned-packs/")) puts.push_back(i);
  auto manifests = requests_to("/staged");
  EXPECT_GE(slots.size(), 2u) << "a pack past the limit closes and the next asks for a new slot";
  // Each slot gets exactly one PUT and one manifest.
  EXPECT_EQ(puts.size(), slots.size());
  EXPECT_EQ(manifests.size(), slots.size());
  for (int p : puts) {
    // PUTs to the presigned url carry no credentials, trace header or content type.
    EXPECT_FALSE(fake().header("Authorization", p));
    EXPECT_FALSE(fake().header("traceparent", p));
    EXPECT_FALSE(fake().header("Content-Type", p));
  }
  EXPECT_EQ(fake().header("Content-Type", manifests[0]).value(), "application/json");
  EXPECT_TRUE(block_on(session.find_missing(hashes_of(*sources), 1000))->empty())
      << "the service holds every chunk it decompressed from the packs";
}

TEST_F(IngestTest, StagingRefusalsAndPackFailures) {
  auto sources = std::make_shared<const std::vector<ChunkedSource>>(std::vector{inline_source("a", "abcdef", 3)});
  IngestSession session = open();
  // Each case asks for the missing list again, since a failed attempt may already have taken
  // entries from it.
  auto fresh = [&] { return block_on(session.find_missing(hashes_of(*sources), 1000)).value(); };
  UploadCounts uploaded;

  for (int status : {404, 405}) {
    auto missing = fresh();
    answer(status, "no staging", "POST");
    auto staged = block_on(upload_missing_staged_packs(session, sources, {missing, uploaded, nullptr, 1000}));
    // A 404 or 405 for the slot request is not an error. It returns false so the caller falls back
    // to chunk bodies.
    ASSERT_TRUE(staged);
    EXPECT_FALSE(*staged);
    EXPECT_EQ(missing.size(), 2u) << "nothing was taken: chunk bodies carry them instead";
  }
  struct Case {
    std::string slot_status;
    std::string slot_body;
    std::string put_status;
    std::string error;
  } cases[] = {
      {"400", "broken", "", "Server error: 400 Bad Request - broken"},
      {"200", R"({"pack_id":"p","url":null})", "", "Client error: staged upload requires a presigned url"},
      {"200", R"({"pack_id":"p"})", "", "Client error: staged upload requires a presigned url"},
      {"200", R"({"pack_id":"p","url":"file:///etc/passwd"})", "", "Client error: staged upload url must be http or https"},
      {"200", R"({"url":"http://x"})", "", "Client error: bad response body: error decoding response body"},
      {"", "", "403", "Server error: 403 Forbidden - staged pack PUT: denied"},
  };
  for (const auto& c : cases) {
    auto missing = fresh();
    // Clears recorded waits so each case starts from an empty log.
    sleeps->take();
    if (!c.slot_status.empty()) answer(std::stoi(c.slot_status), c.slot_body, "POST");
    if (!c.put_status.empty()) answer(std::stoi(c.put_status), "denied", "PUT");
    auto staged = block_on(upload_missing_staged_packs(session, sources, {missing, uploaded, nullptr, 1000}));
    EXPECT_EQ(outcome(staged), c.error);
  }
  // A presigned upload that keeps failing is retried, then given up.
  auto missing = fresh();
  sleeps->take();
  // Four 503 answers to the PUT use up three retries, and the fourth answer is returned as the
  // error.
  fake().script(R"({"status":503,"body":"later","method":"PUT","repeat":4})");
  EXPECT_EQ(outcome(block_on(upload_missing_staged_packs(session, sources, {missing, uploaded, nullptr, 1000}))),
            "Server error: 503 Service Unavailable - staged pack PUT: later");
  EXPECT_EQ(sleeps->take().size(), 3u);
}

TEST_F(IngestTest, SmallFileBatchesAndTheirChecks) {
  // Small files are sent in batches of at most two, so the three sources take two requests.
  settings(R"({"small_file_max_bytes":1000,"max_batch_files":2})");
  cvt_test::TempDir dir;
  dir.write("one", "first file\n");
  auto sources = std::make_shared<const std::vector<ChunkedSource>>(std::vector{
      make_source("one", source::Path{dir.file("one")}, "first file\n", 4),
      inline_source("two", "second", 100), inline_source("three", "third!", 100)});
  IngestSession session = open();
  ASSERT_TRUE(session_wire.batching());
  std::vector<BatchFile> files;
  // Each file's token comes from its index and its first chunk's hash.
  for (std::size_t i = 0; i < sources->size(); ++i) files.push_back({i, file_token(i, (*sources)[i].chunks[0].hash)});

  std::vector<UploadCounts> done;
  auto r = block_on(upload_file_batches(session, sources, files, session_wire.max_batch_files,
                                        [&](const UploadCounts& c) { done.push_back(c); }));
  ASSERT_TRUE(r) << outcome(r);
  auto puts = requests_to("/files");
  ASSERT_EQ(puts.size(), 2u) << "at most two files per batch";
  EXPECT_EQ(done.size(), 2u);
  auto git = cvt_test::run_process({"git", "hash-object", dir.file("one")});
  EXPECT_EQ(stored("tokens", files[0].token), git.out.substr(0, 40));
  // Batch bodies are also sent without a Content-Type header.
  EXPECT_FALSE(fake().header("Content-Type", puts[0]));

  struct Case {
    std::string setting;
    std::string error;
  } cases[] = {
      {R"({"batch_drop_token":[")" + files[1].token + R"("]})",
       "Client error: batch upload response is missing token " + files[1].token},
      {R"({"batch_drop_token":[],"batch_wrong_oid":[")" + files[0].token + R"("]})",
       "Client error: server hashed " + files[0].token + " to " + std::string(40, '0') +
           " but the client computed " + (*sources)[0].blob_oid + "; was the file modified mid-push?"},
  };
  // Every case sends files[0] and files[1] as one batch and expects the fault's error text.
  for (const auto& c : cases) {
    settings(c.setting);
    EXPECT_EQ(outcome(block_on(upload_file_batch(session, sources, {files[0], files[1]}))), c.error);
  }
  // Clears the wrong-oid fault before the service reply is canned by hand.
  settings(R"({"batch_wrong_oid":[]})");
  // Blob ids are compared as exact text: letter case counts.
  answer(200, R"({"files":[{"token":")" + files[1].token + R"(","oid":")" + [&] {
           std::string upper = (*sources)[1].blob_oid;
           for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           return upper;
         }() + R"("},{"token":"unknown","oid":"x"}]})",
         "PUT");
  // The upper-cased oid is refused as a mismatch, even though the hex digits are the same.
  EXPECT_TRUE(outcome(block_on(upload_file_batch(session, sources, {files[1]}))).starts_with("Client error: server hashed"));
  answer(400, "bad entry", "PUT");
  EXPECT_EQ(outcome(block_on(upload_file_batch(session, sources, {files[1]}))),
            "Server error: 400 Bad Request - bad entry");
}

TEST_F(IngestTest, CommitJobsArePolledAndLongPolled) {
  IngestSession session = open();
  // A commit of one inline file, made by hand, leaves a job to follow.
  auto sources = std::make_shared<const std::vector<ChunkedSource>>(std::vector{inline_source("a", "hello", 5)});
  auto missing = block_on(session.find_missing(hashes_of(*sources), 1000)).value();
  UploadCounts uploaded;
  ASSERT_TRUE(block_on(upload_missing_chunk_bodies(session, sources, {missing, uploaded, nullptr, 1000})));
  // Builds the commit request by hand, naming the session and the single chunk that was just
  // uploaded.
  auto prepared = session.request(Method::Post, "commits").value();
  prepared.builder.json_body(R"({"branch":"main","message":"m","session_id":")" + session.session_id +
                             R"(","files":[{"path":"a","chunks":[{"hash":")" +
                             digest::hex_lower((*sources)[0].chunks[0].hash) + R"(","size":5}]}]})");
  auto accepted = block_on(client.send_once(std::move(prepared.builder))).value();
  // The service accepts the commit with 202 and returns a job status holding a job id and a
  // generation.
  ASSERT_EQ(accepted.status(), 202);
  auto queued = json::decode_sdk<CommitJobStatus>(block_on(accepted.bytes()).value()).value();

  auto read = [&](std::optional<std::uint64_t> g) {
    return block_on(get_commit_job(client, credential, std::string(kProject), "repo", queued.job_id, g));
  };
  // Passing the queued generation turns the read into a long poll, which sends wait_generation and
  // timeout_ms. The fake answers with the next generation, 2, still running.
  auto running = read(queued.generation);
  ASSERT_TRUE(running) << outcome(running);
  EXPECT_EQ(fake().query(), "wait_generation=1&timeout_ms=25000");
  EXPECT_EQ(running->state, "running");
  EXPECT_EQ(running->generation, 2u);
  // Without a generation the query is empty and the job is read as it stands, by now committed.
  auto done = read(std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_EQ(fake().query(), "");
  EXPECT_TRUE(done->committed());
  EXPECT_EQ(done->ref_name, "refs/heads/main");
  auto git = cvt_test::run_process({"git", "hash-object", "--stdin"}, "hello");
  // The committed tree entry "a" must be the git blob of "hello".
  EXPECT_EQ(stored("tree", "a"), git.out.substr(0, 40));

  EXPECT_EQ(outcome(block_on(get_commit_job(client, credential, std::string(kProject), "repo", "nope", std::nullopt))),
            "Server error: 404 Not Found - no job nope");
  // A job status carrying this read_back member must fail to decode.
  answer(200, R"({"job_id":"j","state":"running","read_back":{"done":1}})", "GET");
  EXPECT_EQ(outcome(read(std::nullopt)), "Client error: bad response body: error decoding response body");
  answer(200, "{}", "GET");
  ASSERT_FALSE(block_on(get_commit_job(client, credential, std::string(kProject), "repo", "a/b c", std::nullopt)));
  // The job id is percent-encoded into a single path segment, so "/" and " " become %2F and %20.
  EXPECT_EQ(fake().path(), "/project/fake-project/repos/repo/commits/jobs/a%2Fb%20c");
  // An id of "." is refused before any path is built.
  EXPECT_EQ(commit_job_suffix(".", std::nullopt).ok(), false);
}

}  // namespace
}  // namespace corvinthal::artifact_storage::testing
