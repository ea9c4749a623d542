// On demand (--gtest_also_run_disabled_tests, best under scripts/sanitize's
// builds): storage roads cancelled at random points, many times over, with
// the work they drop (downloads, decoding, hashing, chunking, uploads)
// left to finish on its own. Nothing is asserted beyond every call ending;
// what counts is what the sanitizers see. Each road prints how its calls
// ended.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "artifact_storage/storage_fixture.hpp"
#include "sdk/artifact_storage/ingest/push.hpp"
#include "sdk/artifact_storage/publication.hpp"
#include "sdk/core/encoding/base64.hpp"

namespace corvinthal::artifact_storage::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 60;

struct Tally {
  int cancelled = 0, failed = 0, completed = 0;
  std::map<std::string, int> failures;
};

struct Ending {
  std::atomic<bool> done{false};
  std::atomic<int> how{0};  // 1 cancelled (or thrown), 2 failed, 3 completed
  std::string error;          // of a failure, set before `done`
};

template <class T>
asio::awaitable<void> noting(std::shared_ptr<Ending> end, asio::awaitable<SdkResult<T>> call) {
  auto r = co_await std::move(call);
  if (!r) end->error = r.error().display();
  end->how = r ? 3 : 2;
}

// Runs `make()` `rounds` times on a strand of its own, each cancelled
// (terminal) after a random delay of up to `max_delay`.
template <class Make>
Tally cancel_at_random(const char* road, Make make, std::chrono::milliseconds max_delay) {
  std::mt19937 rng(12345);
  Tally tally;
  for (int round = 0; round < kRounds; ++round) {
    auto strand = asio::make_strand(runtime::Runtime::get().executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto end = std::make_shared<Ending>();
    asio::co_spawn(strand, noting(end, make()),
                   asio::bind_cancellation_slot(signal->slot(), [end](std::exception_ptr e) {
                     if (e) end->how = 1;
                     end->done = true;
                   }));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (max_delay.count() * 1000 + 1)));
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    for (int i = 0; i < 3000 && !end->done; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(end->done) << road << " round " << round << " never ended";
    if (!end->done) break;
    if (end->how == 1)
      ++tally.cancelled;
    else if (end->how == 2)
      ++tally.failed, ++tally.failures[end->error.substr(0, 120)];
    else
      ++tally.completed;
  }
  // The work the cancelled calls dropped finishes on its own meanwhile.
  std::this_thread::sleep_for(300ms);
  std::printf("%s: %d cancellations: %d thrown, %d ended with an error; %d completed first\n", road, kRounds,
              tally.cancelled, tally.failed, tally.completed);
  for (const auto& [text, n] : tally.failures) std::printf("  %d x %s\n", n, text.c_str());
  return tally;
}

class CancelStressTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    seed(R"({"project":"fake-project","name":"fs","kind":"filesystem"})");
    seed(R"({"project":"fake-project","name":"repo"})");
  }
  GitCredential credential(const char* repo) {
    return block_on(client.repo_credential("fake-project", repo)).value();
  }
};

TEST_F(CancelStressTest, DISABLED_NativeReadsWithFallback) {
  const std::string content = noise(8 * 100000, 7);
  auto spec = R"({"project":"fake-project","name":"fs","path":"f","part_size":100000,"content_b64":")" +
              base64::encode(content) + "\"}";
  auto seeded = json::parse(cvt_test::plain_request("POST", fake().url() + "/__fake__/storage/files", spec).body);
  const std::string& url = seeded->as_object().at("parts").as_array().at(0).as_object().at("url").as_string();
  const std::string first = url.substr(url.find("/blobs/"), url.find('?') - url.find("/blobs/"));
  // The first part is missing (the proxy serves the file); the others come
  // a little late, so that cancellations find them downloading or decoding.
  fake().script(R"({"method":"GET","path":")" + first + R"(","status":404,"body":"","repeat":-1})");
  fake().script(R"({"method":"GET","path_pattern":"/blobs/.*","serve":true,"delay_ms":3,"repeat":-1})");
  const ArtifactStorageClient c = client;
  cancel_at_random("native reads with fallback", [c] { return c.read_file("fake-project", "fs", "f", "", std::nullopt); },
                   15ms);
}

TEST_F(CancelStressTest, DISABLED_PublicationUploads) {
  const ArtifactStorageClient c = client;
  const GitCredential cred = credential("fs");
  const SharedBytes big = SharedBytes::of(noise(kNativePartSize * 2 + 4097, 9));
  int op = 0;
  cancel_at_random("publication uploads",
                   [&] {
                     NativePublicationSources s;
                     s.writes.push_back({fmt::format("big{}.bin", op), big});
                     s.writes.push_back({"small.txt", SharedBytes::of(noise(5000, op))});
                     NativePublication pub{"fake-project", "fs", cred, std::move(s), "msg", fmt::format("op-{}", op++)};
                     return c.publish_filesystem_changes(std::move(pub));
                   },
                   400ms);
}

TEST_F(CancelStressTest, DISABLED_PushStages) {
  const ArtifactStorageClient c = client;
  const GitCredential cred = credential("repo");
  ingest::IngestRetryWaits waits;
  int round = 0;
  cancel_at_random("push stages",
                   [&] {
                     std::vector<ingest::PushSource> sources;
                     for (int i = 0; i < 6; ++i) {
                       const std::string bytes = noise(std::size_t(300000) * (i + 1), round * 10 + i);
                       sources.push_back(ingest::PushSource{fmt::format("f{}", i),
                                                            ingest::source::Bytes{{bytes.begin(), bytes.end()}},
                                                            0100644});
                     }
                     ingest::PushOptions options;
                     options.branch = "main";
                     options.message = fmt::format("m{}", round++);
                     options.upload_body_limit = 64 << 10;
                     return ingest::push(c, "fake-project", "repo", cred, std::move(sources), std::move(options), waits);
                   },
                   600ms);
}

}  // namespace
}  // namespace corvinthal::artifact_storage::testing
