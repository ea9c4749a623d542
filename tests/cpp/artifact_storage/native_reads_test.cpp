// Native file reads against the fake storage service: files cut into real
// zstd parts with ids from b3sum and hashlib, served from signed blob URLs;
// faults come from scripted answers in front of the blobs, the plan and the
// file proxy.

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "artifact_storage/storage_fixture.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/encoding/digest.hpp"

namespace corvinthal::artifact_storage::testing {
namespace {

// The same prefix that every native read validation error displays with.
constexpr std::string_view kReadError = "Client error: invalid native filesystem read response: ";
// A 64-character snapshot id: "ABCDEF" followed by 58 zeros.
const std::string kSnap = "ABCDEF" + std::string(58, '0');

// Builds deterministic text of exactly n bytes from eight fragments picked by an mt19937 with the
// given seed, so the same n and seed always give the same content.
std::string text_content(std::size_t n, unsigned seed = 1) {
  static const char* words[] = {"native ", "read ", "plan ", "part ", "zstd ", "blob ", "\n", "0123456789 "};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) out += words[rng() % 8];
  out.resize(n);
  return out;
}

// Fixture whose repository "fs" is seeded as a filesystem repository. Tests call reset and then
// SetUp again to start a case over.
class NativeReadTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    seed(R"({"project":"fake-project","name":"fs","kind":"filesystem"})");
  }

  // Seeds `path` with `content`; `options` are further members of the
  // fake's file spec. {"parts", "content_id"} as the plan shows them.
  json::Value seed_file(const std::string& path, const std::string& content, const std::string& options = "",
                        const std::optional<std::string>& snapshot = std::nullopt) {
    // The path goes through json::write so that quotes and non-ASCII characters stay valid JSON.
    // The content travels as base64.
    std::string spec = R"({"project":"fake-project","name":"fs","path":)" + json::write(json::Value(path)) +
                       R"(,"content_b64":")" + base64::encode(content) + "\"";
    if (snapshot) spec += R"(,"snapshot":")" + *snapshot + "\"";
    if (!options.empty()) spec += "," + options;
    spec += "}";
    // Seeds through the fake's own endpoint rather than the client. A non-200 throws with the
    // fake's body, so a bad spec fails the test loudly.
    auto r = cvt_test::plain_request("POST", fake().url() + "/__fake__/storage/files", spec);
    if (r.status != 200) throw std::runtime_error("seeding " + path + ": " + r.body);
    // Returns the fake's answer. Tests read its "parts" (offset, stored_len, url) and its
    // "content_id".
    return json::parse(r.body).value();
  }

  SdkResult<std::string> read(const std::string& path, const std::string& version = "",
                              std::optional<ReadRange> range = std::nullopt) {
    return block_on(client.read_file("fake-project", "fs", path, version, range));
  }

  // Indices of the recorded requests whose path starts with `prefix`.
  std::vector<int> requests_to(std::string_view prefix) {
    // Scans every request recorded since the last reset, so the indices can be passed to
    // fake().path, query and header.
    std::vector<int> out;
    const int n = fake().request_count();
    for (int i = 0; i < n; ++i)
      if (fake().path(i).starts_with(prefix)) out.push_back(i);
    return out;
  }
  std::vector<int> blob_requests() { return requests_to("/blobs/"); }

  static const json::Value& part(const json::Value& seeded, std::size_t i) {
    return seeded.as_object().at("parts").as_array().at(i);
  }
  // The URL's path from "/blobs/" up to the query. Scripts match on this path, so they answer only
  // that part's blob.
  static std::string blob_path(const json::Value& seeded, std::size_t i) {
    const std::string& url = part(seeded, i).as_object().at("url").as_string();
    const auto start = url.find("/blobs/");
    return url.substr(start, url.find('?') - start);
  }
};

TEST_F(NativeReadTest, ReadsEveryKindOfPlanAndChecksEveryByte) {
  // page_size 2 lets each plan page describe at most two parts, so five parts take three pages (2,
  // 2, 1).
  storage_control("config", R"({"page_size":2})");  // three pages for five parts
  struct Case {
    const char* name;
    std::size_t size;
    std::string options;
    std::size_t blob_gets;
  } cases[] = {
      {"zstd parts, blake3 ids", 5 * 1000 + 17, R"("part_size":1000)", 6},
      {"raw parts, sha256 ids", 2500, R"("part_size":1000,"compression":"raw","hash_algorithm":"sha256")", 3},
      {"recipe root over blake3 parts", 3000, R"("part_size":1000,"hash_algorithm":"native-merkle-v1")", 3},
      {"parts without stored checksums", 1500, R"("part_size":1000,"checksums":false)", 2},
      {"one large part", 3 << 20, R"("part_size":4194304)", 1},
      {"inline", 300, R"("inline":true)", 0},
      {"inline sha256", 5, R"("inline":true,"hash_algorithm":"sha256")", 0},
      {"empty file", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    // reset clears the fake's repositories and configuration, so SetUp reseeds "fs" and the page
    // size is set again.
    SetUp();
    storage_control("config", R"({"page_size":2})");
    // blob_gets is the number of parts, from size over part_size rounded up. For example, 5017
    // bytes at 1000 gives 6 and 2500 gives 3. Inline and empty files fetch no blobs.
    const std::string content = text_content(c.size, static_cast<unsigned>(c.size));
    seed_file("dir/file.txt", content, c.options);
    auto got = read("dir/file.txt");
    ASSERT_TRUE(got) << got.error().display();
    // EXPECT_TRUE keeps a mismatch from printing megabytes of content.
    EXPECT_TRUE(*got == content);
    EXPECT_EQ(blob_requests().size(), c.blob_gets);
    EXPECT_EQ(requests_to("/project/fake-project/repos/fs/fs/files/").size(), 0u) << "no proxy read";
    // take returns and clears the recorded retry waits, and an empty list means no attempt was
    // retried.
    EXPECT_TRUE(sleeps->take().empty());
  }
  // The last plan was paged: each page asked after the bytes already described.
  fake().reset();
  SetUp();
  storage_control("config", R"({"page_size":2})");
  const std::string content = text_content(5000);
  const json::Value seeded = seed_file("f", content, R"("part_size":1000)");
  ASSERT_TRUE(read("f"));
  auto plans = requests_to("/project/fake-project/repos/fs/fs/read-plan/f");
  ASSERT_EQ(plans.size(), 3u);
  // Each cursor is the logical bytes described so far: two 1000-byte parts per page give 0, 2000
  // and 4000.
  EXPECT_EQ(fake().query(plans[0]), "after_offset=0&limit=4096");
  EXPECT_EQ(fake().query(plans[1]), "after_offset=2000&limit=4096");
  EXPECT_EQ(fake().query(plans[2]), "after_offset=4000&limit=4096");
  EXPECT_TRUE(fake().header("Authorization", plans[0]).value().starts_with("Basic "));
  // Blob requests carry their ranges and none of the storage credentials.
  auto blobs = blob_requests();
  ASSERT_EQ(blobs.size(), 5u);
  std::vector<std::string> ranges;
  for (int i : blobs) {
    // Parts are fetched concurrently in no fixed order, so both the sent and the planned ranges
    // are sorted before they are compared.
    ranges.push_back(fake().header("Range", i).value());
    EXPECT_FALSE(fake().header("Authorization", i)) << i;
    EXPECT_FALSE(fake().header("traceparent", i)) << i;
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::string> planned;
  for (const json::Value& p : seeded.as_object().at("parts").as_array()) {
    const auto offset = p.as_object().at("offset").as_u64();
    // The part's offset and stored length give an inclusive HTTP range. For example, offset 1000
    // with stored_len 300 is bytes=1000-1299.
    planned.push_back(fmt::format("bytes={}-{}", offset, offset + p.as_object().at("stored_len").as_u64() - 1));
  }
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(ranges, planned);
}

TEST_F(NativeReadTest, SnapshotsAndEncodedPaths) {
  const std::string path = "d x/naïve file.txt";
  const std::string content = text_content(2500);
  seed_file(path, content, R"("part_size":1000)", kSnap);
  auto got = read(path, kSnap);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == content);
  auto plans = requests_to("/project/fake-project/repos/fs/fs/read-plan/");
  ASSERT_EQ(plans.size(), 1u);
  // Each segment is percent-encoded as UTF-8 while '/' is kept, so a space becomes %20 and ï
  // becomes %C3%AF.
  EXPECT_EQ(fake().path(plans[0]), "/project/fake-project/repos/fs/fs/read-plan/d%20x/na%C3%AFve%20file.txt");
  EXPECT_EQ(fake().query(plans[0]), "snapshot=" + kSnap + "&after_offset=0&limit=4096");

  // Through the proxy (a part without URL) the snapshot rides in the query.
  fake().reset();
  SetUp();
  // The third part has no URL, so the whole file goes through the proxy and not one blob is
  // fetched, even for the signed parts.
  seed_file(path, content, R"("part_size":1000,"unsigned_parts":[2])", kSnap);
  got = read(path, kSnap);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == content);
  EXPECT_TRUE(blob_requests().empty());
  auto proxied = requests_to("/project/fake-project/repos/fs/fs/files/");
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(fake().path(proxied[0]), "/project/fake-project/repos/fs/fs/files/d%20x/na%C3%AFve%20file.txt");
  EXPECT_EQ(fake().query(proxied[0]), "snapshot=" + kSnap);
  // The proxy read asks for the whole file, so it sends no Range header.
  EXPECT_FALSE(fake().header("Range", proxied[0]));

  // The head sends no snapshot on either road.
  seed_file("h", content, R"("part_size":1000,"unsigned_parts":[0])");
  ASSERT_TRUE(read("h", "main"));
  EXPECT_EQ(fake().query(requests_to("/project/fake-project/repos/fs/fs/read-plan/h").back()),
            "after_offset=0&limit=4096");
  EXPECT_EQ(fake().query(requests_to("/project/fake-project/repos/fs/fs/files/h").back()), "");
}

TEST_F(NativeReadTest, RangesDownloadOnlyTheirWindow) {
  const std::string content = text_content(10000);
  seed_file("f", content, R"("part_size":1000)");
  struct Case {
    std::uint64_t offset, length;
    std::size_t blob_gets;
  } cases[] = {{2500, 1000, 2}, {0, 1, 1}, {9999, 50, 1}, {3000, 1000, 1}, {0, 10000, 10}};
  for (const Case& c : cases) {
    fake().reset();
    SetUp();
    seed_file("f", content, R"("part_size":1000)");
    auto got = read("f", "", ReadRange{c.offset, c.length});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == content.substr(c.offset, c.length)) << c.offset;
    EXPECT_EQ(blob_requests().size(), c.blob_gets) << c.offset;
  }
  // A range that begins at the end goes to the proxy with its Range header,
  // and the service's refusal is the answer.
  EXPECT_EQ(outcome(read("f", "", ReadRange{10000, 5})), "Server error: 416 Range Not Satisfiable - range not satisfiable");
  // The range end is inclusive: 10000 + 5 - 1 = 10004.
  EXPECT_EQ(fake().header("Range").value(), "bytes=10000-10004");
  EXPECT_EQ(fake().path(), "/project/fake-project/repos/fs/fs/files/f");

  // A zero length is refused before any request is made. At 593, ~0 + 2 cannot form an end.
  EXPECT_EQ(outcome(read("f", "", ReadRange{1, 0})), "Client error: filesystem read range length must be positive");
  EXPECT_EQ(outcome(read("f", "", ReadRange{~0ull, 2})), "Client error: filesystem read range overflow");
  // The last byte fits in 64 bits: past the end, through the proxy.
  EXPECT_EQ(outcome(read("f", "", ReadRange{~0ull, 1})), "Server error: 416 Range Not Satisfiable - range not satisfiable");
}

// A one-part file placed after other bytes of its blob, so that a 200 (the
// whole blob) is never the part.
TEST_F(NativeReadTest, UnavailablePartsFallBackToTheProxy) {
  const std::string content = text_content(3000);
  // A 4000-byte part size keeps the 3000-byte file in one part, which "blob_padding" moves away
  // from offset 0 of its blob.
  const std::string layout = R"("part_size":4000,"blob_padding":16)";
  json::Value parts;
  struct Case {
    const char* name;
    std::string scripts;  // answers for the blob, in order
    std::vector<long> waits;
    bool proxied;
  } cases[] = {
      {"503 then 206", R"({"status":503,"body":""})", {25}, false},
      {"429 then 206", R"({"status":429,"body":""})", {25}, false},
      {"three 503", R"({"status":503,"body":"","repeat":3})", {25, 50}, true},
      // curl itself tries a dropped reused connection once more, so drop them all.
      {"dropped every time", R"({"drop":true,"repeat":20})", {25, 50}, true},
      {"404 at once", R"({"status":404,"body":"gone"})", {}, true},
      {"200 for a part not at 0", R"({"status":200,"body":"x"})", {}, true},
      {"204", R"({"status":204,"body":""})", {}, true},
      {"body a byte short", R"({"status":206,"body":"x"})", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    SetUp();
    parts = seed_file("f", content, layout);
    std::string script = c.scripts;
    // Inserts method and path before the closing brace, so that the scripted answers apply only to
    // this part's blob.
    script.insert(script.size() - 1, R"(,"method":"GET","path":")" + blob_path(parts, 0) + "\"");
    fake().script(script);
    auto got = read("f");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == content);
    // Retried failures wait 25 and then 50 ms. After a third failure the read falls back without
    // another wait. 404, 200 off offset 0, 204 and a short 206 fall back at once with no waits.
    EXPECT_EQ(sleeps->take(), c.waits);
    EXPECT_EQ(requests_to("/project/fake-project/repos/fs/fs/files/").size(), c.proxied ? 1u : 0u);
  }
}

// The first part of many fails while the others are in flight: they are
// dropped and the proxy serves the file.
TEST_F(NativeReadTest, AFallbackDropsTheDownloadsInFlight) {
  const std::string content = text_content(40000);
  auto seeded = seed_file("f", content, R"("part_size":1000)");
  // 40000 bytes make 40 parts. Only part 0 is scripted, answering 404 after 50 ms, while the other
  // parts download.
  fake().script(R"({"method":"GET","path":")" + blob_path(seeded, 0) + R"(","status":404,"body":"","delay_ms":50})");
  auto got = read("f");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == content);
  // No more than kPartDownloadWindow blobs were requested, so downloads start within a bounded
  // window and the rest never begin once the read falls back.
  EXPECT_LE(blob_requests().size(), kPartDownloadWindow);
  EXPECT_EQ(requests_to("/project/fake-project/repos/fs/fs/files/").size(), 1u);
}

// A part that fails at once (unavailable: fall back; bad bytes: fail) while
// the others are still downloading or being checked and decoded on the
// blocking pool: the read drops them, and their dropped work must touch
// nothing of the read that gave up. Repeated, the others answering at
// different moments.
TEST_F(NativeReadTest, APartFailingAtOnceDropsTheOthersWhereverTheyAre) {
  const std::string content = text_content(8 * 100000);
  const std::string layout = R"("part_size":100000)";
  struct Case {
    const char* name;
    bool bad_bytes;
    std::string outcome;
  } cases[] = {
      {"404", false, "ok"},
      {"checksum", true, std::string(kReadError) + "stored filesystem content checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Thirty rounds per case, with the other parts delayed 0 to 5 ms (round % 6), so the failure
    // of part 0 lands at different stages of their work.
    for (int round = 0; round < 30; ++round) {
      fake().reset();
      SetUp();
      const json::Value seeded = seed_file("f", content, layout);
      const std::size_t parts = seeded.as_object().at("parts").as_array().size();
      ASSERT_EQ(parts, 8u);
      const std::size_t stored = part(seeded, 0).as_object().at("stored_len").as_u64();
      // Part 0 answers either stored_len bytes of 'x' (the right length but the wrong bytes, so
      // the stored checksum fails and the read ends) or a 404 (the read falls back and succeeds).
      fake().script(R"({"method":"GET","path":")" + blob_path(seeded, 0) + "\"," +
                    (c.bad_bytes ? R"("status":206,"body":")" + std::string(stored, 'x') + "\"}"
                                 : std::string(R"("status":404,"body":""})")));
      // "serve" makes the fake answer with the real blob bytes after the delay.
      for (std::size_t i = 1; i < parts; ++i)
        fake().script(R"({"method":"GET","path":")" + blob_path(seeded, i) + R"(","serve":true,"delay_ms":)" +
                      std::to_string(round % 6) + "}");
      auto got = read("f");
      ASSERT_EQ(outcome(got), c.outcome) << round;
      if (got) {
        EXPECT_TRUE(*got == content);
      }
    }
  }
}

// Signed URLs have no time limit: a blob that says nothing for the stall
// limit fails the attempt (three, then the proxy), and a body that stops
// midway leaves the part unavailable.
TEST_F(NativeReadTest, AStalledPartDownloadGivesWay) {
  using namespace std::chrono_literals;
  const std::string content = text_content(3000);
  const std::string layout = R"("part_size":4000,"blob_padding":16)";
  struct Case {
    const char* name;
    std::string script;
    std::vector<long> waits;
  } cases[] = {
      {"never answers", R"("delay_ms":600000,"repeat":3)", {25, 50}},
      {"body stops midway",
       R"("status":206,"headers":{"Content-Length":"%LEN%"},"chunks":[{"data":"x"},{"data":"y","delay_ms":600000}])",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    SetUp();
    // with_part_stall_limit returns a separate client whose stall limit is 100 ms. The fixture's
    // client keeps its own.
    const ArtifactStorageClient stalling = client.with_part_stall_limit(100ms);
    const json::Value seeded = seed_file("f", content, layout);
    std::string script = c.script;
    // %LEN% becomes part 0's stored length, so the header promises the full body that never
    // arrives.
    if (auto at = script.find("%LEN%"); at != std::string::npos)
      script.replace(at, 5, std::to_string(part(seeded, 0).as_object().at("stored_len").as_u64()));
    // "Never answers" stalls all three attempts, with waits of 25 and 50, and then uses the proxy.
    // A body that stops after one byte is not retried and goes straight to the proxy.
    fake().script(R"({"method":"GET","path":")" + blob_path(seeded, 0) + "\"," + script + "}");
    auto got = block_on(stalling.read_file("fake-project", "fs", "f", "", std::nullopt));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == content);
    EXPECT_EQ(sleeps->take(), c.waits);
    EXPECT_EQ(requests_to("/project/fake-project/repos/fs/fs/files/").size(), 1u);
  }
}

TEST_F(NativeReadTest, WholeBlobAnswersCountOnlyAtOffsetZero) {
  const std::string content = text_content(1000);
  // One raw 1000-byte part at blob offset 0. A 200 carrying the whole blob is exactly the part, so
  // it is accepted with no proxy read.
  auto parts = seed_file("f", content, R"("part_size":1000,"compression":"raw","hash_algorithm":"sha256")");
  // The part is the whole blob: a 200 carrying it is as good as a 206.
  fake().script(R"({"method":"GET","path":")" + blob_path(parts, 0) + R"(","status":200,"body_b64":")" +
                base64::encode(content) + "\"}");
  auto got = read("f");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == content);
  EXPECT_TRUE(requests_to("/project/fake-project/repos/fs/fs/files/").empty());
}

TEST_F(NativeReadTest, BadBytesEndTheRead) {
  const std::string content = text_content(3000);
  auto with_body = [&](const json::Value& seeded, std::size_t i, const std::string& body) {
    fake().script(R"({"method":"GET","path":")" + blob_path(seeded, i) + R"(","status":206,"body_b64":")" +
                  base64::encode(body) + "\"}");
  };
  auto stored_len = [&](const json::Value& seeded, std::size_t i) {
    return static_cast<std::size_t>(part(seeded, i).as_object().at("stored_len").as_u64());
  };
  // A corrupted part: the stored checksum catches it; without checksums the
  // zstd decoder or the part's content id does. One part a file, since the
  // script answers whichever request reaches the blob first.
  auto seeded = seed_file("f", content, R"("part_size":4000)");
  // stored_len bytes of 'x' have the right size but fail the stored checksum.
  with_body(seeded, 0, std::string(stored_len(seeded, 0), 'x'));
  EXPECT_EQ(outcome(read("f")), std::string(kReadError) + "stored filesystem content checksum mismatch");

  // Reseeding "f" replaces the file. Without stored checksums, a single flipped bit in a raw part
  // is caught by the part's content id.
  seeded = seed_file("f", content, R"("part_size":4000,"compression":"raw","checksums":false)");
  std::string flipped = content;
  flipped[1010] ^= 1;
  with_body(seeded, 0, flipped);
  EXPECT_EQ(outcome(read("f")), std::string(kReadError) + "logical filesystem content checksum mismatch");

  // A zstd part without checksums, filled with 'x' bytes, fails at the decoder before any id
  // check.
  seeded = seed_file("f", content, R"("part_size":4000,"checksums":false)");
  with_body(seeded, 0, std::string(stored_len(seeded, 0), 'x'));
  EXPECT_EQ(outcome(read("f")),
            std::string(kReadError) + "failed to decompress filesystem content: Unknown frame descriptor");
  EXPECT_TRUE(requests_to("/project/fake-project/repos/fs/fs/files/").empty()) << "bad bytes never fall back";
}

// One-part plans built by hand, their blob scripted: the faults that only a
// service could hand out.
TEST_F(NativeReadTest, BadPartsInThePlanEndTheRead) {
  // The sha256 hex of "abc" serves as both the content id and the stored checksum, matching the
  // scripted blob body.
  const std::string abc_sha = digest::hex_lower(digest::Sha256::of(std::string_view("abc")));
  const std::string abc_checksum = abc_sha;
  std::string upper_checksum = abc_sha;
  for (char& c : upper_checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The appended fields repeat members such as compression or logical_len. The expected errors
  // show the later value is the one the client acts on.
  auto plan_part = [&](std::string fields) {
    return R"({"offset":0,"stored_len":3,"logical_len":3,"compression":"raw","content_id":")" + abc_sha +
           R"(","hash_algorithm":"sha256","url":")" + fake().url() + R"(/blobs/scripted?X-Signature=secret")" +
           fields + "}";
  };
  // Cases marked downloads fail only after fetching the blob, so compression, checksum, length and
  // algorithm are checked on the bytes. An unsupported URL or an invalid range fails before any
  // fetch. "00" against gzip shows the stored checksum is checked before compression.
  struct Case {
    const char* name;
    std::string part;
    std::uint64_t logical_len;
    std::string want;
    bool downloads;
  } cases[] = {
      {"plain", plan_part(""), 3, "ok", true},
      {"ftp URL", R"({"offset":0,"stored_len":3,"logical_len":3,"compression":"raw","content_id":"c","hash_algorithm":"sha256","url":"ftp://h/x?sig=secret"})",
       3, "server returned an unsupported signed blob URL", false},
      {"huge offset", R"({"offset":18446744073709551615,"stored_len":1,"logical_len":3,"compression":"raw","content_id":"c","hash_algorithm":"sha256","url":"http://127.0.0.1:1/x"})",
       3, "read-plan returned an invalid byte range", false},
      {"unknown compression", plan_part(R"(,"compression":"gzip","stored_checksum_sha256":")" + abc_checksum + "\""), 3,
       "unsupported filesystem compression \"gzip\"", true},
      {"checksum before compression", plan_part(R"(,"compression":"gzip","stored_checksum_sha256":"00")"), 3,
       "stored filesystem content checksum mismatch", true},
      {"upper-case checksum", plan_part(R"(,"stored_checksum_sha256":")" + upper_checksum + "\""), 3,
       "stored filesystem content checksum mismatch", true},
      {"raw part of another length", plan_part(R"(,"logical_len":4)"), 4, "logical content is 3 bytes, expected 4",
       true},
      {"recipe root on a part", plan_part(R"(,"hash_algorithm":"native-merkle-v1")"), 3,
       "a leaf read-plan entry used a recipe-root hash algorithm", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    SetUp();
    // Installs this hand-built plan for path "p" as the fake serves it, with a recipe-root
    // identity of "x" and the single part of the case.
    storage_control("files", R"({"project":"fake-project","name":"fs","path":"p","plan":{"logical_len":)" +
                                 std::to_string(c.logical_len) +
                                 R"(,"content_id":"x","hash_algorithm":"native-merkle-v1","parts":[)" + c.part + "]}}");
    // Answers "abc" with a 206 for the scripted blob, whichever case's part points there.
    fake().script(R"({"method":"GET","path":"/blobs/scripted","status":206,"body":"abc"})");
    auto got = read("p");
    EXPECT_EQ(outcome(got), c.want == "ok" ? "ok" : std::string(kReadError) + c.want);
    EXPECT_EQ(blob_requests().size(), c.downloads ? 1u : 0u);
    if (got) {
      EXPECT_EQ(*got, "abc");
    }
  }
}

TEST_F(NativeReadTest, TheProxyAnswerMustCarryThePlansIdentity) {
  const std::string content = text_content(3000);
  // The second part has no URL, so every read of "f" goes through the proxy. The content id comes
  // from the seeded answer.
  const std::string id = seed_file("f", content, R"("part_size":1000,"unsigned_parts":[1])")
                             .as_object().at("content_id").as_string();
  const std::string proxy_path = "/project/fake-project/repos/fs/fs/files/f";
  // Builds a headers object. The content id and algorithm headers are left out when empty, and
  // extra goes last so that the JSON never ends in a comma.
  auto headers = [&](std::string extra, std::string content_id, std::string algorithm = "blake3") {
    std::string h = "{";
    if (!content_id.empty()) h += R"("x-corvinthal-content-id":")" + content_id + "\",";
    if (!algorithm.empty()) h += R"("x-corvinthal-content-hash-algorithm":")" + algorithm + "\",";
    return h + extra + "}";
  };
  std::string wrong = content;
  wrong[5] ^= 1;
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    std::string want;
  } cases[] = {
      {"good", headers(R"("X-Pad":"1")", id), content, "ok"},
      {"no content id", headers(R"("X-Pad":"1")", ""), content, "filesystem proxy omitted content identity"},
      {"another content id", headers(R"("X-Pad":"1")", std::string(64, '0')), content,
       "filesystem proxy changed the read-plan content identity"},
      {"no algorithm", headers(R"("X-Pad":"1")", id, ""), content, "filesystem proxy omitted its content hash algorithm"},
      {"algorithm in another case", headers(R"("X-Pad":"1")", id, "BLAKE3"), content,
       "filesystem proxy changed the read-plan hash algorithm"},
      {"unknown total", headers(R"("Content-Range":"bytes 0-9/*")", id), content, "filesystem proxy omitted total size"},
      {"another total", headers(R"("Content-Range":"bytes 0-2998/2999")", id), content,
       "filesystem proxy changed the read-plan logical length"},
      {"total with plus", headers(R"("Content-Range":"bytes 0-2999/+3000")", id), content, "ok"},
      {"short body", headers(R"("Content-Range":"bytes 0-2999/3000")", id), content.substr(0, 10),
       "filesystem proxy body did not match the requested logical length"},
      {"other bytes", headers(R"("X-Pad":"1")", id), wrong, "logical filesystem content checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().script(R"({"method":"GET","path":")" + proxy_path + R"(","status":200,"headers":)" + c.headers +
                  R"(,"body_b64":")" + base64::encode(c.body) + "\"}");
    auto got = read("f");
    EXPECT_EQ(outcome(got), c.want == "ok" ? "ok" : std::string(kReadError) + c.want);
    if (got) {
      EXPECT_TRUE(*got == content);
    }
  }
  EXPECT_TRUE(blob_requests().empty()) << "a plan with an unsigned part downloads nothing";

  // Plan pages and the proxy answer go through the storage retry loop.
  fake().script(R"({"answers":[{"method":"GET","path":"/project/fake-project/repos/fs/fs/read-plan/f","status":503,"body":""},)"
                R"({"method":"GET","path":")" + proxy_path + R"(","status":429,"body":""}]})");
  auto got = read("f");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == content);
  EXPECT_EQ(sleeps->take(), (std::vector<long>{50, 50}));
  // A proxy 404 is the read's error, and there is nothing further to fall back to.
  fake().script(R"({"method":"GET","path":")" + proxy_path + R"(","status":404,"body":"no such file"})");
  EXPECT_EQ(outcome(read("f")), "Server error: 404 Not Found - no such file");
}

}  // namespace
}  // namespace corvinthal::artifact_storage::testing
