// A push of a generated tree (many small files and a few large ones) to the
// fake storage service on loopback, beside the stages it is made of, each
// run alone on the same data in the same run: chunking and hashing every
// file, and sending the same number of bytes in bodies of the push's size
// to the same server. Then the same tree pushed again.
//
//   push_bench [MiB]      (default 256)
//
// Prints the figures side by side with their ratios, and the peak resident
// memory.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sdk/artifact_storage/ingest/chunking.hpp"
#include "sdk/artifact_storage/ingest/push.hpp"
#include "sdk/artifact_storage/ingest/push_plan.hpp"
#include "sdk/artifact_storage/ingest/push_worktree.hpp"
#include "sdk/artifact_storage/ingest/uploads.hpp"
#include "sdk/artifact_storage/ingest/worktree_walk.hpp"
#include "sdk/core/async/in_flight.hpp"
#include "sdk/core/async/runtime.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"

using namespace corvinthal;
using namespace corvinthal::artifact_storage;
using namespace corvinthal::artifact_storage::ingest;
using Clock = std::chrono::steady_clock;

namespace {

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key)
    if (key == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
  return 0;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(seed >> (8 * k + 3));
  }
  return out;
}

// 3/8 of the bytes in files of 1 to 16 KiB, the rest in 8 large files.
void generate(const cvt_test::TempDir& dir, std::uint64_t total) {
  std::uint64_t small = total * 3 / 8, at = 0;
  for (int i = 0; at < small; ++i) {
    const std::size_t n = 1024 + (i * 7919) % (15 * 1024);
    dir.write("small/d" + std::to_string(i % 64) + "/f" + std::to_string(i), noise(n, i));
    at += n;
  }
  for (int i = 0; i < 8; ++i) dir.write("large/big" + std::to_string(i) + ".bin", noise((total - small) / 8, 1000 + i));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  cvt_test::TempDir dir;
  generate(dir, mib << 20);
  std::vector<PushSource> sources;
  if (!walk_worktree(dir.path(), sources)) return 1;

  cvt_test::FakePlatform fake;
  auto control = [&](const std::string& what, const std::string& body) {
    cvt_test::plain_request("POST", fake.url() + "/__fake__/storage/" + what, body);
  };
  control("repos", R"({"project":"fake-project","name":"r"})");
  control("ingest", R"({"small_file_max_bytes":16384,"max_batch_files":1000,"max_hashes_per_query":10000})");
  ClientConfig platform(fake.url());
  platform.api_key = "k";
  auto client = ArtifactStorageClient::create(fake.url(), ApiClient::create(platform).value()).value();
  auto credential = runtime::block_on(client.repo_credential("fake-project", "r")).value();

  // Stage alone: chunk and hash every file as the push does.
  auto t0 = Clock::now();
  std::uint64_t bytes = 0;
  {
    InFlightSet<ChunkedSource> set(chunk_task_limit());
    auto run = [&]() -> asio::awaitable<SdkResult<void>> {
      auto add = [&](const ChunkedSource& s) { bytes += content_size(s); };
      for (const PushSource& s : sources) {
        CVT_CO_TRY(co_await set.make_room(add));
        ChunkTask task{s.path, s.kind, s.mode, 4096, 16384, 65536, false};
        auto work = [task = std::move(task)]() mutable { return chunk_source(std::move(task)); };
        set.start(runtime::run_blocking(std::move(work)));
      }
      co_return co_await set.drain(add);
    };
    if (!runtime::block_on(run())) return 1;
  }
  const double chunk_s = since(t0);

  // Stage alone: the same bytes PUT in 48 MiB bodies, 4 at once, to a route
  // of the same server that only reads them.
  fake.script(R"({"status":200,"method":"PUT","path":"/bench/sink","repeat":-1})");
  t0 = Clock::now();
  {
    auto body = std::make_shared<const std::string>(noise(kWorktreeUploadBodyLimit, 5));
    InFlightSet<void> set(kFileUploadsInFlight);
    auto run = [&]() -> asio::awaitable<SdkResult<void>> {
      for (std::uint64_t sent = 0; sent < bytes; sent += body->size()) {
        CVT_CO_TRY(co_await set.make_room([] {}));
        set.start([](ArtifactStorageClient c, std::string url,
                     std::shared_ptr<const std::string> b) -> asio::awaitable<SdkResult<void>> {
          RequestBuilder put(Method::Put, url, std::nullopt);
          put.shared_body(b);
          CVT_CO_TRY_ASSIGN(Response r, co_await c.send_once(std::move(put)));
          (void)co_await r.bytes();
          co_return SdkResult<void>{};
        }(client, fake.url() + "/bench/sink", body));
      }
      co_return co_await set.drain([] {});
    };
    if (!runtime::block_on(run())) return 1;
  }
  const double upload_s = since(t0);
  fake.reset();
  control("repos", R"({"project":"fake-project","name":"r"})");
  control("ingest", R"({"small_file_max_bytes":16384,"max_batch_files":1000,"max_hashes_per_query":10000})");
  // The reset forgot every token: a new client, a new credential.
  client = ArtifactStorageClient::create(fake.url(), ApiClient::create(platform).value()).value();
  credential = runtime::block_on(client.repo_credential("fake-project", "r")).value();

  auto push_once = [&](PushResult& out) {
    std::vector<PushSource> copy = sources;
    PushOptions o;
    o.branch = "main";
    o.message = "bench";
    o.upload_body_limit = kWorktreeUploadBodyLimit;
    auto t = Clock::now();
    auto r = runtime::block_on(push(client, "fake-project", "r", credential, std::move(copy), std::move(o)));
    if (!r) {
      std::fprintf(stderr, "push failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    out = std::move(*r);
    return since(t);
  };
  PushResult first, second;
  const double push_s = push_once(first);
  const double again_s = push_once(second);
  const double floor = std::max(chunk_s, upload_s);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("push_bench: %zu files, %.1f MB (loopback fake storage service)\n", sources.size(), mb);
  std::printf("  %-34s %8.2f s  %8.1f MB/s\n", "chunk + hash alone", chunk_s, mb / chunk_s);
  std::printf("  %-34s %8.2f s  %8.1f MB/s\n", "upload alone (same bytes, 48 MiB)", upload_s, mb / upload_s);
  std::printf("  %-34s %8.2f s  %8.1f MB/s  = %.2fx the slowest stage\n", "push", push_s, mb / push_s,
              push_s / floor);
  std::printf("  %-34s %8.2f s  = %.1f%% of the first; %llu chunk bytes sent (files below the whole-hash size "
              "are always re-sent)\n",
              "second push of the same tree", again_s, 100 * again_s / push_s,
              static_cast<unsigned long long>(second.bytes_uploaded));
  std::printf("  first push sent %llu of %llu bytes; peak resident memory %.0f MB\n",
              static_cast<unsigned long long>(first.bytes_uploaded),
              static_cast<unsigned long long>(first.bytes_total), peak_rss_mb());
  return 0;
}
