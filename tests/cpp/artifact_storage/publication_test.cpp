// Native publications against the fake storage service, whose part sink
// recomputes every checksum: what goes over the wire on both roads, parts
// that land byte-exact, retries of parts and of the final request, and the
// refusals that stop a publication before it sends anything.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>


#include "artifact_storage/storage_fixture.hpp"
#include "sdk/artifact_storage/publication.hpp"
#include "sdk/artifact_storage/upload_leases.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "support/object_sink.hpp"
#include "support/process.hpp"
#include "support/processes.hpp"
#include "support/stores.hpp"

namespace corvinthal::artifact_storage::testing {
namespace {

constexpr std::string_view kProject = "fake-project";
constexpr std::size_t kPart = kNativePartSize;

std::string sha(std::string_view bytes) { return digest::hex_lower(digest::Sha256::of(bytes)); }

// One member of a JSON text, as compact JSON text.
std::string member(const std::string& text, std::string_view key) {
  auto v = json::parse(text).value();
  const json::Value* m = v.find(key);
  return m ? json::write(*m) : "absent";
}
std::string json_text(std::string_view s) { return json::write(json::Value(s)); }

class PublicationTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    seed(R"({"project":"fake-project","name":"fs","kind":"filesystem"})");
  }

  NativePublication publication(NativePublicationSources sources, std::string operation_id = "op-1") {
    auto credential = block_on(client.repo_credential(std::string(kProject), "fs")).value();
    return NativePublication{std::string(kProject), "fs", std::move(credential), std::move(sources), "msg",
                             std::move(operation_id)};
  }
  SdkResult<NativeDirectPublishResponse> publish(NativePublicationSources sources, std::string op = "op-1") {
    return block_on(client.publish_filesystem_changes(publication(std::move(sources), std::move(op))));
  }
  static void settings(const std::string& json) {
    auto r = cvt_test::plain_request("POST", fake().url() + "/__fake__/storage/publication", json);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static std::string stored(const std::string& path) {
    return cvt_test::plain_request("GET", fake().url() + "/__fake__/storage/files/fake-project/fs?path=" + path).body;
  }
  static std::string state(std::string_view key) {
    return member(cvt_test::plain_request("GET", fake().url() + "/__fake__/storage/publication/fake-project/fs").body, key);
  }
  // Indexes of the recorded requests whose method and path match.
  static std::vector<int> requests(std::string_view method, std::string_view path_part) {
    std::vector<int> out;
    const int n = fake().request_count();
    for (int i = 0; i < n; ++i)
      if (fake().method(i) == method && fake().path(i).find(path_part) != std::string::npos) out.push_back(i);
    return out;
  }
};

NativePublicationSources deletions(int n) {
  NativePublicationSources s;
  // g++ 12 false positive (GCC bug 105329): -Wrestrict in char_traits::copy for a short literal into a string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (int i = 0; i < n; ++i) s.deletes.push_back("d" + std::to_string(i));
#pragma GCC diagnostic pop
  return s;
}

TEST_F(PublicationTest, MetadataOnlyGoesToMutationsInOneRequest) {
  NativePublicationSources first;  // deleting needs a version to delete from
  first.writes.push_back({"a.txt", SharedBytes::of("A")});
  first.writes.push_back({"b", SharedBytes::of("B")});
  ASSERT_TRUE(publish(std::move(first), "op-0"));
  const int before = fake().request_count();

  NativePublicationSources s;
  s.deletes.push_back("a.txt");
  s.moves.push_back({"b", "c"});
  auto done = publish(std::move(s));
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_EQ(fake().request_count(), before + 1);  // no head, no lease
  EXPECT_EQ(fake().path(), "/project/fake-project/repos/fs/fs/mutations");
  EXPECT_EQ(fake().body(),
            R"({"operation_id":"op-1","message":"msg","mutations":[{"type":"delete","path":"a.txt"},)"
            R"({"type":"move","from":"b","to":"c"}]})");
  EXPECT_EQ(fake().header("Content-Type").value(), "application/json");
  EXPECT_TRUE(done->previous_version_id.has_value());
  EXPECT_EQ(state("files"), R"({"c":1})");
}

TEST_F(PublicationTest, RefusalsBeforeAnythingIsSent) {
  NativePublicationSources bad_move;
  bad_move.writes.push_back({"ok", SharedBytes::of("x")});
  bad_move.moves.push_back({"a", "a//b"});
  struct Case {
    NativePublicationSources sources;
    std::string expected;
  } cases[] = {
      {deletions(129), "Client error: metadata-only publication contains 129 mutations; the low-latency limit is 128"},
      {NativePublicationSources{}, "Client error: nothing to publish: no writes, deletions, moves, or copies given"},
      {std::move(bad_move), "Client error: invalid native filesystem path \"a//b\""},
  };
  for (Case& c : cases) {
    NativePublication pub = publication(std::move(c.sources));  // takes the credential first
    const int before = fake().request_count();
    EXPECT_EQ(outcome(block_on(client.publish_filesystem_changes(std::move(pub)))), c.expected);
    EXPECT_EQ(fake().request_count(), before);
  }
  // 128 is the limit, not past it; the empty file system refuses deletions.
  EXPECT_EQ(outcome(publish(deletions(128))), "Server error: 409 Conflict - cannot delete from an empty filesystem");
}

TEST_F(PublicationTest, MultiPartContentLandsByteExactWithVerifiedChecksums) {
  cvt_test::TempDir dir;
  std::string big(kPart + 4097, '\0');
  for (std::size_t i = 0; i < big.size(); i += 511) big[i] = static_cast<char>(i * 31);
  dir.write("small.txt", "from disk");
  NativePublicationSources s;
  s.writes.push_back({"big.bin", SharedBytes::of(big)});
  s.writes.push_back({"copy.bin", SharedBytes::of(big)});  // the same parts, sent once
  s.writes.push_back({"empty", SharedBytes::of("")});
  s.file_writes.push_back({"dir/small.txt", dir.file("small.txt")});
  s.deletes.push_back("gone");  // rides in the publish, not in mutations
  NativePublicationSources seed_file;
  seed_file.writes.push_back({"gone", SharedBytes::of("old")});
  ASSERT_TRUE(publish(std::move(seed_file), "op-0"));
  const std::size_t seeded_puts = requests("PUT", "/object-sink/").size();

  auto done = publish(std::move(s));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(stored("big.bin"), big);
  EXPECT_EQ(stored("copy.bin"), big);
  EXPECT_EQ(stored("empty"), "");
  EXPECT_EQ(stored("dir/small.txt"), "from disk");

  // Three distinct parts went to the sink, each once, with its length and
  // checksum, and without the storage credential or trace context.
  const auto puts = requests("PUT", "/object-sink/");
  ASSERT_EQ(puts.size(), seeded_puts + 3u);
  for (int i : std::vector<int>(puts.begin() + seeded_puts, puts.end())) {
    EXPECT_TRUE(fake().header("x-amz-checksum-sha256", i).has_value());
    EXPECT_FALSE(fake().header("Authorization", i).has_value());
    EXPECT_FALSE(fake().header("traceparent", i).has_value());
    EXPECT_EQ(fake().header("Content-Length", i).value(), std::to_string(fake().body(i).size()));
  }
  const auto publishes = requests("POST", "/fs/publish");
  ASSERT_EQ(publishes.size(), 2u);
  const std::string body = fake().body(publishes[1]);
  EXPECT_EQ(member(body, "operation_id"), json_text("op-1"));
  EXPECT_EQ(member(body, "expected_version_id"), json_text(done->previous_version_id.value()));
  EXPECT_EQ(member(body, "retain_as_snapshot"), "false");
  EXPECT_EQ(json::parse(member(body, "uploads")).value().as_array().size(), 3u);
  EXPECT_EQ(json::parse(member(body, "mutations")).value().as_array().size(), 5u);
  // Keys in the declared order, mutations in the order of the changes.
  auto has = [&](const std::string& part) { return body.find(part) != std::string::npos; };
  EXPECT_TRUE(has(R"("mutations":[{"type":"put","path":"big.bin","blobs":[{"blob_id":")" + sha(big.substr(0, kPart)) +
                                      R"(","logical_len":67108864},{"blob_id":")" + sha(big.substr(kPart)) +
                                      R"(","logical_len":4097}]})")) << body;
  EXPECT_TRUE(has(R"({"type":"put","path":"empty","blobs":[{"blob_id":")" + sha("") + R"(","logical_len":0}]})"));
  EXPECT_TRUE(has(R"(},{"type":"delete","path":"gone"}],"retain_as_snapshot":false})"));
  // The first publication had no version to expect.
  EXPECT_EQ(member(fake().body(publishes[0]), "expected_version_id"), "null");
}

// A sink outside the fake (nginx, as the publication benchmark has it)
// proves nothing by its answer: publish takes a part only once the stored
// file has the blob's size and SHA-256.
TEST_F(PublicationTest, PartsInAnOutsideSinkAreCheckedAtPublish) {
  auto sink = cvt_test::ObjectSink::start();
  if (!sink) GTEST_SKIP() << "nginx is not installed";
  settings(sink->fake_settings());
  std::string big(kPart + 1, '\0');
  for (std::size_t i = 0; i < big.size(); i += 509) big[i] = static_cast<char>(i * 7);
  NativePublicationSources two_parts;
  two_parts.writes.push_back({"big.bin", SharedBytes::of(big)});
  auto done = publish(std::move(two_parts), "op-sink");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(stored("big.bin"), big);

  // A sink that answers 200 and keeps nothing, beside a directory that
  // holds what each case puts there.
  cvt_test::TempDir dir;
  settings(R"({"sink":")" + fake().url() + R"(","sink_dir":")" + dir.path() + R"("})");
  fake().script(R"({"status":200,"method":"PUT","path_pattern":"/object-sink/.*","repeat":-1})");
  const std::string data = "twelve bytes";
  const struct {
    std::optional<std::string> file;
    std::string refusal;
  } cases[] = {
      {std::nullopt, "never arrived"},
      {"short", "holds 5 bytes, not 12"},
      {"twelve BYTES", "does not match its blob id"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    if (c.file) dir.write(sha(data), *c.file);
    NativePublicationSources s;
    s.writes.push_back({"f", SharedBytes::of(data)});
    EXPECT_EQ(outcome(publish(std::move(s), "op-" + std::to_string(n++))),
              "Server error: 409 Conflict - upload " + sha(data) + " " + c.refusal);
  }
}

TEST_F(PublicationTest, PartRetriesAndPresentBlobs) {
  const std::string data = "part that fails twice";
  answer(503, "busy", "PUT", "/object-sink/" + sha(data));
  answer(503, "busy", "PUT", "/object-sink/" + sha(data));
  settings(R"({"present":[")" + sha("already") + R"("]})");
  NativePublicationSources s;
  s.writes.push_back({"f", SharedBytes::of(data)});
  s.writes.push_back({"g", SharedBytes::of("already")});
  auto done = publish(std::move(s));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(sleeps->take(), (std::vector<long>{50, 100}));
  EXPECT_EQ(requests("PUT", "/object-sink/").size(), 3u);  // the present blob is never sent
  EXPECT_EQ(stored("f"), data);
}

// A file's second part is streamed from its offset in several reads, and
// sent again from its first byte after a 503 that may cut its body short.
TEST_F(PublicationTest, FilePartsStreamFromTheirOffsetAndAgainOnRetry) {
  cvt_test::TempDir dir;
  std::string content(kPart + (5u << 19), '\0');  // a second part of 2.5 MiB
  for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>(i * 13);
  dir.write("f.bin", content);
  const std::string second = content.substr(kPart);
  answer(503, "busy", "PUT", "/object-sink/" + sha(second));
  NativePublicationSources s;
  s.file_writes.push_back({"f.bin", dir.file("f.bin")});
  auto done = publish(std::move(s));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(stored("f.bin"), content);
  const auto puts = requests("PUT", "/object-sink/" + sha(second));
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(fake().header("Content-Length", puts[1]).value(), std::to_string(second.size()));
  EXPECT_EQ(sleeps->take(), std::vector<long>{50});
}

TEST_F(PublicationTest, LeaseFallbackAndTargetBatches) {
  settings(R"({"inline_targets":false,"max_targets_per_request":2})");
  answer(404, "blobs not accepted here", "POST", "/project/fake-project/repos/fs/fs/upload-leases");
  NativePublicationSources s;
  for (int i = 0; i < 5; ++i) s.writes.push_back({"f" + std::to_string(i), SharedBytes::of(std::to_string(i))});
  auto done = publish(std::move(s));
  ASSERT_TRUE(done) << done.error().display();
  const auto leases = requests("POST", "/fs/upload-leases");
  ASSERT_EQ(leases.size(), 5u);  // two leases, then 2 + 2 + 1 blobs
  EXPECT_EQ(json::parse(member(fake().body(leases[0]), "blobs")).value().as_array().size(), 5u);
  EXPECT_EQ(fake().body(leases[1]), "{}");
  std::size_t asked = 0;
  for (std::size_t k = 2; k < leases.size(); ++k) {
    EXPECT_NE(fake().path(leases[k]).find("/targets"), std::string::npos);
    asked += json::parse(member(fake().body(leases[k]), "blobs")).value().as_array().size();
  }
  EXPECT_EQ(asked, 5u);
}

TEST_F(PublicationTest, ServiceFailuresEndThePublication) {
  NativePublicationSources one;
  one.writes.push_back({"f", SharedBytes::of("x")});
  settings(R"({"transport":"multipart_put"})");
  // (each publication below takes its own copy of the sources)
  EXPECT_EQ(outcome(publish(one)),
            "Client error: server returned unsupported direct upload transport \"multipart_put\" with checksum \"sha256\"");
  EXPECT_TRUE(requests("PUT", "/object-sink/").empty());

  settings(R"({"transport":"checksum_presigned_put"})");
  answer(404, "no file system", "GET", "/project/fake-project/repos/fs/fs/head");
  EXPECT_EQ(outcome(publish(one)), "Server error: 404 Not Found - no file system");
  EXPECT_TRUE(requests("POST", "/fs/publish").empty());
}

TEST_F(PublicationTest, FinalRequestKeepsItsOperationIdAndLandsOnce) {
  NativePublicationSources s;
  s.writes.push_back({"f", SharedBytes::of("content")});
  // The first answer is lost after the service applied it; the retry sends
  // the same operation id and gets the first answer back.
  settings(R"({"lose_answers":1})");
  auto done = publish(s, "k1");
  ASSERT_TRUE(done) << done.error().display();
  auto publishes = requests("POST", "/fs/publish");
  ASSERT_EQ(publishes.size(), 2u);
  for (int i : publishes) EXPECT_EQ(member(fake().body(i), "operation_id"), json_text("k1"));
  EXPECT_EQ(state("applied"), R"(["k1"])");

  // A 503 answer is tried again with the same body.
  answer(503, "", "POST", "/project/fake-project/repos/fs/fs/mutations");
  NativePublicationSources move;
  move.moves.push_back({"f", "g"});
  ASSERT_TRUE(publish(std::move(move), "k2"));
  auto mutations = requests("POST", "/fs/mutations");
  ASSERT_EQ(mutations.size(), 2u);
  EXPECT_EQ(fake().body(mutations[0]), fake().body(mutations[1]));
  EXPECT_EQ(state("applied"), R"(["k1","k2"])");
}

TEST_F(PublicationTest, PushBodiesWriteTheAnswerAndMakeOperationIds) {
  auto made = block_on(push_filesystem_files_body(client, std::string(kProject), "fs",
                                                  {{"a", SharedBytes::of("1")}}, {}, {}, {}, "m", std::nullopt));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->rfind(R"({"previous_version_id":null,"version_id":")", 0), 0u) << *made;
  const std::string id = member(fake().body(requests("POST", "/fs/publish").back()), "operation_id");
  EXPECT_EQ(id.size(), 2u + 4u + 36u) << id;
  EXPECT_EQ(id.substr(0, 5), "\"sdk-");

  cvt_test::TempDir dir;
  dir.write("p.txt", "from a path");
  auto from_path = block_on(push_filesystem_paths_body(client, std::string(kProject), "fs",
                                                       {{"p.txt", dir.file("p.txt")}}, "m", "k9"));
  ASSERT_TRUE(from_path) << from_path.error().display();
  EXPECT_EQ(stored("p.txt"), "from a path");
  EXPECT_EQ(member(fake().body(requests("POST", "/fs/publish").back()), "operation_id"), json_text("k9"));
}

// Uploads on their own: every one runs to its end before the first failure
// is reported; a vanished source file fails without a request or a retry.
TEST_F(PublicationTest, UploadsRunToTheirEnd) {
  std::vector<DirectPartUpload> uploads;
  for (int i = 0; i < 20; ++i) {
    const std::string data = "part " + std::to_string(i);
    uploads.push_back({sha(data), fake().url() + "/object-sink/" + sha(data) + "?sig=s", "", data.size(),
                       SharedBytes::of(data)});
  }
  for (auto& u : uploads) u.checksum_sha256 = base64::encode(digest::decode_hex(u.blob_id).value());
  answer(403, "signature expired", "PUT", "/object-sink/" + uploads[3].blob_id);
  EXPECT_EQ(outcome(block_on(client.upload_direct_parts(uploads))), "Server error: 403 Forbidden - signature expired");
  EXPECT_EQ(requests("PUT", "/object-sink/").size(), 20u);

  const int before = fake().request_count();
  NativeFilePart gone{std::make_shared<const std::string>("/nonexistent/part"), 0, 5, 5};
  auto failed = block_on(client.upload_direct_part({sha("x"), fake().url() + "/object-sink/x", "c", 5, gone}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant(), SdkError::Variant::Io);
  EXPECT_EQ(fake().request_count(), before);
  EXPECT_TRUE(sleeps->take().empty());
}

// Connections waiting in a listener's backlog, accepted and closed.
int accept_all(int listener) {
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  int n = 0;
  for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0; ++n) ::close(fd);
  return n;
}

// Signed URLs have no time limit of their own: a part upload whose store
// takes no byte and sends none for the stall limit fails its attempt like
// a lost connection. One origin among healthy ones accepts and never reads (its
// large part stalls while it is sent, the others waiting for the answer),
// and one part's PUT is read whole and never answered. Every part runs its
// five attempts, the healthy ones land, the first stall is the error, and
// nothing is left open.
TEST_F(PublicationTest, UploadsThatMoveNoByteEndWithTheStall) {
  using namespace std::chrono_literals;
  cvt_test::LoopbackListener silent(64);
  const std::string silent_origin = "http://127.0.0.1:" + std::to_string(silent.port());
  std::vector<DirectPartUpload> uploads;
  for (int i = 0; i < 20; ++i) {
    const bool to_silent = i % 4 == 3;
    const std::string data = i == 3 ? std::string(4 << 20, 'x') : "part " + std::to_string(i);
    const std::string blob = sha(data);
    uploads.push_back({blob, (to_silent ? silent_origin : fake().url()) + "/object-sink/" + blob + "?X-Signature=s3cr3t",
                       base64::encode(digest::decode_hex(blob).value()), data.size(), SharedBytes::of(data)});
  }
  fake().script(R"({"method":"PUT","path":"/object-sink/)" + uploads[1].blob_id + R"(","delay_ms":600000,"repeat":5})");

  auto failed = block_on(client.with_part_stall_limit(1s).upload_direct_parts(uploads));
  ASSERT_FALSE(failed);
  const SdkError& e = failed.error();
  ASSERT_NE(e.http_error(), nullptr) << e.full_text();
  EXPECT_TRUE(e.http_error()->timeout);
  const std::regex stall("upload to (" + silent_origin + "|" + fake().url() +
                         ")/object-sink/[0-9a-f]{64} stalled: the store took no byte and sent none for 1s");
  EXPECT_TRUE(std::regex_match(e.display(), stall)) << e.full_text();
  EXPECT_EQ(e.full_text().find("s3cr3t"), std::string::npos) << e.full_text();

  EXPECT_EQ(requests("PUT", "/object-sink/").size(), 14u + 5u);
  EXPECT_EQ(accept_all(silent.fd()), 5 * 5);
  std::vector<long> waits = sleeps->take();
  std::sort(waits.begin(), waits.end());
  std::vector<long> expected;
  for (long w : {50, 100, 200, 400}) expected.insert(expected.end(), 6, w);
  EXPECT_EQ(waits, expected) << "four waits for each of the six stalled parts";
  for (int i = 0; i < 100 && cvt_test::open_connections_to(silent.port()) > 0; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cvt_test::open_connections_to(silent.port()), 0u);
}

// The stall limit judges what the store's TCP took and sent, not what curl
// handed the kernel or how fast our own side had the body ready. Each of
// these goes through on its first attempt, with a limit of 1 s: a part the
// store takes slowly over ten times the limit (curl hands the kernel all of
// it at once), an answer whose head comes a byte at a time over nine times
// the limit (curl counts no head byte), and a streamed body whose second
// piece comes twice the limit after its first.
TEST_F(PublicationTest, UploadsTheStoreKeepsTakingAreNeverCut) {
  using namespace std::chrono_literals;
  // 4 KiB: the window opens a few KiB at a time, a tenth of a second apart.
  cvt_test::PacedStore store(4 << 10);
  const ArtifactStorageClient limited = client.with_part_stall_limit(1s);
  std::vector<DirectPartUpload> uploads;
  for (const auto& [pace, data] : {std::pair<std::string, std::string>{"read-32768", std::string(320 << 10, 's')},
                                   {"head-160", "part with a slow answer"}}) {
    const std::string blob = sha(data);
    uploads.push_back({blob, store.url() + "/" + pace + "/object-sink/" + blob + "?X-Signature=s",
                       base64::encode(digest::decode_hex(blob).value()), data.size(), SharedBytes::of(data)});
  }
  auto done = block_on(limited.upload_direct_parts(uploads));
  ASSERT_TRUE(done) << done.error().full_text();

  auto sent = send_late_stream(limited, store.url() + "/object-sink/streamed", 2s);
  ASSERT_TRUE(sent) << sent.error().full_text();
  EXPECT_EQ(sent->status(), 200);

  EXPECT_TRUE(sleeps->take().empty()) << "no attempt was cut";
  const json::Value log = store.requests();
  ASSERT_EQ(log.as_array().size(), 3u) << json::write(log);
  for (const json::Value& r : log.as_array()) {
    EXPECT_EQ(json::write(*r.find("answered")), "true") << json::write(r);
    EXPECT_EQ(json::write(*r.find("read")), json::write(*r.find("length"))) << json::write(r);
  }
}

}  // namespace
}  // namespace corvinthal::artifact_storage::testing
